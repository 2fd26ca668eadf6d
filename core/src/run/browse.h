// The browser tools as the run loop carries them out: the preparation that fixes a call's
// site before it is recorded, and the tool bodies that drive the desktop browser through
// App::browse. The core keeps no browser state; the tabs are the desktop's.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/chats.h"

namespace tovo {
class App;
}

namespace tovo::browser {

// The call's arguments with the site it acts on ("site") or why none could be fixed
// ("problem"); the model's own "site" and "problem" are replaced. browser_open's site is
// its "url"; every other tool asks the desktop for the address of the chat's tab (of the
// tab the user sees when "current" is true). Never throws; a stop makes it a problem.
nlohmann::json prepare(App& app, const std::string& chat, std::string_view tool, nlohmann::json args,
                       std::stop_token stop = {});

// Carries out one browser operation and returns the page report the model reads. Throws
// Error: the stored problem, an action's error, "Страница не прочиталась: {}", or the
// desktop's error unchanged (a stop as Error of kind stopped).
std::string perform(App& app, const Operation& op, std::stop_token stop = {});

// The page report of a read answer: title, address, the page text (trimmed, at most 24000
// characters) and the numbered elements (at most 12000 characters), after `prefix`; a page
// on another site gives the note that names it. Throws for an answer that is an error.
std::string report(std::string_view prefix, const nlohmann::json& answer);

}  // namespace tovo::browser
