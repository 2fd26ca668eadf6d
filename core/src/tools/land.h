// Landing: what a writing cage wrote reaches the user's folders only through here.
//
// A writing cage never writes the user's folders. Each folder it may write (the project's
// roots, git directories outside them) is an overlay whose lower layer is the real folder and
// whose upper layer is private to the command, in the data folder. Once nothing of the cage
// runs, the program walks each upper folder, which holds only what the command changed, and
// applies each entry to the real folder itself, beneath the folder with no link followed.
// One judge decides what may land, for the cages and for the file tools alike.
//
// A program that dies before or during a landing lands nothing more: at the next start the
// leftover layers are removed (`sweep`), and the folders stay as they were before the command,
// or as far as the landing got. No real entry is ever removed before what replaces it is in
// place, so a cut landing leaves each entry either as it was or as the command left it. A
// landing goes in an order that never leaves a git ref naming an object that did not land: a
// git directory's objects first, its refs, HEAD, index and logs last.
//
// Only what the user did not change while the command ran is overwritten: an entry whose real
// counterpart changed after the cage began (or appeared, or went) keeps the user's version,
// and the command's is kept under data/refused/<id>/ and named.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sandbox.h"
#include "store/chats.h"

namespace tovo::land {

// One folder a writing cage may write, and the command's private layers over it. `upper`
// and `work` are empty folders of the data folder's `cages/<id>/` when the cage starts;
// the overlay is mounted at `real` with `real` as its lower layer.
struct Layer {
  std::filesystem::path real;   // canonical
  std::filesystem::path upper;  // what the command wrote over `real`
  std::filesystem::path work;   // the overlay's work folder, next to `upper`
  struct timespec began {};     // when the cage began, by the clock file times are taken from
};

// The layers of one command: made under data/cages/<new id>/ (0700) for each folder, with a
// record of the folders (see `sweep`); after the destructor they are removed with everything
// in them, on a thread of their own (see `wait_idle`); what could not land has left them for
// data/refused/ by then. Throws Error when they cannot be made.
class Layers {
 public:
  Layers(const std::filesystem::path& data, const std::vector<std::filesystem::path>& folders);
  ~Layers();
  Layers(const Layers&) = delete;
  Layers& operator=(const Layers&) = delete;
  const std::vector<Layer>& layers() const { return layers_; }

  // Keeps what each layer holds under data/refused/<new id>/, by its real path, and gives
  // that folder: for a command whose end is not known, of which nothing lands. Empty where
  // nothing could be kept.
  std::filesystem::path keep_all(const std::filesystem::path& data);

 private:
  std::filesystem::path folder_;
  std::vector<Layer> layers_;
};

// What a landing did.
struct Landing {
  std::filesystem::path kept;                  // data/refused/<id>/ when anything was kept back
  std::vector<std::filesystem::path> refused;  // real paths whose change did not land
  std::vector<std::filesystem::path> changed;  // real paths the user changed while the command ran
  std::vector<std::filesystem::path> undone;   // rebase or sequencer states that did not land
  std::vector<std::string> failed;             // what could not be applied, with the reason
  bool failed_kept = false;                    // something of `failed` is kept under `kept`
  size_t landed = 0;                           // entries applied
};

// Applies each layer's upper folder to its real folder, as the judge allows; what it refuses
// is kept under data/refused/<id>/ and named. Call only once nothing of the cage runs.
//
// The judge: a change to a protected name (guarded_folders, protected_name), its deletion
// included, never lands. In a git directory (git_directory, judged on what the command saw:
// its upper folder over the real one; the root included) only regular files and folders at
// the names of git's own layout land, never a link, a pipe or a device at any depth, and no
// rebase or sequencer state that would run a command. Elsewhere links land as links, except
// a `.git` link or one leading to another repository; pipes, sockets and devices do not.
// An entry the overlay redirected or copied only in part is kept back. A new folder lands
// whole once what does not land has left it; each entry is renamed into place beneath its
// real folder with no link followed, or copied where the data folder is on another file
// system. Throws only what `step` throws; every other failure is named in `failed`.
// `places` are the cage's places (roots, git folders, protected names); `known` the projects
// the program knows, whose protected names inside the roots are guarded too, whether or not
// their folders exist now.
Landing land(const std::vector<Layer>& layers, const sandbox::Places& places, const std::vector<Project>& known,
             const std::filesystem::path& data);

// The same, calling `step` with the count of entries applied so far before each one is
// applied: what it throws ends the landing there, as a crash would.
Landing land(const std::vector<Layer>& layers, const sandbox::Places& places, const std::vector<Project>& known,
             const std::filesystem::path& data, const std::function<void(size_t)>& step);

// The lines for the command's result, "" when everything landed.
std::string note(const Landing& landing);

// Test seam: called inside one entry's apply, after each of its steps ("copied", "aside",
// "exchanged"), with the entry's real path. Empty in the program.
extern std::function<void(const std::filesystem::path&, std::string_view)> between_steps;

// A command an earlier process of the program left in a writing cage: its folders and how
// far its landing got.
struct Cut {
  std::vector<std::filesystem::path> folders;  // the real folders of its layers
  bool landing = false;                        // its landing had begun
  bool landed = false;                         // at least one entry had landed
  bool done = false;                           // its landing had ended
  bool left = false;                           // a copy beside its place could not be removed
};

// Removes the layers an earlier process of the program left (it quit, crashed or lost power
// while a cage ran or landed), and the copies a cut landing left beside their places in the
// user's folders; gives what each was. Called at start, before any command runs; never
// throws: what cannot be removed stays for the next start.
std::vector<Cut> sweep(const std::filesystem::path& data) noexcept;

// Removes from data/refused/ what is older than 30 days, then the oldest until what is kept
// there takes at most 1 GiB. Never throws. Called at start.
void prune_refused(const std::filesystem::path& data) noexcept;

// Waits up to `bound` until no writing cage of this process runs or lands, and the layers of
// those that ended are removed (which a thread of its own does after the command); whether
// none is left.
bool wait_idle(std::chrono::milliseconds bound);

// The line for the result of a command cut by the program's end, by what its cage's record
// says.
std::string cut_note(const Cut& cut);

// ---- The judge, shared with the file tools ----

// The folders whose protected names count inside `roots` (canonical): the roots, and every
// folder of the `known` projects that lies in one of them, taken by its stored path (its
// existing part made canonical), so that a project whose folder is missing now is guarded
// all the same.
std::vector<std::filesystem::path> guarded_folders(const std::vector<std::filesystem::path>& roots,
                                                   const std::vector<Project>& known);

// Whether an absolute path lies at or below a protected name of one of `folders` (see
// mode::guarded_names), or is one folder's `.git` entry itself; compared case-insensitively,
// by whole components.
bool protected_name(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);

// Whether git would take the folder for a git directory by what stands in it now: a `HEAD`
// of any kind beside `objects` and `refs` of any kind (git asks only that it may search
// them), or a `commondir`. Nothing in it is followed or read.
bool git_directory(const std::filesystem::path& folder);

// Whether the path is a git directory or lies in one, or in a folder named `.git`.
bool in_git_directory(const std::filesystem::path& path);

}  // namespace tovo::land
