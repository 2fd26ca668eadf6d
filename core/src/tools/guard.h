// The gate between writing cages and everything that runs outside a sandbox in the same
// folders. A writing cage writes only its private layers over the project's folders (see
// land.h); once nothing of it runs, the program lands what it wrote. Commands without a cage
// and the program's own git calls must not meet a landing half done, nor read the folders
// while entries move into them: they wait while a writing cage runs in their folders and
// until its landing is done, and a writing cage waits until they are done. All of it may be
// used from any thread; the waits block.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tools/land.h"
#include "tools/mode.h"

namespace tovo::guard {

// What the guard of a writing cage needs beside its places.
struct Options {
  // The projects the program knows: the protected names of every one whose folder lies in
  // the cage's folders are guarded as the cage's own project's are.
  std::vector<Project> known;
};

// Adds to the places' protected list the protected names of every folder of the `known`
// projects that lies inside one of the places' roots (and is not one of them).
void add_known(sandbox::Places& places, const std::vector<Project>& known);

// A writing cage in the gate, from before the command until its landing is done.
class Cage {
 public:
  // Waits until nothing runs outside a sandbox in the places' folders (roots and git
  // folders) and enters. Throws Error kind stopped when stopped while waiting.
  Cage(const sandbox::Places& places, const std::filesystem::path& data, std::stop_token stop);
  // Leaves the gate; a cage that never finished landed nothing.
  ~Cage();
  Cage(const Cage&) = delete;
  Cage& operator=(const Cage&) = delete;

  // Lands the command's layers (land::land with the cage's places and the `known`
  // projects), once nothing of the command runs any more, and leaves the gate. Gives the
  // lines for the command's result ("" when everything landed). Call at most once.
  std::string finish(const std::vector<land::Layer>& layers, const std::vector<Project>& known);
  // Whether the finished landing applied everything the command wrote.
  bool clean() const { return clean_; }

 private:
  void leave();
  sandbox::Places places_;
  std::filesystem::path data_;
  unsigned long id_ = 0;
  bool clean_ = false;
};

// A command without a cage, or a git call of the program, in the gate while it runs.
class Use {
 public:
  // Waits while a writing cage runs or lands in `folders` (or a folder holding one of them).
  // Throws Error kind stopped when stopped while waiting.
  explicit Use(std::vector<std::filesystem::path> folders, std::stop_token stop = {});
  ~Use();
  Use(Use&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Takes `more` folders in as well, waiting as entering does; the folders this use holds
  // already, and every other use of the same thread, never keep it waiting. Throws as the
  // constructor does; the use then keeps what it held.
  void widen(const std::vector<std::filesystem::path>& more, std::stop_token stop = {});

 private:
  unsigned long id_ = 0;
};

// Enters the gate for a project's folders (canonical, the root first): first the folders
// themselves, then the git folders serving the root, read only once the folders are held (a
// landing may be changing them until then), with reads that neither follow a planted link
// nor wait on a planted pipe. `repo` gets the repository so read, none when no repository
// serves the root. Throws as `Use` does, and an Error when the git folders keep changing
// while it waits for them.
Use enter(const std::vector<std::filesystem::path>& roots, std::optional<mode::Repository>* repo = nullptr,
          std::stop_token stop = {});

// How many callers wait at the gate now: commands, cages and git calls.
size_t waiting();

}  // namespace tovo::guard
