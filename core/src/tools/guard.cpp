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

#include "base/lib.h"
#include "tools/tools.h"
#include "tools/tools_io.h"

namespace tovo::guard {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitNames[] = {"hooks", "config", "commondir"};
// A `.git` file names one folder; git reads no more than a line of it.
constexpr size_t kGitFileBytes = 64 * 1024;

Identity identity(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_mode & S_IFMT, {}}; }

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

// What a `.git` file holds, as a digest; none when it cannot be read even as its owner.
std::optional<std::string> git_file_content(int at, const char* name) {
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(openat(at, name, flags));
  if (!fd && errno == EACCES) {
    restore_at(at, name, S_IRUSR);
    fd.reset(openat(at, name, flags));
  }
  if (!fd) return std::nullopt;
  auto read = read_fd(fd.get(), kGitFileBytes);
  if (read.error != 0) return std::nullopt;
  return tools::sha(read.text);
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

  // The next entry but "." and "..", none at the end or on an error.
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
      if (std::strcmp(d->name, ".") != 0 && std::strcmp(d->name, "..") != 0) return Entry{d->name, d->type};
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

// Walks a root for `.git` entries and links below it, reading at most `budget` entries in
// all.
void walk(const Base& root, size_t budget, size_t& used, Snapshot& s, const Snapshot* known) {
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty() && !s.cut) {
    fs::path rel = std::move(pending.back());
    pending.pop_back();
    UniqueFd fd(open_beneath(root.fd.get(), rel));
    if (!fd) {
      // Gone, or a link on the way: nothing below it is the project's. A folder of another
      // owner that this process cannot even pass through holds nothing the command could
      // reach either: it runs as this process's user, without privileges.
      int err = errno;
      bool sealed = err == EACCES && faccessat(root.fd.get(), rel.c_str(), X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0;
      if (err != ENOENT && err != ENOTDIR && err != ELOOP && err != EXDEV && !sealed)
        s.unreadable.push_back(root.path / rel);
      continue;
    }
    DirReader dir(std::move(fd));
    while (auto e = dir.next()) {
      std::string_view name = e->name;
      if (++used > budget) {
        s.cut = true;
        break;
      }
      unsigned char type = e->type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (stat_at(dir.fd(), e->name, st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (name == ".git") {
        fs::path git = root.path / rel / ".git";
        if (type == DT_DIR) {
          if (!rel.empty()) s.nested_git.push_back(git);
          for (auto n : kGitNames) look_at(root, git / n, s);
        } else {
          // A `.git` link or file points git at folders anywhere, this one's hooks included.
          look_at(root, git, s);
        }
        continue;  // the repository's own insides are not walked
      }
      if (type == DT_LNK) {
        struct stat st {};
        if (stat_at(dir.fd(), e->name, st) != 0 || !S_ISLNK(st.st_mode)) continue;
        std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        s.links.insert(id);
        if (known && !known->links.contains(id)) s.new_links.push_back(root.path / rel / e->name);
      } else if (type == DT_DIR) {
        pending.push_back(rel / e->name);
      }
    }
    if (dir.failed()) s.unreadable.push_back(root.path / rel);
  }
}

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

Snapshot look(const sandbox::Places& places, size_t budget, const Snapshot* known) {
  Snapshot s;
  auto bases = open_bases(places, s);
  for (auto& g : places.guard)
    if (auto* b = base_of(bases, g.path)) look_at(*b, g.path, s);
  size_t used = 0;
  for (auto& r : places.roots)
    for (auto& b : bases)
      if (b.path == r.path && !s.cut) walk(b, budget, used, s, known);
  return s;
}

Undo undo(const sandbox::Places& places, const Snapshot& before, const fs::path& data, size_t budget) {
  Undo u;
  auto after = look(places, 2 * budget, &before);
  u.cut = after.cut;
  u.unreadable = after.unreadable;
  // A new link to another repository is moved as a `.git` link would be.
  for (auto& link : after.new_links) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && leads_to_repository(link, places)) after.entries[link] = identity(st);
  }
  auto bases = open_bases(places, after);
  std::string id = new_id();
  std::vector<fs::path> gone;  // moved with everything below them
  for (auto& [path, what] : after.entries) {
    if (auto it = before.entries.find(path); it != before.entries.end() && it->second == what) continue;
    bool inside_gone = false;
    for (auto& g : gone) inside_gone = inside_gone || within(path, g);
    if (inside_gone) continue;
    auto* base = base_of(bases, path);
    UniqueFd parent(base ? open_beneath(base->fd.get(), path.parent_path().lexically_relative(base->path)) : -1);
    std::string name = path.filename().string();
    struct stat st {};
    if (!parent || stat_at(parent.get(), name.c_str(), st) != 0 || identity(st).ino != what.ino ||
        identity(st).dev != what.dev) {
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
        gone.push_back(path);
        continue;
      }
      if (errno != EXDEV) throw Error(system_text(errno));
      // The data folder is on another file system: renamed next to itself, where no program
      // looks for it.
      std::string aside = name + ".refused-" + id;
      if (move_entry(parent.get(), name.c_str(), parent.get(), aside.c_str(), RENAME_NOREPLACE) != 0)
        throw Error(system_text(errno));
      u.renamed.emplace_back(path, path.parent_path() / aside);
      gone.push_back(path);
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
  size_t budget = kWalkEntries;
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
  unsigned long next = 0;
  size_t waiting = 0;
};

Gate& gate() {
  static Gate g;
  return g;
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
    u = undo(s.places, s.before, s.data, s.budget);
  } catch (const std::exception& e) {
    u.failed.push_back(error_text(e));
  }
  lock.lock();
  s.checking = false;
  g.changed.notify_all();
  if (!u.passed()) {
    s.why = why(u);
    return false;
  }
  note += guard::note(u);
  note += kOpenedLine;
  g.shut.erase(key);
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

Cage::Cage(const sandbox::Places& places, const fs::path& data, size_t budget, std::stop_token stop)
    : places_(places), data_(data), budget_(budget) {
  std::vector<fs::path> mine;
  for (auto* list : {&places.roots, &places.git})
    for (auto& p : *list) mine.push_back(p.path);
  std::optional<Snapshot> kept;
  std::string note;  // a check of other folders has no result to go into
  {
    auto& g = gate();
    std::unique_lock lock(g.mutex);
    enter(lock, mine, &places, &kept, note, stop);
    id_ = ++g.next;
    g.cages.emplace(id_, mine);
  }
  if (kept) {
    before_ = std::move(*kept);
    return;
  }
  before_ = look(places, budget);
  if (before_.complete()) return;
  {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    g.cages.erase(id_);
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
    u = undo(places_, before_, data_, budget_);
  } catch (const std::exception& e) {
    u.failed.push_back(error_text(e));
  }
  clean_ = u.clean();
  auto& g = gate();
  std::string text = note(u);
  {
    std::lock_guard lock(g.mutex);
    auto same = std::find_if(g.shut.begin(), g.shut.end(), [&](auto& s) { return same_roots(s.second.places, places_); });
    if (u.passed()) {
      if (same != g.shut.end()) {
        g.shut.erase(same);
        text += kOpenedLine;
      }
    } else {
      if (same != g.shut.end())
        same->second.why = why(u);
      else
        g.shut.emplace(++g.next, Shut{places_, g.cages.at(id_), before_, data_, budget_, why(u), false});
      text += kShutLine;
    }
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
    if (!same) g.shut.emplace(++g.next, Shut{places_, g.cages.at(id_), before_, data_, budget_, why(Undo{}), false});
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

size_t waiting() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  return g.waiting;
}

}  // namespace tovo::guard
