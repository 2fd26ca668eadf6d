#include "tools/land.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/lib.h"
#include "tools/beneath.h"
#include "tools/judge.h"

namespace tovo::land {

namespace fs = std::filesystem;

namespace {

// Files landed by copying, by their identity in the upper folder: a second name of one of
// them becomes a hard link to the first.
struct Copied {
  std::map<std::pair<dev_t, ino_t>, std::pair<UniqueFd, std::string>> first;
};

// Applies a judged plan to the real folders.
class Applier {
 public:
  explicit Applier(const std::vector<Layer>& layers) : layers_(layers), roots_(layers.size()) {}

  void apply(const Action& a) {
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

 private:
  struct Open {
    UniqueFd real, upper;
  };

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
  std::vector<Open> roots_;
  Copied copied_;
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
  Landing out;
  auto plan = judge(layers, places, known, data, out);
  Applier applier(layers);
  for (auto& a : plan) {
    if (step) step(out.landed);
    try {
      applier.apply(a);
      ++out.landed;
    } catch (const std::exception& e) {
      out.failed.push_back(fmt::format("{} ({})", (layers[a.layer].real / a.rel).string(), error_text(e)));
    }
  }
  return out;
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

}  // namespace tovo::land
