#include "tools/judge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/lib.h"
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

class Judge {
 public:
  Judge(const std::vector<Layer>& layers, const sandbox::Places& places, const std::vector<Project>& known,
        const fs::path& data, Landing& out)
      : layers_(layers), places_(places), data_(data), out_(out) {
    std::vector<fs::path> roots;
    for (auto& r : places.roots) roots.push_back(r.path);
    guarded_ = guarded_folders(roots, known);
  }

  std::vector<Action> run() {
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
    return std::move(plan_);
  }

 private:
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

  void refuse(int at, const std::string& name, const fs::path& path, bool state = false) {
    keep(out_, data_, at, name, path, state);
  }

  const std::vector<Layer>& layers_;
  const sandbox::Places& places_;
  fs::path data_;
  Landing& out_;
  std::vector<fs::path> guarded_;
  std::vector<Action> plan_;
  size_t layer_ = 0;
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
