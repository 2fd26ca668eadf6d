#include "notch.h"

#include "shell.h"

namespace tovo::desktop::notch {

// The window is built hidden: its page loads and talks to the core, but it is not placed
// on screen. Its view shares the main window's web process, so the notch costs a page, not
// a second process.
void create() {
  static bool built = false;
  if (built) return;
  built = true;
  const PageWindow* main = find_window("main");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Tovo Code");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 40);
  WebKitWebView* view = page_view("notch", GTK_WINDOW(window), "#notch", main ? main->view : nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
}

void apply() {}

void fit(double, double) {}

nlohmann::json cut() { return {{"width", 0}, {"height", 0}}; }

void blur() {}

}  // namespace tovo::desktop::notch
