#include "tools/land.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/sync.h"
#include "tools/beneath.h"
#include "tools/judge.h"

namespace tovo::land {

namespace fs = std::filesystem;

std::function<void(const fs::path&, std::string_view)> between_steps;

namespace {

constexpr std::string_view kAside = ".tovo-landing-";
constexpr const char* kRecord = "record";

// The cages of this process that run or land now, or whose layers are being removed: the
// program's end waits for them.
struct Alive {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  int removing = 0;  // of count: layers being removed on a thread of their own
};
Alive& alive() {
  static auto& a = *new Alive;  // never destroyed: a removal may still end while the program does
  // A child made by fork has none of the threads that remove layers: it waits for none.
  static bool forks = pthread_atfork([] { alive().mutex.lock(); }, [] { alive().mutex.unlock(); },
                                     [] {
                                       auto& c = alive();
                                       c.count -= c.removing;
                                       c.removing = 0;
                                       c.mutex.unlock();
                                     }) == 0;
  (void)forks;
  return a;
}

// Waits up to `bound` until `done` holds of the cages alive; whether it does.
template <class Done>
bool wait_alive(std::chrono::milliseconds bound, Done done) {
  auto& a = alive();
  std::unique_lock lock(a.mutex);
  return a.changed.wait_for(lock, bound, [&] { return done(a); });
}

// One cage's layers are gone: nothing of it is left.
void removed() {
  auto& a = alive();
  {
    std::lock_guard lock(a.mutex);
    --a.count;
    --a.removing;
  }
  a.changed.notify_all();
}

// The record of one command's cage, in its folder of the data folder: the real folders of
// its layers, how far its landing got, and each copy the landing makes beside its place in
// a user's folder, written before the copy is made. The next start reads it when the
// program ended before the cage was done (see `sweep`).
class Record {
 public:
  explicit Record(const fs::path& folder)
      : fd_(open((folder / kRecord).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
  // False where the line could not be written; a path with a line break is never written.
  bool line(std::string_view word, const fs::path& path = {}) {
    std::string text = path.empty() ? std::string(word) : fmt::format("{} {}", word, path.string());
    if (!fd_ || text.find('\n') != std::string::npos) return false;
    return write_all(fd_.get(), text + "\n") == 0;
  }

 private:
  UniqueFd fd_;
};

fs::path cage_folder(const std::vector<Layer>& layers) {
  return layers.empty() ? fs::path() : layers.front().upper.parent_path().parent_path();
}

bool newer(const struct timespec& t, const struct timespec& than) {
  return t.tv_sec != than.tv_sec ? t.tv_sec > than.tv_sec : t.tv_nsec > than.tv_nsec;
}

void between(const fs::path& path, std::string_view step) {
  if (between_steps) between_steps(path, step);
}

// Files landed by copying, by their identity in the upper folder: a second name of one of
// them becomes a hard link to the first.
struct Copied {
  std::map<std::pair<dev_t, ino_t>, std::pair<UniqueFd, std::string>> first;
};

// Climbs from the open folder `here` to the folder above it, which must be the one with the
// identity `dev`/`ino`: a folder moved away meanwhile stops the walk.
UniqueFd climb(int here, dev_t dev, ino_t ino) {
  UniqueFd up(openat(here, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!up || fstat(up.get(), &st) != 0) fail(errno);
  if (st.st_dev != dev || st.st_ino != ino) fail(ESTALE);
  return up;
}

// Applies a judged plan to the real folders.
class Applier {
 public:
  Applier(const std::vector<Layer>& layers, const fs::path& data, Landing& out)
      : layers_(layers), data_(data), out_(out), roots_(layers.size()), record_(cage_folder(layers)) {}

  Record& record() { return record_; }

  // Applies one step; false when the real entry changed while the command ran, and the
  // command's version was kept back instead.
  bool apply(const Action& a) {
    auto o = parents(a);
    std::string name = a.rel.filename().string();
    fs::path path = layers_[a.layer].real / a.rel;
    if (changed(a, o.real.get(), name)) {
      out_.changed.push_back(path);
      if (a.op == Op::place) {
        std::string error;
        if (!keep_entry(out_, data_, o.upper.get(), name, path, &error))
          out_.failed.push_back(fmt::format("{} (не сохранено: {})", path.string(), error));
      }
      return false;
    }
    switch (a.op) {
      case Op::remove:
        writable(o.real.get(), [&] { remove_tree(o.real.get(), name.c_str()); });
        return true;
      case Op::mode: {
        UniqueFd dir(open_folder(o.real.get(), name.c_str()));
        if (!dir || fchmod(dir.get(), a.mode) != 0) fail(errno);
        return true;
      }
      case Op::place:
        writable(o.real.get(), [&] { place(o.upper.get(), o.real.get(), name, path); });
        return true;
    }
    return true;
  }

  // Keeps the command's version of an entry that could not be applied under refused/.
  void keep_failed(const Action& a) {
    if (a.op != Op::place) return;
    try {
      auto& root = upper_root(a.layer);
      UniqueFd upper(open_beneath(root.get(), a.rel.parent_path()));
      std::string name = a.rel.filename().string();
      if (!upper || !stat_at(upper.get(), name.c_str())) return;
      fs::path path = layers_[a.layer].real / a.rel;
      std::string error;
      if (keep_entry(out_, data_, upper.get(), name, path, &error))
        out_.failed_kept = true;
      else
        out_.failed.push_back(fmt::format("{} (не сохранено: {})", path.string(), error));
    } catch (const std::exception&) {  // it goes with the layers; the failure is named already
    }
  }

 private:
  struct Open {
    UniqueFd real, upper;
  };

  UniqueFd& upper_root(size_t layer) {
    parents_of(layer);
    return roots_[layer].upper;
  }
  void parents_of(size_t i) {
    auto& layer = layers_[i];
    if (roots_[i].real) return;
    roots_[i].real.reset(open(layer.real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    roots_[i].upper.reset(open(layer.upper.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!roots_[i].real || !roots_[i].upper) {
      int err = errno;
      roots_[i] = {};
      fail(err);
    }
  }

  Open parents(const Action& a) {
    parents_of(a.layer);
    Open o;
    o.real = open_beneath_or_throw(roots_[a.layer].real.get(), a.rel.parent_path());
    if (a.op == Op::place) o.upper = open_beneath_or_throw(roots_[a.layer].upper.get(), a.rel.parent_path());
    return o;
  }

  // Whether the user changed the real entry after the cage began: one look at it, by its
  // change time, which no one sets at will. A new entry must still be missing, a replaced
  // or deleted one still there and unchanged. Objects are named by what they hold and land
  // whatever stands there; a folder's own permissions follow the command's.
  bool changed(const Action& a, int real, const std::string& name) const {
    if (a.rank == kObjects || a.rank == kObjectsGone || a.op == Op::mode) return false;
    auto st = stat_at(real, name.c_str());
    if (!st && errno != ENOENT) fail(errno);
    auto& began = layers_[a.layer].began;
    if (a.op == Op::remove) return st && newer(st->st_ctim, began);
    if (!a.replace) return st.has_value();
    return !st || newer(st->st_ctim, began);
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

  // Puts the entry `name` of the upper folder in place of the real one, never removing the
  // real entry before the new one stands at its name: a file or link goes over a file or
  // link by one rename; where a folder meets a file, the two are exchanged and what was
  // swapped out is removed afterwards. Where the data folder is on another file system, the
  // entry is copied beside its place first, under a name the record keeps.
  void place(int upper, int real, const std::string& name, const fs::path& path) {
    auto up = stat_at(upper, name.c_str());
    if (!up) fail(errno);
    auto now = stat_at(real, name.c_str());
    bool exchange = now && (S_ISDIR(now->st_mode) || S_ISDIR(up->st_mode));
    if (!exchange) {
      if (renameat(upper, name.c_str(), real, name.c_str()) == 0) return;
    } else if (renameat2(upper, name.c_str(), real, name.c_str(), RENAME_EXCHANGE) == 0) {
      between(path, "exchanged");
      try {
        remove_tree(upper, name.c_str());
      } catch (const std::exception&) {  // the user's old entry, left in the layers that go
      }
      return;
    }
    int why = errno;
    if (why != EXDEV && why != EINVAL) fail(why);
    std::string aside = fmt::format("{}{}", kAside, new_id());
    if (!record_.line("aside", path.parent_path() / aside)) fail(EIO);
    try {
      if (why == EXDEV) {
        copy(upper, name, real, aside, name);
        between(path, "copied");
      } else if (renameat(upper, name.c_str(), real, aside.c_str()) != 0) {
        fail(errno);
      }
      swap_in(real, aside, name, now.has_value(), exchange, path);
    } catch (...) {
      try {
        remove_tree(real, aside.c_str());
      } catch (const std::exception&) {  // the next start's sweep removes it
      }
      throw;
    }
  }

  // Puts the entry `aside` of the real folder at `name`, in place of what stands there.
  void swap_in(int real, const std::string& aside, const std::string& name, bool there, bool exchange,
               const fs::path& path) {
    if (!there || !exchange) {
      if (renameat(real, aside.c_str(), real, name.c_str()) != 0) fail(errno);
      return;
    }
    if (renameat2(real, aside.c_str(), real, name.c_str(), RENAME_EXCHANGE) == 0) {
      between(path, "exchanged");
      remove_tree(real, aside.c_str());
      return;
    }
    if (errno != EINVAL) fail(errno);
    // No exchange on this file system: the old entry steps aside under a recorded name
    // first, so that one of the two always stands at the name or beside it.
    std::string old = fmt::format("{}{}", kAside, new_id());
    if (!record_.line("aside", path.parent_path() / old)) fail(EIO);
    if (renameat(real, name.c_str(), real, old.c_str()) != 0) fail(errno);
    between(path, "aside");
    if (renameat(real, aside.c_str(), real, name.c_str()) != 0) {
      int err = errno;
      renameat(real, old.c_str(), real, name.c_str());
      fail(err);
    }
    remove_tree(real, old.c_str());
  }

  // Copies the entry `name` of `from` to `to_name` in `to`, where it is to be known as
  // `known_as` once in place. A folder is copied with a walk that keeps, per level, the
  // identities of the two folders and the names still to copy: one pair of folders open at
  // a time, whatever the depth.
  void copy(int from, const std::string& name, int to, const std::string& to_name, const std::string& known_as) {
    auto st = stat_at(from, name.c_str());
    if (!st) fail(errno);
    if (!S_ISDIR(st->st_mode)) return copy_entry(from, name, *st, to, to_name, known_as);
    struct Level {
      dev_t src_dev, dst_dev;
      ino_t src_ino, dst_ino;
      struct stat st;
      std::vector<std::string> left;
    };
    std::vector<Level> levels;
    UniqueFd src, dst;
    auto enter = [&](int src_at, const std::string& n, int dst_at, const std::string& dst_name,
                     const struct stat& own) {
      UniqueFd s(open_folder(src_at, n.c_str()));
      if (!s || mkdirat(dst_at, dst_name.c_str(), 0700) != 0) fail(errno);
      UniqueFd d(open_folder(dst_at, dst_name.c_str()));
      struct stat ds {};
      if (!d || fstat(d.get(), &ds) != 0) fail(errno);
      auto names = names_in(s.get());
      std::reverse(names.begin(), names.end());
      levels.push_back({own.st_dev, ds.st_dev, own.st_ino, ds.st_ino, own, std::move(names)});
      src = std::move(s);
      dst = std::move(d);
    };
    enter(from, name, to, to_name, *st);
    while (!levels.empty()) {
      auto& level = levels.back();
      if (!level.left.empty()) {
        std::string n = std::move(level.left.back());
        level.left.pop_back();
        auto inner = stat_at(src.get(), n.c_str());
        if (!inner) fail(errno);
        if (S_ISDIR(inner->st_mode))
          enter(src.get(), n, dst.get(), n, *inner);
        else
          copy_entry(src.get(), n, *inner, dst.get(), n, n);
        continue;
      }
      // Its permissions and times once everything in it is there.
      struct timespec times[2] = {level.st.st_atim, level.st.st_mtim};
      mode_t mode = level.st.st_mode & 07777;
      levels.pop_back();
      UniqueFd src_up, dst_up;
      if (!levels.empty()) {
        src_up = climb(src.get(), levels.back().src_dev, levels.back().src_ino);
        dst_up = climb(dst.get(), levels.back().dst_dev, levels.back().dst_ino);
      }
      fchmod(dst.get(), mode);
      futimens(dst.get(), times);
      src = std::move(src_up);
      dst = std::move(dst_up);
    }
  }

  // Copies one entry that is not a folder.
  void copy_entry(int from, const std::string& name, const struct stat& st, int to, const std::string& to_name,
                  const std::string& known_as) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      ssize_t n = readlinkat(from, name.c_str(), target.data(), target.size() - 1);
      if (n < 0) fail(errno);
      target.resize(static_cast<size_t>(n));
      if (symlinkat(target.c_str(), to, to_name.c_str()) != 0) fail(errno);
      utimensat(to, to_name.c_str(), times, AT_SYMLINK_NOFOLLOW);
      return;
    }
    if (!S_ISREG(st.st_mode)) fail(EINVAL);
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (st.st_nlink > 1)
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
    constexpr size_t kBuffer = 1 << 20;
    if (!buffer_) buffer_ = std::make_unique<char[]>(kBuffer);
    for (;;) {
      ssize_t n = read(src.get(), buffer_.get(), kBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(errno);
      if (n == 0) break;
      if (int err = write_all(dst.get(), std::string_view(buffer_.get(), static_cast<size_t>(n))); err != 0)
        fail(err);
    }
    if (fchmod(dst.get(), st.st_mode & 0777 & ~(S_ISUID | S_ISGID)) != 0 || futimens(dst.get(), times) != 0)
      fail(errno);
    if (st.st_nlink > 1) {
      // A later name links to this one once it is in place: the folder it was copied into,
      // and its name there (a copied folder keeps its names).
      UniqueFd where(fcntl(to, F_DUPFD_CLOEXEC, 3));
      copied_.first.emplace(id, std::make_pair(std::move(where), known_as));
    }
  }

  const std::vector<Layer>& layers_;
  fs::path data_;
  Landing& out_;
  std::vector<Open> roots_;
  Record record_;
  Copied copied_;
  std::unique_ptr<char[]> buffer_;
};

std::string list_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (auto& p : paths) out += (out.empty() ? "" : ", ") + p.string();
  return out;
}

}  // namespace

Layers::Layers(const fs::path& data, const std::vector<fs::path>& folders) {
  // Taken before anything of the command runs: a real entry changed later is the user's.
  struct timespec began {};
  clock_gettime(CLOCK_REALTIME, &began);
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
    Record record(folder_);
    for (size_t i = 0; i < folders.size(); ++i) {
      fs::path layer = folder_ / std::to_string(i);
      Layer l{folders[i], layer / "upper", layer / "work", began};
      for (auto* p : {&layer, &l.upper, &l.work})
        if (mkdir(p->c_str(), 0700) != 0)
          throw Error(fmt::format("Папка песочницы не создана: {}", p->string()), system_text(errno));
      record.line("folder", l.real);
      layers_.push_back(std::move(l));
    }
  } catch (...) {
    try {
      remove_path(folder_);
    } catch (const std::exception&) {  // sweep takes it at the next start
    }
    throw;
  }
  auto& a = alive();
  std::lock_guard lock(a.mutex);
  ++a.count;
}

Layers::~Layers() {
  if (folder_.empty()) return;
  auto remove = [](const fs::path& folder) {
    try {
      remove_path(folder);
    } catch (const std::exception&) {
      // Left for the sweep at the next start: nothing in it ever lands.
    }
  };
  // On a thread of its own: the command's result does not wait for folders nothing reads any
  // more.
  auto& a = alive();
  {
    std::lock_guard lock(a.mutex);
    ++a.removing;
  }
  try {
    spawn_thread("layers-removal", [folder = folder_, remove] {
      remove(folder);
      removed();
    }).detach();
  } catch (const std::exception&) {
    remove(folder_);
    removed();
  }
}

fs::path Layers::keep_all(const fs::path& data) {
  Landing kept;
  for (auto& l : layers_) {
    UniqueFd layer(open(l.upper.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!layer) continue;
    // Moving a folder needs write permission on it, which the command may have taken.
    if (UniqueFd upper(openat(layer.get(), l.upper.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)); upper)
      restore_owner(upper.get(), S_IRWXU);
    keep_entry(kept, data, layer.get(), l.upper.filename(), l.real, nullptr);
  }
  return kept.kept;
}

Landing land(const std::vector<Layer>& layers, const sandbox::Places& places, const std::vector<Project>& known,
             const fs::path& data) {
  return land(layers, places, known, data, {});
}

Landing land(const std::vector<Layer>& layers, const sandbox::Places& places, const std::vector<Project>& known,
             const fs::path& data, const std::function<void(size_t)>& step) {
  Landing out;
  auto plan = judge(layers, places, known, data, out);
  Applier applier(layers, data, out);
  if (!plan.empty()) applier.record().line("landing");
  for (auto& a : plan) {
    if (step) step(out.landed);
    try {
      if (applier.apply(a) && ++out.landed == 1) applier.record().line("landed");
    } catch (const std::exception& e) {
      out.failed.push_back(fmt::format("{} ({})", (layers[a.layer].real / a.rel).string(), error_text(e)));
      applier.keep_failed(a);
    }
  }
  applier.record().line("done");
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
  if (!landing.changed.empty())
    text += fmt::format("\n[Песочница не перенесла в проект то, что записала команда, туда, где файл изменён, "
                        "пока шла команда: {}; в проекте осталась ваша версия, версия команды сохранена в {}]",
                        list_paths(landing.changed), landing.kept.empty() ? "—" : landing.kept.string());
  if (!landing.undone.empty())
    text += fmt::format("\n[Песочница не перенесла в проект состояние ребейза: в его план добавлены команды exec или "
                        "стратегия слияния, которые git запустил бы при продолжении ({}); сохранено в {}]",
                        list_paths(landing.undone), landing.kept.string());
  if (!landing.failed.empty()) {
    std::string items;
    for (auto& f : landing.failed) items += (items.empty() ? "" : ", ") + f;
    text += fmt::format("\n[Песочница не смогла перенести в проект: {}", items);
    if (landing.failed_kept) text += fmt::format("; версия команды сохранена в {}", landing.kept.string());
    text += "]";
  }
  return text;
}

namespace {

// Reads a cage's record and removes the copies its landing left beside their places.
Cut read_record(int cage) {
  Cut cut;
  auto record = read_small(cage, kRecord, 64 << 20);
  if (!record.text) return cut;
  std::string_view text = *record.text;
  for (size_t at = 0; at < text.size();) {
    auto end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    auto space = line.find(' ');
    auto word = line.substr(0, space);
    fs::path path = space == std::string_view::npos ? fs::path() : fs::path(std::string(line.substr(space + 1)));
    if (word == "folder" && path.is_absolute()) cut.folders.push_back(path);
    if (word == "landing") cut.landing = true;
    if (word == "landed") cut.landed = true;
    if (word == "done") cut.done = true;
    if (word == "aside" && path.is_absolute() && path.filename().string().starts_with(kAside)) {
      try {
        UniqueFd parent(open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (parent) remove_tree(parent.get(), path.filename().c_str());
      } catch (const std::exception&) {  // tried again at the next start
        cut.left = true;
      }
    }
  }
  return cut;
}

// The bytes a kept entry takes, by a walk with one folder open at a time.
uint64_t tree_bytes(int at, const std::string& name) {
  auto st = stat_at(at, name.c_str());
  if (!st) return 0;
  uint64_t bytes = static_cast<uint64_t>(st->st_blocks) * 512;
  if (!S_ISDIR(st->st_mode)) return bytes;
  struct Level {
    dev_t dev;
    ino_t ino;
    std::vector<std::string> left;
  };
  std::vector<Level> levels;
  UniqueFd here;
  auto enter = [&](int parent, const std::string& n) {
    UniqueFd dir(open_folder(parent, n.c_str()));
    struct stat own {};
    if (!dir || fstat(dir.get(), &own) != 0) return;
    levels.push_back({own.st_dev, own.st_ino, names_in(dir.get())});
    here = std::move(dir);
  };
  enter(at, name);
  while (!levels.empty()) {
    auto& level = levels.back();
    if (!level.left.empty()) {
      std::string n = std::move(level.left.back());
      level.left.pop_back();
      auto inner = stat_at(here.get(), n.c_str());
      if (!inner) continue;
      bytes += static_cast<uint64_t>(inner->st_blocks) * 512;
      if (S_ISDIR(inner->st_mode)) enter(here.get(), n);
      continue;
    }
    levels.pop_back();
    if (!levels.empty()) here = climb(here.get(), levels.back().dev, levels.back().ino);
  }
  return bytes;
}

}  // namespace

std::vector<Cut> sweep(const fs::path& data) noexcept {
  std::vector<Cut> cuts;
  // The layers this process still removes are no cut command's.
  wait_alive(std::chrono::seconds(30), [](const Alive& a) { return a.removing == 0; });
  try {
    fs::path cages = data / "cages";
    UniqueFd dir(open(cages.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir) return cuts;
    restore_owner(dir.get(), S_IRWXU);
    for (auto& name : names_in(dir.get())) {
      try {
        UniqueFd cage(open_folder(dir.get(), name.c_str()));
        if (cage) {
          auto cut = read_record(cage.get());
          if (!cut.folders.empty()) cuts.push_back(std::move(cut));
        }
      } catch (const std::exception&) {  // its copies stay; the rest goes
      }
      try {
        remove_tree(dir.get(), name.c_str());
      } catch (const std::exception&) {
        // Tried again at the next start; nothing in it ever lands.
      }
    }
  } catch (...) {
    // A start never fails here: what is left stays for the next one.
  }
  return cuts;
}

void prune_refused(const fs::path& data) noexcept {
  constexpr int64_t kMaxAge = 30LL * 24 * 3600;
  constexpr uint64_t kMaxBytes = 1ULL << 30;
  try {
    fs::path refused = data / "refused";
    UniqueFd dir(open(refused.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir) return;
    struct Kept {
      int64_t when;
      std::string name;
      uint64_t bytes;
    };
    std::vector<Kept> kept;
    int64_t now = now_ms() / 1000;
    for (auto& name : names_in(dir.get())) {
      auto st = stat_at(dir.get(), name.c_str());
      if (!st) continue;
      try {
        if (now - st->st_mtim.tv_sec > kMaxAge)
          remove_tree(dir.get(), name.c_str());
        else
          kept.push_back({st->st_mtim.tv_sec, name, tree_bytes(dir.get(), name)});
      } catch (const std::exception&) {  // tried again at the next start
      }
    }
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.when > b.when; });
    uint64_t total = 0;
    for (auto& k : kept) {
      total += k.bytes;
      if (total <= kMaxBytes) continue;
      try {
        remove_tree(dir.get(), k.name.c_str());
      } catch (const std::exception&) {
      }
    }
  } catch (...) {
  }
}

bool wait_idle(std::chrono::milliseconds bound) {
  return wait_alive(bound, [](const Alive& a) { return a.count == 0; });
}

std::string cut_note(const Cut& cut) {
  if (!cut.landing)
    return "Приложение закрылось во время выполнения команды в песочнице: ничего из того, что она записала, не "
           "перенесено в проект";
  if (cut.done)
    return "Приложение закрылось после того, как всё, что записала команда в песочнице, перенесено в проект";
  if (!cut.landed)
    return "Приложение закрылось, когда перенос в проект того, что записала команда в песочнице, только начался: "
           "ничего не перенесено";
  return "Приложение закрылось во время переноса в проект того, что записала команда в песочнице: перенесена только "
         "часть";
}

}  // namespace tovo::land
