/*
 * Finds this process's cgroup v2 folder and runs the life of a temporary cgroup below it. The
 * folder is the mount point from mountinfo joined with the place from /proc/self/cgroup;
 * delegated_cgroup then tests it with file checks and one trial make and end. A made cgroup holds
 * its path and two open descriptors, and the path doubles as the ownership mark: while it is
 * non-empty, end() still has a cgroup to kill, wait for and remove. Moves and the destructor rely
 * on that mark.
 */
#include "base/cgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace tovo::proc {

namespace {

// Where cgroup v2 is mounted, its root the hierarchy's, from /proc/self/mountinfo (a machine
// that mixes both versions mounts it at /sys/fs/cgroup/unified).
std::optional<std::string> cgroup2_mount() {
  auto text = read_small_file("/proc/self/mountinfo");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, point;
    // A mount whose root is not "/" shows only a subtree, so joining this process's place to it
    // would name a wrong folder.
    if (!(fields >> id >> parent >> device >> root >> point) || root != "/") continue;
    // Spaces and the like in the mount point are written as \ooo.
    std::string out;
    for (size_t i = 0; i < point.size(); ++i) {
      auto octal = [&](size_t at) { return at < point.size() && point[at] >= '0' && point[at] <= '7'; };
      if (point[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
        // For example, \040 is read in base 8 as 32, a space; i += 3 plus the loop's own step
        // passes all four characters.
        out += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        out += point[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

// This process's place in the cgroup v2 hierarchy: the "0::" line of /proc/self/cgroup.
std::optional<std::string> own_place() {
  auto text = read_small_file("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  // "0::/a/b" gives "/a/b": the cut at 3 keeps the slash the join needs. A place with "/.." lies
  // outside the visible cgroup root and is skipped.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("0::/") && line.find("/..") == std::string::npos) return line.substr(3);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> own_cgroup() {
  auto mount = cgroup2_mount();
  auto place = own_place();
  if (!mount || !place) return std::nullopt;
  return *place == "/" ? *mount : *mount + *place;
}

std::optional<std::string> delegated_cgroup() {
  auto place = own_place();
  auto own = own_cgroup();
  if (!own || *place == "/") return std::nullopt;
  const std::string& folder = *own;
  if (::access(folder.c_str(), W_OK) != 0 || ::access((folder + "/cgroup.procs").c_str(), W_OK) != 0)
    return std::nullopt;
  auto controllers = read_small_file(folder + "/cgroup.subtree_control");
  // The kernel ends the type with a line break, hence "domain\n"; an unreadable file compares
  // unequal too and refuses the folder.
  if (!controllers || !trim(*controllers).empty() || read_small_file(folder + "/cgroup.type") != "domain\n")
    return std::nullopt;
  auto probe = CommandCgroup::make(folder);
  if (!probe || !probe->end(std::chrono::seconds(5))) return std::nullopt;
  return folder;
}

std::optional<CommandCgroup> CommandCgroup::make(const std::string& parent) {
  std::string path = parent + "/tovo-command-" + new_id().substr(0, 16);
  if (::mkdir(path.c_str(), 0755) != 0) return std::nullopt;
  UniqueFd procs(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  UniqueFd events(::open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (!procs || !events || ::access((path + "/cgroup.kill").c_str(), W_OK) != 0) {
    ::rmdir(path.c_str());
    return std::nullopt;
  }
  // Above the standard three: the helper sets up its 0, 1 and 2 after it moved.
  if (procs.get() <= 2) procs.reset(::fcntl(procs.get(), F_DUPFD_CLOEXEC, 3));
  return CommandCgroup(std::move(path), std::move(procs), std::move(events));
}

// The source's path is emptied explicitly, so its destructor finds nothing to end and cannot kill
// the cgroup that now belongs here.
CommandCgroup::CommandCgroup(CommandCgroup&& other) noexcept
    : path_(std::exchange(other.path_, {})), procs_(std::move(other.procs_)), events_(std::move(other.events_)) {}

CommandCgroup& CommandCgroup::operator=(CommandCgroup&& other) noexcept {
  if (this != &other) {
    // The cgroup held so far is ended first, while its path and descriptors still exist; this may
    // block for up to 5 seconds.
    end(std::chrono::seconds(5));
    path_ = std::exchange(other.path_, {});
    procs_ = std::move(other.procs_);
    events_ = std::move(other.events_);
  }
  return *this;
}

CommandCgroup::~CommandCgroup() { end(std::chrono::seconds(5)); }

bool CommandCgroup::populated() const {
  char buf[256];
  // Reading at offset 0 gives the current contents on every call, without moving a file position.
  ssize_t n = ::pread(events_.get(), buf, sizeof buf - 1, 0);
  if (n <= 0) return false;  // gone
  buf[n] = '\0';
  return std::string_view(buf, static_cast<size_t>(n)).find("populated 1") != std::string_view::npos;
}

bool CommandCgroup::end(Clock::duration bound) {
  if (path_.empty()) return true;
  UniqueFd kill(::open((path_ + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
  // A failure here or below keeps path_, so a later call, at the latest the destructor's, tries
  // again.
  if (!kill || write_all(kill.get(), "1") != 0) return false;
  // A change of "populated" wakes the poll; the short slices only guard against a missed one.
  for (auto deadline = Clock::now() + bound; populated();) {
    if (Clock::now() >= deadline) return false;
    pollfd fd{events_.get(), POLLPRI, 0};
    ::poll(&fd, 1, std::min(poll_timeout(deadline), 10));
  }
  // ENOENT means the folder is already gone, which counts as removed.
  if (::rmdir(path_.c_str()) != 0 && errno != ENOENT) return false;
  path_.clear();
  procs_.reset();
  events_.reset();
  return true;
}

}  // namespace tovo::proc
