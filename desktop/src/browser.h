// The in-app browser: webview tabs over the main window that the user and the model drive.
//
// Each tab is a WebKitWebView laid over the page's browser panel (a child of the main
// window's overlay); only the active tab shows. The tabs share one WebKit context of their
// own, whose website data (cookies in SQLite, storage, caches) lives in browser/{profile}
// of the data folder, apart from the page's store; that context has no tovo: scheme and no
// message handler, so no tab can load the page or reach the bridge.
//
// Threads: the tab list is behind one mutex, held only for short look-ups and updates;
// webviews and windows are touched on the GTK thread only. `act` and the model's commands
// run on threads of their own and hop to the GTK thread for each webview step.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tovo::desktop::browser {

// Registers the browser, reopens the saved tabs (no webview yet) and gives the core its
// browser hook; GTK thread, once at start-up, after the core has opened. Throws tovo::Error
// with the store's message when the saved tabs cannot be read.
void create(const std::filesystem::path& data);
// One action of the page's browser panel ("go", "open", "back", "forward", "stop",
// "reload", "select", "close", "clear", "state", "place"); answers the browser state
// {tabs, active} (null for "place"). Called on a worker thread. Throws tovo::Error.
nlohmann::json act(const std::string& action, const nlohmann::json& args);
// Enforces the local-only switch: when it is on, every tab's webview and every popup
// window is closed; the tabs stay listed. GTK thread.
void apply();

// Whether a tab or popup may show the address: about:, data: and blob: addresses, and
// http(s) ones unless local-only mode is on or the host is the page's own.
bool allowed(const std::string& address);

}  // namespace tovo::desktop::browser
