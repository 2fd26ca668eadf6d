// A bare WebKitGTK window that loads an empty page, then appends "loaded" to the file given
// as its argument and ends: the baseline for the program's start-up time.
#include <cstdio>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (FILE* f = std::fopen(static_cast<const char*>(data), "a")) {
    std::fputs("loaded\n", f);
    std::fclose(f);
  }
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), argv[1]);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title></title>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
