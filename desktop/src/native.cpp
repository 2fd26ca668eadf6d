/*
 * Puts GTK, GIO and D-Bus calls behind functions that report through an Answer. The waiting ones
 * move the Answer to the heap, return at once, and let the callback that finishes the job settle
 * and delete it. Both dialogs share one response handler, and web addresses share their launcher
 * with the fallback that opens a folder. Refused input is answered with a failure before any
 * asynchronous work starts. The monitor and window functions work synchronously and take no
 * Answer.
 */
#include "native.h"

#include <filesystem>

#include <fmt/format.h>

#include "assets.h"
#include "shell.h"

namespace tovo::desktop::native {

namespace {

// Ends a dialog started by run(): settles the answer, then frees it and drops the dialog's
// reference, so neither may be used afterwards. Any response but accept counts as a cancel and
// answers null, not a failure.
void chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path) {
      answer->ok(path);
      // The chooser hands over a newly allocated string, so it is freed here.
      g_free(path);
    } else {
      answer->ok(nullptr);  // a place without a local path (a remote location)
    }
  } else {
    answer->ok(nullptr);
  }
  delete answer;
  g_object_unref(dialog);
}

void run(GtkFileChooserNative* dialog, Answer answer) {
  // The dialog outlives this call, so the answer moves to the heap; chosen() owns it from here.
  g_signal_connect(dialog, "response", G_CALLBACK(chosen), new Answer(std::move(answer)));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Opens the URI with the desktop's default program for it. Success is known only in the callback,
// which owns the heap copy of the answer.
void launch(const std::string& uri, Answer answer) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          answer->ok(nullptr);
        } else {
          answer->fail(fmt::format("Не открылось: {}", error ? error->message : "нет подходящей программы"));
          g_clear_error(&error);
        }
        delete answer;
      },
      new Answer(std::move(answer)));
}

// What reveal() carries across the D-Bus call: the answer, and the folder to open if that call
// fails.
struct Reveal {
  std::string folder_uri;
  Answer answer;
};

}  // namespace

void open_dialog(GtkWindow* parent, const std::string& title, bool folder, Answer answer) {
  std::string shown = !title.empty() ? title : folder ? "Выберите папку" : "Выберите файл";
  auto action = folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  auto* dialog = gtk_file_chooser_native_new(shown.c_str(), parent, action, "Выбрать", "Отмена");
  // A folder is chosen from the home folder, not from wherever the chooser was last.
  if (folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  run(dialog, std::move(answer));
}

void save_dialog(GtkWindow* parent, const std::string& title, const std::string& suggested,
                 const std::vector<Filter>& filters, Answer answer) {
  std::string shown = !title.empty() ? title : "Сохранить";
  auto* dialog = gtk_file_chooser_native_new(shown.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "Сохранить", "Отмена");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::filesystem::path path(suggested);
  // "/home/u/notes.md" starts in /home/u with the name notes.md filled in; a bare "notes.md" sets
  // only the name.
  if (path.is_absolute() && path.has_parent_path()) {
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  }
  if (!path.filename().empty()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  run(dialog, std::move(answer));
}

void open_url(const std::string& url, Answer answer) {
  // The check stands here because launch() itself takes any scheme; reveal() passes it file URIs.
  if (!shell::url_allowed(url)) return answer.fail("Открываются только адреса http и https");
  launch(url, std::move(answer));
}

void reveal(const std::string& path, Answer answer) {
  std::filesystem::path item(path);
  // g_filename_to_uri accepts absolute paths only.
  if (!item.is_absolute()) return answer.fail(fmt::format("Путь {} должен начинаться с /", path));
  GError* error = nullptr;
  char* item_uri = g_filename_to_uri(item.c_str(), nullptr, &error);
  // For "/home/u/a.txt" this is the URI of /home/u.
  char* folder_uri = g_filename_to_uri(item.parent_path().c_str(), nullptr, nullptr);
  if (!item_uri || !folder_uri) {
    answer.fail(fmt::format("Путь {} не разобран", path));
    g_clear_error(&error);
    g_free(item_uri);
    g_free(folder_uri);
    return;
  }
  // From here the answer is reached only through the job; the refusals above still use the
  // parameter.
  auto* job = new Reveal{folder_uri, std::move(answer)};
  g_free(folder_uri);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", item_uri);
  g_free(item_uri);
  // The application's own connection: present when it registered on the session bus.
  GDBusConnection* bus = application() ? g_application_get_dbus_connection(G_APPLICATION(application())) : nullptr;
  if (!bus) {
    // On the other path g_variant_new consumes the builder; here its contents must be released by
    // hand.
    g_variant_builder_clear(&items);
    launch(job->folder_uri, std::move(job->answer));
    delete job;
    return;
  }
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* job = static_cast<Reveal*>(data);
        // The error is not asked for: a missing service, a refusal and the 5-second timeout all
        // lead to the same fallback.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply) {
          g_variant_unref(reply);
          job->answer.ok(nullptr);
        } else {
          // No file manager on the bus: the folder that holds the item is the next best.
          launch(job->folder_uri, std::move(job->answer));
        }
        delete job;
      },
      job);
}

// GDK reports logical pixels, so each value is multiplied by the monitor's scale: 1920x1080 at
// scale 2 gives 3840x2160. Without a display the list is empty; a monitor without a model gets a
// null name.
nlohmann::json monitors(GtkWindow* window) {
  GdkDisplay* display = window ? gtk_widget_get_display(GTK_WIDGET(window)) : gdk_display_get_default();
  auto list = nlohmann::json::array();
  if (!display) return list;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle at;
    gdk_monitor_get_geometry(monitor, &at);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    list.push_back({{"name", model ? nlohmann::json(model) : nlohmann::json(nullptr)},
                    {"position", {{"x", at.x * scale}, {"y", at.y * scale}}},
                    {"size", {{"width", at.width * scale}, {"height", at.height * scale}}},
                    {"scale_factor", scale}});
  }
  return list;
}

// No button event is passed in, so the pointer's current root position is read from the seat and
// the drag begins as if by button 1.
void start_dragging(GtkWindow* window) {
  if (!window) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

void toggle_maximize(GtkWindow* window) {
  if (!window) return;
  // The state is read from the window each time, so a change made through the window manager is
  // respected.
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

}  // namespace tovo::desktop::native
