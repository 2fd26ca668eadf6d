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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

void notch_key(Display* d) {
  KeyCode keys[] = {XKeysymToKeycode(d, XK_Super_L), XKeysymToKeycode(d, XK_Alt_L), XKeysymToKeycode(d, XK_u)};
  for (KeyCode k : keys) XTestFakeKeyEvent(d, k, True, 0);
  for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(d, keys[i], False, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: xpoke shown|hidden|close|quit-key|grab-notch-key|notch-key <title> [seconds] | pointer <x> <y> |\n"
                 "       panel <height> [seconds] |\n"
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
  if (verb == "panel") {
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
