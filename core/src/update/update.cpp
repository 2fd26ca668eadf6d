/*
 * Carries an update from one run of the program to the next through a small record and the folders
 * beside it. At start, begin() takes the instance lock, reads the record, and either hands a
 * staged version to a detached helper process or clears leftover folders. attach() then publishes
 * what the record says, and alive() drops the pending mark. Each save writes the whole record, so
 * a change starts from a fresh load().
 */
#include "update/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "base/proc.h"
#include "base/record.h"

namespace tovo {
namespace record {

template <>
struct Shaped<update::Saved> {
  static const Shape<update::Saved>& get() {
    using update::Saved;
    static const Shape<Saved> shape{
        "Saved", true,
        {field<&Saved::staged>("staged"), field<&Saved::pending>("pending"),
         field<&Saved::failed>("failed"), field<&Saved::held>("held"),
         field<&Saved::notice>("notice")}};
    return shape;
  }
};

}  // namespace record

namespace update {

namespace fs = std::filesystem;

namespace {

// The record is a few short texts; anything larger is not ours.
constexpr size_t record_cap = 1 << 20;

// Creates the folder and its missing parents, private to the user (0700 before the umask);
// a folder that exists keeps its permissions.
bool make_folder(const fs::path& p) {
  // mkdir is tried before its parents: for /a/b/c with just /a present, c fails with ENOENT, the
  // recursion makes b, and c is tried again. A folder another process makes meanwhile shows up as
  // EEXIST.
  if (::mkdir(p.c_str(), 0700) == 0) return true;
  int err = errno;
  if (err == ENOENT && p.has_relative_path() && p.parent_path() != p) {
    if (!make_folder(p.parent_path())) return false;
    if (::mkdir(p.c_str(), 0700) == 0) return true;
    err = errno;
  }
  struct stat st {};
  // stat follows links, so a link to a folder passes and a plain file does not. It may overwrite
  // errno, which callers report, hence the saved code.
  if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = err;
  return false;
}

std::string os_text(int err) { return std::strerror(err); }

// Removes what the clean-up finds: a link is removed itself, never what it points to.
void remove_entry(const fs::path& p) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(p, ec))) fs::remove(p, ec);
  else fs::remove_all(p, ec);
}

}  // namespace

void to_json(nlohmann::json& j, const Status& s) {
  j = nlohmann::json{{"phase", s.phase}, {"version", s.version}, {"notes", s.notes},
                     {"error", s.error}, {"notice", s.notice},   {"current", s.current}};
}

Status Updater::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

Limits Updater::limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

void Updater::set_limits(Limits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

// ---- The record ----

fs::path home(const fs::path& data) { return data / "updates"; }

// The failures handled here give the default record, so callers go on as if nothing were staged,
// pending or failed.
Saved load(const fs::path& data) {
  UniqueFd fd = open_regular(home(data) / "state.json");
  if (!fd) return {};
  auto text = read_fd(fd.get(), record_cap);
  if (text.error) return {};
  try {
    return record::from_text<Saved>(text.text);
  } catch (const Error&) {
    return {};
  }
}

void save(const fs::path& data, const Saved& saved) {
  auto dir = home(data);
  if (!make_folder(dir)) throw Error(os_text(errno));
  // In the same folder, the rename stays within one filesystem and replaces the record in one
  // step: a reader finds the old text or the new.
  auto tmp = dir / "state.tmp";
  write_private(tmp, record::stored(saved));
  if (::rename(tmp.c_str(), (dir / "state.json").c_str()) != 0) throw Error(os_text(errno));
}

// ---- The instance lock ----

UniqueFd lock(const fs::path& data, std::chrono::milliseconds timeout) {
  // flock belongs to the open file, which a spawned child shares. Close-on-exec keeps a started
  // program from holding the lock after this process has ended.
  auto dir = home(data);
  if (!make_folder(dir)) return {};
  // The file only carries the lock; nothing is ever written to it.
  UniqueFd fd(::open((dir / "lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return {};
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The attempt comes before the clock, so a time-out of 0 still tries once. With 400 ms the
    // last tries fall near 390 and 420: at 390 the limit is not yet reached.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (std::chrono::steady_clock::now() - start >= timeout) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

// ---- Start of a process ----

Begun begin(const fs::path& data, const std::optional<fs::path>& bundle) {
  Begun out;
  out.lock = lock(data, std::chrono::milliseconds(400));
  // Without the lock another process may be using the record, so nothing is installed or removed.
  if (!bundle || !out.lock) return out;
  Saved saved = load(data);
  if (saved.staged) {
    auto drop = [&] {
      saved.staged.reset();
      saved.held = false;
      try {
        save(data, saved);
      } catch (const Error&) {
      }
    };
    if (!newer(*saved.staged)) {
      drop();
    } else {
      bool found = true;
      try {
        bundle_in(home(data) / *saved.staged);
      } catch (const Error&) {
        found = false;
      }
      if (!found) {
        drop();
      } else if (!saved.held) {
        // A held update is not installed at start; attach() shows it as ready. The lock is
        // released only once the helper has started.
        try {
          ready_place(*bundle, data);
          helper(data, *bundle);
          out.lock.reset();
          out.quit = true;
          return out;
        } catch (const Error&) {
          // Left for the next check to report; the update stays staged.
        }
      }
    }
  }
  // While an install is pending, no folder is removed, since a rollback may need it. Otherwise
  // each folder but the staged one goes, such as a leftover part folder; plain files like
  // state.json stay.
  if (!saved.pending) {
    std::error_code ec;
    fs::directory_iterator it(home(data), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code st;
      if (!it->is_directory(st) || st) continue;  // follows links: a link to a folder counts
      if (saved.staged && it->path().filename() == *saved.staged) continue;
      remove_entry(it->path());
    }
  }
  return out;
}

void attach(App& app, const fs::path& bundle, Source source) {
  app.updater.attached_.set(Updater::Attached{bundle, std::move(source)});
  Saved saved = load(app.dir);
  {
    std::lock_guard lock(app.updater.mu_);
    auto& s = app.updater.status_;
    s.phase = "idle";
    s.notice = std::move(saved.notice);
    // A moved-from string has no promised content, so it is cleared before the save that makes the
    // notice appear once.
    saved.notice.clear();
    if (saved.staged && saved.held && newer(*saved.staged)) {
      s.phase = "ready";
      s.version = *saved.staged;
    }
  }
  try {
    save(app.dir, saved);
  } catch (const Error&) {
  }
}

void alive(App& app) {
  Saved saved = load(app.dir);
  if (!saved.pending) return;
  saved.pending.reset();
  try {
    save(app.dir, saved);
  } catch (const Error&) {
  }
}

void set(App& app, const std::function<void(Status&)>& change) {
  {
    // The callback runs with mu_ held and must not call status() or set(), which lock it again.
    // The announcement follows the release, so code it reaches can read the status.
    std::lock_guard lock(app.updater.mu_);
    change(app.updater.status_);
  }
  app.changed("update");
}

// ---- Versions ----

std::optional<std::array<uint32_t, 3>> number(std::string_view text) {
  std::array<uint32_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((dot == std::string_view::npos) != (i == 2)) return std::nullopt;
    auto part = text.substr(0, dot);
    if (!part.empty() && part[0] == '+') part.remove_prefix(1);
    if (part.empty() || part[0] == '+' || part[0] == '-') return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

bool newer(std::string_view text) {
  auto n = number(text);
  auto own = number(current_version);
  // Arrays compare number by number, so 1.10.0 is above 1.9.5, which a text comparison would deny.
  // An unreadable version is not newer.
  return n && own && *n > *own;
}

// ---- Bundles ----

fs::path bundle_in(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code st;
    if (it->is_directory(st) && !st && fs::is_regular_file(it->path() / "bundle.json", st) && !st)
      return it->path();
  }
  throw Error("В обновлении нет приложения");
}

void ready_place(const fs::path& bundle, const fs::path& data) {
  // macOS's translocated copies have no Linux counterpart: nothing to refuse for them.
  const char* advice = "Перенесите Tovo Code в «Программы» и откройте оттуда";
  auto parent = bundle.parent_path();
  if (!bundle.has_relative_path() || parent.empty()) throw Error("Папка приложения не найдена");
  auto dir = home(data);
  if (!make_folder(dir)) throw Error(os_text(errno));
  struct stat a {}, b {};
  if (::stat(parent.c_str(), &a) != 0 || ::stat(dir.c_str(), &b) != 0) throw Error(os_text(errno));
  // The bundles are exchanged by renaming, which works only within one filesystem, so the device
  // numbers must agree.
  if (a.st_dev != b.st_dev) throw Error(fmt::format("Приложение лежит на другом диске. {}", advice));
  // Renaming changes entries of the parent folder, and moving a folder to another parent also
  // needs write access to the folder itself.
  if (::access(parent.c_str(), W_OK) != 0 || ::access(bundle.c_str(), W_OK) != 0)
    throw Error(fmt::format("Нет права менять папку {}. {}", parent.string(), advice));
}

void helper(const fs::path& data, const fs::path& bundle) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(ec.message());
  proc::Options o;
  o.argv = {exe.string(), "--finish-update", data.string(), bundle.string()};
  o.out = proc::Sink::null();
  o.err = proc::Sink::null();
  try {
    proc::spawn(o).detach();  // it outlives this process: it waits for it to end
  } catch (const Error& e) {
    throw Error("Помощник обновления не запустился", e);
  }
}

}  // namespace update
}  // namespace tovo
