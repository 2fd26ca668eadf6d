// The command interface: `call(app, method, args)`, the one door through which the desktop
// page and the phone reach the core, with the readers of method arguments.
//
// `call` holds no lock and keeps no state between calls: any number of calls may run at
// once, each on its caller's thread (never the GTK thread: methods block on the store,
// programs and the network). Results are JSON values whose objects list their keys in
// ascending order; a failure is thrown as it came from the method (tovo::Error), and the
// caller shows it with error_text().
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/harness.h"
#include "store/chats.h"
#include "store/config.h"

namespace tovo {
class App;
}

namespace tovo::api {

// The 73 method names, in the order of the interface's table.
extern const std::array<std::string_view, 73> methods;

// Runs one method. An unknown name fails with "Неизвестный метод {name}" before any
// argument is read; strict argument errors come before the method's first action.
nlohmann::json call(const std::shared_ptr<App>& app, std::string_view method,
                    const nlohmann::json& args);

// ---- Argument readers ----
// Arguments that are not a JSON object behave as an object with no keys.

// A string's text; anything else (missing, null, a number) reads as "".
std::string text(const nlohmann::json& args, std::string_view key);
// True only for the JSON literal true.
bool flag(const nlohmann::json& args, std::string_view key);
// A string's text; anything else reads as absent.
std::optional<std::string> opt_text(const nlohmann::json& args, std::string_view key);

// The strict reader: the value (null when missing) read as T, or Error
// "Параметр {key}: {reason}" ("invalid type: null, expected a boolean", a record reader's
// text, ...). T is one of bool, std::vector<std::string>,
// std::optional<std::vector<std::string>>, std::optional<std::vector<Attached>>, Project,
// Model, Link.
template <class T>
T arg(const nlohmann::json& args, std::string_view key);

// The saved-harness reader: `harness` read as a harness::Saved (missing keys empty; a
// value of another kind fails as arg does), then name and instructions trimmed.
harness::Saved harness_from(const nlohmann::json& args);

// Runs the body on the application's blocking pool and waits for it. The body's own error
// passes unchanged; any other failure of the work becomes an Error describing it.
nlohmann::json blocking(App& app, std::function<nlohmann::json()> body);

}  // namespace tovo::api
