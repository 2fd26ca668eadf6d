/*
 * Turns each core event into one GTK-thread task that first decides on a notification, then emits
 * the same JSON to both pages.
 */
#include "events.h"

#include "shell.h"

namespace tovo::desktop {

bool should_notify(const std::optional<std::string>& setting, bool focused) {
  if (setting && *setting == "0") return false;
  return !focused;
}

void notify(const std::string& title, const std::string& body) {
  GApplication* app = application() ? G_APPLICATION(application()) : nullptr;
  if (!app) return;
  GNotification* note = g_notification_new(title.c_str());
  char* escaped = g_markup_escape_text(body.c_str(), -1);
  g_notification_set_body(note, escaped);
  g_free(escaped);
  g_application_send_notification(app, nullptr, note);
  g_object_unref(note);
}

void forward_event(const CoreEvent& event) {
  bool attention = event.type == "attention";
  std::optional<std::string> setting;
  if (attention) setting = core_setting("notify");
  // Everything is captured by value, since the caller's event may be gone by the time the task
  // runs.
  on_gtk([event, attention, setting] {
    if (attention) {
      PageWindow* main = find_window("main");
      // A missing main window counts as unfocused, so the notification still goes out.
      bool focused = main && main->window && gtk_window_is_active(main->window);
      if (should_notify(setting, focused)) notify(event.title, event.text);
    }
    emit_to("main", "core", event.json);
    emit_to("notch", "core", event.json);
  });
}

}  // namespace tovo::desktop
