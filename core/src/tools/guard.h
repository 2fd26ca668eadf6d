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
// against anything outside the project. The program owns the project's folders: one the
// command took the owner's permissions from gets them back before it is read, and one that
// still cannot be read makes the walk incomplete.
//
// The gate stands between writing cages and everything that runs outside a sandbox in the
// same folders: commands without a cage and the program's own git calls wait while a writing
// cage runs there and until its undo is done, and a writing cage waits until they are done.
// Where an undo failed or its walk was cut, the folders stay shut to them until a complete
// check (the undo again, against the same earlier look) passes. What that check needs is
// kept in a private file of the data folder too, so that a new process of the program keeps
// the folders shut (`restore`). All of it may be used from any thread; the waits block.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tools/mode.h"

namespace tovo::guard {

// How many directory entries the look before a command reads at most. A project larger
// than this is not caged for writing: the look is what the check after the command compares
// with, and a command should not wait long for it.
inline constexpr size_t kWalkEntries = 1'000'000;

// How long the check after a command may read. It is bounded by time, not by a count of
// names: once nothing of the cage runs, the names it made only have to be read to the end,
// and they are, however many there are, unless reading them takes longer than this. Only
// then, or where a folder cannot be read, does the project stay shut.
inline constexpr std::chrono::milliseconds kCheckTime{120'000};

// What the guard of a writing cage needs beside its places.
struct Options {
  size_t entries = kWalkEntries;           // the look before the command reads at most this many
  std::chrono::milliseconds time = kCheckTime;  // the check after it reads at most this long
  // The projects the program knows: the protected names of every one whose folder lies in
  // the cage's folders are guarded as the cage's own project's are.
  std::vector<Project> known;
  // How long the look before the command waits before it reads: tests show with it that
  // nothing of the command runs before the look is done.
  std::chrono::milliseconds pause{0};
  Options() = default;
  Options(size_t entries) : entries(entries) {}  // NOLINT(google-explicit-constructor): a count alone
};

// Adds to the places' protected list the protected names of every folder of the `known`
// projects that lies inside one of the places' roots (and is not one of them).
void add_known(sandbox::Places& places, const std::vector<Project>& known);

// Which file stood at a path: a new file, or another one moved in, has another identity. A
// file in a git directory also keeps its size and times, which a write in place changes; a
// `.git` file, and any file changed in the look's last moment (the clock the kernel stamps
// files with moves in steps), keep a digest of what they hold.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  int64_t size = 0, mtime = 0, ctime = 0;  // files in git directories only
  std::string content;
  bool operator==(const Identity&) const = default;
};

// The protected entries found at one moment.
struct Snapshot {
  std::map<std::filesystem::path, Identity> entries;  // protected path -> what stood there
  std::vector<std::filesystem::path> nested_git;      // ".git" folders below a project folder
  // The state folders of a stopped rebase, cherry-pick or revert, each with what in it
  // would make git run a command once the user goes on: its plan's exec lines and the merge
  // strategy it picks.
  std::map<std::filesystem::path, std::set<std::string>> states;
  // Every link below a project folder, by identity: a new one may lead git elsewhere.
  std::set<std::pair<dev_t, ino_t>> links;
  std::vector<std::filesystem::path> new_links;  // links whose identity the caller did not know
  bool cut = false;                              // the walk stopped at its bound
  std::vector<std::filesystem::path> unreadable;  // folders it could not read, even as owner
  bool complete() const { return !cut && unreadable.empty(); }
};

// The protected entries of the places' roots and git folders: the protected names of each
// root and the root's `.git`; every `.git` below a root that is a link or a file; and in
// every git directory the command could write (the places' git folders, every `.git` folder
// below a root, every folder below a root that git takes for a repository, and the worktree
// and submodule git directories inside them, at any depth) everything git's own commands
// do not write there (see kGitWrites in guard.cpp). A link on the way to a protected name
// counts as the entry. Reads at most `budget` directory entries and stops at `time` from its
// start. Links not in `known` are listed in `new_links`.
Snapshot look(const sandbox::Places& places, size_t budget = kWalkEntries, const Snapshot* known = nullptr,
              std::chrono::milliseconds time = std::chrono::milliseconds::max());

// What the undo did.
struct Undo {
  std::filesystem::path kept;  // the folder that holds what was moved (empty: nothing moved there)
  std::vector<std::filesystem::path> moved;                                      // into `kept`
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renamed;  // in place
  std::vector<std::filesystem::path> undone;  // rebase state folders among the moved or renamed
  std::vector<std::string> failed;  // what could not be moved, with the reason
  bool cut = false;                 // the walk after the command ran out of time
  std::vector<std::filesystem::path> unreadable;  // folders the walk could not read
  // Whether the check passed: nothing is left that could not be moved, and nothing unseen.
  bool passed() const { return failed.empty() && !cut && unreadable.empty(); }
  bool clean() const { return moved.empty() && renamed.empty() && passed(); }
};

// Moves every protected entry that is not in `before`, or stands there with another
// identity, into data/refused/<new id>/ (under its full path), and so every new link below a
// root that leads to a folder of another repository, and every rebase state folder whose
// plan gained an exec line or a merge strategy (whole: the rebase is undone). Where the data
// folder is on another file system, the entry is renamed next to itself instead
// ("<name>.refused-<id>"), which no program reads. Call only once nothing of the command
// runs any more. The walk reads every entry, for at most `time`.
Undo undo(const sandbox::Places& places, const Snapshot& before, const std::filesystem::path& data,
          std::chrono::milliseconds time = kCheckTime);

// The lines for the command's result, "" when the undo is clean.
std::string note(const Undo& undo);

// ---- Gate ----

// A writing cage in the gate, from before the command until its undo is done.
class Cage {
 public:
  // Waits until nothing runs outside a sandbox in the places' folders and enters. Where an
  // earlier cage of the same folders left them shut, their look is kept for this cage, so its
  // undo is the complete check; other shut folders it overlaps are checked first. Throws
  // Error kind stopped when stopped while waiting, and an Error saying why when the folders
  // stay shut: then the command must not run.
  Cage(const sandbox::Places& places, const std::filesystem::path& data, const Options& options,
       std::stop_token stop);
  // Takes the protected entries as they are (the kept look instead, where there is one).
  // Nothing of the command may run before it returns. Throws an Error saying why when the
  // look is incomplete (the project is too large or holds a folder that cannot be read):
  // the cage has then left the gate, and the command must not run.
  void look();
  // Leaves the gate. A cage that took its look and never finished counts as one whose check
  // did not pass; one that took none ran nothing.
  ~Cage();
  Cage(const Cage&) = delete;
  Cage& operator=(const Cage&) = delete;

  const Snapshot& before() const { return before_; }
  // The undo, once nothing of the command runs any more; the folders stay shut when it did
  // not pass, and open again when it passed. The result lines say both.
  std::string finish();
  // Whether the finished undo found nothing to move and checked everything.
  bool clean() const { return clean_; }

 private:
  sandbox::Places places_;
  std::filesystem::path data_;
  std::chrono::milliseconds time_;
  size_t entries_;
  std::chrono::milliseconds pause_;
  std::optional<Snapshot> kept_;
  Snapshot before_;
  bool looked_ = false;
  unsigned long id_ = 0;
  bool finished_ = false;
  bool clean_ = false;
};

// A command without a cage, or a git call of the program, in the gate while it runs.
class Use {
 public:
  // Waits while a writing cage runs in `folders` (or a folder holding one of them). Where a
  // cage left them shut, runs the complete check first. Throws Error kind stopped when
  // stopped while waiting, and an Error "Проект закрыт после команды в песочнице: …" when
  // the check does not pass.
  explicit Use(std::vector<std::filesystem::path> folders, std::stop_token stop = {});
  ~Use();
  Use(Use&& other) noexcept : id_(std::exchange(other.id_, 0)), note_(std::move(other.note_)) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Takes `more` folders in as well, waiting and checking as entering does; the folders this
  // use holds already, and every other use of the same thread, never keep it waiting. Throws
  // as the constructor does; the use then keeps what it held.
  void widen(const std::vector<std::filesystem::path>& more, std::stop_token stop = {});

  // What the check moved on the way in, as lines for a result ("" when nothing).
  const std::string& note() const { return note_; }

 private:
  unsigned long id_ = 0;
  std::string note_;
};

// Enters the gate for a project's folders (canonical, the root first): first the folders
// themselves, then the git folders serving the root, read only once the folders are held (a
// writing cage may be changing them until then), with reads that neither follow a planted
// link nor wait on a planted pipe. `repo` gets the repository so read, none when no
// repository serves the root. Throws as `Use` does, and an Error when the git folders keep
// changing while it waits for them.
Use enter(const std::vector<std::filesystem::path>& roots, std::optional<mode::Repository>* repo = nullptr,
          std::stop_token stop = {});

// Takes back into the gate the folders an earlier process of the program left shut, as the
// data folder keeps them; a file it cannot read leaves nothing open that it might have held
// shut: it throws Error. A data folder already taken back is not read again.
void restore(const std::filesystem::path& data);

// How many callers wait at the gate now: commands, cages and git calls.
size_t waiting();

}  // namespace tovo::guard
