// The judge of a landing: what of a writing cage's layers may reach the user's folders, and in
// which order. It walks each upper folder over its real one, keeps what does not land (see
// `keep`) and plans the rest; the landing then applies the plan (land.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <vector>

#include "platform/sandbox.h"
#include "store/chats.h"
#include "tools/land.h"

namespace tovo::land {

// The order of a landing. A git directory's objects come first and its refs, HEAD, index and
// logs last, so that a landing cut anywhere never leaves a ref naming an object that did not
// land; deleted objects go after everything, since a ref still standing may name them. The
// refused entries leave the upper folders before anything lands, and folders' permissions
// change once everything in them is there.
enum Rank : int {
  kObjects = 0,
  kOther = 1,
  kRefs = 2,
  kPackedRefs = 3,
  kRefsGone = 4,
  kHeads = 5,
  kIndex = 6,
  kLogs = 7,
  kObjectsGone = 8,
  kModes = 9,
};

enum class Op { place, remove, mode };

// One step of a landing, below a layer's real folder.
struct Action {
  Rank rank;
  int within;  // the order inside an object store
  size_t layer;
  std::filesystem::path rel;  // below the layer's real folder (and its upper folder)
  Op op;
  bool replace = false;  // place: the real entry there goes first
  mode_t mode = 0;       // mode: the folder's new permissions
  // place: a folder absent from the real tree, judged to its last entry, with nothing below
  // it planned on its own: it may land as one entry.
  bool whole = false;
};

// Judges every layer: what does not land is kept (refused/<id>/ in `data`) and named in
// `out`, whatever cannot be judged is named in `out.failed`; returns what lands, in the order
// it must land.
std::vector<Action> judge(const std::vector<Layer>& layers, const sandbox::Places& places,
                          const std::vector<Project>& known, const std::filesystem::path& data, Landing& out);

// Whether writing the absolute path `target` inside `root` (a new entry, with the folders on
// its way) would make a folder on its way a git directory: a `commondir`, or the last of
// `HEAD`, `objects` and `refs` beside the other two. Nothing is followed or read.
bool makes_git_directory(const std::filesystem::path& target, const std::filesystem::path& root);

}  // namespace tovo::land
