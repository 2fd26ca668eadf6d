#include "notch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "core_link.h"
#include "shell.h"

namespace tovo::desktop::notch {

namespace {

GtkWindow* window_ = nullptr;  // GTK thread; built once, never destroyed

// What the hover watcher needs of the window, kept by the GTK thread: the watcher makes no
// GTK calls. Root-window pixels.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
};
std::mutex geometry_mu;
Geometry geometry_;  // guarded by geometry_mu
// Written when the geometry changes, so that a waiting watcher looks again at once.
int geometry_changed = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

std::atomic<bool> watching{false};
// The window that was active before the shortcut brought the notch forward; 0 when none or
// when it was ours.
std::atomic<unsigned long> before{0};

unsigned key_code = 0;  // the grabbed key, GTK thread

bool x11() {
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d);
}

bool enabled() {
  auto v = core_setting("notch");
  return !(v && *v == "0");
}

void emit_all(std::string_view name, const std::string& json) {
  emit_to("main", name, json);
  emit_to("notch", name, json);
}

GdkMonitor* choose_monitor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return nullptr;
  auto name = core_setting("notch_monitor");
  if (name && !name->empty()) {
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      const char* model = gdk_monitor_get_model(m);
      if (model && *name == model) return m;
    }
  }
  if (GdkMonitor* m = gdk_display_get_primary_monitor(d)) return m;
  return gdk_display_get_n_monitors(d) > 0 ? gdk_display_get_monitor(d, 0) : nullptr;
}

nlohmann::json cut_of(GdkMonitor* m) {
  double height = 30;
  if (m) {
    GdkRectangle all, work;
    gdk_monitor_get_geometry(m, &all);
    gdk_monitor_get_workarea(m, &work);
    int inset = work.y - all.y;
    if (inset >= 20 && inset < 60) height = inset;
  }
  return {{"width", 0.0}, {"height", height}};
}

void remember(bool visible) {
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &w, &h);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  Geometry now{x * scale, y * scale, w * scale, h * scale, visible};
  {
    std::lock_guard lock(geometry_mu);
    if (now.x == geometry_.x && now.y == geometry_.y && now.width == geometry_.width &&
        now.height == geometry_.height && now.visible == geometry_.visible)
      return;
    geometry_ = now;
  }
  std::uint64_t one = 1;
  if (geometry_changed >= 0 && ::write(geometry_changed, &one, sizeof one) < 0) {
    // a full counter already wakes the watcher
  }
}

// The strip at rest (the panel closed), as the page last fitted it, in logical pixels; until
// the page has fitted the window once, the size it is built at and the height of the cut-out.
int rest_width = 0;
int rest_height = 0;
// Whether the page has fitted the window. Until then the window stays unmapped: built at a
// guessed size, it would show as an empty bar for its first frames; and a window manager that
// has placed a window may keep it at that size when the page fits it.
bool fitted = false;
// Until then a window without a pixel or input of its own (an empty shape), a dock, holds the
// strip's band, so that the main window is placed below the band from its first showing.
GtkWidget* holder_ = nullptr;
// The band kept out of other windows (_NET_WM_STRUT_PARTIAL), as last set, and the window it
// was set on (the holder's, then the strip's); all zero when none is kept.
std::array<long, 12> strut{};
GdkWindow* strut_on = nullptr;

// Keeps other windows out of the band the strip rests in, as a top panel keeps them out of
// its own: where the work area starts above the strip's bottom, the window reserves the
// strip's resting size at the monitor's top (only that: the open panel lies over other
// windows, as a menu does). Where a top panel already holds a band at least as high as the
// strip, the strip sits in it and reserves nothing; a lower one (a 16-px bar) would leave the
// strip over the windows below it. The reserved band shows in the work area too, so a band as
// high as the window's own is taken as its own.
void reserve(GdkMonitor* m, bool shown) {
  if (!x11() || !window_) return;
  GdkWindow* g = gtk_widget_get_window(fitted || !holder_ ? GTK_WIDGET(window_) : holder_);
  if (!g || !GDK_IS_X11_WINDOW(g)) return;
  std::array<long, 12> want{};
  if (shown && m && rest_width > 0) {
    GdkRectangle at, work;
    gdk_monitor_get_geometry(m, &at);
    gdk_monitor_get_workarea(m, &work);
    int scale = gdk_monitor_get_scale_factor(m);
    long band = static_cast<long>(work.y - at.y) * scale;
    long held = strut[2] > 0 ? strut[2] - static_cast<long>(at.y) * scale : 0;
    if (band < static_cast<long>(rest_height) * scale || band <= held) {
      long left = static_cast<long>(at.x + (at.width - rest_width) / 2) * scale;
      want[2] = static_cast<long>(at.y + rest_height) * scale;  // top, from the screen's top
      want[8] = left;                                          // top_start_x
      want[9] = left + static_cast<long>(rest_width) * scale - 1;  // top_end_x
    }
  }
  if (want == strut && g == strut_on) return;
  strut = want;
  strut_on = g;
  Display* dpy = GDK_WINDOW_XDISPLAY(g);
  Atom atom = XInternAtom(dpy, "_NET_WM_STRUT_PARTIAL", False);
  if (want[2] > 0)
    XChangeProperty(dpy, GDK_WINDOW_XID(g), atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(want.data()), static_cast<int>(want.size()));
  else
    XDeleteProperty(dpy, GDK_WINDOW_XID(g), atom);
  XFlush(dpy);
}

void place() {
  GdkMonitor* m = choose_monitor();
  if (!m || !window_) return;
  GdkRectangle at;
  gdk_monitor_get_geometry(m, &at);
  int w = 0, h = 0;
  gtk_widget_get_size_request(GTK_WIDGET(window_), &w, &h);
  gtk_window_move(window_, at.x + (at.width - w) / 2, at.y);
}

// A page that never fits the window (it failed to load) still gets its strip after a while.
constexpr guint unfitted_show_ms = 10000;

// The monitor geometry and the top of its work area seen at the last re-check, to notice a
// change (a panel that came or went moves the work area).
std::optional<std::array<int, 6>> seen_monitor;

std::optional<std::array<int, 6>> monitor_geometry() {
  GdkMonitor* m = choose_monitor();
  if (!m) return std::nullopt;
  GdkRectangle at, work;
  gdk_monitor_get_geometry(m, &at);
  gdk_monitor_get_workarea(m, &work);
  return std::array<int, 6>{at.x, at.y, at.width, at.height, gdk_monitor_get_scale_factor(m), work.y};
}

void watch();

void apply_now() {
  if (!window_) return;
  if (!enabled() || !fitted) {
    gtk_widget_hide(GTK_WIDGET(window_));
    // The band is set before a window is mapped, so the window manager takes it in with it.
    reserve(choose_monitor(), enabled() && holder_);
    if (holder_) gtk_widget_set_visible(holder_, enabled());
    remember(false);
    return;
  }
  place();
  reserve(choose_monitor(), true);
  gtk_widget_show(GTK_WIDGET(window_));
  remember(true);
  // Let go once the strip holds the band itself.
  if (holder_) {
    gtk_widget_destroy(holder_);
    holder_ = nullptr;
  }
  if (GdkMonitor* m = choose_monitor()) emit_to("notch", "notch-cut", cut_of(m).dump());
  if (!watching.exchange(true)) {
    if (x11()) std::thread(watch).detach();
  }
}

// Every 20th visible tick: a monitor that changed (or went) re-places the window.
void recheck() {
  auto now = monitor_geometry();
  if (seen_monitor && now != seen_monitor) apply_now();
  seen_monitor = now;
}

// Asks the X server to report every pointer motion on the watcher's connection (raw
// events reach the root window whichever window is under the pointer). False without the
// input extension 2.1.
bool follow_motion(Display* dpy, int& opcode) {
  int event = 0, error = 0, major = 2, minor = 1;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error)) return false;
  // Before 2.1 raw events went only to a client holding a grab.
  if (XIQueryVersion(dpy, &major, &minor) != Success || (major == 2 && minor < 1)) return false;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  return XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1) == Success;
}

// Takes the pending X events; true when the pointer moved.
bool drain_motion(Display* dpy, int opcode) {
  bool moved = false;
  while (XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.xcookie.type == GenericEvent && e.xcookie.extension == opcode && e.xcookie.evtype == XI_RawMotion)
      moved = true;
  }
  return moved;
}

// The hover watcher, with its own X connection: it reads the pointer at most 10 times a
// second while the window is shown, and only after the pointer moved or the window changed,
// so that an idle desktop wakes it only for the monitor re-check every 2 s. Without the input
// extension it reads the pointer every 100 ms instead.
void watch() {
  using clock = std::chrono::steady_clock;
  constexpr auto tick = std::chrono::milliseconds(100);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  Window root = DefaultRootWindow(dpy);
  int opcode = 0;
  bool events = follow_motion(dpy, opcode);
  XFlush(dpy);
  bool hovered = false;
  bool look = true;  // read the pointer on the next visible turn
  auto next_recheck = clock::now() + 20 * tick;
  for (;;) {
    Geometry g;
    {
      std::lock_guard lock(geometry_mu);
      g = geometry_;
    }
    if (events) {
      // Wait for a motion, a change of the window or the re-check, whichever comes first;
      // while hidden only a change of the window counts.
      look = drain_motion(dpy, opcode) || look;
      if (!look) {
        int wait = -1;
        if (g.visible) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_recheck - clock::now());
          wait = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {geometry_changed, POLLIN, 0}};
        ::poll(fds, 2, wait);
        look = drain_motion(dpy, opcode);
      }
      std::uint64_t n = 0;
      if (geometry_changed >= 0 && ::read(geometry_changed, &n, sizeof n) == sizeof n) look = true;
      std::lock_guard lock(geometry_mu);
      g = geometry_;
    } else {
      std::this_thread::sleep_for(tick);
      look = true;
    }
    if (!g.visible) {
      hovered = false;
      look = false;
      if (!events) std::this_thread::sleep_for(4 * tick);
      continue;
    }
    if (look) {
      look = false;
      Window r = 0, child = 0;
      int px = 0, py = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (XQueryPointer(dpy, root, &r, &child, &px, &py, &wx, &wy, &mask)) {
        int dx = px - g.x, dy = py - g.y;
        bool inside = dx >= 0 && dx < g.width && dy >= -1 && dy < g.height;
        if (inside != hovered) {
          hovered = inside;
          on_gtk([inside] {
            // A window hidden meanwhile says nothing.
            std::lock_guard lock(geometry_mu);
            if (geometry_.visible) emit_all("notch-hover", inside ? "true" : "false");
          });
        }
      }
      // At most one reading per tick: motions meanwhile wait in the connection.
      if (events) std::this_thread::sleep_for(tick);
    }
    if (clock::now() >= next_recheck) {
      next_recheck = clock::now() + 20 * tick;
      on_gtk(recheck);
    }
  }
}

Window active_window(Display* dpy) {
  Atom prop = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", True);
  if (prop == None) return 0;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  Window out = 0;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), prop, 0, 1, False, XA_WINDOW, &type, &format, &n,
                         &after, &data) == Success &&
      data && n == 1 && format == 32)
    out = *reinterpret_cast<Window*>(data);
  if (data) XFree(data);
  return out;
}

void activate_x(Display* dpy, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager-like tool: the user asked
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(dpy);
}

bool ours(Window w) {
  for (const char* label : {"main", "notch"}) {
    PageWindow* p = find_window(label);
    if (!p || !p->window) continue;
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(p->window));
    if (g && GDK_IS_X11_WINDOW(g) && gdk_x11_window_get_xid(g) == w) return true;
  }
  return false;
}

void shortcut() {
  if (!enabled() || !window_) return;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window w = active_window(dpy);
  before = ours(w) ? 0 : w;
  gtk_window_present_with_time(window_, gdk_x11_get_server_time(gtk_widget_get_window(GTK_WIDGET(window_))));
  emit_all("notch-key", "null");
}

GdkFilterReturn on_key(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* e = static_cast<XEvent*>(xevent);
  if (e->type == KeyPress && e->xkey.keycode == key_code) {
    shortcut();
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

// Super+Alt+U on the root window, with and without Caps Lock and Num Lock.
void grab_shortcut() {
  GdkDisplay* display = gdk_display_get_default();
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  Window root = DefaultRootWindow(dpy);
  key_code = XKeysymToKeycode(dpy, XK_u);
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(dpy, static_cast<int>(key_code), Mod4Mask | Mod1Mask | extra, root, True, GrabModeAsync,
             GrabModeAsync);
  XSync(dpy, False);
  if (int code = gdk_x11_display_error_trap_pop(display)) {
    char text[256] = "";
    XGetErrorText(dpy, code, text, sizeof text);
    std::fprintf(stderr, "Сочетание для чёлки занято другой программой: %s\n", text);
    for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
      XUngrabKey(dpy, static_cast<int>(key_code), Mod4Mask | Mod1Mask | extra, root);
    return;
  }
  gdk_window_add_filter(gdk_get_default_root_window(), on_key, nullptr);
}

gboolean on_crossing(GtkWidget*, GdkEventCrossing* e, gpointer) {
  if (e->detail != GDK_NOTIFY_INFERIOR) emit_all("notch-hover", e->type == GDK_ENTER_NOTIFY ? "true" : "false");
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer) {
  remember(gtk_widget_get_visible(GTK_WIDGET(window_)));
  return FALSE;
}

// Builds the window without its page, once, realized so that it carries its band from its
// first mapping; its resting size is the one it is built at, as high as the cut-out, until
// the page fits it.
void build() {
  if (window_) return;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, "Расход моделей");
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_resizable(window_, FALSE);
  // Not resizable: the window takes its size request, which notch_fit changes.
  gtk_widget_set_size_request(window, 320, 30);
  gtk_window_set_keep_above(window_, TRUE);
  gtk_window_stick(window_);
  gtk_window_set_skip_taskbar_hint(window_, TRUE);
  gtk_window_set_skip_pager_hint(window_, TRUE);
  gtk_window_set_focus_on_map(window_, FALSE);
  gtk_window_set_accept_focus(window_, TRUE);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  gtk_widget_realize(window);
  gtk_widget_get_size_request(window, &rest_width, &rest_height);
  rest_height = static_cast<int>(cut_of(choose_monitor()).value("height", 30.0));
}

}  // namespace

void hold() {
  if (!x11() || holder_ || fitted) return;
  build();
  holder_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* holder = GTK_WINDOW(holder_);
  gtk_window_set_type_hint(holder, GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_decorated(holder, FALSE);
  gtk_window_set_accept_focus(holder, FALSE);
  gtk_window_set_skip_taskbar_hint(holder, TRUE);
  gtk_window_set_skip_pager_hint(holder, TRUE);
  gtk_window_stick(holder);
  gtk_window_set_default_size(holder, 1, 1);
  gtk_widget_realize(holder_);
  cairo_region_t* none = cairo_region_create();
  gtk_widget_shape_combine_region(holder_, none);
  gtk_widget_input_shape_combine_region(holder_, none);
  cairo_region_destroy(none);
  apply_now();
}

void create() {
  static bool created = false;
  if (created) return;
  created = true;
  build();
  GtkWidget* window = GTK_WIDGET(window_);
  const PageWindow* main = find_window("main");
  WebKitWebView* view = page_view("notch", window_, "#notch", main ? main->view : nullptr);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (x11()) {
    grab_shortcut();
  } else {
    std::fprintf(stderr, "Чёлка: дисплей не X11, сочетание клавиш и слежение за указателем выключены\n");
    gtk_widget_add_events(window, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(window, "enter-notify-event", G_CALLBACK(on_crossing), nullptr);
    g_signal_connect(window, "leave-notify-event", G_CALLBACK(on_crossing), nullptr);
  }
  apply_now();
  g_timeout_add(unfitted_show_ms, [](gpointer) -> gboolean {
    if (!fitted) {
      gtk_widget_get_size_request(GTK_WIDGET(window_), &rest_width, &rest_height);
      fitted = true;
      apply_now();
    }
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void apply() { on_gtk(apply_now); }

void fit(double width, double height) {
  if (!window_) return;
  int w = static_cast<int>(std::clamp(width, 60.0, 900.0));
  int h = static_cast<int>(std::clamp(height, 20.0, 700.0));
  bool first = !fitted;
  // The strip alone is as high as the cut-out; the open panel is taller.
  if (first || h <= cut_of(choose_monitor()).value("height", 30.0)) {
    rest_width = w;
    rest_height = h;
  }
  gtk_widget_set_size_request(GTK_WIDGET(window_), w, h);
  gtk_window_resize(window_, w, h);
  if (first) {
    fitted = true;
    apply_now();
    return;
  }
  place();
  reserve(choose_monitor(), gtk_widget_get_visible(GTK_WIDGET(window_)));
  remember(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

nlohmann::json cut() { return cut_of(choose_monitor()); }

std::optional<GdkRectangle> work_area() {
  GdkMonitor* m = choose_monitor();
  if (!m) return std::nullopt;
  GdkRectangle work;
  gdk_monitor_get_workarea(m, &work);
  // The window manager may not have taken in the band the strip has just reserved.
  int below = static_cast<int>(strut[2] / gdk_monitor_get_scale_factor(m));
  if (strut[2] > 0 && below > work.y) {
    work.height -= below - work.y;
    work.y = below;
  }
  return work;
}

void blur() {
  if (!window_ || !gtk_window_is_active(window_)) return;
  unsigned long was = before.exchange(0);
  if (was != 0 && x11()) {
    activate_x(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), was);
    return;
  }
  PageWindow* main = find_window("main");
  if (!main || !main->window || !gtk_widget_get_visible(GTK_WIDGET(main->window))) return;
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(main->window));
  if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED)) return;
  gtk_window_present(main->window);
}

}  // namespace tovo::desktop::notch
