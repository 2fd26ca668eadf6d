// The desktop shell's one link to the core: opening and shutting down the application
// object, method calls, the settings the shell reads, the asset hook, the background
// services started at launch and the updater steps. The application object, the command
// interface, the store and the updater are reached only through here. The rest of the shell
// uses just the core's lowest helpers (base/: errors, UTF-8 text, JSON members, the version),
// the in-app browser's commands (tools/browser.h), which it carries out, and the page origin
// the gateway admits (serve/gateway.h), which it checks against its own.
//
// Threads: open_core and shutdown_core block; the shell runs them off the GTK thread or
// while the GTK loop is not running. call_core may block for a long time: call it only from
// a worker thread. The other functions are quick and safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tools/browser.h"

namespace tovo::desktop {

// One event of the core, as the shell forwards it: its JSON text (the page receives it
// unchanged) and what the notification step reads of it.
struct CoreEvent {
  std::string json;   // the event's JSON object, tagged by "type"
  std::string type;   // "changed", "start", "text", "attention", "import"
  std::string title;  // attention only
  std::string text;   // attention only
};

// Reads a CoreEvent from the JSON text of an event; nothing when the text is not a JSON
// object with a text "type".
std::optional<CoreEvent> core_event(std::string_view json);

// Called by the core for every event, on whatever thread emitted it; must not block.
using EventSink = std::function<void(const CoreEvent&)>;

// (media type, bytes) of a page file, or nothing.
using AssetHook =
    std::function<std::optional<std::pair<std::string, std::string>>(std::string_view path)>;

// Opens the core over the data folder and keeps it for the life of the process. Throws
// tovo::Error when the core cannot open.
void open_core(const std::filesystem::path& dir, EventSink sink);
// Whether open_core has succeeded (and shutdown_core has not run).
bool core_open();
// Runs one method of the command interface; throws tovo::Error with the core's message and
// causes. Throws when the core is not open.
nlohmann::json call_core(std::string_view method, const nlohmann::json& args);
// Cancels the core's work and stops its services; waits for it. Harmless when not open.
void shutdown_core();

// One setting as stored, or nothing when it is missing, the read fails or the core is not
// open (the shell treats all three alike).
std::optional<std::string> core_setting(std::string_view key);
// One setting as stored, or nothing when it is missing. Throws tovo::Error with the store's
// message when the read fails, or when the core is not open: for a setting the shell writes
// back (the browser's tabs and profile), a failed read must not pass for a missing one.
std::optional<std::string> stored_setting(std::string_view key);
// Whether local-only mode is on (false when the core is not open).
bool core_local_only();
// Installs the hook through which the phone server serves the page; a second hook is
// ignored.
void set_asset_hook(AssetHook hook);
// Stores one setting the shell keeps for itself (the in-app browser's tabs and profile).
// Throws tovo::Error with the store's message, or when the core is not open.
void set_core_setting(std::string_view key, std::string_view value);
// The in-app browser's handler of the model's browser commands: answers one command or
// throws. It waits for the page with a limit of its own and gives up at once when `stop`
// fires (throwing tovo::Error of kind stopped): the core waits on the run's thread. A
// second hook is ignored.
using BrowserHook = std::function<nlohmann::json(const tovo::browser::Cmd& command, std::stop_token stop)>;
void set_browser_hook(BrowserHook hook);

// The services the launch may start in the background; each throws tovo::Error with the
// service's own text when it cannot start.
void start_phone(int port);
void start_gateway(int port);

// The updater's steps at start-up.
struct UpdateStart {
  bool quit = false;  // a helper was started to install a staged update: end at once
  int lock = -1;      // the instance lock's descriptor, -1 when it was not taken
};
// Completes a staged update (the process started with --finish-update) and returns.
void finish_update(const std::filesystem::path& dir, const std::filesystem::path& bundle);
// Takes the instance lock and, with a bundle, does the update work due at start.
UpdateStart begin_update(const std::filesystem::path& dir,
                         const std::optional<std::filesystem::path>& bundle);
// Attaches the updater when the program runs from an installed bundle.
void attach_update(const std::filesystem::path& bundle);

}  // namespace tovo::desktop
