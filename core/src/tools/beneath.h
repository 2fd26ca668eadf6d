// Entries of the user's folders and of the cages' layers, reached beneath an open folder
// with no link followed: what the judge reads and what the landing moves go through here.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lib.h"
#include "tools/land.h"

namespace tovo::land {

std::string system_text(int err);
[[noreturn]] void fail(int err);

// Gives an entry of ours the owner's permissions back (`bits` of them): a command may take
// read, search or write permission from folders it wrote, to keep the landing from reading
// or moving them. The change goes through /proc, which never follows a link of the entry.
void restore_owner(int fd, mode_t bits);

// Opens the folder `name` of the open folder `at`, following no link; where the owner's
// permissions were taken, gives them back and tries again. -1 with errno otherwise.
int open_folder(int at, const char* name);

// Opens the folder `rel` below the open folder `base`, following no link on the way or at
// its end, never leaving `base`. -1 with errno otherwise.
int open_beneath(int base, const std::filesystem::path& rel);
UniqueFd open_beneath_or_throw(int base, const std::filesystem::path& rel);

std::optional<struct stat> stat_at(int at, const char* name);

// The names in an open folder, sorted, without "." and "..".
std::vector<std::string> names_in(int fd);

// Removes the entry `name` of `at` with everything in it, following no link.
void remove_tree(int at, const char* name);
void remove_path(const std::filesystem::path& path);

// The overlay's own attributes, under either name space (userxattr uses "user.").
std::optional<std::string> overlay_attr(int at, const char* name, std::string_view attr);

// Removes the overlay's attributes from an entry that is to land: in the real folder they
// would mean something to a later overlay over it.
void drop_overlay_attrs(int at, const char* name);

// Whether an entry of an upper folder is the overlay's mark of a deletion.
bool whiteout(const struct stat& st);

// A small file a command may have written, read without following a link and without
// waiting on a pipe: `there` when something stands at the name, `text` when it is a regular
// file of at most `limit` bytes.
struct Small {
  bool there = false;
  std::optional<std::string> text;
};
Small read_small(int at, const char* name, size_t limit);

// Keeps the entry `name` of the upper folder `at`, which does not land at the real `path`,
// under data/refused/<id>/ at its real path, and names it in `out` (`undone` for a git
// state that would run something, else `refused`). Where it cannot be kept it stays in the
// upper folder and the failure is named.
// Moves the entry `name` of the upper folder `at` under data/refused/<id>/ (made once per
// landing, `out.kept`) at its real `path`, under that path's name; false with the reason
// where it cannot.
bool keep_entry(Landing& out, const std::filesystem::path& data, int at, const std::string& name,
                const std::filesystem::path& path, std::string* error);

void keep(Landing& out, const std::filesystem::path& data, int at, const std::string& name,
          const std::filesystem::path& path, bool state = false);

}  // namespace tovo::land
