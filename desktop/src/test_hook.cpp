/*
 * Lets an outside test observe and drive the running program, and does nothing unless its
 * environment variables are set. With TOVO_TEST_REPORT, a script injected into the page posts
 * messages to a native handler, which appends them to the named file as lines marked with the
 * window's label; call timings go to the same file. With TOVO_TEST_EVENTS, a background thread
 * reads lines from the named path, turns them into core events and hands them to the caller's
 * sink. Report writes share one mutex, so they may come from different threads.
 */
#include "test_hook.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace tovo::desktop {

namespace {

// Runs inside the page and needs window.__TOVO__ to exist by then. It first adds an inline script,
// and reports whether that ran or the content policy blocked it. The storage probe reads before it
// writes, so a fresh profile reports "storage none" and a later run with the same storage "storage
// kept". Searches poll every 100 ms with a countdown from 200, hence about 20 s. A control at left
// 10 with width 25 is reported at x = 23, the rounded centre. The closing probes send each
// window's commands through the bridge and report either outcome.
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
  // A streamed reply is reported by its length: its whole text at every change made the
  // report grow with the square of the reply.
  const look = () => {
    if (!loaded && document.body && document.body.dataset.loaded === 'state') {
      loaded = true;
      report('loaded state');
    }
    const el = document.querySelector('.live');
    const text = el ? el.textContent : '';
    if (text !== live) {
      live = text;
      if (text) report('live ' + text.length);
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
  // Where a control is, for a test that clicks it as a user does: the centre, in window
  // pixels, of the first shown element that matches the selector (and holds the text), once
  // there is one (within 20 s); "covered" when something else lies on that point.
  const where = (e) => {
    const find = () => [...document.querySelectorAll(e.selector)].find((el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && (!e.text || el.textContent.includes(e.text));
    });
    let left = 200;
    const look = () => {
      const el = find();
      if (!el) return --left > 0 ? setTimeout(look, 100) : report(e.tag + ' none');
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = el.getBoundingClientRect();
      const x = Math.round(r.left + r.width / 2);
      const y = Math.round(r.top + r.height / 2);
      report(e.tag + (el.contains(document.elementFromPoint(x, y)) ? ' at ' + x + ' ' + y : ' covered'));
    };
    look();
  };
  // Times a message the user sends: the wall clock (ms) of the Enter's event, and of the
  // animation frame after the message's bubble and the stop button have both appeared
  // ("thinking" when the waiting line showed with them).
  const watch = (e) => {
    const key = (k) => {
      if (k.key !== 'Enter') return;
      document.removeEventListener('keydown', key, true);
      report(e.tag + ' key ' + (performance.timeOrigin + k.timeStamp).toFixed(3));
    };
    document.addEventListener('keydown', key, true);
    const shown = () => document.querySelector('.send-btn.stop') &&
      [...document.querySelectorAll('.msg.user')].some((m) => m.textContent.includes(e.text));
    const observer = new MutationObserver(() => {
      if (!shown()) return;
      observer.disconnect();
      const thinking = document.querySelector('p.wait') ? ' thinking' : '';
      requestAnimationFrame(() => report(e.tag + ' painted ' + (performance.timeOrigin + performance.now()).toFixed(3) + thinking));
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    // With "type_in" set the page itself types the text into the composer and presses Enter
    // there, through the events a keyboard makes: for when the window takes no keys (a
    // modal file chooser is open over it). Without it, "<tag> typed" tells when the composer
    // holds the whole text that the test types.
    const box = e.type_in && document.querySelector('textarea[aria-label="Поручение"]');
    if (!box) {
      const typed = (i) => {
        if (i.target.value !== e.text) return;
        document.removeEventListener('input', typed, true);
        report(e.tag + ' typed');
      };
      document.addEventListener('input', typed, true);
      return report(e.tag + ' armed');
    }
    box.value = e.text;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }));
  };
  window.__TOVO__.listen('core', (e) => {
    if (e.type === 'changed') report('core ' + JSON.stringify(e));
    else if (e.type === 'where' && !notch) where(e);
    else if (e.type === 'watch' && !notch) watch(e);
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
    // That the shortcut reached the page, at once; then whether the page came to hold the
    // focus, on its strip, and opened (within 20 s: a loaded machine is slow to open the panel).
    window.__TOVO__.listen('notch-key', () => {
      report('key seen');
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

// Held across open, write and close, so lines from threads of this process cannot interleave.
std::mutex report_mu;

// Opens the file anew for each line, so no descriptor is kept between reports. When the variable
// is unset or the file cannot be opened, the line is dropped without telling the caller.
void append_report(std::string_view label, std::string_view text) {
  const char* path = std::getenv("TOVO_TEST_REPORT");
  if (!path) return;
  // Label "main" with text "loaded state" becomes "main: loaded state" and a newline, built whole
  // so that it goes out in one write.
  std::string line = std::string(label) + ": " + std::string(text) + "\n";
  std::lock_guard lock(report_mu);
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// The data pointer is the label copy made when the signal was connected. The converted string
// belongs to this function and must be released with g_free; a null one is reported as empty text,
// because a string_view cannot be built from null.
void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  append_report(static_cast<const char*>(data), text ? text : "");
  g_free(text);
}

}  // namespace

// Call it before the view loads the page: a user script is injected as a document loads, so one
// added later misses the document already there.
void add_test_probe(WebKitUserContentManager* manager, std::string_view label) {
  if (!std::getenv("TOVO_TEST_REPORT")) return;
  // Only the top frame gets the script, once the document is parsed, so document.head is there to
  // append to. The two null lists place no limit on addresses; the script itself leaves any page
  // that is not tovo:.
  WebKitUserScript* script = webkit_user_script_new(probe_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager holds its own reference, so the one from creation is given up here.
  webkit_user_script_unref(script);
  // This name creates messageHandlers.tovoTest in the page. It must match both the script's
  // postMessage target and the detail of the signal below.
  webkit_user_content_manager_register_script_message_handler(manager, "tovoTest");
  // The label is a view that may lack a terminator and may not outlive this call, so the handler
  // gets its own terminated copy. The notifier frees that copy when the connection goes away.
  g_signal_connect_data(manager, "script-message-received::tovoTest", G_CALLBACK(on_report),
                        g_strndup(label.data(), label.size()), [](gpointer p, GClosure*) { g_free(p); },
                        GConnectFlags(0));
}

void report_call_time(std::string_view label, std::string_view method, std::chrono::steady_clock::duration took) {
  // Read once, at the first call, so later calls cost only a test of the flag; a variable set
  // after that first call has no effect here.
  static const bool on = std::getenv("TOVO_TEST_REPORT") != nullptr;
  if (!on) return;
  // Converted to fractional milliseconds: 1500 microseconds for the method "state" is written as
  // "took state 1.500".
  append_report(label, fmt::format("took {} {:.3f}", method, std::chrono::duration<double, std::milli>(took).count()));
}

// The sink is called on the reader thread, not on the caller's, so it must itself pass on any work
// that belongs to the GTK main thread.
void start_test_events(EventSink sink) {
  const char* path = std::getenv("TOVO_TEST_EVENTS");
  if (!path) return;
  // Read-write, so the FIFO never reports an end when a writer closes it.
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  // The thread is detached and owns its copies of the descriptor and the sink, because this
  // function returns at once and nothing joins it. Whatever the sink refers to must stay alive as
  // long as the thread may run.
  std::thread([fd, sink = std::move(sink)] {
    // Carries an unfinished line over to the next read. If the reads bring "ab\ncd" and then
    // "e\n", the lines handled are "ab" and "cde".
    std::string pending;
    char buf[4096];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      // One read can bring several lines, so all complete ones are handled before the thread
      // blocks again.
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        auto line = pending.substr(0, end);
        // The line is removed before it is handled, so one that throws is not met again on the
        // next pass.
        pending.erase(0, end + 1);
        // An exception leaving a thread's function would end the whole program. The try sits
        // inside the loop, so a bad line costs only itself and the following lines are still read.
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
