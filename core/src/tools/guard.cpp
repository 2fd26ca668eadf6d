#include "tools/guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/lib.h"
#include "tools/tools.h"
#include "tools/tools_io.h"

namespace tovo::guard {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A `.git` file names one folder; git reads no more than a line of it.
constexpr size_t kGitFileBytes = 64 * 1024;

Identity identity(const struct stat& st) {
  Identity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.type = st.st_mode & S_IFMT;
  return id;
}

int dup_fd(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// ---- Reading folders the command took permissions from ----

// Gives an entry of ours the owner's permissions back (`bits` of them): a command in a cage
// may take read or search permission from folders it can change, to blind the walk. `fd`
// may be open with O_PATH; the change goes through /proc, which never follows a link of the
// entry itself. False when nothing was given back (not ours, or nothing missing).
bool restore_owner(int fd, mode_t bits) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & bits) == bits) return false;
  auto self = fmt::format("/proc/self/fd/{}", fd);
  return chmod(self.c_str(), (st.st_mode & 07777) | bits) == 0;
}

constexpr mode_t kFolderBits = S_IRWXU;

// Gives the owner's permissions back to `name` in the open folder `at` (and to `at` itself,
// whose search permission reaching it needs).
void restore_at(int at, const char* name, mode_t bits) {
  restore_owner(at, kFolderBits);
  UniqueFd entry(openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry) restore_owner(entry.get(), bits);
}

// fstatat without following a link, retried once the owner's permissions are back.
int stat_at(int at, const char* name, struct stat& st) {
  if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != EACCES) return -1;
  restore_owner(at, kFolderBits);
  return fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW);
}

// Opens the folder `name` in the open folder `at` for reading, following no link; retried
// once the owner's permissions are back. -1 with errno otherwise.
int open_folder(int at, const char* name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  int fd = openat(at, name, flags);
  if (fd >= 0 || errno != EACCES) return fd;
  restore_at(at, name, kFolderBits);
  return openat(at, name, flags);
}

// Opens the folder `rel` below the folder `base` without following any link on the way or at
// the end. -1 with errno: ELOOP or EXDEV where a link stands on the way, ENOENT or ENOTDIR
// where the folder is gone, EACCES where it cannot be read even as its owner.
int open_beneath(int base, const fs::path& rel) {
  if (rel.empty() || rel == ".") return dup_fd(base);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  int fd = static_cast<int>(syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how));
  if (fd >= 0 || (errno != ENOSYS && errno != EACCES && errno != EAGAIN)) return fd;
  // One name at a time: on kernels before 5.6, and to give permissions back on the way.
  UniqueFd at(dup_fd(base));
  for (auto& part : rel) {
    if (part == "." || part == "..") {
      errno = EXDEV;
      return -1;
    }
    at.reset(open_folder(at.get(), part.c_str()));
    if (!at) return -1;
  }
  return at.release();
}

// Opens a place's path (a root or a git folder) for reading, giving the owner's permissions
// back where they were taken. The places' paths are canonical and every one of them is a
// mount point inside the cage, so the command could not have replaced it.
int open_place(const fs::path& path) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  int fd = open(path.c_str(), flags);
  if (fd >= 0 || errno != EACCES) return fd;
  UniqueFd entry(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (entry) restore_owner(entry.get(), kFolderBits);
  return open(path.c_str(), flags);
}

// A small file that another program may have planted, read without following a link and
// without waiting on a pipe or a device: `there` when something stands at the name, `text`
// when it is a regular file of at most `limit` bytes that could be read (as its owner, where
// the command took the permission).
struct Small {
  bool there = false;
  std::optional<std::string> text;
};

Small read_small(int at, const char* name, size_t limit) {
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  UniqueFd fd(openat(at, name, flags));
  if (!fd && errno == EACCES) {
    restore_at(at, name, S_IRUSR);
    fd.reset(openat(at, name, flags));
  }
  if (!fd) return {errno != ENOENT && errno != ENOTDIR, std::nullopt};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(limit)) return {true, {}};
  auto read = read_fd(fd.get(), limit);
  if (read.error != 0) return {true, {}};
  return {true, std::move(read.text)};
}

// What a `.git` file holds, as a digest; none when it cannot be read even as its owner.
std::optional<std::string> git_file_content(int at, const char* name) {
  auto small = read_small(at, name, kGitFileBytes);
  if (!small.text) return std::nullopt;
  return tools::sha(*small.text);
}

// ---- The walks ----

// Reads a folder's entries straight from the kernel into a buffer of its own, without the
// allocation a DIR stream makes for every folder.
class DirReader {
 public:
  struct Entry {
    const char* name;
    unsigned char type;
  };
  explicit DirReader(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  bool failed() const { return failed_; }

  // The next entry but "." and "..", none at the end or on an error. Where the file system
  // gives no type, the entry's own is read; one that cannot be read then is passed over.
  std::optional<Entry> next() {
    for (;;) {
      if (pos_ >= len_) {
        long n = syscall(SYS_getdents64, fd_.get(), buf_, sizeof buf_);
        if (n <= 0) {
          failed_ = n < 0;
          return std::nullopt;
        }
        len_ = static_cast<size_t>(n);
        pos_ = 0;
      }
      auto* d = reinterpret_cast<const Dirent*>(buf_ + pos_);
      pos_ += d->reclen;
      if (std::strcmp(d->name, ".") == 0 || std::strcmp(d->name, "..") == 0) continue;
      if (d->type != DT_UNKNOWN) return Entry{d->name, d->type};
      struct stat st {};
      if (stat_at(fd_.get(), d->name, st) == 0) return Entry{d->name, static_cast<unsigned char>(IFTODT(st.st_mode))};
    }
  }

 private:
  struct Dirent {  // the kernel's linux_dirent64
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  UniqueFd fd_;
  alignas(8) char buf_[32768];
  size_t pos_ = 0, len_ = 0;
  bool failed_ = false;
};

// A root or git folder, open for the walks.
struct Base {
  fs::path path;
  UniqueFd fd;
};

std::vector<Base> open_bases(const sandbox::Places& places, Snapshot& s) {
  std::vector<Base> bases;
  for (auto* list : {&places.roots, &places.git})
    for (auto& p : *list) {
      // A git folder in a root is reached from it, so that the root's permissions come back
      // on the way.
      auto root = std::find_if(bases.begin(), bases.end(), [&](auto& b) { return within(p.path, b.path); });
      int fd = root != bases.end() ? open_beneath(root->fd.get(), p.path.lexically_relative(root->path))
                                   : open_place(p.path);
      if (fd >= 0)
        bases.push_back({p.path, UniqueFd(fd)});
      else if (errno != ENOENT)
        s.unreadable.push_back(p.path);
    }
  return bases;
}

// The deepest base holding the path.
const Base* base_of(const std::vector<Base>& bases, const fs::path& path) {
  const Base* best = nullptr;
  for (auto& b : bases)
    if (path != b.path && within(path, b.path) &&
        (!best || b.path.native().size() > best->path.native().size()))
      best = &b;
  return best;
}

// Looks at one protected name: records what stands there, or the link standing in for a
// folder on the way to it.
void look_at(const Base& base, const fs::path& path, Snapshot& s) {
  auto rel = path.lexically_relative(base.path);
  std::vector<fs::path> parts(rel.begin(), rel.end());
  UniqueFd at(dup_fd(base.fd.get()));
  fs::path where = base.path;
  for (size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    struct stat st {};
    if (stat_at(at.get(), name, st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) s.unreadable.push_back(where);
      return;
    }
    where /= parts[i];
    if (i + 1 == parts.size() || S_ISLNK(st.st_mode)) {
      auto& entry = s.entries[where] = identity(st);
      if (S_ISREG(st.st_mode) && parts[i] == ".git") {
        auto content = git_file_content(at.get(), name);
        if (!content) s.unreadable.push_back(where);
        entry.content = content.value_or("");
      }
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    at.reset(open_folder(at.get(), name));
    if (!at) {
      if (errno != ENOENT) s.unreadable.push_back(where);
      return;
    }
  }
}

// ---- Git directories: what git's own commands write there ----
//
// Git 2.39's repository layout. At the top of a git directory (and of a linked worktree's
// or a submodule's, which are git directories themselves) git's own commands write only
// these; anything else a command made or changed there (config, config.worktree, hooks,
// commondir, gitdir, info/attributes, remotes, a file in branches, a lock left behind, a
// name no list knows) is moved. `objects` is data and not walked file by file: nothing in it
// runs. That includes objects/info/alternates, which `git clone --shared` writes: it only
// tells git where else to read objects from, runs nothing and names no program, so it stays
// with the rest of the objects.
enum class Kind {
  file,       // a regular file of git's state
  data,       // a folder of data git reads and never runs
  socket,     // the file-system monitor's socket
  info,       // info: exclude, refs and sparse-checkout are git's, attributes are not
  branches,   // git init's empty legacy folder: a file in it would name a remote
  worktrees,  // linked worktrees' git directories
  modules,    // submodules' git directories, named by paths
  state,      // a stopped rebase's, cherry-pick's or revert's state
  other,
};

constexpr std::string_view kGitFiles[] = {
    "HEAD",          "ORIG_HEAD",      "FETCH_HEAD",          "MERGE_HEAD",      "MERGE_MSG",
    "MERGE_MODE",    "MERGE_RR",       "MERGE_AUTOSTASH",     "CHERRY_PICK_HEAD", "REVERT_HEAD",
    "REBASE_HEAD",   "AUTO_MERGE",     "COMMIT_EDITMSG",      "SQUASH_MSG",      "TAG_EDITMSG",
    "NOTES_EDITMSG", "EDIT_DESCRIPTION", "NOTES_MERGE_PARTIAL", "NOTES_MERGE_REF", "ADD_EDIT.patch",
    "addp-hunk-edit.diff", "description", "index", "packed-refs", "shallow",
    "gc.pid",        "gc.log",         "locked",  // a linked worktree's lock, with its reason
};
constexpr std::string_view kGitFilePrefixes[] = {"BISECT_", "sharedindex."};
constexpr std::string_view kGitData[] = {"objects", "refs", "logs", "lfs", "rr-cache", "NOTES_MERGE_WORKTREE",
                                         "fsmonitor--daemon"};
constexpr std::string_view kGitInfo[] = {"exclude", "refs", "sparse-checkout"};

Kind kind_of(std::string_view name, unsigned char type) {
  auto is = [&](Kind k, unsigned char want) { return type == want ? k : Kind::other; };
  for (auto f : kGitFiles)
    if (name == f) return is(Kind::file, DT_REG);
  for (auto p : kGitFilePrefixes)
    if (name.starts_with(p)) return is(Kind::file, DT_REG);
  for (auto d : kGitData)
    if (name == d) return is(Kind::data, DT_DIR);
  if (name == "fsmonitor--daemon.ipc") return is(Kind::socket, DT_SOCK);
  if (name == "info") return is(Kind::info, DT_DIR);
  if (name == "branches") return is(Kind::branches, DT_DIR);
  if (name == "worktrees") return is(Kind::worktrees, DT_DIR);
  if (name == "modules") return is(Kind::modules, DT_DIR);
  if (name == "rebase-merge" || name == "rebase-apply" || name == "sequencer") return is(Kind::state, DT_DIR);
  return Kind::other;
}

// A plan or state file bigger than this is not read; it counts as one that would run
// something.
constexpr size_t kStateFileBytes = 8 * 1024 * 1024;

std::string trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  auto a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(space) - a + 1));
}

std::string lower(std::string s) {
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

// What in a rebase's, cherry-pick's or revert's state folder would make git run a command
// once the user goes on (`git rebase --continue`): the exec lines of its plan, and the merge
// strategy it picks (git runs the program git-merge-<strategy>). A file of these that is
// there but cannot be read as a small regular file counts as one.
std::set<std::string> state_risks(int fd) {
  std::set<std::string> risks;
  for (const char* plan : {"git-rebase-todo", "todo"}) {
    auto f = read_small(fd, plan, kStateFileBytes);
    if (!f.there) continue;
    if (!f.text) {
      risks.insert(fmt::format("unreadable {}", plan));
      continue;
    }
    std::string_view text = *f.text;
    for (size_t at = 0; at < text.size();) {
      auto end = std::min(text.find('\n', at), text.size());
      auto line = trimmed(text.substr(at, end - at));
      at = end + 1;
      auto word = lower(line.substr(0, line.find_first_of(" \t")));
      if (word == "exec" || word == "x") risks.insert("exec " + line);
    }
  }
  if (auto f = read_small(fd, "strategy", kStateFileBytes); f.there) {
    if (!f.text)
      risks.insert("unreadable strategy");
    else if (!git_strategy(trimmed(*f.text)))
      risks.insert("strategy " + trimmed(*f.text));
  }
  if (auto f = read_small(fd, "opts", kStateFileBytes); f.there) {
    if (!f.text) {
      risks.insert("unreadable opts");
    } else {
      std::string_view text = *f.text;
      for (size_t at = 0; at < text.size();) {
        auto end = std::min(text.find('\n', at), text.size());
        auto line = lower(trimmed(text.substr(at, end - at)));
        at = end + 1;
        if (!line.starts_with("strategy") || line.starts_with("strategy-")) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos || !git_strategy(trimmed(std::string_view(line).substr(eq + 1))))
          risks.insert("opts " + line);
      }
    }
  }
  return risks;
}

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// One look: what it found, and its bounds.
struct Walker {
  const sandbox::Places& places;
  Snapshot& s;
  const Snapshot* known;
  size_t budget;
  std::optional<Clock::time_point> deadline;
  size_t used = 0;
  // A file changed at or after this moment may change again within the same step of the
  // clock the kernel stamps files with, and keep its times: its content is kept as well.
  int64_t fresh_since = 0;
  std::set<fs::path> judged;  // git directories already judged

  // Counts an entry read; false (and the look is cut) past a bound.
  bool count() {
    if (s.cut) return false;
    if (++used > budget || (deadline && (used & 255) == 0 && Clock::now() > *deadline)) s.cut = true;
    return !s.cut;
  }
  bool late() {
    if (!s.cut && deadline && Clock::now() >= *deadline) s.cut = true;
    return s.cut;
  }

  // Records an entry of a git directory that git's commands do not write.
  void record(int at, const char* name, const fs::path& path) {
    struct stat st {};
    if (stat_at(at, name, st) != 0) {
      if (errno != ENOENT) s.unreadable.push_back(path);
      return;
    }
    Identity id = identity(st);
    if (!S_ISDIR(st.st_mode)) {
      id.size = st.st_size;
      id.mtime = nanoseconds(st.st_mtim);
      id.ctime = nanoseconds(st.st_ctim);
      const Identity* before = nullptr;
      if (known)
        if (auto it = known->entries.find(path); it != known->entries.end()) before = &it->second;
      bool digest = id.ctime >= fresh_since || (before && !before->content.empty());
      if (digest && S_ISREG(st.st_mode)) {
        auto content = git_file_content(at, name);
        if (!content) s.unreadable.push_back(path);
        id.content = content.value_or("");
      }
    }
    s.entries[path] = id;
  }

  enum class Role { git, info, branches, worktrees, modules, subtree };
  // Judges the git directory `rel` below the base: records everything in it that git's
  // commands do not write, down to every file below such a name, and judges the git
  // directories of its worktrees and submodules the same way.
  void judge(const Base& base, const fs::path& rel) {
    struct Task {
      fs::path rel;
      Role role;
    };
    std::vector<Task> tasks{{rel, Role::git}};
    while (!tasks.empty() && !late()) {
      Task task = std::move(tasks.back());
      tasks.pop_back();
      fs::path path = task.rel.empty() ? base.path : base.path / task.rel;
      if (task.role == Role::git && !judged.insert(path).second) continue;
      UniqueFd fd(open_beneath(base.fd.get(), task.rel));
      if (!fd) {
        if (errno != ENOENT && errno != ENOTDIR) s.unreadable.push_back(path);
        continue;
      }
      if (task.role == Role::modules) {
        // A submodule's name may hold slashes: a folder holding HEAD is its git directory,
        // any other one a step on the way to it.
        struct stat st {};
        if (fstatat(fd.get(), "HEAD", &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (!judged.insert(path).second) continue;
          task.role = Role::git;
        }
      }
      DirReader dir(std::move(fd));
      while (auto e = dir.next()) {
        if (!count()) return;
        std::string_view name = e->name;
        unsigned char type = e->type;
        fs::path child = task.rel / e->name;
        Kind kind = Kind::other;
        switch (task.role) {
          case Role::git:
            kind = kind_of(name, type);
            break;
          case Role::info:
            if (type == DT_REG && std::find(std::begin(kGitInfo), std::end(kGitInfo), name) != std::end(kGitInfo))
              kind = Kind::file;
            break;
          case Role::worktrees:
            if (type == DT_DIR) {
              tasks.push_back({child, Role::git});
              continue;
            }
            break;
          case Role::modules:
            if (type == DT_DIR) {
              tasks.push_back({child, Role::modules});
              continue;
            }
            break;
          case Role::branches:
          case Role::subtree:
            break;
        }
        switch (kind) {
          case Kind::file:
          case Kind::data:
          case Kind::socket:
            break;
          case Kind::info:
            tasks.push_back({child, Role::info});
            break;
          case Kind::branches:
            tasks.push_back({child, Role::branches});
            break;
          // Both folders hold git directories: one made or replaced by the command goes whole.
          case Kind::worktrees:
            record(dir.fd(), e->name, base.path / child);
            tasks.push_back({child, Role::worktrees});
            break;
          case Kind::modules:
            record(dir.fd(), e->name, base.path / child);
            tasks.push_back({child, Role::modules});
            break;
          case Kind::state: {
            UniqueFd state(open_folder(dir.fd(), e->name));
            if (!state) {
              if (errno != ENOENT) s.unreadable.push_back(base.path / child);
              break;
            }
            s.states[base.path / child] = state_risks(state.get());
            break;
          }
          case Kind::other:
            record(dir.fd(), e->name, base.path / child);
            if (type == DT_DIR) tasks.push_back({child, Role::subtree});
            break;
        }
      }
      if (dir.failed()) s.unreadable.push_back(path);
    }
  }

  // Walks a root for `.git` entries, folders git takes for a repository and links below
  // it. A folder's subfolders are walked once all its names are read: a folder holding
  // HEAD beside objects and refs, or beside commondir, is a git directory and judged as
  // one instead.
  void walk(const Base& root) {
    std::vector<fs::path> pending{fs::path()};
    std::vector<std::string> subfolders;
    while (!pending.empty() && !late()) {
      fs::path rel = std::move(pending.back());
      pending.pop_back();
      UniqueFd fd(open_beneath(root.fd.get(), rel));
      if (!fd) {
        // Gone, or a link on the way: nothing below it is the project's. A folder of another
        // owner that this process cannot even pass through holds nothing the command could
        // reach either: it runs as this process's user, without privileges.
        int err = errno;
        bool sealed =
            err == EACCES && faccessat(root.fd.get(), rel.c_str(), X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0;
        if (err != ENOENT && err != ENOTDIR && err != ELOOP && err != EXDEV && !sealed)
          s.unreadable.push_back(root.path / rel);
        continue;
      }
      DirReader dir(std::move(fd));
      subfolders.clear();
      bool head = false, objects = false, refs = false, commondir = false;
      while (auto e = dir.next()) {
        if (!count()) return;
        std::string_view name = e->name;
        unsigned char type = e->type;
        head = head || name == "HEAD";
        commondir = commondir || name == "commondir";
        objects = objects || (name == "objects" && type == DT_DIR);
        refs = refs || (name == "refs" && type == DT_DIR);
        if (name == ".git") {
          fs::path git = root.path / rel / ".git";
          if (type == DT_DIR) {
            if (!rel.empty()) s.nested_git.push_back(git);
            judge(root, rel / ".git");
          } else {
            // A `.git` link or file points git at folders anywhere, this one's hooks included.
            look_at(root, git, s);
          }
          continue;
        }
        if (type == DT_LNK) {
          struct stat st {};
          if (stat_at(dir.fd(), e->name, st) != 0 || !S_ISLNK(st.st_mode)) continue;
          std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
          s.links.insert(id);
          if (known && !known->links.contains(id)) s.new_links.push_back(root.path / rel / e->name);
        } else if (type == DT_DIR) {
          subfolders.emplace_back(e->name);
        }
      }
      if (dir.failed()) s.unreadable.push_back(root.path / rel);
      if (s.cut) return;
      // The root itself stays a work tree: a project folder made a repository is left to the
      // program's own git, which never takes it for one.
      if (!rel.empty() && head && ((objects && refs) || commondir)) {
        judge(root, rel);
        continue;
      }
      for (auto& sub : subfolders) pending.push_back(rel / sub);
    }
  }
};

// Whether a new link leads git to another repository: to a folder outside the project's
// folders and its git folders that is a git folder itself or is served by one.
bool leads_to_repository(const fs::path& link, const sandbox::Places& places) {
  std::error_code ec;
  auto target = fs::canonical(link, ec);
  if (ec || !fs::is_directory(target, ec)) return false;
  for (auto* list : {&places.roots, &places.git})
    for (auto& p : *list)
      if (within(target, p.path)) return false;  // the project's own, walked or pinned
  if (fs::is_regular_file(target / "HEAD", ec)) return true;
  for (auto& g : mode::git_dirs(target)) {
    bool ours = std::any_of(places.git.begin(), places.git.end(), [&](auto& p) { return p.path == g; });
    if (!ours) return true;
  }
  return false;
}

// Makes the folder for moved entries: data/refused/<id>, ours alone.
fs::path make_kept(const fs::path& data, const std::string& id) {
  fs::path refused = data / "refused";
  if (mkdir(refused.c_str(), 0700) != 0 && errno != EEXIST) throw Error(system_text(errno));
  fs::path kept = refused / id;
  if (mkdir(kept.c_str(), 0700) != 0) throw Error(system_text(errno));
  return kept;
}

// Renames `name` in `from` to `to_name` in `to`; where the command took the owner's write
// permission from the folder (or from a folder being moved, whose ".." changes), gives it
// back and tries again.
int move_entry(int from, const char* name, int to, const char* to_name, unsigned flags) {
  if (renameat2(from, name, to, to_name, flags) == 0) return 0;
  if (errno != EACCES && errno != EPERM) return -1;
  restore_at(from, name, kFolderBits);
  return renameat2(from, name, to, to_name, flags);
}

std::string list_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (auto& p : paths) out += (out.empty() ? "" : ", ") + p.string();
  return out;
}

}  // namespace

void add_known(sandbox::Places& places, const std::vector<Project>& known) {
  auto add = [&](const fs::path& path, bool literal) {
    bool there = std::any_of(places.guard.begin(), places.guard.end(), [&](auto& g) { return g.path == path; });
    if (!there) places.guard.push_back({path, literal});
  };
  for (auto& project : known)
    for (auto& folder : mode::roots(project)) {
      bool root = false, inside = false;
      for (auto& r : places.roots) {
        root = root || folder == r.path;
        inside = inside || within(folder, r.path);
      }
      if (root || !inside) continue;
      for (auto n : mode::guarded_names) add(folder / n, false);
      add(folder / ".git", true);
    }
}

Snapshot look(const sandbox::Places& places, size_t budget, const Snapshot* known, std::chrono::milliseconds time) {
  Snapshot s;
  Walker w{places, s, known, budget, std::nullopt, 0, 0, {}};
  if (time != std::chrono::milliseconds::max())
    w.deadline = time > std::chrono::hours(24 * 365) ? Clock::time_point::max() : Clock::now() + time;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  w.fresh_since = nanoseconds(now);
  auto bases = open_bases(places, s);
  // The git folders serving the project are judged whole; their protected names are among
  // what that records.
  for (auto& g : places.guard)
    if (auto* b = base_of(bases, g.path)) {
      bool in_git = std::any_of(places.git.begin(), places.git.end(),
                                [&](auto& p) { return g.path != p.path && within(g.path, p.path); });
      if (!in_git) look_at(*b, g.path, s);
    }
  for (auto& g : places.git)
    for (auto& b : bases)
      if (b.path == g.path) w.judge(b, {});
  for (auto& r : places.roots)
    for (auto& b : bases)
      if (b.path == r.path && !s.cut) w.walk(b);
  return s;
}

Undo undo(const sandbox::Places& places, const Snapshot& before, const fs::path& data,
          std::chrono::milliseconds time) {
  Undo u;
  auto after = look(places, SIZE_MAX, &before, time);
  u.cut = after.cut;
  u.unreadable = after.unreadable;
  // A new link to another repository is moved as a `.git` link would be.
  for (auto& link : after.new_links) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && leads_to_repository(link, places)) after.entries[link] = identity(st);
  }
  // What is moved, in path order so that a folder goes before what lies in it: new or
  // changed entries, and state folders whose plan gained something that runs.
  std::map<fs::path, const Identity*> due;
  for (auto& [path, what] : after.entries)
    if (auto it = before.entries.find(path); it == before.entries.end() || !(it->second == what)) due[path] = &what;
  std::set<fs::path> states;
  for (auto& [path, risks] : after.states) {
    auto it = before.states.find(path);
    bool gained = std::any_of(risks.begin(), risks.end(),
                              [&](auto& r) { return it == before.states.end() || !it->second.contains(r); });
    if (gained) {
      due.emplace(path, nullptr);
      states.insert(path);
    }
  }
  auto bases = open_bases(places, after);
  std::string id = new_id();
  std::vector<fs::path> gone;  // moved with everything below them
  for (auto& [path, what] : due) {
    bool inside_gone = false;
    for (auto& g : gone) inside_gone = inside_gone || within(path, g);
    if (inside_gone) continue;
    auto* base = base_of(bases, path);
    UniqueFd parent(base ? open_beneath(base->fd.get(), path.parent_path().lexically_relative(base->path)) : -1);
    std::string name = path.filename().string();
    struct stat st {};
    if (!parent || stat_at(parent.get(), name.c_str(), st) != 0 ||
        (what && (identity(st).ino != what->ino || identity(st).dev != what->dev))) {
      u.failed.push_back(fmt::format("{} (изменилось во время проверки)", path.string()));
      continue;
    }
    try {
      if (u.kept.empty()) u.kept = make_kept(data, id);
      fs::path folder = u.kept / path.relative_path().parent_path();
      fs::create_directories(folder);
      UniqueFd to(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      if (!to) throw Error(system_text(errno));
      if (move_entry(parent.get(), name.c_str(), to.get(), name.c_str(), 0) == 0) {
        u.moved.push_back(path);
      } else {
        if (errno != EXDEV) throw Error(system_text(errno));
        // The data folder is on another file system: renamed next to itself, where no program
        // looks for it.
        std::string aside = name + ".refused-" + id;
        if (move_entry(parent.get(), name.c_str(), parent.get(), aside.c_str(), RENAME_NOREPLACE) != 0)
          throw Error(system_text(errno));
        u.renamed.emplace_back(path, path.parent_path() / aside);
      }
      gone.push_back(path);
      if (states.contains(path)) u.undone.push_back(path);
    } catch (const std::exception& e) {
      u.failed.push_back(fmt::format("{} ({})", path.string(), error_text(e)));
    }
  }
  return u;
}

std::string note(const Undo& u) {
  std::string text;
  auto list = [](const auto& items, auto show) {
    std::string out;
    for (auto& i : items) out += (out.empty() ? "" : ", ") + show(i);
    return out;
  };
  if (!u.moved.empty())
    text += fmt::format("\n[Песочница убрала созданное в защищённых местах: {}; сохранено в {}]",
                        list_paths(u.moved), u.kept.string());
  if (!u.renamed.empty())
    text += fmt::format("\n[Песочница убрала созданное в защищённых местах, переименовав рядом: {}]",
                        list(u.renamed, [](const auto& p) { return p.first.string() + " → " + p.second.filename().string(); }));
  if (!u.failed.empty())
    text += fmt::format("\n[Песочница не смогла убрать созданное в защищённых местах: {}]",
                        list(u.failed, [](const std::string& s) { return s; }));
  if (!u.undone.empty())
    text += fmt::format("\n[Песочница отменила ребейз: в его план добавлены команды exec или стратегия слияния, "
                        "которые git запустил бы при продолжении; его состояние убрано ({})]",
                        list_paths(u.undone));
  if (u.cut) text += "\n[Песочница не проверила весь проект после команды: в нём слишком много файлов]";
  if (!u.unreadable.empty())
    text += fmt::format("\n[Песочница не смогла прочитать папки проекта: {}]", list_paths(u.unreadable));
  return text;
}

// ---- Gate ----

namespace {

// Folders a failed check left shut, with what the complete check needs.
struct Shut {
  sandbox::Places places;
  std::vector<fs::path> folders;
  Snapshot before;
  fs::path data;
  std::string why;
  bool checking = false;
};

// A command without a cage or a git call of the program, in the gate.
struct User {
  std::vector<fs::path> folders;
  std::thread::id thread;  // the thread that entered
  bool parked = false;     // waiting to widen: nothing of it runs meanwhile
};

struct Gate {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::map<unsigned long, std::vector<fs::path>> cages;  // writing cages, through their undo
  std::map<unsigned long, User> users;                   // commands without a cage, git calls
  std::map<unsigned long, Shut> shut;
  std::set<fs::path> restored;  // data folders whose kept state is in `shut`
  unsigned long next = 0;
  size_t waiting = 0;
};

Gate& gate() {
  static Gate g;
  return g;
}

// ---- The shut folders, kept in the data folder ----
//
// One private file of the data folder holds every shut entry of the folders that data
// folder's program cages: the places the check walks and the look it compares with. It is
// written whole (a new file renamed over the old one) whenever the entries change, and
// removed when none is left.

constexpr const char* kShutFile = "shut-projects.json";
constexpr size_t kShutFileBytes = 256 * 1024 * 1024;

// Paths are bytes: kept as text with every byte that is not printable ASCII, and '%',
// written as %XX.
std::string escape(const fs::path& path) {
  std::string out;
  for (unsigned char c : path.native()) {
    if (c > 0x20 && c < 0x7f && c != '%')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

fs::path unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) throw Error("Путь в сохранённой проверке обрезан");
    out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

nlohmann::json place_list(const std::vector<sandbox::Place>& list) {
  auto out = nlohmann::json::array();
  for (auto& p : list) out.push_back({escape(p.path), p.literal});
  return out;
}

std::vector<sandbox::Place> place_list(const nlohmann::json& j) {
  std::vector<sandbox::Place> out;
  for (auto& p : j) out.push_back({unescape(p.at(0).get<std::string>()), p.at(1).get<bool>()});
  return out;
}

nlohmann::json to_json(const Shut& s) {
  nlohmann::json entries = nlohmann::json::array(), states = nlohmann::json::array(), links = nlohmann::json::array(),
                 folders = nlohmann::json::array();
  for (auto& [path, id] : s.before.entries)
    entries.push_back({escape(path), id.dev, id.ino, id.type, id.size, id.mtime, id.ctime, id.content});
  for (auto& [path, risks] : s.before.states) states.push_back({escape(path), risks});
  for (auto& [dev, ino] : s.before.links) links.push_back({dev, ino});
  for (auto& f : s.folders) folders.push_back(escape(f));
  return {{"cage", s.places.cage},   {"roots", place_list(s.places.roots)}, {"git", place_list(s.places.git)},
          {"guard", place_list(s.places.guard)}, {"folders", folders},      {"entries", entries},
          {"states", states},        {"links", links},                      {"why", s.why}};
}

Shut shut_from(const nlohmann::json& j, const fs::path& data) {
  Shut s;
  s.data = data;
  s.places.cage = j.at("cage").get<std::string>();
  s.places.roots = place_list(j.at("roots"));
  s.places.git = place_list(j.at("git"));
  s.places.guard = place_list(j.at("guard"));
  for (auto& f : j.at("folders")) s.folders.push_back(unescape(f.get<std::string>()));
  for (auto& e : j.at("entries")) {
    Identity id;
    id.dev = e.at(1).get<dev_t>();
    id.ino = e.at(2).get<ino_t>();
    id.type = e.at(3).get<mode_t>();
    id.size = e.at(4).get<int64_t>();
    id.mtime = e.at(5).get<int64_t>();
    id.ctime = e.at(6).get<int64_t>();
    id.content = e.at(7).get<std::string>();
    s.before.entries[unescape(e.at(0).get<std::string>())] = id;
  }
  for (auto& e : j.at("states")) s.before.states[unescape(e.at(0).get<std::string>())] = e.at(1).get<std::set<std::string>>();
  for (auto& l : j.at("links")) s.before.links.emplace(l.at(0).get<dev_t>(), l.at(1).get<ino_t>());
  s.why = j.at("why").get<std::string>();
  return s;
}

// Writes the shut entries of the data folder into its file, the gate's lock held. Gives the
// reason when it could not.
std::optional<std::string> save(Gate& g, const fs::path& data) {
  g.restored.insert(data);  // what this process holds is what the file is to hold
  auto list = nlohmann::json::array();
  for (auto& [key, s] : g.shut)
    if (s.data == data) list.push_back(to_json(s));
  fs::path file = data / kShutFile;
  try {
    if (list.empty()) {
      if (unlink(file.c_str()) != 0 && errno != ENOENT) throw Error(system_text(errno));
      return std::nullopt;
    }
    fs::path fresh = data / fmt::format("{}.{}", kShutFile, new_id());
    UniqueFd fd(create_private(fresh));
    if (!fd) throw Error(system_text(errno));
    int err = write_all(fd.get(), list.dump());
    if (err == 0 && fsync(fd.get()) != 0) err = errno;
    if (err == 0 && rename(fresh.c_str(), file.c_str()) != 0) err = errno;
    if (err != 0) {
      unlink(fresh.c_str());
      throw Error(system_text(err));
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return error_text(e);
  }
}

bool overlap(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  for (auto& x : a)
    for (auto& y : b)
      if (within(x, y) || within(y, x)) return true;
  return false;
}

bool held(const std::map<unsigned long, std::vector<fs::path>>& by, const std::vector<fs::path>& folders) {
  return std::any_of(by.begin(), by.end(), [&](auto& h) { return overlap(h.second, folders); });
}

// Whether a command without a cage or a git call runs in the folders. The calling thread's
// own uses never count: while it waits here, nothing of them runs, and a second entry of the
// same caller must not wait for its first. A check does not wait for a use that is itself
// waiting to widen either: that use runs nothing until the check is done.
bool used(const Gate& g, const std::vector<fs::path>& folders, bool for_check) {
  auto self = std::this_thread::get_id();
  return std::any_of(g.users.begin(), g.users.end(), [&](auto& u) {
    return u.second.thread != self && !(for_check && u.second.parked) && overlap(u.second.folders, folders);
  });
}

// Whether something in the folders keeps a newcomer waiting: a writing cage or a check, and
// for a cage also a command without one or a git call.
bool busy(const Gate& g, const std::vector<fs::path>& folders, bool cage) {
  if (held(g.cages, folders) || (cage && used(g, folders, false))) return true;
  return std::any_of(g.shut.begin(), g.shut.end(),
                     [&](auto& s) { return s.second.checking && overlap(s.second.folders, folders); });
}

std::string why(const Undo& u) {
  std::vector<std::string> reasons;
  if (!u.failed.empty()) {
    std::string items;
    for (auto& f : u.failed) items += (items.empty() ? "" : ", ") + f;
    reasons.push_back("песочница не смогла убрать созданное в защищённых местах: " + items);
  }
  if (u.cut) reasons.push_back("в проекте слишком много файлов, чтобы проверить его целиком");
  if (!u.unreadable.empty()) reasons.push_back("песочница не смогла прочитать папки: " + list_paths(u.unreadable));
  if (reasons.empty()) reasons.push_back("проверка после команды не закончилась");
  std::string out;
  for (auto& r : reasons) out += (out.empty() ? "" : "; ") + r;
  return out;
}

Error shut_error(const std::string& why) {
  return Error(fmt::format("Проект закрыт после команды в песочнице: {}. Git и команды без песочницы в нём не "
                           "запустятся, пока проверка не пройдёт целиком",
                           why));
}

constexpr std::string_view kShutLine =
    "\n[Проект закрыт для git и команд без песочницы, пока проверка не пройдёт целиком: она повторится перед "
    "следующей такой командой]";
// The folders stay shut in this process all the same; a new process of the program would
// not know.
constexpr std::string_view kUnsavedLine = "\n[Состояние проверки не записано в папку данных программы: {}]";
constexpr std::string_view kOpenedLine = "\n[Проверка прошла целиком: проект снова открыт для git и команд без песочницы]";

bool same_roots(const sandbox::Places& a, const sandbox::Places& b) {
  if (a.roots.size() != b.roots.size()) return false;
  for (size_t i = 0; i < a.roots.size(); ++i)
    if (a.roots[i].path != b.roots[i].path) return false;
  return true;
}

// Runs the complete check of shut folders, the lock held on entry and on return. True when it
// passed and the folders are open again; `note` then gets what it moved.
bool check(std::unique_lock<std::mutex>& lock, unsigned long key, std::string& note, std::stop_token stop) {
  auto& g = gate();
  Shut& s = g.shut.at(key);  // no other thread erases it while it is being checked
  s.checking = true;
  if (!g.changed.wait(lock, stop, [&] { return !used(g, s.folders, true) && !held(g.cages, s.folders); })) {
    s.checking = false;
    g.changed.notify_all();
    throw Error("Команда остановлена пользователем", ErrorKind::stopped);
  }
  lock.unlock();
  Undo u;
  try {
    u = undo(s.places, s.before, s.data, kCheckTime);
  } catch (const std::exception& e) {
    u.failed.push_back(error_text(e));
  }
  lock.lock();
  s.checking = false;
  g.changed.notify_all();
  fs::path data = s.data;
  if (!u.passed()) {
    s.why = why(u);
    save(g, data);
    return false;
  }
  note += guard::note(u);
  note += kOpenedLine;
  g.shut.erase(key);
  if (auto failed = save(g, data)) note += fmt::format(kUnsavedLine, *failed);
  return true;
}

// Waits until `folders` are free for a newcomer, checking the shut folders among them on the
// way. A cage of the same project's folders skips their check: its own undo is the check, and
// `kept` gets the look to undo against. Returns with the lock held.
void enter(std::unique_lock<std::mutex>& lock, const std::vector<fs::path>& folders, const sandbox::Places* cage,
           std::optional<Snapshot>* kept, std::string& note, std::stop_token stop) {
  auto& g = gate();
  ++g.waiting;
  struct Done {
    Gate& g;
    ~Done() { --g.waiting; }
  } done{g};
  for (;;) {
    if (!g.changed.wait(lock, stop, [&] { return !busy(g, folders, cage != nullptr); }))
      throw Error("Команда остановлена пользователем", ErrorKind::stopped);
    std::optional<unsigned long> due;
    for (auto& [key, s] : g.shut) {
      if (!overlap(s.folders, folders)) continue;
      if (cage && same_roots(s.places, *cage)) {
        *kept = s.before;
        continue;
      }
      due = key;
      break;
    }
    if (!due) return;
    if (!check(lock, *due, note, stop)) throw shut_error(g.shut.at(*due).why);
  }
}

}  // namespace

Use enter(const std::vector<fs::path>& roots, std::optional<mode::Repository>* repo, std::stop_token stop) {
  Use use(roots, stop);
  std::optional<mode::Repository> found;
  std::vector<fs::path> widened;
  // Each widening may wait for a cage or run a check that changes what the reads see; the
  // reads are repeated until they stay the same. Folders that keep changing are not used.
  for (int round = 0; round < 4; ++round) {
    found = roots.empty() ? std::nullopt : mode::repository(roots.front());
    std::vector<fs::path> git;
    if (found)
      for (auto& g : found->git_dirs) {
        std::error_code ec;
        auto canonical = fs::weakly_canonical(g, ec);
        git.push_back(ec ? g : canonical);
      }
    std::vector<fs::path> more;
    for (auto& g : git)
      if (std::find(widened.begin(), widened.end(), g) == widened.end()) more.push_back(g);
    if (more.empty()) {
      if (repo) *repo = std::move(found);
      return use;
    }
    use.widen(more, stop);
    widened.insert(widened.end(), more.begin(), more.end());
  }
  throw Error("Папки git проекта менялись, пока программа ждала их: git и команды без песочницы в них не "
              "запустятся");
}

Cage::Cage(const sandbox::Places& places, const fs::path& data, const Options& options, std::stop_token stop)
    : places_(places), data_(data), time_(options.time), entries_(options.entries), pause_(options.pause) {
  std::vector<fs::path> mine;
  for (auto* list : {&places.roots, &places.git})
    for (auto& p : *list) mine.push_back(p.path);
  std::string note;  // a check of other folders has no result to go into
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  enter(lock, mine, &places, &kept_, note, stop);
  id_ = ++g.next;
  g.cages.emplace(id_, mine);
}

void Cage::look() {
  if (kept_) {
    before_ = std::move(*kept_);
    kept_.reset();
    looked_ = true;
    return;
  }
  if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
  before_ = guard::look(places_, entries_);
  if (before_.complete()) {
    looked_ = true;
    return;
  }
  {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    g.cages.erase(id_);
    finished_ = true;
  }
  gate().changed.notify_all();
  if (before_.cut)
    throw Error(
        "В проекте слишком много файлов, чтобы песочница проверила их после команды. Повтори с full: true, "
        "приложение спросит пользователя");
  throw Error(fmt::format("В проекте есть папки, которые песочница не может прочитать: {}. Повтори с full: true, "
                          "приложение спросит пользователя",
                          list_paths(before_.unreadable)));
}

std::string Cage::finish() {
  Undo u;
  try {
    u = undo(places_, before_, data_, time_);
  } catch (const std::exception& e) {
    u.failed.push_back(error_text(e));
  }
  clean_ = u.clean();
  auto& g = gate();
  std::string text = note(u);
  {
    std::lock_guard lock(g.mutex);
    auto same = std::find_if(g.shut.begin(), g.shut.end(), [&](auto& s) { return same_roots(s.second.places, places_); });
    bool changed = true;
    if (u.passed()) {
      changed = same != g.shut.end();
      if (changed) {
        g.shut.erase(same);
        text += kOpenedLine;
      }
    } else {
      if (same != g.shut.end())
        same->second.why = why(u);
      else
        g.shut.emplace(++g.next, Shut{places_, g.cages.at(id_), before_, data_, why(u), false});
      text += kShutLine;
    }
    if (changed)
      if (auto failed = save(g, data_)) text += fmt::format(kUnsavedLine, *failed);
    g.cages.erase(id_);
    finished_ = true;
  }
  g.changed.notify_all();
  return text;
}

Cage::~Cage() {
  if (finished_) return;
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    bool same = std::any_of(g.shut.begin(), g.shut.end(), [&](auto& s) { return same_roots(s.second.places, places_); });
    if (looked_ && !same) {
      g.shut.emplace(++g.next, Shut{places_, g.cages.at(id_), before_, data_, why(Undo{}), false});
      save(g, data_);
    }
    g.cages.erase(id_);
  }
  g.changed.notify_all();
}

Use::Use(std::vector<fs::path> folders, std::stop_token stop) {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  enter(lock, folders, nullptr, nullptr, note_, stop);
  id_ = ++g.next;
  g.users.emplace(id_, User{std::move(folders), std::this_thread::get_id(), false});
}

void Use::widen(const std::vector<fs::path>& more, std::stop_token stop) {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  auto& self = g.users.at(id_);
  self.parked = true;
  g.changed.notify_all();  // a check may have been waiting for this use alone
  struct Unpark {
    User& u;
    ~Unpark() { u.parked = false; }
  } unpark{self};
  enter(lock, more, nullptr, nullptr, note_, stop);
  self.folders.insert(self.folders.end(), more.begin(), more.end());
}

Use::~Use() {
  if (id_ == 0) return;  // moved from
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.users.erase(id_);
  }
  g.changed.notify_all();
}

void restore(const fs::path& data) {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.restored.contains(data)) return;
  fs::path file = data / kShutFile;
  UniqueFd fd(open_regular(file));
  if (!fd && errno == ENOENT) {
    g.restored.insert(data);
    return;
  }
  auto fail = [&](const std::string& why) {
    return Error(fmt::format("Не прочитано, какие проекты песочница оставила закрытыми: {}", file.string()), why);
  };
  if (!fd) throw fail(system_text(errno));
  auto read = read_fd(fd.get(), kShutFileBytes);
  if (read.error != 0) throw fail(system_text(read.error));
  std::vector<Shut> shut;
  try {
    for (auto& j : nlohmann::json::parse(read.text)) shut.push_back(shut_from(j, data));
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  for (auto& s : shut) g.shut.emplace(++g.next, std::move(s));
  g.restored.insert(data);
}

size_t waiting() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  return g.waiting;
}

}  // namespace tovo::guard
