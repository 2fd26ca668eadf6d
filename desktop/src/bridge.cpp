#include "bridge.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "assets.h"
#include "base/lib.h"
#include "base/record.h"
#include "browser.h"
#include "core_link.h"
#include "native.h"
#include "notch.h"
#include "shell.h"
#include "test_hook.h"

namespace tovo::desktop {

namespace {

// Defines window.__TOVO__ before the page's own scripts run. The handler is taken at once,
// and the object is frozen, so the page cannot swap either. Each invoke() posts
// {id, command, args} and waits for its answer, which the shell hands to settle(id, text) as
// the JSON envelope {"ok": value} or {"error": text}; errors reject with the text itself.
// Answers travel like events, as arguments of a function call: the shell keeps no script
// value of WebKit's past the message that asked, since WebKit may drop the script context
// such a value lives in while an answer is still on its way (a chooser held open). Ids carry
// a random prefix of this document, so an answer meant for a page before a reload settles
// nothing in the new one.
constexpr char bridge_js[] = R"js((() => {
  if (location.protocol !== 'tovo:' || window.__TOVO__) return;
  const handler = window.webkit.messageHandlers.tovo;
  const listeners = new Map();
  const waiting = new Map();
  const page = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join('');
  let last = 0;
  const asText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));
  const bridge = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const id = page + '-' + (++last);
        const message = JSON.stringify({ id, command: String(command), args: args === undefined ? {} : args });
        waiting.set(id, { resolve, reject });
        try {
          handler.postMessage(message);
        } catch (e) {
          waiting.delete(id);
          reject(asText(e));
        }
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const set = listeners.get(name);
      const own = (payload) => handler(payload);
      set.add(own);
      return () => set.delete(own);
    },
  };
  Object.defineProperty(bridge, 'deliver', {
    value(name, text) {
      const set = listeners.get(name);
      if (!set) return;
      const payload = JSON.parse(text);
      for (const fn of [...set]) {
        try { fn(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(bridge, 'settle', {
    value(id, text) {
      const promise = waiting.get(id);
      if (!promise) return;
      waiting.delete(id);
      const answer = JSON.parse(text);
      if (typeof answer.error === 'string') promise.reject(answer.error);
      else promise.resolve(answer.ok === undefined ? null : answer.ok);
    },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, '__TOVO__', { value: bridge });
})();
)js";

struct Caller {
  std::string label;
  WebKitWebView* view;
};

// One invoke() of the page as it reaches a command.
struct Request {
  std::string label;
  WebKitWebView* view;
  std::string command;
  nlohmann::json args;
  Answer answer;
};

// A refusal of the shell's argument decoding.
struct BadArgs {
  std::string text;
};

const nlohmann::json& arg(const Request& r, const char* name) {
  if (!r.args.is_object() || !r.args.contains(name)) {
    throw BadArgs{fmt::format("Команде {} не передан аргумент {}", r.command, name)};
  }
  return r.args.at(name);
}

std::string text_arg(const Request& r, const char* name) {
  const auto& v = arg(r, name);
  if (!v.is_string()) throw BadArgs{fmt::format("Аргумент {} команды {} должен быть текстом", name, r.command)};
  return v.get<std::string>();
}

double number_arg(const Request& r, const char* name) {
  const auto& v = arg(r, name);
  if (!v.is_number()) throw BadArgs{fmt::format("Аргумент {} команды {} должен быть числом", name, r.command)};
  return v.get<double>();
}

// Runs body on a thread of its own and answers with its value or its error text.
void on_worker(Answer answer, std::function<nlohmann::json()> body) {
  try {
    std::thread([answer, body = std::move(body)] {
      try {
        answer.ok(body());
      } catch (...) {
        answer.fail(error_text(std::current_exception()));
      }
    }).detach();
  } catch (const std::exception& e) {
    answer.fail(fmt::format("Команда не запустилась: {}", e.what()));
  }
}

void run_call(Request r) {
  auto method = text_arg(r, "method");
  auto args = arg(r, "args");
  if (!call_allowed(r.label, method)) return r.answer.fail(std::string(refused));
  Answer answer = r.answer;
  bool first_look = r.label == "main" && method == "state";
  try {
    std::thread([answer, label = r.label, method, args, first_look] {
      bool ok = false;
      try {
        auto asked = std::chrono::steady_clock::now();
        auto value = call_core(method, args);
        report_call_time(label, method, std::chrono::steady_clock::now() - asked);
        ok = true;
        answer.ok(value);
      } catch (...) {
        answer.fail(error_text(std::current_exception()));
      }
      // After-effects, whatever the outcome unless said otherwise.
      try {
        // The hidden notch page would compete with the main page's first screen for the
        // shared web process: it is built once that screen has its snapshot.
        if (first_look) on_gtk(notch::create);
        if (first_look || (method == "setting" && record::text_member(args, "key") == "theme"))
          on_gtk([] { follow_page_theme(core_setting("theme")); });
        if (method == "setting") notch::apply();
        if (method == "local_only") on_gtk(browser::apply);
        if (method == "update_install" && ok) quit();
      } catch (...) {
        // the method's own answer has gone out; a failed follow-up changes nothing for it
      }
    }).detach();
  } catch (const std::exception& e) {
    answer.fail(fmt::format("Команда не запустилась: {}", e.what()));
  }
}

void run_browser(Request r) {
  auto action = text_arg(r, "action");
  auto args = arg(r, "args");
  if (r.label != "main") return r.answer.fail(std::string(refused));
  on_worker(r.answer, [action, args] { return browser::act(action, args); });
}

void run_notch_fit(Request r) {
  notch::fit(number_arg(r, "width"), number_arg(r, "height"));
  r.answer.ok(nullptr);
}

void run_notch_cut(Request r) { r.answer.ok(notch::cut()); }

void run_notch_blur(Request r) {
  notch::blur();
  r.answer.ok(nullptr);
}

GtkWindow* parent_of(const Request& r) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(r.view));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void run_open_dialog(Request r) {
  bool folder = r.args.is_object() && r.args.value("directory", false) == true;
  native::open_dialog(parent_of(r), record::text_member(r.args, "title"), folder, r.answer);
}

void run_save_dialog(Request r) {
  std::vector<native::Filter> filters;
  if (r.args.is_object() && r.args.contains("filters") && r.args["filters"].is_array()) {
    for (const auto& f : r.args["filters"]) {
      if (!f.is_object()) continue;
      native::Filter filter{f.value("name", ""), {}};
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& e : f["extensions"]) {
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
        }
      }
      filters.push_back(std::move(filter));
    }
  }
  native::save_dialog(parent_of(r), record::text_member(r.args, "title"), record::text_member(r.args, "default_path"), filters, r.answer);
}

void run_open_url(Request r) { native::open_url(text_arg(r, "url"), r.answer); }

void run_reveal(Request r) { native::reveal(text_arg(r, "path"), r.answer); }

void run_monitors(Request r) { r.answer.ok(native::monitors(parent_of(r))); }

void run_drag(Request r) {
  native::start_dragging(parent_of(r));
  r.answer.ok(nullptr);
}

void run_maximize(Request r) {
  native::toggle_maximize(parent_of(r));
  r.answer.ok(nullptr);
}

struct Command {
  std::string_view name;
  void (*run)(Request);
};

constexpr Command commands[] = {
    {"call", run_call},
    {"browser", run_browser},
    {"notch_fit", run_notch_fit},
    {"notch_cut", run_notch_cut},
    {"notch_blur", run_notch_blur},
    {"dialog:open", run_open_dialog},
    {"dialog:save", run_save_dialog},
    {"opener:open_url", run_open_url},
    {"opener:reveal", run_reveal},
    {"window:available_monitors", run_monitors},
    {"window:start_dragging", run_drag},
    {"window:toggle_maximize", run_maximize},
};

void dispatch(Request r) {
  const char* uri = webkit_web_view_get_uri(r.view);
  if (!shell::from_page(uri ? uri : "")) return r.answer.fail(std::string(refused));
  const Command* command = nullptr;
  for (const auto& c : commands) {
    if (c.name == r.command) command = &c;
  }
  if (!command) return r.answer.fail(fmt::format("Неизвестная команда {}", r.command));
  if (!shell::granted(r.command, r.label)) {
    // The browser panel lives only in the main window; elsewhere it gets the refusal of a
    // place the action cannot be taken from, as a notch call of a main-only method does.
    if (r.command == "browser") return r.answer.fail(std::string(refused));
    return r.answer.fail(fmt::format("Команда {} этому окну не разрешена", r.command));
  }
  Answer answer = r.answer;
  try {
    command->run(std::move(r));
  } catch (const BadArgs& bad) {
    answer.fail(bad.text);
  } catch (...) {
    answer.fail(error_text(std::current_exception()));
  }
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* caller = static_cast<Caller*>(data);
  // Everything is read out of the script value here, while WebKit keeps its context alive.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  nlohmann::json message;
  try {
    message = tovo::record::outside(text ? text : "");
  } catch (...) {
    // not JSON: no id to answer under
  }
  g_free(text);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_string()) return;
  Answer answer(caller->label, message["id"].get<std::string>());
  if (!message.contains("command") || !message["command"].is_string()) return answer.fail("Команда не разобрана");
  try {
    dispatch(Request{caller->label, caller->view, message["command"].get<std::string>(),
                     message.contains("args") ? message["args"] : nlohmann::json::object(), answer});
  } catch (...) {
    answer.fail(error_text(std::current_exception()));
  }
}

}  // namespace

struct Answer::Pending {
  std::string label;
  std::string id;
  std::atomic<bool> sent{false};
};

Answer::Answer(std::string label, std::string id)
    : pending_(std::make_shared<Pending>(std::move(label), std::move(id))) {}

void Answer::ok(const nlohmann::json& value) const {
  send(nlohmann::json{{"ok", value}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Answer::fail(const std::string& text) const {
  send(nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Answer::send(std::string envelope) const {
  if (pending_->sent.exchange(true)) return;
  on_gtk([p = pending_, envelope = std::move(envelope)] { settle_in(p->label, p->id, envelope); });
}

void add_bridge(WebKitUserContentManager* manager, std::string_view label, WebKitWebView* view) {
  WebKitUserScript* script = webkit_user_script_new(bridge_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(manager, "tovo");
  g_signal_connect_data(manager, "script-message-received::tovo", G_CALLBACK(on_message),
                        new Caller{std::string(label), view},
                        [](gpointer p, GClosure*) { delete static_cast<Caller*>(p); }, GConnectFlags(0));
}

bool call_allowed(std::string_view label, std::string_view method) {
  if (label == "main") return true;
  if (label == "notch") return method == "notch" || method == "usage";
  return false;
}

}  // namespace tovo::desktop
