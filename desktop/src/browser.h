// The in-app browser: webview tabs over the main window that the user and the model drive.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tovo::desktop::browser {

// Registers the browser, reopens the saved tabs and gives the core its browser hook; GTK
// thread, once at start-up. Throws tovo::Error.
void create();
// One action of the page on the tabs; answers the browser state {tabs, active}. Called on a
// worker thread (it may wait for the GTK thread). Throws tovo::Error.
nlohmann::json act(const std::string& action, const nlohmann::json& args);
// Enforces the local-only switch on the tabs; GTK thread.
void apply();

}  // namespace tovo::desktop::browser
