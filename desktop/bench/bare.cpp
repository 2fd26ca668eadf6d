// A bare WebKitGTK window that loads an empty page, then appends "loaded" to the file given
// as its argument: the baseline for the program's start-up time and memory. It ends at once
// unless the second argument is "stay"; then it stays open until it is killed, so its
// memory can be read as the program's is, after the same time.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

bool stay = false;

void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (FILE* f = std::fopen(static_cast<const char*>(data), "a")) {
    std::fputs("loaded\n", f);
    std::fclose(f);
  }
  std::fflush(stdout);
  if (!stay) ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || !gtk_init_check(nullptr, nullptr)) return 2;
  stay = argc == 3 && std::strcmp(argv[2], "stay") == 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), argv[1]);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title></title>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
