#include "tools/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace tovo::land {

namespace fs = std::filesystem;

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
// its end, never leaving `base`. Where openat2 is missing (before Linux 5.6), the owner's
// permissions must come back on the way, or the path is longer than the system takes at
// once (a deep tree), it goes one name at a time.
int open_beneath(int base, const fs::path& rel) {
  if (rel.empty() || rel == ".") return fcntl(base, F_DUPFD_CLOEXEC, 3);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how));
  if (fd >= 0 || (errno != ENOSYS && errno != EACCES && errno != EAGAIN && errno != EPERM &&
                  errno != ENAMETOOLONG))
    return fd;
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

// Removes the entry `name` of `at` with everything in it, following no link. The walk keeps
// one folder open and, per level, only what identifies the folder and the names of its
// folders still to go: a tree of any depth is removed without recursion and without a
// descriptor per level. It climbs back by "..", checked against the folder it came from, so
// a folder moved away meanwhile stops the walk instead of leading it elsewhere.
void remove_tree(int at, const char* name) {
  if (unlinkat(at, name, 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM && errno != EACCES) fail(errno);
  if (errno == EACCES) restore_owner(at, S_IRWXU);
  auto st = stat_at(at, name);
  if (st && !S_ISDIR(st->st_mode)) {
    if (unlinkat(at, name, 0) != 0 && errno != ENOENT) fail(errno);
    return;
  }
  struct Level {
    dev_t dev;
    ino_t ino;
    std::string name;               // its name in the folder above
    std::vector<std::string> left;  // its folders still to remove
  };
  std::vector<Level> levels;
  UniqueFd here;
  // Opens the folder `entry` of `parent`, removes what is not a folder in it and takes it as
  // the current level.
  auto enter = [&](int parent, const std::string& entry) -> bool {
    UniqueFd dir(open_folder(parent, entry.c_str()));
    if (!dir) {
      if (errno == ENOENT) return false;
      fail(errno);
    }
    restore_owner(dir.get(), S_IRWXU);
    struct stat own {};
    if (fstat(dir.get(), &own) != 0) fail(errno);
    Level level{own.st_dev, own.st_ino, entry, {}};
    for (auto& n : names_in(dir.get())) {
      if (unlinkat(dir.get(), n.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) fail(errno);
      level.left.push_back(std::move(n));
    }
    std::reverse(level.left.begin(), level.left.end());
    levels.push_back(std::move(level));
    here = std::move(dir);
    return true;
  };
  if (!enter(at, name)) return;
  while (!levels.empty()) {
    auto& level = levels.back();
    if (!level.left.empty()) {
      std::string next = std::move(level.left.back());
      level.left.pop_back();
      auto inner = stat_at(here.get(), next.c_str());
      if (!inner) continue;
      if (!S_ISDIR(inner->st_mode)) {
        if (unlinkat(here.get(), next.c_str(), 0) != 0 && errno != ENOENT) fail(errno);
        continue;
      }
      enter(here.get(), next);
      continue;
    }
    std::string gone = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) {
      here.reset();
      if (unlinkat(at, gone.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno);
      return;
    }
    UniqueFd up(openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st_up {};
    if (!up || fstat(up.get(), &st_up) != 0) fail(errno);
    if (st_up.st_dev != levels.back().dev || st_up.st_ino != levels.back().ino) fail(ESTALE);
    here = std::move(up);
    if (unlinkat(here.get(), gone.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno);
  }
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

bool keep_entry(Landing& out, const fs::path& data, int at, const std::string& name, const fs::path& path,
                std::string* error) {
  try {
    if (out.kept.empty()) {
      fs::path refused = data / "refused";
      if (mkdir(refused.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
      fs::path kept = refused / new_id();
      if (mkdir(kept.c_str(), 0700) != 0) fail(errno);
      out.kept = kept;
    }
    // One name at a time: the path of an entry kept from a deep tree may be longer than the
    // system takes at once.
    UniqueFd to(open(out.kept.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!to) fail(errno);
    for (auto& part : path.relative_path().parent_path()) {
      if (mkdirat(to.get(), part.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
      to.reset(open_folder(to.get(), part.c_str()));
      if (!to) fail(errno);
    }
    if (renameat(at, name.c_str(), to.get(), path.filename().c_str()) != 0) fail(errno);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = error_text(e);
    return false;
  }
}

void keep(Landing& out, const fs::path& data, int at, const std::string& name, const fs::path& path, bool state) {
  (state ? out.undone : out.refused).push_back(path);
  std::string error;
  // Where it cannot be kept it stays in the upper folder, which goes with the layers.
  if (!keep_entry(out, data, at, name, path, &error))
    out.failed.push_back(fmt::format("{} (не сохранено: {})", path.string(), error));
}

}  // namespace tovo::land
