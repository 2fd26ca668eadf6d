#include "tools/judge.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/proc.h"
#include "tools/beneath.h"
#include "tools/mode.h"
#include "tools/tools.h"

namespace tovo::land {

namespace fs = std::filesystem;

namespace {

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
  // Whether git would take the folder for a git directory. Git 2.39 asks only whether
  // `objects` and `refs` may be searched (access X_OK), which an executable regular file or
  // a link to anything passes as well as a folder: any entry at those names counts.
  bool git() const {
    return at("commondir").has_value() || (at("HEAD").has_value() && at("objects").has_value() && at("refs").has_value());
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

// The deepest a folder may lie below the folder a cage wrote: deeper ones do not land. Every
// walk here keeps its own stack, so a deeper tree costs memory, never the program's stack.
constexpr size_t kMaxDepth = 4096;

// A walk of a real folder with an explicit stack: `visit(rel, folder, name, st, depth)` is
// called for every entry, depth first, and says whether to go into a folder. It ends early
// once `visit` sets `stop`; a folder deeper than kMaxDepth or one that cannot be opened is
// given to `visit` with st null.
template <class Visit>
void walk(int top, Visit visit) {
  struct Frame {
    UniqueFd fd;
    fs::path rel;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  UniqueFd first(open_beneath(top, "."));
  if (!first) {
    bool stop = false;
    visit(fs::path(), -1, std::string(), nullptr, size_t{0}, stop);
    return;
  }
  stack.push_back({std::move(first), {}, {}, 0});
  stack.back().names = names_in(stack.back().fd.get());
  bool stop = false;
  while (!stack.empty() && !stop) {
    auto& f = stack.back();
    if (f.next == f.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = f.names[f.next++];
    auto st = stat_at(f.fd.get(), name.c_str());
    if (!st) continue;
    size_t depth = stack.size();
    fs::path rel = f.rel / name;
    if (!visit(rel, f.fd.get(), name, &*st, depth, stop) || !S_ISDIR(st->st_mode) || stop) continue;
    UniqueFd inner(depth < kMaxDepth ? open_folder(f.fd.get(), name.c_str()) : -1);
    if (!inner) {
      visit(rel, f.fd.get(), name, nullptr, depth, stop);
      continue;
    }
    Frame next{std::move(inner), std::move(rel), {}, 0};
    next.names = names_in(next.fd.get());
    stack.push_back(std::move(next));
  }
}

// Whether something in a real folder, at any depth, would not land in a git directory: a
// name git's layout does not have, a link, a pipe or a device in its data folders, a state
// that would run something. A folder too deep to judge counts as such.
bool foreign_as_git(int real) {
  bool foreign = false;
  std::vector<std::pair<size_t, Place>> places{{0, Place{Role::git, kOther}}};
  walk(real, [&](const fs::path&, int at, const std::string& name, const struct stat* st, size_t depth, bool& stop) {
    if (!st) {
      foreign = stop = true;
      return false;
    }
    while (places.back().first >= depth) places.pop_back();
    auto child = place_of(places.back().second, name, st->st_mode, nullptr);
    if (child && child->role == Role::state) {
      UniqueFd state(open_folder(at, name.c_str()));
      if (!state || state_runs_something(Merged{-1, state.get(), false})) child.reset();
    }
    if (!child) {
      foreign = stop = true;
      return false;
    }
    if (S_ISDIR(st->st_mode)) places.push_back({depth, *child});
    return true;
  });
  return foreign;
}

// Whether the command made a git directory of a real folder that holds, anywhere in it,
// what git's own layout does not: its hooks, its configuration, links landed earlier, any
// name git does not know.
bool made_git_over_foreign(const Merged& merged) {
  if (merged.real < 0 || !merged.git() || Merged{-1, merged.real, false}.git()) return false;
  return foreign_as_git(merged.real);
}

// How a protected name guards a path, weakest first: not at all; as a folder on the way to
// one (only a folder may stand there: a link or a file there would stand in for the name);
// as a project's folder or a folder on the way to one (the same, and it is never deleted);
// only the entry itself (a folder's `.git`, whose contents are judged as a git directory);
// or the entry and everything in it.
enum class Guard { none, way, stays, entry, whole };

Guard guard_of(const fs::path& path, const std::vector<fs::path>& folders, const sandbox::Places& places) {
  Guard g = Guard::none;
  auto raise = [&](Guard to) { g = std::max(g, to); };
  for (auto& p : places.guard) {
    if (!p.literal && within(path, p.path)) return Guard::whole;
    if (p.literal && path == p.path) raise(Guard::entry);
    if (within(p.path, path) && p.path != path) raise(Guard::way);
  }
  for (auto& folder : folders) {
    if (within(folder, path)) raise(Guard::stays);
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

// The overlay's marks on an entry, from one look at the names of its attributes: most
// entries a command made have none, and need no more.
struct Marks {
  bool any = false;    // an attribute of the overlay's
  bool moved = false;  // redirected or copied up only in part: not whole in the upper folder
  bool opaque = false;
};

Marks marks_of(int at, const std::string& name, bool folder) {
  std::string path = fmt::format("/proc/self/fd/{}/{}", at, name);
  char list[4096];
  ssize_t n = llistxattr(path.c_str(), list, sizeof list);
  Marks m;
  if (n < 0) {
    if (errno == ENOTSUP || errno == ENOENT) return m;
    // Too many to list, or not listed: read the marks one by one.
    m.any = true;
    m.moved = overlay_attr(at, name.c_str(), "redirect") || overlay_attr(at, name.c_str(), "metacopy");
    m.opaque = folder && overlay_attr(at, name.c_str(), "opaque") == "y";
    return m;
  }
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(list + i)) + 1) {
    std::string_view key(list + i);
    for (std::string_view space : {"user.overlay.", "trusted.overlay."}) {
      if (!key.starts_with(space)) continue;
      m.any = true;
      auto attr = key.substr(space.size());
      if (attr == "redirect" || attr == "metacopy") m.moved = true;
      if (attr == "opaque" && folder) m.opaque = m.opaque || overlay_attr(at, name.c_str(), "opaque") == "y";
    }
  }
  return m;
}

// The places a cage writes directly, not through a layer that is judged: the shared
// temporary folders, the commands' own temporary folders, the package caches the net cage
// writes, and the data folder.
std::vector<fs::path> written_directly(const sandbox::Places& places, const fs::path& data) {
  std::vector<fs::path> out = {"/tmp", "/var/tmp", "/dev/shm"};
  std::error_code ec;
  if (auto t = fs::temp_directory_path(ec); !ec) out.push_back(t);
  for (auto* list : {&places.temp, &places.caches})
    for (auto& p : *list) out.push_back(p.path);
  for (auto& c : mode::package_caches()) out.push_back(c);
  out.push_back(data);
  std::vector<fs::path> all;
  for (auto& p : out) {
    all.push_back(p.lexically_normal());
    auto canonical = fs::weakly_canonical(p, ec);
    if (!ec) all.push_back(canonical);
  }
  return all;
}

// An object store's alternates are at most this big; a bigger list does not land.
constexpr size_t kAlternatesBytes = 64 * 1024;

class Judge {
 public:
  Judge(const std::vector<Layer>& layers, const sandbox::Places& places, const std::vector<Project>& known,
        const fs::path& data, Landing& out)
      : layers_(layers), places_(places), data_(data), out_(out) {
    std::vector<fs::path> roots;
    for (auto& r : places.roots) roots.push_back(r.path);
    guarded_ = guarded_folders(roots, known);
    direct_ = written_directly(places, data);
    // Every path a guard names, in lower case: a folder none of them lies below guards
    // nothing in it, and its entries need no look at the guards.
    auto mark = [&](const fs::path& p) { marked_.push_back(tools::lower(lossy(p.string()))); };
    for (auto& p : places.guard) mark(p.path);
    for (auto& f : guarded_) {
      mark(f);
      mark(f / ".git");
      for (auto n : mode::guarded_names) mark(f / n);
    }
  }

  std::vector<Action> run() {
    for (size_t i = 0; i < layers_.size(); ++i) {
      try {
        plan_layer(i);
      } catch (const std::exception& e) {
        // What was not judged does not land; what was judged before may.
        out_.failed.push_back(fmt::format("{} ({})", layers_[i].real.string(), error_text(e)));
        drop_from(i);
      }
    }
    std::erase_if(plan_, [](const Action& a) { return a.layer == kDropped; });
    std::stable_sort(plan_.begin(), plan_.end(), [](const Action& a, const Action& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      if (a.within != b.within) return a.within < b.within;
      if (a.layer != b.layer) return a.layer < b.layer;
      // A folder's permissions change after those of the folders in it, which it may close.
      return a.rank == kModes ? b.rel < a.rel : a.rel < b.rel;
    });
    return std::move(plan_);
  }

 private:
  // A repository met on the walk: its git directory and its work tree, below a layer.
  struct Repository {
    size_t layer;
    fs::path git, work;
  };

  // A folder of the walk: in both trees (`real` open), or new as a whole (`fresh`).
  struct Frame {
    // Below the layer's folders, names joined by '/': kept as text, since a path object of a
    // deep folder holds one part per level and copying one per level would cost depth squared.
    std::string rel;
    Place place;
    UniqueFd upper, real;
    bool opaque = false;
    bool fresh = false;
    bool quiet = false;  // no guard lies below it
    std::vector<std::string> names;
    size_t next = 0;
    // What its folders were when the walk closed them to go deeper: it opens them again by
    // ".." from the folder below, and a folder that is something else by then was moved.
    struct stat upper_id {}, real_id {};
    // A new folder's own place in the plan, and what the plan and the failures held when its
    // walk began: it lands as one entry when nothing below it was planned or failed.
    std::optional<size_t> action;
    size_t failed = 0;
  };

  // A layer whose walk threw lands nothing that was planned for it.
  void drop_from(size_t layer) {
    for (auto& a : plan_)
      if (a.layer == layer) a.layer = kDropped;
  }
  static constexpr size_t kDropped = SIZE_MAX;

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
    upper_root_ = std::move(upper);
    real_root_ = std::move(real);
    Frame first;
    first.place = top;
    first.quiet = quiet(layer.real);
    first.upper = open_beneath_or_throw(upper_root_.get(), ".");
    first.real = open_beneath_or_throw(real_root_.get(), ".");
    stack_.clear();
    begin(std::move(first));
    while (!stack_.empty()) {
      try {
        auto& f = stack_.back();
        if (f.next == f.names.size()) {
          end(f);
          Frame done = std::move(f);
          stack_.pop_back();
          if (!stack_.empty() && !stack_.back().upper) climb(stack_.back(), done);
          continue;
        }
        if (!f.upper) reopen(f);
        const std::string name = f.names[f.next++];
        if (f.fresh)
          new_entry(f, name);
        else
          merge_entry(f, name);
      } catch (const std::exception& e) {
        abandon(error_text(e));
      }
    }
    for (auto& r : repositories_) {
      try {
        check_checkout(r);
      } catch (const std::exception& e) {
        out_.failed.push_back(fmt::format("{} ({})", real_path(r.git).string(), error_text(e)));
      }
    }
    repositories_.clear();
  }

  // ---- What the user's git would write into the work tree ----
  //
  // The work tree's protected names never land, but a repository whose checked-out branch,
  // HEAD or index moves carries them all the same: the user's next `git stash`, `checkout
  // -- .` or `reset --hard` writes what they hold. Where a landing moves those, the paths
  // they hold are compared before and after with the user's git (read only, bounded);
  // a protected path among the changes keeps the move back.

  // A file below the layer as it stands now in the real tree, or as it will once the plan
  // has landed: the upper folder over the real one, whose refused entries have left it.
  Small read_at(const fs::path& rel, bool after) const {
    UniqueFd real, upper;
    bool hidden = false;
    real.reset(open_beneath(real_root_.get(), "."));
    if (after) upper.reset(open_beneath(upper_root_.get(), "."));
    for (auto& part : rel.parent_path()) {
      std::string name = part.string();
      if (upper) {
        auto st = stat_at(upper.get(), name.c_str());
        if (st && !S_ISDIR(st->st_mode)) return {};  // deleted, or no folder now
        if (st) {
          hidden = hidden || marks_of(upper.get(), name, true).opaque;
          upper.reset(open_folder(upper.get(), name.c_str()));
          if (!upper) return {true, {}};
        } else {
          upper.reset();
        }
      }
      if (real && !hidden) real.reset(open_folder(real.get(), name.c_str()));
      if (hidden) real.reset();
    }
    Merged m{upper ? upper.get() : -1, real ? real.get() : -1, hidden};
    return m.read(rel.filename().c_str(), kStateFileBytes);
  }

  // The commit a git directory's HEAD names, "" when its branch has none yet; none when it
  // cannot be told.
  std::optional<std::string> head_commit(const fs::path& git, bool after, std::vector<fs::path>* refs) const {
    auto valid = [](std::string_view text) {
      return (text.size() == 40 || text.size() == 64) &&
             text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    };
    auto head = read_at(git / "HEAD", after);
    if (!head.there) return std::string();
    if (!head.text) return std::nullopt;
    std::string value = trimmed(*head.text);
    for (int hops = 0; hops < 5; ++hops) {
      if (!value.starts_with("ref:")) return valid(value) ? std::optional(value) : std::nullopt;
      fs::path ref = fs::path(trimmed(std::string_view(value).substr(4)));
      if (!ref.is_relative() || *ref.begin() != "refs") return std::nullopt;
      for (auto& part : ref)
        if (part == "." || part == ".." || part.empty()) return std::nullopt;
      if (refs) refs->push_back(git / ref);
      auto loose = read_at(git / ref, after);
      if (loose.there) {
        if (!loose.text) return std::nullopt;
        value = trimmed(*loose.text);
        continue;
      }
      auto packed = read_at(git / "packed-refs", after);
      if (packed.there && !packed.text) return std::nullopt;
      std::string_view lines = packed.text ? std::string_view(*packed.text) : std::string_view();
      for (size_t pos = 0; pos < lines.size();) {
        auto end = std::min(lines.find('\n', pos), lines.size());
        auto line = lines.substr(pos, end - pos);
        pos = end + 1;
        auto space = line.find(' ');
        if (space != std::string_view::npos && trimmed(line.substr(space + 1)) == ref.string())
          return valid(line.substr(0, space)) ? std::optional(std::string(line.substr(0, space))) : std::nullopt;
      }
      return std::string();  // a branch with no commit yet
    }
    return std::nullopt;
  }

  // Runs the user's git on a repository's objects, the command's new ones included, with
  // no configuration of the repository's or the user's and within bounds; its output, none
  // where it failed or went past them.
  std::optional<std::string> git_reads(const fs::path& git, bool fresh, const std::vector<std::string>& args,
                                       const std::optional<fs::path>& index) {
    auto& layer = layers_[layer_];
    // A git directory of no repository's: only its HEAD and refs are there, so that git reads
    // nothing any command wrote but the objects.
    fs::path scratch = layer.upper.parent_path() / "git";
    std::error_code ec;
    fs::create_directories(scratch / "refs", ec);
    if (UniqueFd head(open((scratch / "HEAD").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        !head || write_all(head.get(), "ref: refs/heads/none\n") != 0)
      return std::nullopt;
    fs::path upper_objects = layer.upper / git / "objects", real_objects = layer.real / git / "objects";
    proc::Options o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"GIT_DIR=" + scratch.string(), "GIT_CONFIG_NOSYSTEM=1",
                                    "GIT_CONFIG_GLOBAL=/dev/null", "GIT_NO_REPLACE_OBJECTS=1", "GIT_OPTIONAL_LOCKS=0",
                                    "GIT_TERMINAL_PROMPT=0", "HOME=/nonexistent", "LC_ALL=C"};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    env.push_back("GIT_OBJECT_DIRECTORY=" + (fresh ? upper_objects : real_objects).string());
    if (!fresh && fs::is_directory(upper_objects, ec))
      env.push_back("GIT_ALTERNATE_OBJECT_DIRECTORIES=" + upper_objects.string());
    if (index) env.push_back("GIT_INDEX_FILE=" + index->string());
    o.env = env;
    o.cwd = scratch.string();
    o.time_limit = std::chrono::seconds(60);
    o.output_limit = 64 << 20;
    auto r = proc::run(o);
    if (!r.exit.success() || r.truncated || r.timed_out) return std::nullopt;
    return std::move(r.out);
  }

  // Whether a work-tree path git lists would be written where nothing lands.
  bool guarded_in_tree(const fs::path& work, std::string_view path) const {
    return guard_of(real_path(work) / fs::path(std::string(path)), guarded_, places_) >= Guard::way;
  }

  // The entries of an index at guarded paths, by path; none where it cannot be read.
  std::optional<std::map<std::string, std::string>> guarded_entries(const fs::path& git, const fs::path& work,
                                                                    bool fresh, const fs::path& index) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(index, ec))) return std::map<std::string, std::string>();
    auto listed = git_reads(git, fresh, {"ls-files", "-s", "-z"}, index);
    if (!listed) return std::nullopt;
    std::map<std::string, std::string> out;
    std::string_view all = *listed;
    for (size_t pos = 0; pos < all.size();) {
      auto end = std::min(all.find('\0', pos), all.size());
      auto entry = all.substr(pos, end - pos);
      pos = end + 1;
      auto tab = entry.find('\t');
      if (tab == std::string_view::npos) continue;
      auto path = entry.substr(tab + 1);
      if (guarded_in_tree(work, path)) out[std::string(path)] = std::string(entry.substr(0, tab));
    }
    return out;
  }

  void check_checkout(const Repository& r) {
    auto touched = [&](const fs::path& rel) {
      return std::any_of(plan_.begin(), plan_.end(), [&](const Action& a) {
        return a.layer == layer_ && (within(a.rel, rel) || within(rel, a.rel));
      });
    };
    bool fresh = !UniqueFd(open_beneath(real_root_.get(), r.git));
    bool head_moves = fresh || touched(r.git / "HEAD") || touched(r.git / "packed-refs") || touched(r.git / "refs");
    bool index_moves = fresh || touched(r.git / "index");
    if (head_moves) {
      std::vector<fs::path> refs;
      auto before = fresh ? std::optional<std::string>("") : head_commit(r.git, false, &refs);
      auto after = head_commit(r.git, true, &refs);
      bool held = !before || !after;
      if (!held && *before != *after && !after->empty()) {
        auto listed =
            before->empty()
                ? git_reads(r.git, fresh, {"ls-tree", "-r", "-z", "--name-only", *after}, std::nullopt)
                : git_reads(r.git, fresh, {"diff-tree", "-r", "-z", "--name-only", "--no-renames", *before, *after},
                            std::nullopt);
        held = !listed;
        std::string_view all = listed ? std::string_view(*listed) : std::string_view();
        for (size_t pos = 0; pos < all.size() && !held;) {
          auto end = std::min(all.find('\0', pos), all.size());
          held = guarded_in_tree(r.work, all.substr(pos, end - pos));
          pos = end + 1;
        }
      }
      if (held) {
        hold(r.git / "HEAD");
        hold(r.git / "packed-refs");
        for (auto& ref : refs) hold(ref);
      }
    }
    if (index_moves) {
      auto& layer = layers_[layer_];
      fs::path real_index = layer.real / r.git / "index", upper_index = layer.upper / r.git / "index";
      auto before = fresh ? std::optional(std::map<std::string, std::string>())
                          : guarded_entries(r.git, r.work, fresh, real_index);
      bool replaced = stat_at(upper_root_.get(), (r.git / "index").c_str()).has_value();
      auto after = read_at(r.git / "index", true).there
                       ? guarded_entries(r.git, r.work, fresh, replaced ? upper_index : real_index)
                       : std::optional(std::map<std::string, std::string>());
      if (!before || !after || *before != *after) hold(r.git / "index");
    }
  }

  // Keeps a change of the layer back: its planned step goes, and what the command wrote
  // there leaves the upper folder (a folder that lands whole would carry it).
  void hold(const fs::path& rel) {
    bool planned = false;
    for (auto& a : plan_)
      if (a.layer == layer_ && a.rel == rel && a.op != Op::mode) {
        a.layer = kDropped;
        planned = true;
      }
    UniqueFd parent(open_beneath(upper_root_.get(), rel.parent_path()));
    auto st = parent ? stat_at(parent.get(), rel.filename().c_str()) : std::nullopt;
    if (st && !whiteout(*st))
      refuse(parent.get(), rel.filename().string(), rel);
    else if (planned)
      out_.refused.push_back(real_path(rel));
  }

  // What could not be judged does not land: a folder whose walk failed is left, and with it
  // the new folder it lies in, which would land whole.
  void abandon(const std::string& why) {
    out_.failed.push_back(fmt::format("{} ({})", real_text(stack_.back().rel), why));
    size_t cut = stack_.size() - 1;
    for (size_t i = 0; i < stack_.size(); ++i)
      if (stack_[i].action) {
        plan_[*stack_[i].action].layer = kDropped;
        cut = i;
        break;
      }
    stack_.resize(cut);
  }

  // Deep walks keep only the nearest folders open: one further up opens again when the walk
  // comes back to it, by ".." from the folder it leaves, so that a walk costs one step per
  // level whatever the depth. A folder found to be another than the one the walk left (moved
  // meanwhile) is not judged, and nothing in it lands.
  static constexpr size_t kOpenFrames = 64;

  static void remember(Frame& f) {
    if (fstat(f.upper.get(), &f.upper_id) != 0) fail(errno);
    if (f.real && fstat(f.real.get(), &f.real_id) != 0) fail(errno);
    f.upper.reset();
    f.real.reset();
  }

  static UniqueFd checked(UniqueFd fd, const struct stat& id) {
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) fail(errno);
    if (st.st_dev != id.st_dev || st.st_ino != id.st_ino) throw Error("папка перемещена, пока шла проверка");
    return fd;
  }

  // Opens the folders of `f` again from those of `below`, the folder in it the walk leaves.
  // A new folder's parent in both trees was kept open (see `begin`). Where that fails, what
  // was planned in `f` goes too.
  void climb(Frame& f, const Frame& below) {
    auto up = [](int from) { return UniqueFd(openat(from, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)); };
    try {
      f.upper = checked(up(below.upper.get()), f.upper_id);
      if (!f.fresh) f.real = checked(up(below.real.get()), f.real_id);
    } catch (const std::exception&) {
      f.upper.reset();
      f.real.reset();
      for (auto& a : plan_)
        if (a.layer == layer_ && within(a.rel, fs::path(f.rel))) a.layer = kDropped;
      throw;
    }
  }

  // After a failure cut the walk short, from the layer's folders, one name at a time.
  void reopen(Frame& f) {
    f.upper = checked(open_beneath_or_throw(upper_root_.get(), f.rel), f.upper_id);
    if (!f.fresh) f.real = checked(open_beneath_or_throw(real_root_.get(), f.rel), f.real_id);
  }

  fs::path real_path(const fs::path& rel) const { return rel.empty() ? layers_[layer_].real : layers_[layer_].real / rel; }
  std::string real_text(const std::string& rel) const {
    return rel.empty() ? layers_[layer_].real.string() : layers_[layer_].real.string() + "/" + rel;
  }
  static std::string joined(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
  }

  // Whether no guard lies below the real folder at `path`.
  // Compared in lower case, which finds more, never fewer.
  bool quiet(const fs::path& path) const { return quiet(path.string()); }
  bool quiet(const std::string& path) const {
    auto self = tools::lower(lossy(path));
    for (auto& m : marked_)
      if (m.size() > self.size() && m.starts_with(self) && (self == "/" || m[self.size()] == '/')) return false;
    return true;
  }

  Guard guard_at(const Frame& f, const std::string& rel) const {
    return f.quiet ? Guard::none : guard_of(real_path(rel), guarded_, places_);
  }

  // Takes a folder into the walk.
  void begin(Frame f) {
    f.names = names_in(f.upper.get());
    // A folder in both trees stays open under a new one: the new one has no real folder to
    // climb from.
    if (stack_.size() >= kOpenFrames && (stack_.back().fresh || !f.fresh)) remember(stack_.back());
    f.failed = out_.failed.size();
    // An opaque folder replaces the real one's contents: what the command did not write
    // again there counts as deleted.
    if (f.opaque) {
      std::set<std::string> written(f.names.begin(), f.names.end());
      for (auto& name : names_in(f.real.get()))
        if (!written.contains(name))
          if (auto st = stat_at(f.real.get(), name.c_str())) remove_entry(joined(f.rel, name), f.place, f.real.get(), name, *st);
    }
    stack_.push_back(std::move(f));
  }

  // A new folder whose walk is done lands as one entry when nothing below it is planned.
  void end(Frame& f) {
    if (f.action) plan_[*f.action].whole = plan_.size() == *f.action + 1 && out_.failed.size() == f.failed;
  }

  // Whether a folder may be walked; one too deep does not land.
  bool deep_enough(int at, const std::string& name, const std::string& rel) {
    if (stack_.size() < kMaxDepth) return true;
    fs::path path = real_path(rel);
    keep(out_, data_, at, name, path);
    if (!out_.refused.empty() && out_.refused.back() == path) out_.refused.pop_back();
    out_.failed.push_back(fmt::format("{} (папки вложены глубже {} уровней; не перенесено{})", path.string(),
                                      kMaxDepth, out_.kept.empty() ? "" : "; сохранено в " + out_.kept.string()));
    gone(at, name);
    return false;
  }

  // An entry that must not land but could not be kept aside leaves the upper folder anyway:
  // in a new folder it would land with it.
  static void gone(int at, const std::string& name) {
    if (stat_at(at, name.c_str())) {
      try {
        remove_tree(at, name.c_str());
      } catch (const std::exception&) {
      }
    }
  }

  // Judges an entry of a folder that is in both the upper and the real tree.
  void merge_entry(Frame& f, const std::string& name) {
    std::string rel = joined(f.rel, name);
    int upper = f.upper.get();
    auto up = stat_at(upper, name.c_str());
    if (!up) return;
    auto real = stat_at(f.real.get(), name.c_str());
    if (whiteout(*up)) {
      if (real) remove_entry(rel, f.place, f.real.get(), name, *real);
      return;
    }
    bool folder = S_ISDIR(up->st_mode);
    auto marks = marks_of(upper, name, folder);
    if (marks.moved) return refuse(upper, name, rel);
    Guard guard = guard_at(f, rel);
    if (f.place.unjudged && marker(name)) return refuse(upper, name, rel);
    if (folder && real && S_ISDIR(real->st_mode)) {
      if (guard == Guard::whole) return refuse(upper, name, rel);
      UniqueFd up_dir(open_folder(upper, name.c_str()));
      UniqueFd real_dir(open_folder(f.real.get(), name.c_str()));
      if (!up_dir || !real_dir) {
        out_.failed.push_back(fmt::format("{} ({})", real_text(rel), system_text(errno)));
        gone(upper, name);
        return;
      }
      restore_owner(up_dir.get(), S_IRWXU);
      Merged inner{up_dir.get(), real_dir.get(), marks.opaque};
      auto child = place_of(f.place, name, up->st_mode, &inner);
      if (!child) return refuse(upper, name, rel);
      if (child->role == Role::git && f.place.role == Role::work) child->unjudged = made_git_over_foreign(inner);
      if (child->role == Role::state && state_runs_something(inner)) return refuse(upper, name, rel, true);
      if (!deep_enough(upper, name, rel)) return;
      if ((up->st_mode & 07777) != (real->st_mode & 07777)) {
        if (guard <= Guard::stays)
          plan_.push_back({kModes, 0, layer_, rel, Op::mode, false, static_cast<mode_t>(up->st_mode & 07777)});
        else
          out_.refused.push_back(real_path(rel));
      }
      if (name == ".git" && child->role == Role::git && f.place.role == Role::work)
        repositories_.push_back({layer_, rel, fs::path(f.rel)});
      Frame next;
      next.rel = rel;
      next.place = *child;
      next.quiet = f.quiet || quiet(real_text(rel));
      next.upper = std::move(up_dir);
      next.real = std::move(real_dir);
      next.opaque = marks.opaque;
      begin(std::move(next));
      return;
    }
    // A new entry, or one that replaces what stood there (which must be free to go).
    if (guard > Guard::stays || (guard >= Guard::way && !folder)) return refuse(upper, name, rel);
    if (real && !removable(rel, f.real.get(), name, *real)) return refuse(upper, name, rel);
    place_new(f, name, rel, *up, marks, real.has_value());
  }

  // Judges an entry of a folder that is new in the real tree: what does not land leaves it
  // now, and the folder then lands whole.
  void new_entry(Frame& f, const std::string& name) {
    int upper = f.upper.get();
    auto st = stat_at(upper, name.c_str());
    if (!st) return;
    if (whiteout(*st)) {  // nothing below it to delete
      unlinkat(upper, name.c_str(), 0);
      return;
    }
    std::string rel = joined(f.rel, name);
    bool folder = S_ISDIR(st->st_mode);
    auto marks = marks_of(upper, name, folder);
    Guard guard = guard_at(f, rel);
    if (marks.moved || guard > Guard::stays || (guard >= Guard::way && !folder)) return refuse(upper, name, rel);
    place_new(f, name, rel, *st, marks, false);
  }

  // An entry absent from the real tree (or replacing what stood there) in the folder `f`:
  // a file or link is judged and planned (outside a new folder), a folder walked whole.
  void place_new(Frame& f, const std::string& name, const std::string& rel, const struct stat& st, const Marks& marks,
                 bool replace) {
    int upper = f.upper.get();
    if (S_ISDIR(st.st_mode)) {
      UniqueFd up_dir(open_folder(upper, name.c_str()));
      if (!up_dir) return refuse(upper, name, rel);
      restore_owner(up_dir.get(), S_IRWXU);
      Merged inner{up_dir.get(), -1, true};
      auto child = place_of(f.place, name, st.st_mode, &inner);
      if (!child) return refuse(upper, name, rel);
      if (child->role == Role::state && state_runs_something(inner)) return refuse(upper, name, rel, true);
      if (!deep_enough(upper, name, rel)) return;
      if (marks.any) drop_overlay_attrs(upper, name.c_str());
      keep_mode(rel, st.st_mode);
      Frame next;
      next.rel = rel;
      next.place = *child;
      next.quiet = f.quiet || quiet(real_text(rel));
      next.upper = std::move(up_dir);
      next.fresh = true;
      if (!f.fresh) {
        plan_.push_back({child->rank, objects_order(rel, child->rank), layer_, rel, Op::place, replace});
        next.action = plan_.size() - 1;
      }
      if (name == ".git" && child->role == Role::git && f.place.role == Role::work)
        repositories_.push_back({layer_, rel, fs::path(f.rel)});
      begin(std::move(next));
      return;
    }
    auto child = place_of(f.place, name, st.st_mode, nullptr);
    if (child && S_ISLNK(st.st_mode) && !link_lands(upper, name, rel)) child.reset();
    if (child && S_ISREG(st.st_mode) && !alternates_land(f, upper, name, rel)) child.reset();
    if (!child) return refuse(upper, name, rel);
    if (marks.any) drop_overlay_attrs(upper, name.c_str());
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID))) fchmodat(upper, name.c_str(), st.st_mode & 0777, 0);
    if (!f.fresh) plan_.push_back({child->rank, objects_order(rel, child->rank), layer_, rel, Op::place, replace});
  }

  // A new folder the command took the owner's permissions from keeps them until it is in
  // place (moving a folder needs them), and gets its own once everything has landed.
  void keep_mode(const std::string& rel, mode_t mode) {
    if ((mode & S_IRWXU) != S_IRWXU)
      plan_.push_back({kModes, 0, layer_, rel, Op::mode, false, static_cast<mode_t>(mode & 07777)});
  }

  // Whether a link the command made lands: never one that leads git to another repository,
  // nor one that leads into a place a cage writes directly, where what a later cage writes
  // is never judged.
  bool link_lands(int at, const std::string& name, const fs::path& rel) {
    char buf[PATH_MAX];
    ssize_t n = readlinkat(at, name.c_str(), buf, sizeof buf);
    if (n < 0) return false;
    fs::path target(std::string(buf, static_cast<size_t>(n)));
    fs::path from = real_path(rel).parent_path();
    fs::path full = (target.is_absolute() ? target : from / target).lexically_normal();
    std::error_code ec;
    auto resolved = fs::weakly_canonical(full, ec);
    auto judged = [&](const fs::path& p) {  // the cage's folders: what lands there is judged
      for (auto* list : {&places_.roots, &places_.git})
        for (auto& place : *list)
          if (within(p, place.path)) return true;
      return false;
    };
    for (auto& d : direct_) {
      if (within(full, d) && !judged(full)) return false;
      if (!ec && within(resolved, d) && !judged(resolved)) return false;
    }
    return !leads_to_repository(full, places_);
  }

  // Whether a file lands as an object store's list of alternates: only where every store it
  // names is a folder inside a git directory of the cage's folders. Git reads the stores it
  // names, and theirs in turn: one elsewhere could hold git for ever or feed it other
  // objects.
  bool alternates_land(const Frame& f, int at, const std::string& name, const std::string& rel) {
    if (f.place.role != Role::data || f.place.rank != kObjects) return true;
    if (name != "alternates" && name != "http-alternates") return true;
    auto parent = fs::path(rel).parent_path();
    if (parent.filename() != "info" || parent.parent_path().filename() != "objects") return true;
    auto text = read_small(at, name.c_str(), kAlternatesBytes);
    if (!text.text) return false;
    fs::path store = real_path(parent.parent_path());
    std::string_view lines = *text.text;
    for (size_t pos = 0; pos < lines.size();) {
      auto end = std::min(lines.find('\n', pos), lines.size());
      auto line = trimmed(lines.substr(pos, end - pos));
      pos = end + 1;
      if (line.empty() || line[0] == '#') continue;
      if (name == "http-alternates" || line[0] == '"') return false;
      fs::path named = fs::path(line).is_absolute() ? fs::path(line) : store / line;
      std::error_code ec;
      auto canonical = fs::canonical(named, ec);
      if (ec || !fs::is_directory(canonical, ec) || !inside_git_directory(canonical)) return false;
    }
    return true;
  }

  // Whether a canonical folder lies in a git directory of the cage's folders.
  bool inside_git_directory(const fs::path& canonical) const {
    for (auto& g : places_.git)
      if (within(canonical, g.path)) return true;
    for (auto& r : places_.roots)
      if (within(canonical, r.path) && canonical != r.path)
        for (fs::path p = canonical; p != r.path && p.has_relative_path(); p = p.parent_path())
          if (p.filename() == ".git" || git_directory(p)) return true;
    return false;
  }

  // Whether the real entry may be deleted: nothing protected is in it, no project's folder.
  // All of it or nothing: a folder holding a protected name stays whole. Deleting plants
  // nothing, so git's own parts of other repositories may go.
  bool removable(const fs::path& rel, int real_parent, const std::string& name, const struct stat& st) {
    if (guard_of(real_path(rel), guarded_, places_) >= Guard::stays) return false;
    if (!S_ISDIR(st.st_mode) || quiet(real_path(rel))) return true;
    UniqueFd dir(open_folder(real_parent, name.c_str()));
    if (!dir) return false;
    bool free = true;
    walk(dir.get(), [&](const fs::path& below, int, const std::string&, const struct stat* inner, size_t, bool& stop) {
      if (!inner || guard_of(real_path(rel / below), guarded_, places_) >= Guard::stays) {
        free = false;
        stop = true;
        return false;
      }
      return !quiet(real_path(rel / below));
    });
    return free;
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

  void refuse(int at, const std::string& name, const fs::path& rel, bool state = false) {
    keep(out_, data_, at, name, real_path(rel), state);
    gone(at, name);
  }

  const std::vector<Layer>& layers_;
  const sandbox::Places& places_;
  fs::path data_;
  Landing& out_;
  std::vector<fs::path> guarded_;
  std::vector<fs::path> direct_;
  std::vector<std::string> marked_;
  std::vector<Action> plan_;
  std::vector<Frame> stack_;
  std::vector<Repository> repositories_;
  size_t layer_ = 0;
  UniqueFd upper_root_, real_root_;  // the layer's folders
};

}  // namespace

std::vector<Action> judge(const std::vector<Layer>& layers, const sandbox::Places& places,
                          const std::vector<Project>& known, const fs::path& data, Landing& out) {
  return Judge(layers, places, known, data, out).run();
}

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
  return guard_of(path, folders, sandbox::Places{}) > Guard::stays;
}

bool git_directory(const fs::path& folder) {
  UniqueFd fd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  return Merged{-1, fd.get(), false}.git();
}

bool makes_git_directory(const fs::path& target, const fs::path& root) {
  if (!within(target, root) || target == root) return false;
  fs::path rel = target.lexically_relative(root);
  fs::path folder = root;
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    std::string name = it->string();
    UniqueFd fd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    Merged now{-1, fd ? fd.get() : -1, false};
    auto has = [&](const char* n) { return name == n || now.at(n).has_value(); };
    if (has("commondir") || (has("HEAD") && has("objects") && has("refs"))) return true;
    folder /= *it;
  }
  return false;
}

bool in_git_directory(const fs::path& path) {
  for (fs::path f = path;; f = f.parent_path()) {
    if (f.filename() == ".git" || git_directory(f)) return true;
    if (!f.has_relative_path()) return false;
  }
}

}  // namespace tovo::land
