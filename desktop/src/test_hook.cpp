#include "test_hook.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace tovo::desktop {

namespace {

constexpr char probe_js[] = R"js((() => {
  if (location.protocol !== 'tovo:') return;
  const report = (text) => window.webkit.messageHandlers.tovoTest.postMessage(String(text));
  document.addEventListener('securitypolicyviolation', (e) => {
    if (e.blockedURI === 'inline') report('inline script blocked');
  });
  const inline = document.createElement('script');
  inline.textContent = 'window.__tovoInline = true';
  document.head.appendChild(inline);
  if (window.__tovoInline) report('inline script ran');

  let loaded = false;
  let live = '';
  const look = () => {
    if (!loaded && document.body && document.body.dataset.loaded === 'state') {
      loaded = true;
      report('loaded state');
    }
    const el = document.querySelector('.live');
    const text = el ? el.textContent : '';
    if (text !== live) {
      live = text;
      if (text) report('live ' + text);
    }
  };
  new MutationObserver(look).observe(document.documentElement,
    { subtree: true, childList: true, characterData: true, attributes: true });
  look();
  const notch = location.hash === '#notch';
  if (!notch) {
    report('storage ' + (localStorage.getItem('tovo-probe') ?? 'none'));
    localStorage.setItem('tovo-probe', 'kept');
  }
  window.__TOVO__.listen('core', (e) => {
    if (e.type === 'changed') report('core ' + JSON.stringify(e));
    else if (e.type === 'text') report('text ' + e.text);
    // A test's command for one page ("main" unless it names "notch"): invoke it and report
    // the answer under its tag.
    else if (e.type === 'invoke' && (e.window === 'notch') === notch) {
      window.__TOVO__.invoke(e.command, e.args)
        .then((v) => report(e.tag + ' ok ' + JSON.stringify(v)), (err) => report(e.tag + ' error ' + err));
    }
  });
  if (!notch) window.__TOVO__.listen('browser', (p) => { if (p && p.note) report('note ' + p.note); });
  if (notch) {
    window.__TOVO__.listen('notch-hover', (inside) => report('hover ' + inside));
    // Whether the page came to hold the focus, on its strip, and opened (within 20 s: a loaded
    // machine is slow to open the panel).
    window.__TOVO__.listen('notch-key', () => {
      const seen = () => 'key focus ' + document.hasFocus() + ' ' + (document.activeElement?.className ?? '') +
        (document.querySelector('#notch-more') ? ' open' : '');
      let left = 200;
      const look = () => {
        const now = seen();
        if (now === 'key focus true notch-strip open' || --left === 0) report(now);
        else setTimeout(look, 100);
      };
      look();
    });
  }
  const probes = notch
    ? [['call', { method: 'state', args: {} }], ['browser', { action: 'state', args: {} }]]
    : [['call', { method: 'no_such', args: {} }], ['call', { args: {} }], ['nonsense', {}],
       ['opener:open_url', { url: 'file:///etc/hostname' }]];
  for (const [command, args] of probes) {
    const asked = command + ' ' + JSON.stringify(args) + ': ';
    window.__TOVO__.invoke(command, args)
      .then((v) => report(asked + 'ok ' + JSON.stringify(v)), (e) => report(asked + e));
  }
})();
)js";

std::mutex report_mu;

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  const char* path = std::getenv("TOVO_TEST_REPORT");
  if (!path) return;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string line = std::string(static_cast<const char*>(data)) + ": " + (text ? text : "") + "\n";
  g_free(text);
  std::lock_guard lock(report_mu);
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

void add_test_probe(WebKitUserContentManager* manager, std::string_view label) {
  if (!std::getenv("TOVO_TEST_REPORT")) return;
  WebKitUserScript* script = webkit_user_script_new(probe_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(manager, "tovoTest");
  g_signal_connect_data(manager, "script-message-received::tovoTest", G_CALLBACK(on_report),
                        g_strndup(label.data(), label.size()), [](gpointer p, GClosure*) { g_free(p); },
                        GConnectFlags(0));
}

void start_test_events(EventSink sink) {
  const char* path = std::getenv("TOVO_TEST_EVENTS");
  if (!path) return;
  // Read-write, so the FIFO never reports an end when a writer closes it.
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  std::thread([fd, sink = std::move(sink)] {
    std::string pending;
    char buf[4096];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        auto line = pending.substr(0, end);
        pending.erase(0, end + 1);
        try {
          if (auto event = core_event(line)) sink(*event);
        } catch (...) {
          // a test line that does not make an event is skipped
        }
      }
    }
  }).detach();
}

}  // namespace tovo::desktop
