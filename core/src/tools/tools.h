// The built-in tools of a chat run and the policies they share with the work modes and the
// sandbox: the effect class of each tool name and the confinement of a model's paths to the
// project's folders. Functions here only read the file system; safe from any thread (keep
// them off the GTK thread: they touch the disk).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/chats.h"

namespace tovo::tools {

// ---- Tool effects ----

// The effect class of a tool name: "read" (list_dir, read_file, read_skill, record_decision,
// save_result, browser_open, browser_read, browser_back), "write" (write_file, edit_file),
// "external" (run_command, browser_click, browser_type); none for every other name (MCP
// tools, find_tools, call_tool), whose effect the caller decides.
std::optional<std::string> effect(std::string_view tool);

// ---- Project folders ----

// Confines a path the model wrote to the project root and the project's allowed folders.
// Relative paths count from the canonical root; the result is canonical up to the nearest
// existing ancestor, with the missing names appended, so a new file in a new sub-folder
// resolves. Throws Error (the path shown as the model wrote it):
//   "Папка проекта недоступна: {}" (stored root; the system error as cause),
//   "Путь с «..» ведёт к несуществующему месту: {}",
//   "Путь проходит через недействительную ссылку: {}" (a dangling or looping link on the way),
//   "Неверный путь: {}",
//   "Путь вне разрешённых папок проекта: {}. Папку можно добавить в настройках проекта".
std::filesystem::path resolve(const Project& project, std::string_view path);

// ---- Path text ----

// The text in lower case (Unicode simple case mapping; damaged bytes become U+FFFD).
std::string lower(std::string_view text);

}  // namespace tovo::tools
