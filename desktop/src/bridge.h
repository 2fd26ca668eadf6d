// The command bridge between the page and the shell.
//
// A document-start script defines window.__TOVO__ {invoke, listen} in the page (see
// ui/src/shell/bridge.js for the contract), and a script message handler carries each invoke()
// to the shell, which answers by calling back into the page with the invoke's id. Only the
// windows "main" and "notch" get them, and they answer only while the webview shows our
// tovo:// page. A command is checked against the window grants
// (assets.h) and its arguments are decoded on the GTK thread; `call` and `browser` then run
// on a worker thread of their own, the window and dialog commands on the GTK thread; the
// answer always reaches the page on the GTK thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace tovo::desktop {

// The page's pending promise of one invoke(): the invoke's id in the page of the window
// `label`. Copies share it; the first ok() or fail() settles it (on the GTK thread, whatever
// thread calls), later ones do nothing. It holds nothing of WebKit's, so it may wait as long
// as its command takes.
class Answer {
 public:
  Answer(std::string label, std::string id);
  void ok(const nlohmann::json& value) const;
  void fail(const std::string& text) const;

 private:
  struct Pending;
  void send(std::string envelope) const;
  std::shared_ptr<Pending> pending_;
};

// Adds the bridge to the content manager of the webview that the window `label` shows.
void add_bridge(WebKitUserContentManager* manager, std::string_view label, WebKitWebView* view);

// Whether the window may run the core method through `call`: "main" every method, "notch"
// only "notch" and "usage", any other webview none.
bool call_allowed(std::string_view label, std::string_view method);

// The refusal of `call` and `browser` to a window that may not use them.
inline constexpr std::string_view refused = "Отсюда это действие недоступно";

}  // namespace tovo::desktop
