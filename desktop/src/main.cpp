// The program's entry: start-up, the windows and the exit path.
//
// Order: the update-finishing command line; the data folder; the instance lock (through the
// updater's start step); PATH from the login shell, before any thread exists; the limit on
// open descriptors and the web process's variable, also before; then the GTK
// application, which is unique on the session bus: a second launch shows the running copy's
// main window and ends. The copy that holds the lock starts its main page loading right
// after GTK starts, since WebKit's web process is the start's longest step. The setup step
// builds the main window around that page and asks the window manager for its frame, opens
// the core off the main thread while the main thread waits, then has the notch window hold
// the strip's band, sizes the main window to the room left and shows it; the notch window's
// page is built once the main page has its first snapshot. Ctrl+Q in the main window, SIGINT
// and SIGTERM all end the loop the same way: the core is shut down, the lock released, and
// the process ends with _exit so that threads never joined do not race static destructors.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "assets.h"
#include "base/lib.h"
#include "base/proc.h"
#include "browser.h"
#include "core_link.h"
#include "events.h"
#include "lock.h"
#include "notch.h"
#include "shell.h"
#include "start.h"
#include "test_hook.h"

namespace tovo::desktop {

namespace {

constexpr int phone_port = 7650;
constexpr int gateway_port = 7640;
// The main window's size, and the least it may be made.
constexpr int main_width = 1280, main_height = 800;
constexpr int least_width = 720, least_height = 480;

struct Start {
  std::filesystem::path data;
  std::optional<std::filesystem::path> bundle;
  WebKitWebView* page = nullptr;  // the main page, when it started loading before the loop
};

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

[[noreturn]] void fatal(const std::string& why) {
  std::fprintf(stderr, "Tovo Code не запустилась: %s\n", why.c_str());
  finish(101);
}

// Phone access and the gateway, as their settings say; a failure is one line on stderr and
// the program goes on.
void autostart() {
  if (!core_local_only() && core_setting("remote") == "1") {
    try {
      start_phone(phone_port);
    } catch (...) {
      std::fprintf(stderr, "Доступ с телефона не открыт: %s\n", error_text(std::current_exception()).c_str());
    }
  }
  if (core_setting("gateway") == "1") {
    try {
      start_gateway(gateway_port);
    } catch (...) {
      std::fprintf(stderr, "Доступ для Tovo не открыт: %s\n", error_text(std::current_exception()).c_str());
    }
  }
}

void set_window_icon() {
  auto icon = assets::window_icon();
  if (!icon) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->body.data()), icon->body.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

gboolean hide_instead(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

gboolean quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
  quit();
  return TRUE;
}

// Sets the shell up and makes the main page's view, which starts loading before its window
// exists: WebKit's web process takes most of a second to start, and starts meanwhile. Once
// per process.
void begin_main_page(GtkApplication* app, Start& start) {
  if (start.page) return;
  init_shell(app, start.data);
  start.page = page_view("main", nullptr, "");
}

// Builds the main window around the main page's view; not shown yet.
GtkWindow* main_window(GtkApplication* app, WebKitWebView* view) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), std::string(shell::product_name).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), main_width, main_height);
  GdkGeometry min{};
  min.min_width = least_width;
  min.min_height = least_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(hide_instead), nullptr);

  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(quit_key), nullptr, nullptr));
  gtk_window_add_accel_group(GTK_WINDOW(window), keys);
  g_object_unref(keys);

  // The in-app browser's tabs are laid over the page, above its browser panel.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), overlay);
  if (PageWindow* main = find_window("main")) main->window = GTK_WINDOW(window);
  return GTK_WINDOW(window);
}

// Asks the window manager what frame it will give the window (_NET_REQUEST_FRAME_EXTENTS),
// before the window is shown; the answer comes as the window's _NET_FRAME_EXTENTS, mostly
// while the core opens. False where no window manager that answers this runs: then none
// will come.
bool ask_frame(GtkWindow* window) {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  if (!GDK_IS_X11_SCREEN(screen) ||
      !gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
    return false;
  gtk_widget_realize(GTK_WIDGET(window));
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
  Display* dpy = GDK_WINDOW_XDISPLAY(g);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = GDK_WINDOW_XID(g);
  e.xclient.message_type = XInternAtom(dpy, "_NET_REQUEST_FRAME_EXTENTS", False);
  e.xclient.format = 32;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(dpy);
  return true;
}

// The frame's widths (left, right, top, bottom) in logical pixels as the window manager
// answered; none before an answer.
std::optional<std::array<int, 4>> frame_of(GtkWindow* window) {
  std::optional<std::array<int, 4>> out;
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
  if (!g || !GDK_IS_X11_WINDOW(g)) return out;
  Display* dpy = GDK_WINDOW_XDISPLAY(g);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, GDK_WINDOW_XID(g), XInternAtom(dpy, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                         XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 4 && format == 32) {
    const long* v = reinterpret_cast<const long*>(data);
    int scale = gdk_window_get_scale_factor(g);
    out.emplace();
    for (int i = 0; i < 4; ++i) (*out)[i] = static_cast<int>(v[i] / scale);
  }
  if (data) XFree(data);
  return out;
}

// How long the start waits for a window manager that was asked for the frame and has not
// answered yet: one that answers does so within milliseconds, which the core's opening mostly
// covers; a busy one may take longer, and a window placed without its frame may start with its
// title bar above the work area.
constexpr auto frame_wait = std::chrono::milliseconds(500);

// The frame as the window manager answered, waiting for the answer up to `limit` when it was
// asked; zeros where it was not asked or never answered.
std::array<int, 4> frame_answered(GtkWindow* window, bool asked, std::chrono::milliseconds limit = frame_wait) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each reading is a round trip to the X server: a property the manager set meanwhile shows.
    if (auto frame = frame_of(window)) return *frame;
    if (!asked || std::chrono::steady_clock::now() >= until) return {};
    g_usleep(5000);
  }
}

// Sizes the main window before it is first shown: 1280 × 800 where that and its frame fit the
// work area of the monitor the strip is on (the strip's band taken out), else maximised, with
// what fits as its size when it is restored. A window manager that moves a window below a
// band it learnt of late does not make it shorter.
void fit_main_window(GtkWindow* window, bool asked) {
  auto area = notch::work_area();
  if (!area) return;
  auto [left, right, top, bottom] = frame_answered(window, asked);
  int room_width = area->width - left - right, room_height = area->height - top - bottom;
  if (room_width >= main_width && room_height >= main_height) return;
  gtk_window_set_default_size(window, std::clamp(room_width, least_width, main_width),
                              std::clamp(room_height, least_height, main_height));
  gtk_window_maximize(window);
}

// Shows the main window, painted in the page's background from its first frame.
void show_main_window(GtkWindow* window) {
  if (PageWindow* main = find_window("main")) paint_page_background(window, main->view, dark_page(core_setting("theme")));
  gtk_widget_show_all(GTK_WIDGET(window));
}

// The setup step, once, when the loop is ready. The main window's page starts loading
// before the core opens, so WebKit's processes start while the core opens; the window is
// shown only once the core is open, as before.
void setup(GtkApplication* app, gpointer data) {
  auto& start = *static_cast<Start*>(data);
  GtkWindow* window = nullptr;
  bool asked = false;
  try {
    begin_main_page(app, start);
    set_window_icon();
    window = main_window(app, start.page);
    asked = ask_frame(window);
  } catch (...) {
    fatal(error_text(std::current_exception()));
  }
  std::exception_ptr failed;
  std::thread([&] {
    try {
      open_core(start.data, forward_event);
    } catch (...) {
      failed = std::current_exception();
    }
  }).join();
  if (failed) fatal(error_text(failed));
  try {
    if (start.bundle) attach_update(*start.bundle);
    browser::create(start.data);
    set_asset_hook([](std::string_view path) -> std::optional<std::pair<std::string, std::string>> {
      auto file = assets::lookup(path);
      if (!file) return std::nullopt;
      return std::pair{std::move(file->mime), std::move(file->body)};  // its policy is the phone server's own
    });
    std::thread([] {
      try {
        autostart();
      } catch (...) {
        // each step reports its own failure
      }
    }).detach();
    start_test_events(forward_event);
    notch::hold();
    fit_main_window(window, asked);
    show_main_window(window);
  } catch (...) {
    fatal(error_text(std::current_exception()));
  }
}

// The loop's first activation is the start itself, whose window is already showing; every
// later one comes from a second launch.
void activate(GtkApplication*, gpointer) {
  static bool started = false;
  if (started) show_main();
  started = true;
}

gboolean on_signal(gpointer) {
  quit();
  return G_SOURCE_CONTINUE;
}

int run(int argc, char** argv) {
  // Every command of the page runs on a thread of its own, and the C library gives each
  // thread that finds the heaps busy a heap of its own, up to eight a core: over hours of use
  // the process gathered some forty heaps, each keeping its own free pages that no other
  // thread could reuse, and grew with every new one. A few shared heaps serve a program that
  // waits on its windows, models and programs far more than it allocates.
  mallopt(M_ARENA_MAX, 4);
  std::vector<std::string> args(argv, argv + argc);
  if (auto f = finish_args(args)) {
    finish_update(f->data, f->bundle);
    finish(0);
  }
  auto data = data_folder([](const char* name) { return std::getenv(name); });
  if (!data) fatal("папка данных");
  Start start{*data, own_bundle()};
  auto begun = begin_update(start.data, start.bundle);
  if (begun.quit) finish(0);

  import_path();
  // The servers hold a descriptor per connection and a desktop session's soft limit is often
  // 1,024: the program takes all its hard limit allows. The children of the core get the soft
  // limit it was started with (the login shell above already ran with it). Before any thread.
  try {
    proc::raise_descriptor_limit();
  } catch (...) {
    std::fprintf(stderr, "Предел открытых файлов не поднят: %s\n", error_text(std::current_exception()).c_str());
  }
  // The page is one document that lives as long as the program, and what it drops (a chat
  // left, with the elements under it) has mostly outlived a young-generation collection. With
  // generational collection JavaScriptCore frees that only in a full collection, which the
  // page's small heap seldom starts, so its web process grew by about 2 MiB a chat until one
  // came. Every collection is a full one instead: the page's heap stays within about 13 MiB.
  // Set before WebKit starts its processes, which inherit it (the in-app browser's too); a
  // value the user gave is kept. Where the value is the program's, no child of the core gets
  // it: a WebKitGTK program of the user's that a command starts keeps its usual collector.
  proc::set_own_variable("JSC_useGenerationalGC", "false");

  if (!gtk_init_check(nullptr, nullptr)) fatal("нет подключения к дисплею");
  GtkApplication* app = gtk_application_new(std::string(shell::identifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // Holding the instance lock, this is the only copy: its page starts loading now, while the
  // application registers and the core opens. A second launch, which only brings the first
  // forward, starts no web process.
  if (begun.lock >= 0) {
    try {
      begin_main_page(app, start);
    } catch (...) {
      fatal(error_text(std::current_exception()));
    }
  }
  g_signal_connect(app, "startup", G_CALLBACK(setup), &start);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  // The command line is not the application's: a second launch only brings the first forward.
  int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  shutdown_core();
  release_lock(begun.lock);
  return status;
}

}  // namespace

}  // namespace tovo::desktop

int main(int argc, char** argv) {
  int status = 0;
  try {
    status = tovo::desktop::run(argc, argv);
  } catch (...) {
    std::fprintf(stderr, "Tovo Code не запустилась: %s\n", tovo::error_text(std::current_exception()).c_str());
    status = 101;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
