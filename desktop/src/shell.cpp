#include "shell.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "assets.h"
#include "bridge.h"
#include "lock.h"
#include "serve/gateway.h"
#include "test_hook.h"

namespace tovo::desktop {

// The gateway admits requests from the page's origin: the two must not drift apart.
static_assert(shell::page_origin == gateway::page_origin);

namespace {

// The shell's state; touched on the GTK main thread only.
struct Shell {
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  std::map<std::string, PageWindow, std::less<>> windows;
};

Shell& shell() {
  static Shell s;
  return s;
}

// GTK's dark preference as the desktop set it, read before the program changes it; GTK
// thread.
std::optional<bool> desktop_prefers_dark;

bool prefers_dark(GtkSettings* settings) {
  if (!desktop_prefers_dark) {
    gboolean v = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &v, nullptr);
    desktop_prefers_dark = v != FALSE;
  }
  return *desktop_prefers_dark;
}

std::string page_uri(std::string_view fragment) {
  return std::string(shell::page_origin) + "/" + std::string(fragment);
}

void fail_request(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Serves the compiled-in page: tovo://localhost/<path>, with the security policy as a
// response header of every HTML page.
void serve_page(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!shell::from_page(uri ? uri : "")) return fail_request(request, "Такой страницы нет");
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = assets::lookup(path ? path : "");
  if (!file) return fail_request(request, "Такой страницы нет");

  auto* body = new std::string(std::move(file->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!file->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", file->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  try {
    serve_page(request);
  } catch (...) {
    fail_request(request, "Страница не отдана");  // nothing may cross into WebKit
  }
}

// The page stays the page: every navigation elsewhere is refused, and it opens no windows.
gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!shell::from_page(uri ? uri : "")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* no_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  for (auto& [label, win] : shell().windows) {
    if (win.view != view) continue;
    if (event == WEBKIT_LOAD_STARTED) win.loaded = false;
    if (event == WEBKIT_LOAD_FINISHED) {
      const char* uri = webkit_web_view_get_uri(view);
      win.loaded = shell::from_page(uri ? uri : "");
    }
  }
}

// The page's web process died (it crashed, or ran out of memory): the view would stay blank,
// so it loads the page again in a fresh process, which then asks the core for its state.
// Main and notch share the process, so both come back.
void process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  for (auto& [label, win] : shell().windows) {
    if (win.view != view) continue;
    win.loaded = false;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) continue;
    std::fprintf(stderr, "Страница окна %s перезагружается: её процесс завершился\n", label.c_str());
    webkit_web_view_load_uri(view, page_uri(win.fragment).c_str());
  }
}

}  // namespace

void init_shell(GtkApplication* app, const std::filesystem::path& data) {
  auto& s = shell();
  s.app = app;
  if (GtkSettings* settings = gtk_settings_get_default()) prefers_dark(settings);
  // The page's own store (local storage of unsent texts); the in-app browser keeps another.
  auto store = data / "webview";
  make_dirs(store / "data");
  make_dirs(store / "cache");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (store / "data").c_str(), "base-cache-directory", (store / "cache").c_str(), nullptr);
  s.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Not the cache-less model: without a memory cache WebKit decodes an image anew each time a
  // view shows it again (the mascot's 5 MiB sprite sheet in every chat opened) and keeps every
  // decoded copy for as long as the page lives.
  webkit_web_context_set_cache_model(s.context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(s.context, std::string(shell::scheme).c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(shell::scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(shell::scheme).c_str());
}

GtkApplication* application() { return shell().app; }

WebKitWebView* page_view(const std::string& label, GtkWindow* window, std::string_view fragment,
                         WebKitWebView* related) {
  auto& s = shell();
  // Each view gets a content manager of its own even when it shares a process: the bridge
  // registered on it knows which window is calling.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The view gets its settings as it is made: changing how a second page of a running web
  // process is composited brings that process down.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Painted without compositing: the page has nothing a GPU speeds up, and where GL is done in
  // software (virtual machines, remote desktops) compositing the whole window for every frame
  // of the walking pet takes a core, so a busy machine answers a key only after seconds.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                      "user-content-manager", content, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "settings", settings,
                                                      "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  g_object_unref(settings);
  add_bridge(content, label, view);
  add_test_probe(content, label);

  g_signal_connect(view, "decide-policy", G_CALLBACK(decide), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(no_window), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(process_ended), nullptr);

  s.windows[label] = PageWindow{label, window, view, std::string(fragment), false};
  webkit_web_view_load_uri(view, page_uri(fragment).c_str());
  return view;
}

namespace {

// The window's first frame also paints the background from an image of the window's size,
// under what GTK paints. The first image a window sends to the display takes the longest by
// far: the shared memory that carries it is new, its pages fault in on both sides (25 ms and
// more on a virtual machine). Sent with the window's first frame, it costs that while the web
// process is still starting. Otherwise the first image is the web view's first frame, which
// arrives just as the web process asks for the page: the main thread, which serves the page,
// is then busy with it and the page's load waits some 25 ms.
gboolean paint_first_frame(GtkWidget* window, cairo_t* cr, gpointer colour) {
  int width = gtk_widget_get_allocated_width(window), height = gtk_widget_get_allocated_height(window);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* painter = cairo_create(image);
  gdk_cairo_set_source_rgba(painter, static_cast<const GdkRGBA*>(colour));
  cairo_paint(painter);
  cairo_destroy(painter);
  cairo_save(cr);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_surface_destroy(image);
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(paint_first_frame), colour);  // frees it
  return FALSE;
}

}  // namespace

void paint_page_background(GtkWindow* window, WebKitWebView* view, bool dark) {
  // The page's own background tokens.
  const char* colour = dark ? "#0e0e0e" : "#f0f1f3";
  GdkRGBA rgba;
  gdk_rgba_parse(&rgba, colour);
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = std::string("window { background-color: ") + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  if (!gtk_widget_get_mapped(GTK_WIDGET(window)))
    g_signal_connect_data(window, "draw", G_CALLBACK(paint_first_frame), gdk_rgba_copy(&rgba),
                          [](gpointer c, GClosure*) { gdk_rgba_free(static_cast<GdkRGBA*>(c)); }, GConnectFlags(0));
}

bool dark_page(const std::optional<std::string>& theme) {
  if (theme == "dark") return true;
  if (theme == "light") return false;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = prefers_dark(settings);
  gchar* name = nullptr;
  g_object_get(settings, "gtk-theme-name", &name, nullptr);
  std::string theme_name = name ? name : "";
  g_free(name);
  auto ends_dark = [&](std::string_view tail) {
    return theme_name.size() >= tail.size() &&
           g_ascii_strcasecmp(theme_name.c_str() + theme_name.size() - tail.size(), std::string(tail).c_str()) == 0;
  };
  return prefer_dark || ends_dark("-dark") || ends_dark(":dark");
}

void follow_page_theme(const std::optional<std::string>& theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  bool want = theme == "dark" ? true : theme == "light" ? false : prefers_dark(settings);
  gboolean now = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
  if ((now != FALSE) != want) g_object_set(settings, "gtk-application-prefer-dark-theme", gboolean(want), nullptr);
}

PageWindow* find_window(std::string_view label) {
  auto& w = shell().windows;
  auto it = w.find(label);
  return it == w.end() ? nullptr : &it->second;
}

void forget_window(std::string_view label) {
  auto& w = shell().windows;
  if (auto it = w.find(label); it != w.end()) w.erase(it);
}

namespace {

// Calls `body` in the page the view shows, with the named texts as its arguments.
void call_page(WebKitWebView* view, const char* body, std::initializer_list<std::pair<const char*, const std::string*>> args) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [name, text] : args) g_variant_builder_add(&b, "{sv}", name, g_variant_new_string(text->c_str()));
  // WebKit only reads the arguments and never takes the floating reference: handed over
  // floating, every event's and every answer's text stayed in this process for good.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&b));
  webkit_web_view_call_async_javascript_function(view, body, -1, arguments, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

}  // namespace

void emit_to(std::string_view label, std::string_view name, const std::string& json) {
  PageWindow* win = find_window(label);
  if (!win || !win->loaded) return;
  std::string event(name);
  call_page(win->view, "const b = window.__TOVO__; if (b) b.deliver(name, payload);",
            {{"name", &event}, {"payload", &json}});
}

void settle_in(std::string_view label, const std::string& id, const std::string& envelope) {
  PageWindow* win = find_window(label);
  if (!win) return;
  // The page may still be loading (it asks before it has finished), but it is our page.
  const char* uri = webkit_web_view_get_uri(win->view);
  if (!shell::from_page(uri ? uri : "")) return;
  call_page(win->view, "const b = window.__TOVO__; if (b) b.settle(id, answer);", {{"id", &id}, {"answer", &envelope}});
}

void show_main() {
  PageWindow* win = find_window("main");
  if (!win || !win->window) return;
  gtk_widget_show(GTK_WIDGET(win->window));
  gtk_window_deiconify(win->window);
  gtk_window_present(win->window);
}

namespace {

// Work handed to the GTK thread, run in order by one source at the priority of input events,
// ahead of redraws and idle work (a file chooser's included), so answers and events never
// wait behind them. A batch runs for at most half a frame; when work is left, the source
// steps aside for a moment so that a stream of events cannot starve the redraws either.
struct Hops {
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  GSource* source = nullptr;
};

constexpr auto hop_budget = std::chrono::milliseconds(8);
constexpr gint64 hop_pause_us = 2000;

Hops& hops() {
  static Hops* h = [] {
    auto* h = new Hops;
    static GSourceFuncs funcs{};
    funcs.dispatch = [](GSource* source, GSourceFunc, gpointer) -> gboolean {
      auto& h = hops();
      auto end = std::chrono::steady_clock::now() + hop_budget;
      for (;;) {
        std::function<void()> fn;
        {
          std::lock_guard lock(h.mu);
          if (h.queue.empty()) {
            g_source_set_ready_time(source, -1);
            return G_SOURCE_CONTINUE;
          }
          if (std::chrono::steady_clock::now() >= end) {
            g_source_set_ready_time(source, g_get_monotonic_time() + hop_pause_us);
            return G_SOURCE_CONTINUE;
          }
          fn = std::move(h.queue.front());
          h.queue.pop_front();
        }
        try {
          fn();
        } catch (...) {
          // nothing may cross into GLib; the task's own code reports what it must
        }
      }
    };
    h->source = g_source_new(&funcs, sizeof(GSource));
    g_source_set_priority(h->source, G_PRIORITY_DEFAULT);
    g_source_set_name(h->source, "tovo: work for the GTK thread");
    g_source_attach(h->source, nullptr);
    return h;
  }();
  return *h;
}

}  // namespace

void on_gtk(std::function<void()> fn) {
  auto& h = hops();
  std::lock_guard lock(h.mu);
  h.queue.push_back(std::move(fn));
  // Work already waiting has the source woken (or pausing) already.
  if (h.queue.size() == 1) g_source_set_ready_time(h.source, 0);
}

void quit() {
  on_gtk([] {
    if (shell().app) g_application_quit(G_APPLICATION(shell().app));
  });
}

}  // namespace tovo::desktop
