#include "browser.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/lib.h"
#include "base/record.h"
#include "core_link.h"
#include "lock.h"
#include "shell.h"
#include "tools/browser.h"

namespace tovo::desktop::browser {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char user_agent[] =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.6 "
    "Safari/605.1.15";
constexpr size_t max_tabs = 20;
constexpr char local_only_text[] = "Включён режим «Только на этом ПК»: браузер выключен";
constexpr char download_note[] =
    "Загрузка файлов во встроенном браузере выключена. Откройте страницу в системном браузере";

struct Tab {
  uint32_t id = 0;
  std::string url;
  std::string title;
  bool loading = false;
};

struct State {
  std::vector<Tab> tabs;
  std::optional<uint32_t> active;
  std::map<std::string, uint32_t> owners;  // chat id → its tab
  double x = 0, y = 0, w = 900, h = 700;
  uint32_t next = 1;
  bool visible = false;
};

std::mutex mu;
State st;  // guarded by mu
std::atomic<uint32_t> popups{0};

// Touched on the GTK thread only.
struct Views {
  std::filesystem::path data;
  std::string profile;                  // the folder name of the context's store
  WebKitWebContext* context = nullptr;  // shared by every tab and popup
  std::map<uint32_t, WebKitWebView*> tabs;
  std::vector<GtkWidget*> popups;
  std::set<uint32_t> restarted;  // tabs whose page process died and which were loaded again
  GdkRectangle place{0, 0, 900, 700};  // where the shown tab lies, in the page view's pixels
};

Views& views() {
  static Views v;
  return v;
}

// How long a page script may take to answer; a test may shorten it.
std::chrono::milliseconds script_limit() {
  if (const char* v = std::getenv("TOVO_TEST_PAGE_WAIT_MS")) return std::chrono::milliseconds(std::atoi(v));
  return 15s;
}

Tab* find(State& s, uint32_t id) {
  for (auto& t : s.tabs)
    if (t.id == id) return &t;
  return nullptr;
}

json state_json_locked() {
  json tabs = json::array();
  for (const auto& t : st.tabs)
    tabs.push_back({{"id", t.id}, {"url", t.url}, {"title", t.title}, {"loading", t.loading}});
  return {{"tabs", std::move(tabs)}, {"active", st.active ? json(*st.active) : json(nullptr)}};
}

json state() {
  std::lock_guard lock(mu);
  return state_json_locked();
}

// Runs fn on the GTK thread and waits for its value or error; runs it at once when the
// caller is the GTK thread.
template <class F>
auto on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  on_gtk([promise, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future.get();
}

// Waits, giving up at once when the stop fires.
void pause(std::chrono::milliseconds ms, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, ms, [] { return false; });
  if (stop.stop_requested()) throw Error("Остановлено", ErrorKind::stopped);
}

std::string tab_label(uint32_t id) { return fmt::format("tab-{}", id); }

// The scheme and host of an address, or nothing when it does not parse.
struct Parts {
  std::string scheme;
  std::string host;
  std::string text;  // serialized
};

std::optional<Parts> parse(const std::string& address, std::string* error = nullptr) {
  GError* e = nullptr;
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED, &e);
  if (!uri) {
    if (error) *error = e ? e->message : "Адрес не разобран";
    if (e) g_error_free(e);
    return std::nullopt;
  }
  Parts p;
  p.scheme = g_uri_get_scheme(uri);
  for (auto& c : p.scheme) c = static_cast<char>(g_ascii_tolower(c));
  p.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  char* text = g_uri_to_string(uri);
  p.text = text ? text : address;
  g_free(text);
  g_uri_unref(uri);
  return p;
}

// ---- Announcing ----

void changed(bool model) {
  json payload = {{"model", model}, {"state", nullptr}};
  json saved = json::array();
  {
    std::lock_guard lock(mu);
    payload["state"] = state_json_locked();
    for (const auto& t : st.tabs)
      if (!t.url.empty()) saved.push_back({t.url, t.title});
  }
  try {
    set_core_setting("tabs", saved.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (...) {
    // the tabs are saved again at the next change
  }
  auto text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  on_gtk([text] { emit_to("main", "browser", text); });
}

void note(const std::string& text) {
  auto payload = json{{"note", text}}.dump();
  on_gtk([payload] { emit_to("main", "browser", payload); });
}

// ---- Webviews (GTK thread) ----

GtkOverlay* overlay() {
  PageWindow* win = find_window("main");
  if (!win || !win->window) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(win->window));
  return child && GTK_IS_OVERLAY(child) ? GTK_OVERLAY(child) : nullptr;
}

WebKitWebView* view_of(uint32_t id) {
  auto& v = views();
  auto it = v.tabs.find(id);
  return it == v.tabs.end() ? nullptr : it->second;
}

void layout_main() {
  std::optional<uint32_t> active;
  bool visible;
  {
    std::lock_guard lock(mu);
    active = st.active;
    visible = st.visible;
    views().place = {static_cast<int>(st.x), static_cast<int>(st.y), static_cast<int>(st.w), static_cast<int>(st.h)};
  }
  const GdkRectangle& r = views().place;
  for (auto& [id, view] : views().tabs) {
    auto* widget = GTK_WIDGET(view);
    if (visible && active == id) {
      // The minimum keeps the overlay from allocating less; the position signal gives the rest.
      gtk_widget_set_size_request(widget, r.width, r.height);
      gtk_widget_show(widget);
      gtk_widget_queue_resize(widget);
    } else {
      gtk_widget_hide(widget);
    }
  }
}

// The overlay's own placing gives a child its natural size when that is larger than its
// minimum, and a web view's natural size is the width its page last laid out at: a tab made
// smaller would keep its old width. So each tab gets exactly the panel's rectangle.
gboolean tab_position(GtkOverlay* over, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
  bool tab = false;
  for (auto& [id, view] : views().tabs) tab = tab || GTK_WIDGET(view) == widget;
  GtkWidget* page = gtk_bin_get_child(GTK_BIN(over));
  if (!tab || !page) return FALSE;
  GtkAllocation main;
  gtk_widget_get_allocation(page, &main);
  const GdkRectangle& r = views().place;
  *allocation = {main.x + r.x, main.y + r.y, r.width, r.height};
  return TRUE;
}

void layout() { on_main(layout_main); }

// The context every tab shares, over the store the setting "browser_profile" names. A
// failed read is returned: a new profile over it would lose every sign-in.
WebKitWebContext* context() {
  auto profile = stored_setting("browser_profile");
  if (!profile) {
    profile = new_id();
    set_core_setting("browser_profile", *profile);
  }
  std::string hex;
  for (char c : *profile)
    if (g_ascii_isxdigit(c)) hex += static_cast<char>(g_ascii_tolower(c));
  if (hex.size() < 32) throw Error("Профиль браузера повреждён");
  hex.resize(32);
  auto& v = views();
  if (v.context && v.profile == hex) return v.context;

  auto dir = v.data / "browser" / hex;
  for (const auto& d : {v.data / "browser", dir, dir / "data", dir / "cache"}) {
    if (auto ec = make_dirs(d)) throw Error(fmt::format("Папка браузера не создана: {}", ec.message()));
    ::chmod(d.c_str(), 0700);
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (dir / "data").c_str(), "base-cache-directory", (dir / "cache").c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               (dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  auto* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     WebKitWebView* from = webkit_download_get_web_view(download);
                     webkit_download_cancel(download);
                     for (auto& [id, view] : views().tabs)
                       if (view == from) return note(download_note);
                   }),
                   nullptr);
  v.context = context;  // kept for the life of the process
  v.profile = hex;
  return context;
}

void set_agent(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_user_agent(settings, user_agent);
  // Sign-in pages open their windows from script; the model's clicks are scripts too.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // Pages see the media API as in any browser; every device request is refused.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // A display without cameras raises no request at all; a test gives pages WebKit's stand-in
  // devices to see the refusal.
  if (std::getenv("TOVO_TEST_MOCK_CAMERA")) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
}

gboolean deny(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// A popup loads only what the browser may show, and opens nothing further.
gboolean popup_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!allowed(uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

uint32_t open_tab(const std::string& text, bool activate);

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto id = static_cast<uint32_t>(GPOINTER_TO_UINT(data));
  const char* title = webkit_web_view_get_title(view);
  const char* uri = webkit_web_view_get_uri(view);
  std::string address = uri ? uri : "";
  auto parts = parse(address);
  {
    std::lock_guard lock(mu);
    if (Tab* t = find(st, id)) {
      t->title = std::string(first_chars(title ? title : "", 120));
      if (parts && (parts->scheme == "http" || parts->scheme == "https")) t->url = address;
    }
  }
  changed(false);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto id = static_cast<uint32_t>(GPOINTER_TO_UINT(data));
  const char* uri = webkit_web_view_get_uri(view);
  std::string address = uri ? uri : "";
  {
    std::lock_guard lock(mu);
    if (Tab* t = find(st, id)) {
      t->loading = event == WEBKIT_LOAD_STARTED;
      if (address.starts_with("http")) t->url = address;
    }
  }
  changed(false);
}

// A page process can die under a tab (a page or WebKit itself can bring it down); every
// script sent to that view fails from then on, so the tab loads its last address again in a
// fresh process and the next script is tried once more.
void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto id = static_cast<uint32_t>(GPOINTER_TO_UINT(data));
  std::string url;
  {
    std::lock_guard lock(mu);
    Tab* t = find(st, id);
    if (!t) return;
    url = t->url;
    t->loading = !url.empty();
  }
  views().restarted.insert(id);
  auto parts = url.empty() ? std::nullopt : parse(url);
  webkit_web_view_load_uri(view, parts ? parts->text.c_str() : "about:blank");
  changed(false);
}

// At ready-to-show the page's window features are known: a sized window is a popup of its
// own (sign-in pages), any other request opens as a new active tab.
void on_ready(WebKitWebView* popup, gpointer data) {
  std::unique_ptr<std::string> address(static_cast<std::string*>(data));
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(popup), &geometry);
  if (geometry.width <= 0 || geometry.height <= 0) {
    // Dropped after this signal has returned: WebKit is still inside it.
    on_gtk([popup] {
      gtk_widget_destroy(GTK_WIDGET(popup));
      g_object_unref(popup);
    });
    std::thread([text = *address] {
      try {
        open_tab(text, true);
      } catch (...) {
        // the page's request only; nothing to report
      }
    }).detach();
    return;
  }
  auto n = popups.fetch_add(1);
  auto parts = parse(*address);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto label = fmt::format("popup-{}", n);
  gtk_widget_set_name(window, label.c_str());
  gtk_window_set_role(GTK_WINDOW(window), label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), parts && !parts->host.empty() ? parts->host.c_str() : "Вход");
  gtk_window_set_default_size(GTK_WINDOW(window), geometry.width, geometry.height);
  if (geometry.x > 0 || geometry.y > 0) gtk_window_move(GTK_WINDOW(window), geometry.x, geometry.y);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(popup));
  g_object_unref(popup);  // the window holds it now
  views().popups.push_back(window);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     auto& list = views().popups;
                     list.erase(std::remove(list.begin(), list.end(), w), list.end());
                   }),
                   nullptr);
  g_signal_connect(popup, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                     GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
                     if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
                   }),
                   nullptr);
  gtk_widget_show_all(window);
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string address = uri ? uri : "";
  if (!allowed(address)) return nullptr;
  auto* popup = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
  g_object_ref_sink(popup);  // ours until ready-to-show gives it a window or drops it
  set_agent(popup);
  g_signal_connect(popup, "decide-policy", G_CALLBACK(popup_policy), nullptr);
  g_signal_connect(popup, "permission-request", G_CALLBACK(deny), nullptr);
  g_signal_connect(popup, "ready-to-show", G_CALLBACK(on_ready), new std::string(address));
  return GTK_WIDGET(popup);
}

// A link that asks for a new window opens a new active tab; a page that cannot be shown
// (a file to save) is refused with the note, so nothing is downloaded.
gboolean tab_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string address = uri ? uri : "";
    webkit_policy_decision_ignore(decision);
    if (allowed(address))
      std::thread([address] {
        try {
          open_tab(address, true);
        } catch (...) {
          // the page's request only; nothing to report
        }
      }).detach();
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    bool attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
    if (attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
      webkit_policy_decision_ignore(decision);
      note(download_note);
      return TRUE;
    }
  }
  return FALSE;
}

// The tab's webview, made when missing (GTK thread).
WebKitWebView* ensure_main(uint32_t id) {
  if (auto* view = view_of(id)) return view;
  std::string url;
  {
    std::lock_guard lock(mu);
    Tab* t = find(st, id);
    if (!t) throw Error("Вкладка закрыта");
    url = t->url;
  }
  // Local-only mode loads nothing, not even a tab's stored address.
  if (core_local_only()) throw Error(local_only_text);
  std::string start = "about:blank";
  if (!url.empty()) {
    std::string error;
    auto parts = parse(url, &error);
    if (!parts) throw Error(error);
    start = parts->text;
  }
  auto* ctx = context();
  GtkOverlay* over = overlay();
  if (!over) throw Error("Окно закрыто");

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  set_agent(view);
  gtk_widget_set_name(GTK_WIDGET(view), tab_label(id).c_str());
  gpointer data = GUINT_TO_POINTER(id);
  g_signal_connect(view, "create", G_CALLBACK(on_create), data);
  g_signal_connect(view, "decide-policy", G_CALLBACK(tab_policy), data);
  g_signal_connect(view, "permission-request", G_CALLBACK(deny), data);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), data);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), data);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), data);
  gtk_widget_set_halign(GTK_WIDGET(view), GTK_ALIGN_START);
  gtk_widget_set_valign(GTK_WIDGET(view), GTK_ALIGN_START);
  if (!g_object_get_data(G_OBJECT(over), "tovo-tabs")) {
    g_signal_connect(over, "get-child-position", G_CALLBACK(tab_position), nullptr);
    g_object_set_data(G_OBJECT(over), "tovo-tabs", over);
  }
  gtk_overlay_add_overlay(over, GTK_WIDGET(view));
  views().tabs[id] = view;
  layout_main();
  webkit_web_view_load_uri(view, start.c_str());
  return view;
}

void ensure(uint32_t id) {
  on_main([id] { ensure_main(id); });
}

void close_view(uint32_t id) {
  on_main([id] {
    auto& tabs = views().tabs;
    if (auto it = tabs.find(id); it != tabs.end()) {
      gtk_widget_destroy(GTK_WIDGET(it->second));
      tabs.erase(it);
    }
  });
}

// ---- Tabs ----

uint32_t open_tab(const std::string& text, bool activate) {
  if (core_local_only()) throw Error(local_only_text);
  std::string url = text.empty() ? std::string() : tovo::browser::address(text);
  uint32_t id;
  {
    std::lock_guard lock(mu);
    if (st.tabs.size() >= max_tabs) throw Error(fmt::format("Открыто {} вкладок. Закройте лишние", max_tabs));
    id = st.next++;
    st.tabs.push_back({id, url, "", !url.empty()});
    if (activate || !st.active) st.active = id;
  }
  ensure(id);
  layout();
  changed(false);
  return id;
}

void go(uint32_t id, const std::string& address) {
  if (!allowed(address)) throw Error("Этот адрес во встроенном браузере не открывается");
  std::string error;
  auto parts = parse(address, &error);
  if (!parts) throw Error(error);
  ensure(id);
  {
    std::lock_guard lock(mu);
    if (Tab* t = find(st, id)) {
      t->loading = true;
      t->url = parts->text;
    }
  }
  on_main([id, text = parts->text] {
    auto* view = view_of(id);
    if (!view) throw Error("Вкладка закрыта");
    webkit_web_view_load_uri(view, text.c_str());
  });
  changed(false);
}

// The chat's tab: its own, or (with `current`, or when it has none) the active one.
uint32_t mine(const std::string& chat, bool current) {
  std::lock_guard lock(mu);
  std::optional<uint32_t> chosen;
  if (!current)
    if (auto it = st.owners.find(chat); it != st.owners.end()) chosen = it->second;
  if (!chosen) chosen = st.active;
  if (!chosen) throw Error("В браузере нет открытых страниц. Открой нужную через browser_open");
  st.owners[chat] = *chosen;
  return *chosen;
}

std::string current_uri(uint32_t id) {
  return on_main([id] {
    auto* view = view_of(id);
    if (!view) throw Error("Вкладка закрыта");
    const char* uri = webkit_web_view_get_uri(view);
    return std::string(uri ? uri : "");
  });
}

// One script's answer as JSON text, or "Страница не ответила" after the limit.
struct Reply {
  uint32_t tab = 0;
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> text;
  bool dropped = false;
  bool restarted = false;  // the tab's page process had died and the page was loaded again
};

void settle(uint32_t id, std::chrono::milliseconds first, std::stop_token stop);

// One evaluation; the reply holds its JSON text, or why it gave none.
std::shared_ptr<Reply> evaluate_once(uint32_t id, const std::string& script, std::stop_token stop) {
  auto reply = std::make_shared<Reply>();
  reply->tab = id;
  on_main([&] {
    ensure_main(id);
    auto* view = view_of(id);
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Reply>> hold(static_cast<std::shared_ptr<Reply>*>(data));
          auto& r = **hold;
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::string text = "null";
          if (value) {
            char* json_text = jsc_value_to_json(value, 0);
            if (json_text) text = json_text;
            g_free(json_text);
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          bool restarted = views().restarted.erase(r.tab) > 0;
          {
            std::lock_guard lock(r.mu);
            if (error && !value) {
              r.dropped = true;
              r.restarted = restarted;
            } else {
              r.text = std::move(text);
            }
          }
          r.cv.notify_all();
        },
        new std::shared_ptr<Reply>(reply));
  });
  std::unique_lock lock(reply->mu);
  reply->cv.wait_for(lock, stop, script_limit(), [&] { return reply->text || reply->dropped; });
  if (stop.stop_requested() && !reply->text) throw Error("Остановлено", ErrorKind::stopped);
  return reply;
}

std::string run(uint32_t id, const std::string& script, std::stop_token stop) {
  auto reply = evaluate_once(id, script, stop);
  if (!reply->text && reply->restarted) {
    // The page comes back in a new process: once the page itself sees its web address
    // again, ask it again.
    auto since = Clock::now();
    while (Clock::now() - since < 20s) {
      auto probe = evaluate_once(id, "location.protocol", stop);
      std::lock_guard lock(probe->mu);
      if (probe->text && probe->text->starts_with("\"http")) break;
      pause(200ms, stop);
    }
    settle(id, 0ms, stop);
    reply = evaluate_once(id, script, stop);
  }
  std::lock_guard lock(reply->mu);
  if (reply->text) return *reply->text;
  throw Error("Страница не ответила");
}

// Waits until the tab's page has settled: the first wait, then while it loads (at most 20 s),
// then 400 ms more.
void settle(uint32_t id, std::chrono::milliseconds first, std::stop_token stop) {
  pause(first, stop);
  auto since = Clock::now();
  while (Clock::now() - since < 20s) {
    {
      std::lock_guard lock(mu);
      Tab* t = find(st, id);
      if (!t || !t->loading) break;
    }
    pause(100ms, stop);
  }
  pause(400ms, stop);
}

void evaluate(uint32_t id, const char* script) {
  on_main([id, script] {
    auto* view = ensure_main(id);
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

json serve(const tovo::browser::Cmd& cmd, std::stop_token stop) {
  namespace b = tovo::browser;
  if (const auto* c = std::get_if<b::Open>(&cmd)) {
    std::optional<uint32_t> tab;
    {
      std::lock_guard lock(mu);
      if (auto it = st.owners.find(c->chat); it != st.owners.end() && find(st, it->second)) {
        tab = it->second;
        st.active = tab;
      }
    }
    if (tab) {
      std::string error;
      auto parts = parse(c->url, &error);
      if (!parts) throw Error(error);
      go(*tab, parts->text);
      layout();
    } else {
      tab = open_tab(c->url, true);
    }
    {
      std::lock_guard lock(mu);
      st.owners[c->chat] = *tab;
    }
    changed(true);
    settle(*tab, 300ms, stop);
    return nullptr;
  }
  if (const auto* c = std::get_if<b::Url>(&cmd)) {
    auto tab = mine(c->chat, c->current);
    ensure(tab);
    auto uri = current_uri(tab);
    if (uri.empty()) {
      // A view whose page process died has no address until its page is loaded again.
      settle(tab, 0ms, stop);
      uri = current_uri(tab);
    }
    return {{"url", uri}};
  }
  if (const auto* c = std::get_if<b::Script>(&cmd)) {
    auto tab = mine(c->chat, false);
    auto text = run(tab, c->script, stop);
    auto value = record::outside(text);
    if (value.is_discarded()) value = nullptr;
    if (c->settle) settle(tab, 500ms, stop);
    return value;
  }
  const auto& c = std::get<b::Back>(cmd);
  auto tab = mine(c.chat, false);
  evaluate(tab, "history.back()");
  settle(tab, 500ms, stop);
  return nullptr;
}

// ---- Panel actions ----

std::optional<uint32_t> target(const json& args) {
  if (args.is_object())
    if (auto it = args.find("id"); it != args.end() && it->is_number_unsigned()) return it->get<uint32_t>();
  std::lock_guard lock(mu);
  return st.active;
}

uint32_t need_tab(const json& args) {
  auto t = target(args);
  if (!t) throw Error("Нет открытой вкладки");
  return *t;
}

double number_arg(const json& args, const char* key) {
  if (!args.is_object()) return 0;
  auto it = args.find(key);
  return it != args.end() && it->is_number() ? it->get<double>() : 0;
}

void close(uint32_t id) {
  close_view(id);
  bool ensure_active = false;
  std::optional<uint32_t> active;
  {
    std::lock_guard lock(mu);
    auto it = std::find_if(st.tabs.begin(), st.tabs.end(), [&](const Tab& t) { return t.id == id; });
    if (it != st.tabs.end()) {
      auto at = static_cast<size_t>(it - st.tabs.begin());
      st.tabs.erase(it);
      if (st.active == id) {
        if (st.tabs.empty()) st.active.reset();
        else st.active = st.tabs[std::min(at, st.tabs.size() - 1)].id;
      }
    }
    std::erase_if(st.owners, [&](const auto& o) { return o.second == id; });
    active = st.active;
    ensure_active = st.active && st.visible;
  }
  if (ensure_active) ensure(*active);
  layout();
  changed(false);
}

void clear(const json& args) {
  auto t = target(args);
  if (!t) t = open_tab("", true);
  ensure(*t);
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  on_main([done] {
    auto* manager = webkit_web_context_get_website_data_manager(views().context);
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<void>>> hold(
              static_cast<std::shared_ptr<std::promise<void>>*>(data));
          GError* error = nullptr;
          if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
            (*hold)->set_value();
          } else {
            (*hold)->set_exception(std::make_exception_ptr(Error(error ? error->message : "Данные не удалены")));
            if (error) g_error_free(error);
          }
        },
        new std::shared_ptr<std::promise<void>>(done));
  });
  future.get();
  on_main([] {
    for (auto& [id, view] : views().tabs) webkit_web_view_reload(view);
  });
}

json refresh(const json& args) {
  if (auto t = target(args)) {
    auto uri = on_main([id = *t]() -> std::optional<std::string> {
      auto* view = view_of(id);
      if (!view) return std::nullopt;
      const char* u = webkit_web_view_get_uri(view);
      return std::string(u ? u : "");
    });
    if (uri && (uri->starts_with("http://") || uri->starts_with("https://"))) {
      std::lock_guard lock(mu);
      if (Tab* tab = find(st, *t)) tab->url = *uri;
    }
  }
  return state();
}

void place(const json& args) {
  bool visible = record::true_member(args, "visible");
  {
    std::lock_guard lock(mu);
    st.visible = visible;
    if (visible) {
      st.x = std::clamp(number_arg(args, "x"), 0.0, 10000.0);
      st.y = std::clamp(number_arg(args, "y"), 0.0, 10000.0);
      st.w = std::clamp(number_arg(args, "w"), 50.0, 10000.0);
      st.h = std::clamp(number_arg(args, "h"), 50.0, 10000.0);
    }
  }
  if (visible && !core_local_only())
    if (auto t = target(args); t && !on_main([id = *t] { return view_of(id) != nullptr; })) ensure(*t);
  layout();
}

}  // namespace

bool allowed(const std::string& address) {
  auto parts = parse(address);
  if (!parts) return false;
  if (parts->scheme == "about" || parts->scheme == "data" || parts->scheme == "blob") return true;
  // The page is served from tovo:, never over http, so no http host is the page's own.
  if (parts->scheme == "http" || parts->scheme == "https") return !core_local_only();
  return false;
}

void create(const std::filesystem::path& data) {
  views().data = data;
  std::vector<Tab> tabs;
  // A failed read stops the start: the first change would save an empty list over the tabs.
  auto saved = record::outside(stored_setting("tabs").value_or(""));
  if (saved.is_array()) {
    for (const auto& pair : saved) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
      auto url = pair[0].get<std::string>();
      try {
        tovo::browser::site(url);
      } catch (...) {
        continue;
      }
      tabs.push_back({static_cast<uint32_t>(tabs.size() + 1), url, pair[1].get<std::string>(), false});
    }
  }
  {
    std::lock_guard lock(mu);
    st = State{};
    st.tabs = std::move(tabs);
    if (!st.tabs.empty()) st.active = st.tabs.back().id;
    st.next = static_cast<uint32_t>(st.tabs.size() + 1);
  }
  set_browser_hook([](const tovo::browser::Cmd& cmd, std::stop_token stop) { return serve(cmd, std::move(stop)); });
}

json act(const std::string& action, const json& args) {
  if (action == "go") {
    auto address = tovo::browser::address(record::text_member(args, "url"));
    if (auto t = target(args)) go(*t, address);
    else open_tab(address, true);
  } else if (action == "open") {
    open_tab(record::text_member(args, "url"), true);
  } else if (action == "back" || action == "forward" || action == "stop") {
    auto id = need_tab(args);
    evaluate(id, action == "back" ? "history.back()" : action == "forward" ? "history.forward()" : "window.stop()");
  } else if (action == "reload") {
    auto id = need_tab(args);
    on_main([id] { webkit_web_view_reload(ensure_main(id)); });
  } else if (action == "select") {
    auto id = need_tab(args);
    {
      std::lock_guard lock(mu);
      st.active = id;
    }
    ensure(id);
    layout();
    changed(false);
  } else if (action == "close") {
    close(need_tab(args));
  } else if (action == "clear") {
    clear(args);
  } else if (action == "state") {
    return refresh(args);
  } else if (action == "place") {
    place(args);
    return nullptr;
  } else {
    throw Error(fmt::format("Неизвестное действие {}", action));
  }
  return state();
}

void apply() {
  if (!core_local_only()) return;
  std::vector<uint32_t> ids;
  {
    std::lock_guard lock(mu);
    for (auto& t : st.tabs) {
      t.loading = false;
      ids.push_back(t.id);
    }
  }
  for (auto id : ids) close_view(id);
  auto open_popups = views().popups;
  for (GtkWidget* w : open_popups) gtk_widget_destroy(w);
  changed(false);
}

}  // namespace tovo::desktop::browser
