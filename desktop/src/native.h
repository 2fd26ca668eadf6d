// What the main window's page may ask of the desktop besides the core: file dialogs,
// opening web addresses, revealing files, and a few window queries. All run on the GTK main
// thread; those that wait (dialogs, launching) answer later through their Answer.
#pragma once

#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "bridge.h"

namespace tovo::desktop::native {

// One file type of the save dialog: its name and extensions without the dot ("md").
struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};

// Asks for a folder or a file to open; answers its path, or null when cancelled.
void open_dialog(GtkWindow* parent, const std::string& title, bool folder, Answer answer);
// Asks where to save; `suggested` is a file name or a full path. Answers the path or null.
void save_dialog(GtkWindow* parent, const std::string& title, const std::string& suggested,
                 const std::vector<Filter>& filters, Answer answer);
// Opens an http or https address in the default browser; any other address is refused.
void open_url(const std::string& url, Answer answer);
// Shows the file or folder in the file manager (FileManager1 ShowItems); without one, opens
// the folder that holds it.
void reveal(const std::string& path, Answer answer);

// [{name, position: {x, y}, size: {width, height}, scale_factor}] in device pixels.
nlohmann::json monitors(GtkWindow* window);
void start_dragging(GtkWindow* window);
void toggle_maximize(GtkWindow* window);

}  // namespace tovo::desktop::native
