#include "support/procs.h"

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/lib.h"
#include "platform/sandbox.h"
#include "tools/land.h"

namespace tovo::test {
namespace {

struct Stat {
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long flags = 0;        // the kernel's PF_* flags
  unsigned long long start = 0;  // clock ticks after boot
};

// The fields of /proc/<pid>/stat this library reads. The program name before them may
// hold spaces and parentheses: the last ')' ends it.
std::optional<Stat> stat_of(const std::string& dir) {
  auto text = read_small_file(dir + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  std::istringstream rest(text->substr(close + 2));
  Stat s;
  long tty = 0, tpgid = 0;
  if (!(rest >> s.state >> s.ppid >> s.pgrp >> s.session >> tty >> tpgid >> s.flags)) return std::nullopt;
  // Twelve counters and times lie between the flags and the start.
  std::string skipped;
  for (int i = 0; i < 12 && rest >> skipped; ++i) {
  }
  if (!(rest >> s.start)) return std::nullopt;
  return s;
}

bool live(const std::optional<Stat>& s) { return s && s->state != 'Z' && s->state != 'X'; }

std::string dir_of(pid_t pid) { return "/proc/" + std::to_string(pid); }

// Every process now in /proc.
std::vector<pid_t> all_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

std::optional<char> state(pid_t pid) {
  auto s = stat_of(dir_of(pid));
  if (!s) return std::nullopt;
  return s->state;
}

bool running(pid_t pid) { return live(stat_of(dir_of(pid))); }

std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (pid_t pid : all_processes())
    if (auto s = stat_of(dir_of(pid)); live(s) && s->pgrp == pgid) out.push_back(pid);
  return out;
}

std::vector<pid_t> descendants(pid_t pid) {
  std::map<pid_t, pid_t> parent;
  for (pid_t p : all_processes())
    if (auto s = stat_of(dir_of(p))) parent[p] = s->ppid;
  std::vector<pid_t> out;
  for (auto [p, up] : parent) {
    for (size_t steps = 0; up > 1 && up != pid && steps < parent.size(); ++steps) {
      auto it = parent.find(up);
      up = it == parent.end() ? 0 : it->second;
    }
    if (up == pid) out.push_back(p);
  }
  return out;
}

std::string facts(pid_t pid) {
  auto s = stat_of(dir_of(pid));
  if (!s) return "gone";
  std::ostringstream out;
  out << "state " << s->state << ", parent " << s->ppid << ", session " << s->session << ", flags 0x" << std::hex
      << s->flags << std::dec << ", started " << s->start;
  return out.str();
}

std::vector<pid_t> processes_with(std::string_view text, std::string_view comm) {
  std::vector<pid_t> out;
  for (pid_t pid : all_processes()) {
    auto dir = dir_of(pid);
    if (pid == ::getpid() || !live(stat_of(dir))) continue;
    if (!comm.empty() && read_small_file(dir + "/comm") != std::string(comm) + "\n") continue;
    auto cmdline = read_small_file(dir + "/cmdline").value_or("");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) out.push_back(pid);
  }
  return out;
}

namespace {

// The tests' git identity is a file in the build folder (GIT_CONFIG_SYSTEM), which the user
// cannot reach when the checkout lies in a private folder such as root's home; git stops on a
// configuration file it may not read. There the user's git goes without it: it names itself
// by the account and this address.
void leave_unreadable_git_config() {
  const char* config = std::getenv("GIT_CONFIG_SYSTEM");
  if (config && ::access(config, R_OK) != 0 && errno != ENOENT) {
    ::unsetenv("GIT_CONFIG_SYSTEM");
    ::setenv("EMAIL", "test@tovo.invalid", 0);
  }
}

// A copy of the cage helper that the user can run, made once by this process (as root) in a
// folder of its own that only root may change: the build tree's helper lies wherever the
// checkout does, which may be a folder closed to the user (root's home, a mkdtemp folder),
// and no parent of the checkout is opened for the tests. Removed when the process ends.
class ReachableHelper {
 public:
  ReachableHelper() {
    auto tmpl = (std::filesystem::temp_directory_path() / "tovo-cage-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + tmpl + ": " + std::strerror(errno));
    folder_ = tmpl;
    path_ = (folder_ / "tovo-cage").string();
    namespace fs = std::filesystem;
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(sandbox::helper(), path_);
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~ReachableHelper() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);  // a leftover in /tmp is no failure of the test
  }
  ReachableHelper(const ReachableHelper&) = delete;
  ReachableHelper& operator=(const ReachableHelper&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::string path_;
};

const std::string& reachable_helper() {
  static const ReachableHelper copy;
  return copy.path();
}

// One run of `body` as the user; none when the child neither answered nor ended within
// `limit`. Then its threads' stacks go to the standard error and it is killed.
std::optional<std::string> as_user_once(const std::function<std::string()>& body,
                                        std::chrono::seconds limit, bool user = true) {
  // A forked child is no subreaper, while the library's note that this process became one is
  // copied into it: the child takes the attribute back, so that what its commands leave
  // behind comes to it as it would come to this process.
  int subreaper = 0;
  ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0);
  const std::string* helper = user ? &reachable_helper() : nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "no fork";
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      out = "could not become a subreaper";
    } else if (user && (::chdir("/") != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                        ::setresuid(kUser, kUser, kUser) != 0 ||
                        // Dumpable again, as a program the user starts is: the change of ids
                        // made this one not, which leaves its /proc files to root, and a cage's
                        // process writes its id maps there.
                        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)) {
      out = "could not become the user";
    } else {
      if (user) {
        leave_unreadable_git_config();
        sandbox::use_helper(helper);
      }
      try {
        out = body();
      } catch (const std::exception& e) {
        out = "threw: " + error_text(e);
      } catch (...) {
        out = "threw";
      }
    }
    for (size_t at = 0; at < out.size();) {
      auto n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);  // no destructor of this process's objects runs twice
  }
  ::close(fds[1]);
  UniqueFd reader(fds[0]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{reader.get(), POLLIN, 0};
    int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      std::fprintf(stderr, "the user's process %d hung; its threads:\n", pid);
      std::fflush(stderr);
      auto gdb = "gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt' 1>&2";
      if (std::system(gdb.c_str()) != 0) std::fprintf(stderr, "(no stacks: gdb failed)\n");
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    char buf[4096];
    auto n = ::read(reader.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status))
    out += "\n[the user's process ended by signal " + std::to_string(WTERMSIG(status)) + "]";
  else if (WEXITSTATUS(status) != 0)
    out += "\n[the user's process ended with code " + std::to_string(WEXITSTATUS(status)) + "]";
  return out;
}

}  // namespace

std::string as_user(const std::function<std::string()>& body, const std::function<void()>& fresh,
                    std::chrono::seconds limit) {
  // A child forked from a process whose other threads run may start with a lock one of them
  // held (the address sanitizer's allocator takes no care of fork): seen, rarely, as a child
  // that never answers on a loaded machine. Its stacks are shown and the row runs once more;
  // a second hang is the row's own.
  if (auto out = as_user_once(body, limit)) return *out;
  if (fresh) fresh();
  if (auto out = as_user_once(body, limit)) return *out;
  return "the user's process hung twice";
}

std::string in_child(const std::function<std::string()>& body) {
  if (auto out = as_user_once(body, kChildAnswer, false)) return *out;
  if (auto out = as_user_once(body, kChildAnswer, false)) return *out;
  return "the user's process hung twice";
}

void give_to_user(const std::filesystem::path& folder) {
  auto give = [](const std::filesystem::path& p) {
    if (::lchown(p.c_str(), kUser, kUser) != 0)
      throw std::runtime_error("cannot give " + p.string() + " to the user: " + std::strerror(errno));
  };
  // The layers of commands that ended are still being removed on a thread of their own: what
  // is handed over is what stays.
  tovo::land::wait_idle(kPrompt);
  give(folder);
  for (auto& e : std::filesystem::recursive_directory_iterator(folder)) give(e.path());
}

}  // namespace tovo::test
