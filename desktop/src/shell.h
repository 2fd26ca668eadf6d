// The shell's windows and the webviews that show the page.
//
// The page is served from the tovo:// scheme of one WebKit context whose website data (the
// page's local storage) persists under the data folder. Every window that shows the page is
// recorded under its label ("main", "notch"); its webview carries the bridge (bridge.h) and
// never navigates away from the page nor opens windows.
//
// Threads: everything here runs on the GTK main thread, except on_gtk and quit, which any
// thread may call.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tovo::desktop {

// A window that shows the page.
struct PageWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string fragment;  // of the page's address, e.g. "#notch"
  bool loaded = false;  // the view has finished loading the page and shows it now
};

// Sets the shell up over the application and the data folder; once, before any window.
void init_shell(GtkApplication* app, const std::filesystem::path& data);
GtkApplication* application();

// A new webview showing the page (with `fragment`, e.g. "#notch") for the window `label`;
// the window is recorded under that label. The caller puts the view into the window. With
// `related`, the view runs in that view's web process instead of starting one of its own;
// it still has its own bridge, named after its own label.
WebKitWebView* page_view(const std::string& label, GtkWindow* window, std::string_view fragment,
                         WebKitWebView* related = nullptr);
// Paints the window and its webview in the page's background colour, dark or light, so the
// first frames before the page draws itself match the theme it will show.
void paint_page_background(GtkWindow* window, WebKitWebView* view, bool dark);
// Whether the page will show its dark theme: the setting `theme` ("light" or "dark") when it
// pins one, else the system's preference as GTK reports it.
bool dark_page(const std::optional<std::string>& theme);
// Has GTK draw what it draws for the page (a choice box's open list, the file chooser) in the
// page's theme: "dark" or "light" pins GTK's dark preference, anything else gives back the
// desktop's own.
void follow_page_theme(const std::optional<std::string>& theme);

// The window recorded under the label, or nullptr.
PageWindow* find_window(std::string_view label);
// Forgets a window (its webview is being destroyed); events no longer reach it.
void forget_window(std::string_view label);

// Sends the shell event `name` with a JSON payload to the window's page. A window that does
// not exist or has not loaded the page receives nothing. The payload reaches the page as
// an argument, never as script text.
void emit_to(std::string_view label, std::string_view name, const std::string& json);

// Settles the invoke `id` of the window's page with the JSON envelope of its answer (see
// bridge.h). Nothing when the window is gone or no longer shows the page.
void settle_in(std::string_view label, const std::string& id, const std::string& envelope);

// Shows the main window, un-minimised and focused; nothing when it does not exist.
void show_main();

// Runs fn on the GTK main thread soon, after the work handed over before it and ahead of
// redraws and idle work; callable from any thread, never waits.
void on_gtk(std::function<void()> fn);

// Asks the event loop to end (from any thread); start-up's exit path then shuts the core
// down and releases the instance lock.
void quit();

}  // namespace tovo::desktop
