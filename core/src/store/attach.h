// Attachments: pictures and small text files the user attaches to a message, kept as plain
// files in the folder `attachments` of the data folder and named by their `Attached` id
// (32 hex digits, ".", the extension of their kind).
//
// Every function takes the data folder (the application object's `dir`). All of them are
// synchronous file work on the calling thread; keep them off the GTK thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/chats.h"

namespace tovo {

class Store;

namespace attach {

// The uploaded Base64 text at most (just over the Base64 length of 10 MiB).
inline constexpr size_t max_base64 = 13'981'113;
// A text file at most, in bytes after decoding.
inline constexpr size_t max_text = 409'600;
// The display name at most, in characters.
inline constexpr size_t max_name = 120;
// Files the sweep leaves alone however unreferenced: written this long ago or later.
inline constexpr std::chrono::seconds keep_for{86'400};

// Stores an upload (`data`: the content in standard Base64 with canonical padding, nothing
// else) and returns its record: a recognised picture is kind "image" whatever its name
// says, anything else must be UTF-8 text without zero bytes of at most `max_text` bytes.
// The folder is created on first use, private to the user (0700; an existing one is left
// as it is), and the file is readable by the user alone. Throws "Файл больше 10 МБ",
// "Файл не прочитан" (the decoder's message as cause), the two messages naming the file,
// or the operating system's message when the folder or the file cannot be written.
Attached save(const std::filesystem::path& dir, std::string_view name, std::string_view data);

// The path of a stored attachment. The id must be non-empty ASCII letters, digits and ".",
// without ".."; otherwise "Неверный номер вложения". This is the only guard between an id
// from an interface and the file system. Does not look at the disk.
std::filesystem::path path(const std::filesystem::path& dir, std::string_view id);

// (media type, extension) of a PNG, JPEG, GIF or WebP picture by its first bytes; none for
// anything else.
std::optional<std::pair<std::string_view, std::string_view>> mime(std::string_view bytes);

// "data:{media type};base64,{payload}" of the whole file; "text/plain" when it is no
// picture. Throws path()'s error or "Вложение не найдено" (the system's message as cause).
std::string data_url(const std::filesystem::path& dir, std::string_view id);

// The start-up sweep: deletes files of the folder that no message or queued message lists
// and that are older than `keep_for`. When the listed names cannot be read the sweep skips
// this start, so a failing query never costs a file a message still lists. Never fails.
void clean(const std::filesystem::path& dir, Store& store);

}  // namespace attach
}  // namespace tovo
