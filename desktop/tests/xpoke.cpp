// What a user and a window manager do to the program's window, for the program test on a
// bare X server: xpoke <verb> <title> [seconds]
//   shown | hidden   wait (up to `seconds`, default 120: a guard against a hang) until a
//                    top-level window with that title is viewable / no longer viewable;
//                    exit 1 when it never is
//   close            send the window manager's close request (WM_DELETE_WINDOW)
//   quit-key         focus the window and type Ctrl+Q through the XTEST extension
//   grab-notch-key   hold the grab of Super+Alt+U on the root window for `seconds`
//   notch-key        type Super+Alt+U through the XTEST extension (the title is ignored)
//   pointer X Y      move the pointer to the root-window pixel (X, Y) through XTEST
//   panel H          hold for `seconds` a top panel H pixels high across the screen: a dock
//                    window reserving its band (_NET_WM_STRUT_PARTIAL); prints "panel" once
//                    it is mapped
//   late-frame MS    be the window manager for `seconds`, one that answers a window's request
//                    for its frame (_NET_REQUEST_FRAME_EXTENTS) late: MS milliseconds after it
//                    is asked to map a dock window (the program's holder of the strip's band,
//                    mapped just before the main window is sized); it maps every window where
//                    it asks to be, without a frame of its own, prints "wm" once it runs and,
//                    for each window mapped, "mapped <title> <width> <height>" and the frame
//                    it answered ("none" before the answer)
//   click X Y        raise the window, move the pointer to its pixel (X, Y) and click the
//                    left button
//   type TEXT        focus the window and type TEXT (lower-case letters, digits, spaces)
//   key KEYS         focus the window and type one combination of key names joined by '+'
//                    ("Return", "Control_L+comma"); prints the wall clock in milliseconds
//                    at which the last key went down, for timing what follows from it
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The first viewable top-level window with the title, or 0.
Window find(Display* d, const std::string& title) {
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

bool wait_for(Display* d, const std::string& title, bool shown, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if ((find(d, title) != 0) == shown) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void close_window(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
}

void quit_key(Display* d, Window w) {
  XWindowAttributes attrs;
  XGetWindowAttributes(d, w, &attrs);
  XWarpPointer(d, None, w, 0, 0, 0, 0, attrs.width / 2, attrs.height / 2);
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  KeyCode q = XKeysymToKeycode(d, XK_q);
  XTestFakeKeyEvent(d, ctrl, True, 0);
  XTestFakeKeyEvent(d, q, True, 0);
  XTestFakeKeyEvent(d, q, False, 0);
  XTestFakeKeyEvent(d, ctrl, False, 0);
  XSync(d, False);
}

void focus(Display* d, Window w) {
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
}

void click(Display* d, Window w, int x, int y) {
  // Without a window manager nothing raises a window a user clicks, and the notch's strip
  // stays over the top of the main window.
  XRaiseWindow(d, w);
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(d, -1, rx, ry, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
}

void type(Display* d, Window w, const std::string& text) {
  focus(d, w);
  for (char c : text) {
    KeySym sym = c == ' ' ? XK_space : static_cast<KeySym>(static_cast<unsigned char>(c));
    KeyCode k = XKeysymToKeycode(d, sym);
    if (!k) continue;
    XTestFakeKeyEvent(d, k, True, 0);
    XTestFakeKeyEvent(d, k, False, 0);
  }
}

// Types the combination and returns the wall clock, in ms, once the last key went down.
bool key(Display* d, Window w, const std::string& combo, double& at) {
  std::vector<KeyCode> keys;
  for (size_t from = 0; from <= combo.size();) {
    size_t to = combo.find('+', from);
    if (to == std::string::npos) to = combo.size();
    KeyCode k = XKeysymToKeycode(d, XStringToKeysym(combo.substr(from, to - from).c_str()));
    if (!k) return false;
    keys.push_back(k);
    from = to + 1;
  }
  focus(d, w);
  for (KeyCode k : keys) XTestFakeKeyEvent(d, k, True, 0);
  XSync(d, False);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  at = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) XTestFakeKeyEvent(d, *k, False, 0);
  return true;
}

void panel(Display* d, int height, int seconds) {
  int width = DisplayWidth(d, DefaultScreen(d));
  Window root = DefaultRootWindow(d);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0x404040;
  Window w = XCreateWindow(d, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attrs);
  XStoreName(d, w, "panel");
  // Where it asks to be: a window manager places a window without a position of its own.
  XSizeHints place{};
  place.flags = USPosition | PPosition;
  XSetWMNormalHints(d, w, &place);
  Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dock), 1);
  long strut[12] = {0, 0, height, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 12);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 4);
  XMapWindow(d, w);
  XSync(d, False);
  std::puts("panel");
  std::fflush(stdout);
  sleep(static_cast<unsigned>(seconds));
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::string title_of(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

bool is_dock(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool dock = false;
  if (XGetWindowProperty(d, w, atom(d, "_NET_WM_WINDOW_TYPE"), 0, 8, False, XA_ATOM, &type, &format, &n, &after,
                         &data) == Success &&
      data) {
    for (unsigned long i = 0; i < n; ++i)
      if (reinterpret_cast<Atom*>(data)[i] == atom(d, "_NET_WM_WINDOW_TYPE_DOCK")) dock = true;
  }
  if (data) XFree(data);
  return dock;
}

void late_frame(Display* d, int delay_ms, int seconds) {
  using clock = std::chrono::steady_clock;
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(d, False);
  // What GTK reads to learn which hints a window manager answers: a check window naming
  // itself, and the list of hints.
  Window check = XCreateSimpleWindow(d, root, -1, -1, 1, 1, 0, 0, 0);
  XChangeProperty(d, check, atom(d, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(d, check, atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("late-frame"), 10);
  XChangeProperty(d, root, atom(d, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&check), 1);
  Atom supported[] = {atom(d, "_NET_SUPPORTED"), atom(d, "_NET_SUPPORTING_WM_CHECK"),
                      atom(d, "_NET_REQUEST_FRAME_EXTENTS"), atom(d, "_NET_FRAME_EXTENTS"),
                      atom(d, "_NET_WM_STRUT_PARTIAL"), atom(d, "_NET_WM_WINDOW_TYPE")};
  XChangeProperty(d, root, atom(d, "_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(supported), sizeof supported / sizeof supported[0]);
  XSync(d, False);
  std::puts("wm");
  std::fflush(stdout);

  long frame[4] = {6, 6, 44, 6};  // left, right, top, bottom: a tall title bar
  std::vector<Window> asked;
  std::vector<Window> answered;
  std::optional<clock::time_point> answer_at;  // set once a dock is mapped
  auto answer = [&](Window w) {
    XChangeProperty(d, w, atom(d, "_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(frame), 4);
    answered.push_back(w);
  };
  auto end = clock::now() + std::chrono::seconds(seconds);
  while (clock::now() < end) {
    if (answer_at && clock::now() >= *answer_at) {
      for (Window w : asked) answer(w);
      asked.clear();
      XFlush(d);
    }
    if (XPending(d) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == ClientMessage && e.xclient.message_type == atom(d, "_NET_REQUEST_FRAME_EXTENTS")) {
      asked.push_back(e.xclient.window);
    } else if (e.type == ConfigureRequest) {
      XWindowChanges c{};
      c.x = e.xconfigurerequest.x;
      c.y = e.xconfigurerequest.y;
      c.width = e.xconfigurerequest.width;
      c.height = e.xconfigurerequest.height;
      c.border_width = e.xconfigurerequest.border_width;
      c.sibling = e.xconfigurerequest.above;
      c.stack_mode = e.xconfigurerequest.detail;
      XConfigureWindow(d, e.xconfigurerequest.window, static_cast<unsigned>(e.xconfigurerequest.value_mask), &c);
    } else if (e.type == MapRequest) {
      Window w = e.xmaprequest.window;
      if (!answer_at && is_dock(d, w)) answer_at = clock::now() + std::chrono::milliseconds(delay_ms);
      XMapWindow(d, w);
      XWindowAttributes attrs;
      if (XGetWindowAttributes(d, w, &attrs)) {
        bool known = std::find(answered.begin(), answered.end(), w) != answered.end();
        std::printf("mapped %s %d %d %s\n", title_of(d, w).c_str(), attrs.width, attrs.height,
                    known ? "answered" : "none");
        std::fflush(stdout);
      }
    }
    XFlush(d);
  }
}

void notch_key(Display* d) {
  KeyCode keys[] = {XKeysymToKeycode(d, XK_Super_L), XKeysymToKeycode(d, XK_Alt_L), XKeysymToKeycode(d, XK_u)};
  for (KeyCode k : keys) XTestFakeKeyEvent(d, k, True, 0);
  for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(d, keys[i], False, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: xpoke shown|hidden|close|quit-key|grab-notch-key|notch-key <title> [seconds] | pointer <x> <y> |\n"
                 "       panel <height> [seconds] | late-frame <ms> [seconds] |\n"
                 "       click <title> <x> <y> | type <title> <text> | key <title> <keys>\n");
    return 2;
  }
  std::string verb = argv[1], title = argv[2];
  int seconds = argc > 3 ? std::atoi(argv[3]) : 120;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  // A window that goes away while it is looked at is no failure of the check.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  int status = 0;
  if (verb == "late-frame") {
    late_frame(d, std::atoi(argv[2]), seconds);
  } else if (verb == "panel") {
    panel(d, std::atoi(argv[2]), seconds);
  } else if (verb == "pointer") {
    XTestFakeMotionEvent(d, -1, std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 0, 0);
  } else if (verb == "notch-key") {
    notch_key(d);
  } else if (verb == "grab-notch-key") {
    // Holds the program's notch shortcut (Super+Alt+U) for `seconds`, as another program might.
    XGrabKey(d, XKeysymToKeycode(d, XK_u), Mod4Mask | Mod1Mask, DefaultRootWindow(d), True,
             GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    std::puts("held");  // the test starts the program only once the key is taken
    std::fflush(stdout);
    sleep(static_cast<unsigned>(seconds));
  } else if (verb == "shown" || verb == "hidden") {
    status = wait_for(d, title, verb == "shown", seconds) ? 0 : 1;
  } else if (Window w = find(d, title); !w) {
    status = 1;
  } else if (verb == "close") {
    close_window(d, w);
  } else if (verb == "quit-key") {
    quit_key(d, w);
  } else if (verb == "click" && argc > 4) {
    click(d, w, std::atoi(argv[3]), std::atoi(argv[4]));
  } else if (verb == "type" && argc > 3) {
    type(d, w, argv[3]);
  } else if (double at = 0; verb == "key" && argc > 3) {
    status = key(d, w, argv[3], at) ? 0 : 2;
    if (status == 0) std::printf("%.3f\n", at);
  } else {
    status = 2;
  }
  XSync(d, False);
  XCloseDisplay(d);
  return status;
}
