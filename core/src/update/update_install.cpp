// Installing a staged update: the request from the page, and the helper that swaps the
// bundles, watches the new version start and rolls back when it does not.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "base/proc.h"
#include "update/update.h"

namespace tovo::update {

namespace fs = std::filesystem;

namespace {

void save_quietly(const fs::path& data, const Saved& saved) {
  try {
    save(data, saved);
  } catch (const Error&) {
  }
}

void roll_back(const fs::path& data, const fs::path& installed, const fs::path& staged,
               const std::string& v, const Limits& limits) {
  UniqueFd held = lock(data, limits.helper_lock);
  if (!held) return;
  Saved saved = load(data);
  saved.pending.reset();
  try {
    swap(staged, installed);
    saved.notice = fmt::format("Версия {} не запустилась, вернулась прежняя", v);
  } catch (const Error& e) {
    saved.notice =
        fmt::format("Версия {} не запустилась, вернуть прежнюю не вышло: {}", v, error_text(e));
  }
  saved.failed.push_back(v);
  save_quietly(data, saved);
  held.reset();
  open(installed);
}

}  // namespace

void install(App& app) {
  auto attached = app.updater.attached();
  if (!attached) throw Error("Обновлять нечего: приложение запущено из исходников");
  if (app.updater.status().phase != "ready") throw Error("Обновление ещё не скачано");
  if (!app.running().empty() || app.importing.load())
    throw Error("Обновление установится, когда закончится работа");
  ready_place(attached->bundle, app.dir);
  helper(app.dir, attached->bundle);
}

void finish(const fs::path& data, const fs::path& installed, const Limits& limits) {
  UniqueFd held = lock(data, limits.helper_lock);
  if (!held) return;
  Saved saved = load(data);
  if (!saved.staged) return;
  std::string v = *saved.staged;
  fs::path staged;
  try {
    staged = bundle_in(home(data) / v);
    swap(staged, installed);
  } catch (const Error& e) {
    saved.held = true;
    saved.notice = fmt::format("Версия {} не установилась: {}", v, error_text(e));
    save_quietly(data, saved);
    held.reset();
    open(installed);
    return;
  }
  saved.staged.reset();
  saved.held = false;
  saved.pending = v;
  save_quietly(data, saved);
  held.reset();
  if (!open(installed)) return roll_back(data, installed, staged, v, limits);
  int limit = limits.first_polls;
  int count = 0;
  for (;;) {
    std::this_thread::sleep_for(limits.poll);
    if (!load(data).pending) {
      std::error_code ec;
      fs::remove_all(staged, ec);  // the previous version, no longer needed
      return;
    }
    if (!lock(data, std::chrono::milliseconds(0))) {
      limit = limits.later_polls;
      count = 0;
    } else if (++count >= limit) {
      return roll_back(data, installed, staged, v, limits);
    }
  }
}

void swap(const fs::path& a, const fs::path& b) {
  // One atomic exchange; there is no safe way to do it in two steps.
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    throw Error(std::strerror(errno));
}

bool open(const fs::path& bundle) {
  proc::Options o;
  o.argv = {(bundle / "bin" / "tovo-code").string()};
  o.out = proc::Sink::null();
  o.err = proc::Sink::null();
  pid_t pid = -1;
  try {
    auto child = proc::spawn(o);
    pid = child.pid();
    child.detach();
  } catch (const Error&) {
    return false;
  }
  // Reaped when it ends, so that it never lingers as a zombie while this process runs.
  spawn_thread("update-reap", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace tovo::update
