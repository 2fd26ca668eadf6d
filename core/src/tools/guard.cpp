#include "tools/guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/lib.h"
#include "tools/tools.h"

namespace tovo::guard {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitNames[] = {"hooks", "config", "commondir"};

Identity identity(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_mode & S_IFMT}; }

int dup_fd(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Opens the folder `rel` below the folder `base` without following any link on the way or at
// the end; -1 when there is none (or a link stands somewhere on the way).
int open_beneath(int base, const fs::path& rel) {
  if (rel.empty() || rel == ".") return dup_fd(base);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  int fd = static_cast<int>(syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how));
  if (fd >= 0 || errno != ENOSYS) return fd;
  // Kernels before 5.6: one component at a time.
  UniqueFd at(dup_fd(base));
  for (auto& part : rel) {
    if (!at || part == "." || part == "..") return -1;
    at.reset(openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  }
  return at.release();
}

// A root or git folder, open for the walks: the places' paths are canonical and every one of
// them is a mount point inside the cage, so the command could not have replaced it.
struct Base {
  fs::path path;
  UniqueFd fd;
};

std::vector<Base> open_bases(const mode::Places& places) {
  std::vector<Base> bases;
  for (auto* list : {&places.roots, &places.git})
    for (auto& p : *list) {
      int fd = open(p.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) bases.push_back({p.path, UniqueFd(fd)});
    }
  return bases;
}

// The deepest base holding the path.
const Base* base_of(const std::vector<Base>& bases, const fs::path& path) {
  const Base* best = nullptr;
  for (auto& b : bases)
    if (path != b.path && tools::within(path, b.path) &&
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
  for (size_t i = 0; i < parts.size() && at; ++i) {
    struct stat st {};
    if (fstatat(at.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    where /= parts[i];
    if (i + 1 == parts.size() || S_ISLNK(st.st_mode)) {
      s.entries[where] = identity(st);
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    at.reset(openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  }
}

// Walks a root for `.git` entries below it, reading at most `budget` entries in all.
void walk(const Base& root, size_t budget, size_t& used, Snapshot& s) {
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty() && s.complete) {
    fs::path rel = std::move(pending.back());
    pending.pop_back();
    int fd = open_beneath(root.fd.get(), rel);
    if (fd < 0) continue;  // gone, or a link: nothing below it is the project's
    DIR* dir = fdopendir(fd);
    if (!dir) {
      close(fd);
      continue;
    }
    while (dirent* e = readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++used > budget) {
        s.complete = false;
        break;
      }
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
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
      if (type == DT_DIR) pending.push_back(rel / e->d_name);
    }
    closedir(dir);
  }
}

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Makes the folder for moved entries: data/refused/<id>, ours alone.
fs::path make_kept(const fs::path& data, const std::string& id) {
  fs::path refused = data / "refused";
  if (mkdir(refused.c_str(), 0700) != 0 && errno != EEXIST) throw Error(system_text(errno));
  fs::path kept = refused / id;
  if (mkdir(kept.c_str(), 0700) != 0) throw Error(system_text(errno));
  return kept;
}

}  // namespace

Snapshot look(const mode::Places& places, size_t budget) {
  Snapshot s;
  auto bases = open_bases(places);
  for (auto& g : places.guard)
    if (auto* b = base_of(bases, g.path)) look_at(*b, g.path, s);
  size_t used = 0;
  for (auto& r : places.roots)
    for (auto& b : bases)
      if (b.path == r.path && s.complete) walk(b, budget, used, s);
  return s;
}

Undo undo(const mode::Places& places, const Snapshot& before, const fs::path& data, size_t budget) {
  Undo u;
  auto after = look(places, 2 * budget);
  u.complete = after.complete;
  auto bases = open_bases(places);
  std::string id = new_id();
  std::vector<fs::path> gone;  // moved with everything below them
  for (auto& [path, what] : after.entries) {
    if (auto it = before.entries.find(path); it != before.entries.end() && it->second == what) continue;
    bool inside_gone = false;
    for (auto& g : gone) inside_gone = inside_gone || tools::within(path, g);
    if (inside_gone) continue;
    auto* base = base_of(bases, path);
    UniqueFd parent(base ? open_beneath(base->fd.get(), path.parent_path().lexically_relative(base->path)) : -1);
    std::string name = path.filename().string();
    struct stat st {};
    if (!parent || fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || identity(st) != what) {
      u.failed.push_back(fmt::format("{} (изменилось во время проверки)", path.string()));
      continue;
    }
    try {
      if (u.kept.empty()) u.kept = make_kept(data, id);
      fs::path folder = u.kept / path.relative_path().parent_path();
      fs::create_directories(folder);
      UniqueFd to(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      if (!to) throw Error(system_text(errno));
      if (renameat(parent.get(), name.c_str(), to.get(), name.c_str()) == 0) {
        u.moved.push_back(path);
        gone.push_back(path);
        continue;
      }
      if (errno != EXDEV) throw Error(system_text(errno));
      // The data folder is on another file system: renamed next to itself, where no program
      // looks for it.
      std::string aside = name + ".refused-" + id;
      if (renameat2(parent.get(), name.c_str(), parent.get(), aside.c_str(), RENAME_NOREPLACE) != 0)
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
                        list(u.moved, [](const fs::path& p) { return p.string(); }), u.kept.string());
  if (!u.renamed.empty())
    text += fmt::format("\n[Песочница убрала созданное в защищённых местах, переименовав рядом: {}]",
                        list(u.renamed, [](const auto& p) { return p.first.string() + " → " + p.second.filename().string(); }));
  if (!u.failed.empty())
    text += fmt::format(
        "\n[Песочница не смогла убрать созданное в защищённых местах: {}. Не запускай git и другие программы в "
        "проекте без песочницы, пока пользователь не проверит эти места]",
        list(u.failed, [](const std::string& s) { return s; }));
  if (!u.complete)
    text +=
        "\n[Песочница не проверила весь проект после команды: в нём слишком много файлов. Вложенные папки .git "
        "могли получить хуки или настройки; не запускай git в них без песочницы, пока пользователь их не проверит]";
  return text;
}

// ---- Gate ----

namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::map<unsigned long, std::vector<fs::path>> held;
  unsigned long next = 0;
};

Gate& gate() {
  static Gate g;
  return g;
}

bool overlap(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  for (auto& x : a)
    for (auto& y : b)
      if (tools::within(x, y) || tools::within(y, x)) return true;
  return false;
}

}  // namespace

Hold::Hold(std::vector<fs::path> roots) {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  id_ = ++g.next;
  g.held.emplace(id_, std::move(roots));
}

Hold::~Hold() {
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.held.erase(id_);
  }
  g.changed.notify_all();
}

bool wait_for_cages(const std::vector<fs::path>& roots, std::stop_token stop) {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  return g.changed.wait(lock, stop, [&] {
    for (auto& [id, held] : g.held)
      if (overlap(held, roots)) return false;
    return true;
  });
}

}  // namespace tovo::guard
