// What a writing cage may not leave behind. The cages keep the protected places that exist
// read-only, but a mount cannot keep a name from being created: a command in the write or
// net cage could make `.envrc`, `.mcp.json`, a new `.git`, or the hooks and configuration of
// a repository it made itself, and the next git or agent program started outside the sandbox
// would run what it planted. So the protected places are looked at before the command, and
// once everything of the cage is gone, whatever is new or replaced there is moved out of the
// project into the data folder and named in the command's result.
//
// Every walk goes without following links: a link planted at a protected name is moved
// itself, and a link on the way is never walked through, so the undo cannot be turned
// against anything outside the project.
//
// The gate keeps commands without a cage away from a project while a writing cage runs in it
// and until its undo is done.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "tools/mode.h"

namespace tovo::guard {

// How many directory entries a walk of the project reads at most. A project larger than
// this is not caged for writing: what the command left could not be checked.
inline constexpr size_t kWalkEntries = 1'000'000;

// Which file stood at a path: a new file, or another one moved in, has another identity.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  bool operator==(const Identity&) const = default;
};

// The protected entries found at one moment.
struct Snapshot {
  std::map<std::filesystem::path, Identity> entries;  // protected path -> what stood there
  std::vector<std::filesystem::path> nested_git;      // ".git" folders below a project folder
  bool complete = true;                               // false: the walk was cut at its bound
};

// The protected entries of the places' roots and git folders: the protected names of each
// root, the root's `.git`, the hooks, config, commondir and modules of each git folder, the
// hooks, config and commondir of every `.git` folder below a root, and every `.git` below a
// root that is a link or a file. A link on the way to a protected name counts as the entry.
// Reads at most `budget` directory entries of the roots.
Snapshot look(const mode::Places& places, size_t budget = kWalkEntries);

// What the undo did.
struct Undo {
  std::filesystem::path kept;  // the folder that holds what was moved (empty: nothing moved there)
  std::vector<std::filesystem::path> moved;                                      // into `kept`
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renamed;  // in place
  std::vector<std::string> failed;  // what could not be moved, with the reason
  bool complete = true;             // false: the walk after the command was cut
  bool clean() const { return moved.empty() && renamed.empty() && failed.empty() && complete; }
};

// Moves every protected entry that is not in `before`, or stands there with another
// identity, into data/refused/<new id>/ (under its full path). Where the data folder is on
// another file system, the entry is renamed next to itself instead ("<name>.refused-<id>"),
// which no program reads. Call only once nothing of the command runs any more. The walk
// reads at most twice `budget` entries.
Undo undo(const mode::Places& places, const Snapshot& before, const std::filesystem::path& data,
          size_t budget = kWalkEntries);

// The line for the command's result, "" when the undo is clean.
std::string note(const Undo& undo);

// ---- Gate ----

// Held while a writing cage runs in the folders, through its undo.
class Hold {
 public:
  explicit Hold(std::vector<std::filesystem::path> roots);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  unsigned long id_;
};

// Waits until no writing cage holds a folder that holds one of `roots` or lies in one.
// Returns false when stopped first.
bool wait_for_cages(const std::vector<std::filesystem::path>& roots, std::stop_token stop);

}  // namespace tovo::guard
