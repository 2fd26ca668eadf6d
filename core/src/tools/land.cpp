#include "tools/land.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/lib.h"
#include "tools/mode.h"
#include "tools/tools.h"

namespace tovo::land {

namespace fs = std::filesystem;

namespace {

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

[[noreturn]] void fail(int err) { throw Error(system_text(err)); }

// ---- Opening without links ----

// Gives an entry of ours the owner's permissions back (`bits` of them): a command may take
// read, search or write permission from folders it wrote, to keep the landing from reading
// or moving them. The change goes through /proc, which never follows a link of the entry.
void restore_owner(int fd, mode_t bits) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & bits) == bits) return;
  auto self = fmt::format("/proc/self/fd/{}", fd);
  chmod(self.c_str(), (st.st_mode & 07777) | bits);
}

// Opens the folder `name` of the open folder `at`, following no link; where the owner's
// permissions were taken, gives them back and tries again. -1 with errno otherwise.
int open_folder(int at, const char* name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  int fd = openat(at, name, flags);
  if (fd >= 0 || errno != EACCES) return fd;
  UniqueFd entry(openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry) restore_owner(entry.get(), S_IRWXU);
  return openat(at, name, flags);
}

// Opens the folder `rel` below the open folder `base`, following no link on the way or at
// its end, never leaving `base`. Where openat2 is missing (before Linux 5.6), or the owner's
// permissions must come back on the way, it goes one name at a time.
int open_beneath(int base, const fs::path& rel) {
  if (rel.empty() || rel == ".") return fcntl(base, F_DUPFD_CLOEXEC, 3);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how));
  if (fd >= 0 || (errno != ENOSYS && errno != EACCES && errno != EAGAIN && errno != EPERM)) return fd;
  UniqueFd at(fcntl(base, F_DUPFD_CLOEXEC, 3));
  for (auto& part : rel) {
    if (part == "." || part == ".." || part.empty()) {
      errno = EXDEV;
      return -1;
    }
    at.reset(open_folder(at.get(), part.c_str()));
    if (!at) return -1;
  }
  return at.release();
}

UniqueFd open_beneath_or_throw(int base, const fs::path& rel) {
  UniqueFd fd(open_beneath(base, rel));
  if (!fd) fail(errno);
  return fd;
}

std::optional<struct stat> stat_at(int at, const char* name) {
  struct stat st {};
  if (at < 0 || fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// The names in an open folder, sorted, without "." and "..".
std::vector<std::string> names_in(int fd) {
  std::vector<std::string> out;
  int copy = open_beneath(fd, ".");
  if (copy < 0) fail(errno);
  DIR* dir = fdopendir(copy);
  if (!dir) {
    int err = errno;
    close(copy);
    fail(err);
  }
  errno = 0;
  while (auto* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    errno = 0;
  }
  int err = errno;
  closedir(dir);
  if (err != 0) fail(err);
  std::sort(out.begin(), out.end());
  return out;
}

// Removes the entry `name` of `at` with everything in it, following no link.
void remove_tree(int at, const char* name) {
  if (unlinkat(at, name, 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM && errno != EACCES) fail(errno);
  if (errno == EACCES) restore_owner(at, S_IRWXU);
  auto st = stat_at(at, name);
  if (st && !S_ISDIR(st->st_mode)) {
    if (unlinkat(at, name, 0) != 0 && errno != ENOENT) fail(errno);
    return;
  }
  UniqueFd dir(open_folder(at, name));
  if (!dir) {
    if (errno == ENOENT) return;
    fail(errno);
  }
  restore_owner(dir.get(), S_IRWXU);
  for (auto& n : names_in(dir.get())) remove_tree(dir.get(), n.c_str());
  if (unlinkat(at, name, AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno);
}

void remove_path(const fs::path& path) {
  UniqueFd parent(open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!parent) {
    if (errno == ENOENT) return;
    fail(errno);
  }
  remove_tree(parent.get(), path.filename().c_str());
}

// ---- What the overlay marks ----

// The overlay's own attributes, under either name space (userxattr uses "user.").
std::optional<std::string> overlay_attr(int at, const char* name, std::string_view attr) {
  UniqueFd fd(openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto self = fmt::format("/proc/self/fd/{}", fd.get());
  for (auto space : {"user.overlay.", "trusted.overlay."}) {
    auto key = fmt::format("{}{}", space, attr);
    char value[256];
    ssize_t n = getxattr(self.c_str(), key.c_str(), value, sizeof value);
    if (n < 0 && errno == EACCES) {
      restore_owner(fd.get(), S_IRUSR);
      n = getxattr(self.c_str(), key.c_str(), value, sizeof value);
    }
    if (n >= 0) return std::string(value, static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Removes the overlay's attributes from an entry that is to land: in the real folder they
// would mean something to a later overlay over it.
void drop_overlay_attrs(int at, const char* name) {
  UniqueFd fd(openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  auto self = fmt::format("/proc/self/fd/{}", fd.get());
  char list[4096];
  ssize_t n = listxattr(self.c_str(), list, sizeof list);
  for (ssize_t at_ = 0; n > 0 && at_ < n; at_ += static_cast<ssize_t>(std::strlen(list + at_)) + 1) {
    std::string_view key(list + at_);
    if (key.starts_with("user.overlay.") || key.starts_with("trusted.overlay."))
      removexattr(self.c_str(), std::string(key).c_str());
  }
}

bool whiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == 0; }

// ---- Git directories ----
//
// Git 2.39's repository layout. At the top of a git directory (and of a linked worktree's,
// which is a git directory itself) git's own commands write only these; anything else a
// command made or changed there (config, config.worktree, hooks, commondir, gitdir,
// info/attributes, remotes, a file in branches, modules, a lock left behind, a name no list
// knows) does not land. The data folders hold regular files and folders at any depth: git
// reads them and runs nothing from them, but a link or a named pipe there would lead git's
// writes elsewhere or hold it for ever.
enum class Kind { file, data, info, branches, worktrees, state, other };

constexpr std::string_view kGitFiles[] = {
    "HEAD",          "ORIG_HEAD",      "FETCH_HEAD",          "MERGE_HEAD",      "MERGE_MSG",
    "MERGE_MODE",    "MERGE_RR",       "MERGE_AUTOSTASH",     "CHERRY_PICK_HEAD", "REVERT_HEAD",
    "REBASE_HEAD",   "AUTO_MERGE",     "COMMIT_EDITMSG",      "SQUASH_MSG",      "TAG_EDITMSG",
    "NOTES_EDITMSG", "EDIT_DESCRIPTION", "NOTES_MERGE_PARTIAL", "NOTES_MERGE_REF", "ADD_EDIT.patch",
    "addp-hunk-edit.diff", "description", "index", "packed-refs", "shallow",
    "gc.pid",        "gc.log",         "locked",  // a linked worktree's lock, with its reason
};
constexpr std::string_view kGitFilePrefixes[] = {"BISECT_", "sharedindex."};
constexpr std::string_view kGitData[] = {"objects", "refs", "logs", "lfs", "rr-cache", "NOTES_MERGE_WORKTREE"};
constexpr std::string_view kGitInfo[] = {"exclude", "refs", "sparse-checkout"};

Kind kind_of(std::string_view name, mode_t type) {
  auto is = [&](Kind k, bool want) { return want ? k : Kind::other; };
  for (auto f : kGitFiles)
    if (name == f) return is(Kind::file, S_ISREG(type));
  for (auto p : kGitFilePrefixes)
    if (name.starts_with(p)) return is(Kind::file, S_ISREG(type));
  for (auto d : kGitData)
    if (name == d) return is(Kind::data, S_ISDIR(type));
  if (name == "info") return is(Kind::info, S_ISDIR(type));
  if (name == "branches") return is(Kind::branches, S_ISDIR(type));
  if (name == "worktrees") return is(Kind::worktrees, S_ISDIR(type));
  if (name == "rebase-merge" || name == "rebase-apply" || name == "sequencer") return is(Kind::state, S_ISDIR(type));
  return Kind::other;
}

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

Rank file_rank(std::string_view name) {
  if (name == "packed-refs") return kPackedRefs;
  if (name == "index" || name.starts_with("sharedindex.")) return kIndex;
  if (name.ends_with("HEAD") || name == "AUTO_MERGE") return kHeads;
  return kOther;
}

Rank data_rank(std::string_view name) {
  if (name == "objects") return kObjects;
  if (name == "refs") return kRefs;
  if (name == "logs") return kLogs;
  return kOther;
}

// The order inside an object store: loose objects and packs before the indexes that make a
// pack seen, and those before the multi-pack index and the commit graph, which name what
// the packs hold. What goes is taken away in the opposite order.
int objects_order(const fs::path& rel, Rank rank) {
  if (rank != kObjects && rank != kObjectsGone) return 0;
  std::vector<std::string> parts;
  for (auto& p : rel) parts.push_back(p.string());
  auto at = std::find(parts.rbegin(), parts.rend(), "objects");
  if (at == parts.rend() || at == parts.rbegin()) return 0;
  const std::string& first = *std::prev(at);
  const std::string& name = parts.back();
  int order = 0;
  if (first == "info")
    order = 4;
  else if (first == "pack")
    order = name.ends_with(".pack") ? 1 : name.starts_with("multi-pack-index") ? 3 : 2;
  return rank == kObjects ? order : 4 - order;
}

Rank gone_rank(Rank r) {
  if (r == kObjects) return kObjectsGone;
  if (r == kRefs) return kRefsGone;
  return r;
}

// Where an entry stands: in a work tree, at the top of a git directory, in one of its data
// or state folders, or where nothing lands.
enum class Role { work, git, data, info, branches, worktrees, state, none };

struct Place {
  Role role = Role::work;
  Rank rank = kOther;
  // A git directory only by what the command wrote, over a folder that holds names git's
  // layout does not: those were never judged as a git directory's, so what would make git
  // take the folder for one does not land.
  bool unjudged = false;
};

bool marker(std::string_view name) { return name == "HEAD" || name == "objects" || name == "refs" || name == "commondir"; }

// A plan or state file bigger than this is not read; it counts as one that would run
// something.
constexpr size_t kStateFileBytes = 8 * 1024 * 1024;

std::string trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  auto a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(space) - a + 1));
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The merge strategies git carries itself: built in, or programs of its own folder, which
// comes first when git looks for git-merge-<strategy>.
bool git_strategy(std::string_view name) {
  for (auto s : {"ort", "recursive", "resolve", "octopus", "ours", "subtree"})
    if (name == s) return true;
  return false;
}

// A small file a command may have written, read without following a link and without
// waiting on a pipe: `there` when something stands at the name, `text` when it is a regular
// file of at most `limit` bytes.
struct Small {
  bool there = false;
  std::optional<std::string> text;
};

Small read_small(int at, const char* name, size_t limit) {
  if (at < 0) return {};
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  UniqueFd fd(openat(at, name, flags));
  if (!fd && errno == EACCES) {
    UniqueFd entry(openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry) restore_owner(entry.get(), S_IRUSR);
    fd.reset(openat(at, name, flags));
  }
  if (!fd) return {errno != ENOENT && errno != ENOTDIR, std::nullopt};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(limit)) return {true, {}};
  auto read = read_fd(fd.get(), limit);
  if (read.error != 0) return {true, {}};
  return {true, std::move(read.text)};
}

// A folder as the command saw it: its upper folder over the real one (-1 where either is
// missing); an opaque upper folder hides the real one.
struct Merged {
  int upper = -1;
  int real = -1;
  bool opaque = false;

  // What stands at the name in the merged view: the upper entry unless it is a whiteout,
  // else the real one.
  std::optional<struct stat> at(const char* name) const {
    if (auto st = stat_at(upper, name)) {
      if (whiteout(*st)) return std::nullopt;
      return st;
    }
    return opaque ? std::nullopt : stat_at(real, name);
  }
  Small read(const char* name, size_t limit) const {
    if (auto st = stat_at(upper, name)) {
      if (whiteout(*st)) return {};
      return read_small(upper, name, limit);
    }
    return opaque ? Small{} : read_small(real, name, limit);
  }
  // Whether git would take the folder for a git directory.
  bool git() const {
    auto dir_or_link = [](const std::optional<struct stat>& st) {
      return st && (S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode));
    };
    return at("commondir").has_value() || (at("HEAD").has_value() && dir_or_link(at("objects")) && dir_or_link(at("refs")));
  }
};

// What in a rebase's, cherry-pick's or revert's state folder would make git run a command
// once the user goes on: the exec lines of its plan, and a merge strategy that is not git's
// own (git runs the program git-merge-<strategy>). A file of these that is there but cannot
// be read as a small regular file counts as one.
bool state_runs_something(const Merged& state) {
  for (const char* plan : {"git-rebase-todo", "todo"}) {
    auto f = state.read(plan, kStateFileBytes);
    if (!f.there) continue;
    if (!f.text) return true;
    std::string_view text = *f.text;
    for (size_t at = 0; at < text.size();) {
      auto end = std::min(text.find('\n', at), text.size());
      auto line = trimmed(text.substr(at, end - at));
      at = end + 1;
      auto word = ascii_lower(line.substr(0, line.find_first_of(" \t")));
      if (word == "exec" || word == "x") return true;
    }
  }
  if (auto f = state.read("strategy", kStateFileBytes); f.there)
    if (!f.text || !git_strategy(trimmed(*f.text))) return true;
  if (auto f = state.read("opts", kStateFileBytes); f.there) {
    if (!f.text) return true;
    std::string_view text = *f.text;
    for (size_t at = 0; at < text.size();) {
      auto end = std::min(text.find('\n', at), text.size());
      auto line = ascii_lower(trimmed(text.substr(at, end - at)));
      at = end + 1;
      if (!line.starts_with("strategy") || line.starts_with("strategy-")) continue;
      auto eq = line.find('=');
      if (eq == std::string::npos || !git_strategy(trimmed(std::string_view(line).substr(eq + 1)))) return true;
    }
  }
  return false;
}

// Where the entry `name` of type `type` stands inside a folder standing at `parent`; none
// when it does not land there. `merged` is the entry's own merged view when it is a folder.
std::optional<Place> place_of(const Place& parent, std::string_view name, mode_t type, const Merged* merged) {
  bool folder = S_ISDIR(type), file = S_ISREG(type);
  switch (parent.role) {
    case Role::work:
      if (name == ".git") return folder ? std::optional<Place>(Place{Role::git, kOther}) : std::nullopt;
      if (folder) return Place{merged && merged->git() ? Role::git : Role::work, kOther};
      if (file || S_ISLNK(type)) return parent;
      return std::nullopt;  // named pipes, sockets, devices
    case Role::git:
      switch (kind_of(name, type)) {
        case Kind::file:
          return Place{Role::git, file_rank(name)};
        case Kind::data:
          return Place{Role::data, data_rank(name)};
        case Kind::info:
          return Place{Role::info, kOther};
        case Kind::branches:
          return Place{Role::branches, kOther};
        case Kind::worktrees:
          return Place{Role::worktrees, kOther};
        case Kind::state:
          return Place{Role::state, kOther};
        case Kind::other:
          return std::nullopt;
      }
      return std::nullopt;
    case Role::data:
    case Role::state:
      if (folder || file) return parent;
      return std::nullopt;
    case Role::info:
      if (file && std::find(std::begin(kGitInfo), std::end(kGitInfo), name) != std::end(kGitInfo)) return parent;
      return std::nullopt;
    case Role::worktrees:
      if (folder) return Place{Role::git, kOther};
      return std::nullopt;
    case Role::branches:
    case Role::none:
      return std::nullopt;
  }
  return std::nullopt;
}

// Whether the command made a git directory of a real folder that holds names git's own
// layout does not have (its hooks, its configuration, anything unknown).
bool made_git_over_foreign(const Merged& merged) {
  if (merged.real < 0 || !merged.git() || Merged{-1, merged.real, false}.git()) return false;
  for (auto& name : names_in(merged.real)) {
    auto st = stat_at(merged.real, name.c_str());
    if (st && !place_of(Place{Role::git, kOther}, name, st->st_mode, nullptr)) return true;
  }
  return false;
}

// How a protected name guards a path: not at all; as a folder on the way to one (only a
// folder may stand there: a link or a file there would stand in for the name); only the
// entry itself (a folder's `.git`, whose contents are judged as a git directory); or the
// entry and everything in it.
enum class Guard { none, way, entry, whole };

Guard guard_of(const fs::path& path, const std::vector<fs::path>& folders, const sandbox::Places& places) {
  Guard g = Guard::none;
  auto raise = [&](Guard to) { g = std::max(g, to); };
  for (auto& p : places.guard) {
    if (!p.literal && within(path, p.path)) return Guard::whole;
    if (p.literal && path == p.path) raise(Guard::entry);
    if (within(p.path, path) && p.path != path) raise(Guard::way);
  }
  for (auto& folder : folders) {
    if (!within(path, folder) || path == folder) continue;
    auto rel = tools::lower(lossy(path.lexically_relative(folder).string()));
    if (rel == ".git") raise(Guard::entry);
    for (auto n : mode::guarded_names) {
      if (rel == n || rel.starts_with(std::string(n) + "/")) return Guard::whole;
      if (n.starts_with(rel + "/")) raise(Guard::way);
    }
  }
  return g;
}

// Whether a link leads git to another repository: to a folder outside the cage's folders
// that is a git directory or is served by one.
bool leads_to_repository(const fs::path& target, const sandbox::Places& places) {
  std::error_code ec;
  auto canonical = fs::canonical(target, ec);
  if (ec || !fs::is_directory(canonical, ec)) return false;
  for (auto* list : {&places.roots, &places.git})
    for (auto& p : *list)
      if (within(canonical, p.path)) return false;
  if (in_git_directory(canonical)) return true;
  for (auto& g : mode::git_dirs(canonical)) {
    bool ours = std::any_of(places.git.begin(), places.git.end(), [&](auto& p) { return p.path == g; });
    if (!ours) return true;
  }
  return false;
}

// ---- The plan ----

enum class Op { place, remove, mode };

struct Action {
  Rank rank;
  int within;  // the order inside an object store (objects_order)
  size_t layer;
  fs::path rel;  // below the layer's real folder (and its upper folder)
  Op op;
  bool replace = false;  // place: the real entry there goes first
  mode_t mode = 0;       // mode: the folder's new permissions
};

// Files landed by copying, by their identity in the upper folder: a second name of one of
// them becomes a hard link to the first.
struct Copied {
  std::map<std::pair<dev_t, ino_t>, std::pair<UniqueFd, std::string>> first;
};

class Lander {
 public:
  Lander(const std::vector<Layer>& layers, const sandbox::Places& places, const std::vector<Project>& known,
         const fs::path& data)
      : layers_(layers), places_(places), data_(data) {
    std::vector<fs::path> roots;
    for (auto& r : places.roots) roots.push_back(r.path);
    guarded_ = guarded_folders(roots, known);
  }

  Landing run(const std::function<void(size_t)>& step) {
    for (size_t i = 0; i < layers_.size(); ++i) {
      try {
        plan_layer(i);
      } catch (const std::exception& e) {
        // What was not judged does not land; what was judged before may.
        out_.failed.push_back(fmt::format("{} ({})", layers_[i].real.string(), error_text(e)));
      }
    }
    std::stable_sort(plan_.begin(), plan_.end(), [](const Action& a, const Action& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      if (a.within != b.within) return a.within < b.within;
      if (a.layer != b.layer) return a.layer < b.layer;
      // A folder's permissions change after those of the folders in it, which it may close.
      return a.rank == kModes ? b.rel < a.rel : a.rel < b.rel;
    });
    for (auto& a : plan_) {
      if (step) step(out_.landed);
      try {
        apply(a);
        ++out_.landed;
      } catch (const std::exception& e) {
        out_.failed.push_back(fmt::format("{} ({})", (layers_[a.layer].real / a.rel).string(), error_text(e)));
      }
    }
    return std::move(out_);
  }

 private:
  struct Open {
    UniqueFd real, upper;
  };

  // ---- Judging ----

  void plan_layer(size_t i) {
    auto& layer = layers_[i];
    UniqueFd real(open(layer.real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    UniqueFd upper;
    if (UniqueFd parent(open(layer.upper.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        parent)
      upper.reset(open_folder(parent.get(), layer.upper.filename().c_str()));
    if (!real || !upper) {
      out_.failed.push_back(fmt::format("{} ({})", layer.real.string(), system_text(errno)));
      return;
    }
    restore_owner(upper.get(), S_IRWXU);
    Merged merged{upper.get(), real.get(), false};
    Place top{Role::work, kOther};
    bool git_place = std::any_of(places_.git.begin(), places_.git.end(), [&](auto& p) { return p.path == layer.real; });
    if (git_place || merged.git())
      top = Place{Role::git, kOther, !git_place && made_git_over_foreign(merged)};
    else if (in_git_directory(layer.real.parent_path()))
      top = Place{Role::none, kOther};
    layer_ = i;
    merge_folder({}, top, merged);
  }

  fs::path real_path(const fs::path& rel) const { return rel.empty() ? layers_[layer_].real : layers_[layer_].real / rel; }

  // Judges the entries of a folder that is in both the upper and the real tree.
  void merge_folder(const fs::path& rel, const Place& place, const Merged& here) {
    auto names = names_in(here.upper);
    for (auto& name : names) merge_entry(rel, place, here, name);
    if (!here.opaque) return;
    // An opaque folder replaces the real one's contents: what the command did not write
    // again there counts as deleted.
    std::set<std::string> written(names.begin(), names.end());
    for (auto& name : names_in(here.real))
      if (!written.contains(name)) {
        auto st = stat_at(here.real, name.c_str());
        if (st) remove_entry(rel / name, place, here.real, name, *st);
      }
  }

  void merge_entry(const fs::path& parent, const Place& place, const Merged& here, const std::string& name) {
    fs::path rel = parent / name;
    fs::path path = real_path(rel);
    auto up = stat_at(here.upper, name.c_str());
    if (!up) return;
    auto real = stat_at(here.real, name.c_str());
    if (whiteout(*up)) {
      if (real) remove_entry(rel, place, here.real, name, *real);
      return;
    }
    if (overlay_attr(here.upper, name.c_str(), "redirect") || overlay_attr(here.upper, name.c_str(), "metacopy")) {
      refuse(here.upper, name, path);
      return;
    }
    Guard guard = guard_of(path, guarded_, places_);
    if (place.unjudged && marker(name)) return refuse(here.upper, name, path);
    if (S_ISDIR(up->st_mode) && real && S_ISDIR(real->st_mode)) {
      if (guard == Guard::whole) return refuse(here.upper, name, path);
      UniqueFd up_dir(open_folder(here.upper, name.c_str()));
      UniqueFd real_dir(open_folder(here.real, name.c_str()));
      if (!up_dir || !real_dir) {
        out_.failed.push_back(fmt::format("{} ({})", path.string(), system_text(errno)));
        return;
      }
      restore_owner(up_dir.get(), S_IRWXU);
      Merged inner{up_dir.get(), real_dir.get(), overlay_attr(here.upper, name.c_str(), "opaque") == "y"};
      auto child = place_of(place, name, up->st_mode, &inner);
      if (!child) return refuse(here.upper, name, path);
      if (child->role == Role::git && place.role == Role::work) child->unjudged = made_git_over_foreign(inner);
      if (child->role == Role::state && state_runs_something(inner)) {
        refuse(here.upper, name, path, true);
        return;
      }
      if ((up->st_mode & 07777) != (real->st_mode & 07777)) {
        if (guard <= Guard::way)
          plan_.push_back({kModes, 0, layer_, rel, Op::mode, false, static_cast<mode_t>(up->st_mode & 07777)});
        else
          out_.refused.push_back(path);
      }
      merge_folder(rel, *child, inner);
      return;
    }
    // A new entry, or one that replaces what stood there (which must be free to go).
    if (guard > Guard::way || (guard == Guard::way && !S_ISDIR(up->st_mode))) return refuse(here.upper, name, path);
    if (real && !removable(rel, here.real, name, *real)) return refuse(here.upper, name, path);
    std::optional<Place> child;
    if (S_ISDIR(up->st_mode)) {
      UniqueFd up_dir(open_folder(here.upper, name.c_str()));
      if (!up_dir) return refuse(here.upper, name, path);
      restore_owner(up_dir.get(), S_IRWXU);
      Merged inner{up_dir.get(), -1, true};
      child = place_of(place, name, up->st_mode, &inner);
      if (!child) return refuse(here.upper, name, path);
      if (child->role == Role::state && state_runs_something(inner)) return refuse(here.upper, name, path, true);
      judge_new(rel, *child, up_dir.get());
      keep_mode(rel, up->st_mode);
      drop_overlay_attrs(here.upper, name.c_str());
    } else {
      child = place_of(place, name, up->st_mode, nullptr);
      if (child && S_ISLNK(up->st_mode) && !link_lands(here.upper, name, rel)) child.reset();
      if (!child) return refuse(here.upper, name, path);
      if (S_ISREG(up->st_mode)) settle_file(here.upper, name, *up);
    }
    plan_.push_back({child->rank, objects_order(rel, child->rank), layer_, rel, Op::place, real.has_value()});
  }

  // Judges everything in a folder that is new in the real tree: what does not land leaves
  // it now, and the folder then lands whole.
  void judge_new(const fs::path& rel, const Place& place, int folder) {
    for (auto& name : names_in(folder)) {
      fs::path path = real_path(rel / name);
      auto st = stat_at(folder, name.c_str());
      if (!st) continue;
      if (whiteout(*st)) {  // nothing below it to delete
        unlinkat(folder, name.c_str(), 0);
        continue;
      }
      Guard guard = guard_of(path, guarded_, places_);
      if (overlay_attr(folder, name.c_str(), "redirect") || overlay_attr(folder, name.c_str(), "metacopy") ||
          guard > Guard::way || (guard == Guard::way && !S_ISDIR(st->st_mode))) {
        refuse(folder, name, path);
        continue;
      }
      std::optional<Place> child;
      if (S_ISDIR(st->st_mode)) {
        UniqueFd inner(open_folder(folder, name.c_str()));
        if (!inner) {
          refuse(folder, name, path);
          continue;
        }
        restore_owner(inner.get(), S_IRWXU);
        Merged view{inner.get(), -1, true};
        child = place_of(place, name, st->st_mode, &view);
        if (child && child->role == Role::state && state_runs_something(view)) {
          refuse(folder, name, path, true);
          continue;
        }
        if (child) {
          judge_new(rel / name, *child, inner.get());
          keep_mode(rel / name, st->st_mode);
          drop_overlay_attrs(folder, name.c_str());
        }
      } else {
        child = place_of(place, name, st->st_mode, nullptr);
        if (child && S_ISLNK(st->st_mode) && !link_lands(folder, name, rel / name)) child.reset();
        if (child && S_ISREG(st->st_mode)) settle_file(folder, name, *st);
      }
      if (!child) refuse(folder, name, path);
    }
  }

  // A new folder the command took the owner's permissions from keeps them until it is in
  // place (moving a folder needs them), and gets its own once everything has landed.
  void keep_mode(const fs::path& rel, mode_t mode) {
    if ((mode & S_IRWXU) != S_IRWXU)
      plan_.push_back({kModes, 0, layer_, rel, Op::mode, false, static_cast<mode_t>(mode & 07777)});
  }

  // A file lands without the overlay's marks and without set-user or set-group bits: a
  // command running as root in its cage must not leave a program that runs as root.
  static void settle_file(int at, const std::string& name, const struct stat& st) {
    drop_overlay_attrs(at, name.c_str());
    if (st.st_mode & (S_ISUID | S_ISGID)) fchmodat(at, name.c_str(), st.st_mode & 0777, 0);
  }

  // Whether a link the command made lands: never one that leads git to another repository.
  bool link_lands(int at, const std::string& name, const fs::path& rel) {
    char buf[PATH_MAX];
    ssize_t n = readlinkat(at, name.c_str(), buf, sizeof buf);
    if (n < 0) return false;
    fs::path target(std::string(buf, static_cast<size_t>(n)));
    fs::path from = real_path(rel).parent_path();
    return !leads_to_repository(target.is_absolute() ? target : from / target, places_);
  }

  // Whether the real entry may be deleted: nothing protected is in it. All of it or
  // nothing: a folder holding a protected name stays whole. Deleting plants nothing, so git's
  // own parts of other repositories may go.
  bool removable(const fs::path& rel, int real_parent, const std::string& name, const struct stat& st) {
    if (guard_of(real_path(rel), guarded_, places_) > Guard::way) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    UniqueFd dir(open_folder(real_parent, name.c_str()));
    if (!dir) return false;
    for (auto& n : names_in(dir.get())) {
      auto inner = stat_at(dir.get(), n.c_str());
      if (inner && !removable(rel / n, dir.get(), n, *inner)) return false;
    }
    return true;
  }

  void remove_entry(const fs::path& rel, const Place& place, int real_parent, const std::string& name,
                    const struct stat& st) {
    if (!removable(rel, real_parent, name, st)) {
      out_.refused.push_back(real_path(rel));
      return;
    }
    Rank rank = kOther;
    if (place.role == Role::git) {
      mode_t type = st.st_mode;
      rank = kind_of(name, type) == Kind::data ? gone_rank(data_rank(name)) : file_rank(name);
    } else if (place.role == Role::data) {
      rank = gone_rank(place.rank);
    }
    plan_.push_back({rank, objects_order(rel, rank), layer_, rel, Op::remove});
  }

  // Keeps an entry of the upper folder that does not land under data/refused/<id>/, at its
  // real path.
  void refuse(int at, const std::string& name, const fs::path& path, bool state = false) {
    (state ? out_.undone : out_.refused).push_back(path);
    try {
      if (out_.kept.empty()) {
        fs::path refused = data_ / "refused";
        if (mkdir(refused.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
        fs::path kept = refused / new_id();
        if (mkdir(kept.c_str(), 0700) != 0) fail(errno);
        out_.kept = kept;
      }
      fs::path folder = out_.kept / path.relative_path().parent_path();
      fs::create_directories(folder);
      UniqueFd to(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      if (!to) fail(errno);
      if (renameat(at, name.c_str(), to.get(), name.c_str()) != 0) fail(errno);
    } catch (const std::exception& e) {
      // It stays in the upper folder, which goes with the layers.
      out_.failed.push_back(fmt::format("{} (не сохранено: {})", path.string(), error_text(e)));
    }
  }

  // ---- Applying ----

  Open parents(const Action& a) {
    auto& layer = layers_[a.layer];
    if (!roots_[a.layer].real) {
      roots_[a.layer].real.reset(open(layer.real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      roots_[a.layer].upper.reset(open(layer.upper.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      if (!roots_[a.layer].real || !roots_[a.layer].upper) fail(errno);
    }
    Open o;
    o.real = open_beneath_or_throw(roots_[a.layer].real.get(), a.rel.parent_path());
    if (a.op == Op::place) o.upper = open_beneath_or_throw(roots_[a.layer].upper.get(), a.rel.parent_path());
    return o;
  }

  void apply(const Action& a) {
    if (roots_.size() < layers_.size()) roots_.resize(layers_.size());
    auto o = parents(a);
    std::string name = a.rel.filename().string();
    switch (a.op) {
      case Op::remove:
        writable(o.real.get(), [&] { remove_tree(o.real.get(), name.c_str()); });
        return;
      case Op::mode: {
        UniqueFd dir(open_folder(o.real.get(), name.c_str()));
        if (!dir || fchmod(dir.get(), a.mode) != 0) fail(errno);
        return;
      }
      case Op::place:
        if (a.replace) writable(o.real.get(), [&] { remove_tree(o.real.get(), name.c_str()); });
        writable(o.real.get(), [&] { place(o.upper.get(), o.real.get(), name); });
        return;
    }
  }

  // Runs `step` in a real folder of ours that the user keeps without write permission,
  // giving it for the step alone.
  template <class F>
  static void writable(int folder, F step) {
    try {
      step();
    } catch (const Error&) {
      struct stat st {};
      if (fstat(folder, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & S_IWUSR)) throw;
      fchmod(folder, (st.st_mode & 07777) | S_IWUSR | S_IXUSR);
      try {
        step();
      } catch (...) {
        fchmod(folder, st.st_mode & 07777);
        throw;
      }
      fchmod(folder, st.st_mode & 07777);
    }
  }

  void place(int upper, int real, const std::string& name) {
    if (renameat(upper, name.c_str(), real, name.c_str()) == 0) return;
    if (errno != EXDEV) fail(errno);
    // The data folder is on another file system: the entry is copied beside its place and
    // then renamed into it, so that no half-copied entry is ever seen at its name.
    std::string aside = fmt::format(".tovo-landing-{}", new_id());
    try {
      copy(upper, name, real, aside, name);
      if (renameat(real, aside.c_str(), real, name.c_str()) != 0) fail(errno);
    } catch (...) {
      remove_tree(real, aside.c_str());
      throw;
    }
  }

  // Copies the entry `name` of `from` to `to_name` in `to`, where it is to be known as
  // `known_as` once in place.
  void copy(int from, const std::string& name, int to, const std::string& to_name, const std::string& known_as) {
    auto st = stat_at(from, name.c_str());
    if (!st) fail(errno);
    struct timespec times[2] = {st->st_atim, st->st_mtim};
    if (S_ISLNK(st->st_mode)) {
      char buf[PATH_MAX];
      ssize_t n = readlinkat(from, name.c_str(), buf, sizeof buf - 1);
      if (n < 0) fail(errno);
      buf[n] = '\0';
      if (symlinkat(buf, to, to_name.c_str()) != 0) fail(errno);
      utimensat(to, to_name.c_str(), times, AT_SYMLINK_NOFOLLOW);
      return;
    }
    if (S_ISDIR(st->st_mode)) {
      UniqueFd src(open_folder(from, name.c_str()));
      if (!src || mkdirat(to, to_name.c_str(), 0700) != 0) fail(errno);
      UniqueFd dst(open_folder(to, to_name.c_str()));
      if (!dst) fail(errno);
      for (auto& n : names_in(src.get())) copy(src.get(), n, dst.get(), n, n);
      fchmod(dst.get(), st->st_mode & 07777);
      futimens(dst.get(), times);
      return;
    }
    if (!S_ISREG(st->st_mode)) fail(EINVAL);
    std::pair<dev_t, ino_t> id{st->st_dev, st->st_ino};
    if (st->st_nlink > 1)
      if (auto it = copied_.first.find(id); it != copied_.first.end()) {
        if (linkat(it->second.first.get(), it->second.second.c_str(), to, to_name.c_str(), 0) != 0) fail(errno);
        return;
      }
    UniqueFd src(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!src && errno == EACCES) {
      UniqueFd entry(openat(from, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (entry) restore_owner(entry.get(), S_IRUSR);
      src.reset(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    if (!src) fail(errno);
    UniqueFd dst(openat(to, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!dst) fail(errno);
    char buf[1 << 16];
    for (;;) {
      ssize_t n = read(src.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(errno);
      if (n == 0) break;
      if (int err = write_all(dst.get(), std::string_view(buf, static_cast<size_t>(n))); err != 0) fail(err);
    }
    if (fchmod(dst.get(), st->st_mode & 0777 & ~(S_ISUID | S_ISGID)) != 0 || futimens(dst.get(), times) != 0) fail(errno);
    if (st->st_nlink > 1) {
      // A later name links to this one once it is in place: the folder it was copied into,
      // and its name there (a copied folder keeps its names).
      UniqueFd where(fcntl(to, F_DUPFD_CLOEXEC, 3));
      copied_.first.emplace(id, std::make_pair(std::move(where), known_as));
    }
  }

  const std::vector<Layer>& layers_;
  const sandbox::Places& places_;
  fs::path data_;
  std::vector<fs::path> guarded_;
  std::vector<Action> plan_;
  std::vector<Open> roots_;
  Copied copied_;
  size_t layer_ = 0;
  Landing out_;
};

std::string list_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (auto& p : paths) out += (out.empty() ? "" : ", ") + p.string();
  return out;
}

}  // namespace

Layers::Layers(const fs::path& data, const std::vector<fs::path>& folders) {
  fs::path cages = data / "cages";
  if (mkdir(cages.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error(fmt::format("Папка песочницы не создана: {}", cages.string()), system_text(errno));
  folder_ = cages / new_id();
  if (mkdir(folder_.c_str(), 0700) != 0) {
    int err = errno;
    folder_.clear();
    throw Error(fmt::format("Папка песочницы не создана: {}", (cages / "…").string()), system_text(err));
  }
  try {
    for (size_t i = 0; i < folders.size(); ++i) {
      fs::path layer = folder_ / std::to_string(i);
      Layer l{folders[i], layer / "upper", layer / "work"};
      for (auto* p : {&layer, &l.upper, &l.work})
        if (mkdir(p->c_str(), 0700) != 0)
          throw Error(fmt::format("Папка песочницы не создана: {}", p->string()), system_text(errno));
      layers_.push_back(std::move(l));
    }
  } catch (...) {
    try {
      remove_path(folder_);
    } catch (const std::exception&) {  // sweep takes it at the next start
    }
    throw;
  }
}

Layers::~Layers() {
  if (folder_.empty()) return;
  try {
    remove_path(folder_);
  } catch (const std::exception&) {
    // Left for the sweep at the next start: nothing in it ever lands.
  }
}

Landing land(const std::vector<Layer>& layers, const sandbox::Places& places, const std::vector<Project>& known,
             const fs::path& data) {
  return land(layers, places, known, data, {});
}

Landing land(const std::vector<Layer>& layers, const sandbox::Places& places, const std::vector<Project>& known,
             const fs::path& data, const std::function<void(size_t)>& step) {
  return Lander(layers, places, known, data).run(step);
}

std::string note(const Landing& landing) {
  std::string text;
  if (!landing.refused.empty()) {
    text += fmt::format("\n[Песочница не перенесла в проект изменения в защищённых местах: {}",
                        list_paths(landing.refused));
    if (!landing.kept.empty()) text += fmt::format("; сохранено в {}", landing.kept.string());
    text += "]";
  }
  if (!landing.undone.empty())
    text += fmt::format("\n[Песочница не перенесла в проект состояние ребейза: в его план добавлены команды exec или "
                        "стратегия слияния, которые git запустил бы при продолжении ({}); сохранено в {}]",
                        list_paths(landing.undone), landing.kept.string());
  if (!landing.failed.empty()) {
    std::string items;
    for (auto& f : landing.failed) items += (items.empty() ? "" : ", ") + f;
    text += fmt::format("\n[Песочница не смогла перенести в проект: {}]", items);
  }
  return text;
}

void sweep(const fs::path& data) {
  fs::path cages = data / "cages";
  UniqueFd dir(open(cages.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) {
    if (errno == ENOENT) return;
    throw Error(fmt::format("Папка песочницы не очищена: {}", cages.string()), system_text(errno));
  }
  for (auto& name : names_in(dir.get())) {
    try {
      remove_tree(dir.get(), name.c_str());
    } catch (const std::exception&) {
      // Tried again at the next start; nothing in it ever lands.
    }
  }
}

// ---- The judge ----

std::vector<fs::path> guarded_folders(const std::vector<fs::path>& roots, const std::vector<Project>& known) {
  std::vector<fs::path> out = roots;
  auto add = [&](const std::string& stored) {
    if (stored.empty()) return;
    std::error_code ec;
    fs::path path = fs::weakly_canonical(fs::path(stored), ec);
    if (ec) path = fs::path(stored).lexically_normal();
    if (!path.is_absolute() || std::find(out.begin(), out.end(), path) != out.end()) return;
    for (auto& r : roots)
      if (within(path, r)) {
        out.push_back(path);
        return;
      }
  };
  for (auto& project : known) {
    add(project.path);
    for (auto& a : project.allowed) add(a);
  }
  return out;
}

bool protected_name(const fs::path& path, const std::vector<fs::path>& folders) {
  return guard_of(path, folders, sandbox::Places{}) > Guard::way;
}

bool git_directory(const fs::path& folder) {
  UniqueFd fd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  return Merged{-1, fd.get(), false}.git();
}

bool in_git_directory(const fs::path& path) {
  for (fs::path f = path;; f = f.parent_path()) {
    if (f.filename() == ".git" || git_directory(f)) return true;
    if (!f.has_relative_path()) return false;
  }
}

}  // namespace tovo::land
