#include "tools/guard.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/lib.h"

namespace tovo::guard {

namespace fs = std::filesystem;

namespace {

// A command without a cage or a git call of the program, in the gate.
struct User {
  std::vector<fs::path> folders;
  std::thread::id thread;  // the thread that entered
};

struct Gate {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::map<unsigned long, std::vector<fs::path>> cages;  // writing cages, through their landing
  std::map<unsigned long, User> users;                   // commands without a cage, git calls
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

// Whether a command without a cage or a git call runs in the folders. The calling thread's
// own uses never count: while it waits here, nothing of them runs, and a second entry of the
// same caller must not wait for its first.
bool used(const Gate& g, const std::vector<fs::path>& folders) {
  auto self = std::this_thread::get_id();
  return std::any_of(g.users.begin(), g.users.end(),
                     [&](auto& u) { return u.second.thread != self && overlap(u.second.folders, folders); });
}

// Whether something in the folders keeps a newcomer waiting: a writing cage, and for a cage
// also a command without one or a git call.
bool busy(const Gate& g, const std::vector<fs::path>& folders, bool cage) {
  bool caged = std::any_of(g.cages.begin(), g.cages.end(), [&](auto& c) { return overlap(c.second, folders); });
  return caged || (cage && used(g, folders));
}

// Waits until `folders` are free for a newcomer. Returns with the lock held.
void wait_free(std::unique_lock<std::mutex>& lock, const std::vector<fs::path>& folders, bool cage,
               std::stop_token stop) {
  auto& g = gate();
  ++g.waiting;
  struct Done {
    Gate& g;
    ~Done() { --g.waiting; }
  } done{g};
  if (!g.changed.wait(lock, stop, [&] { return !busy(g, folders, cage); }))
    throw Error("Команда остановлена пользователем", ErrorKind::stopped);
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

Use enter(const std::vector<fs::path>& roots, std::optional<mode::Repository>* repo, std::stop_token stop) {
  Use use(roots, stop);
  std::optional<mode::Repository> found;
  std::vector<fs::path> widened;
  // Each widening may wait for a cage whose landing changes what the reads see; the reads
  // are repeated until they stay the same. Folders that keep changing are not used.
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

Cage::Cage(const sandbox::Places& places, const fs::path& data, std::stop_token stop) : places_(places), data_(data) {
  std::vector<fs::path> mine;
  for (auto* list : {&places.roots, &places.git})
    for (auto& p : *list) mine.push_back(p.path);
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  wait_free(lock, mine, true, stop);
  id_ = ++g.next;
  g.cages.emplace(id_, std::move(mine));
}

std::string Cage::finish(const std::vector<land::Layer>& layers, const std::vector<Project>& known) {
  land::Landing landing;
  try {
    landing = land::land(layers, places_, known, data_);
  } catch (const std::exception& e) {
    landing.failed.push_back(error_text(e));
  }
  clean_ = landing.refused.empty() && landing.changed.empty() && landing.undone.empty() && landing.failed.empty();
  leave();
  return land::note(landing);
}

void Cage::leave() {
  if (id_ == 0) return;
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.cages.erase(id_);
    id_ = 0;
  }
  g.changed.notify_all();
}

Cage::~Cage() { leave(); }

Use::Use(std::vector<fs::path> folders, std::stop_token stop) {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  wait_free(lock, folders, false, stop);
  id_ = ++g.next;
  g.users.emplace(id_, User{std::move(folders), std::this_thread::get_id()});
}

void Use::widen(const std::vector<fs::path>& more, std::stop_token stop) {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  wait_free(lock, more, false, stop);
  auto& self = g.users.at(id_);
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
