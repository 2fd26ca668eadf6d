#include "base/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include "base/cgroup.h"
#include "base/lib.h"
#include "base/sync.h"

extern char** environ;

namespace tovo::proc {

namespace {

constexpr size_t kChunk = 8192;
// A long-lived reader of lines takes what a full pipe holds (64 KiB) in one read.
constexpr size_t kLineChunk = 64 * 1024;
// After the program exits, at most this much is read from each pipe: enough for any pipe
// buffer, and a bound against a writer that escaped the group kill.
constexpr size_t kDrainAfterExit = 1 << 20;

[[noreturn]] void fail(int err) { throw Error(std::strerror(err)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor above the standard three, so that setting up the child's 0, 1 and 2
// can never overwrite one of our own pipe ends. Keeps close-on-exec.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) fail(err);
  return moved;
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail(errno);
}

// A pipe, both ends close-on-exec; the parent's end non-blocking.
struct Pipe {
  int read = -1, write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  void open(bool parent_reads) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) fail(errno);
    read = fds[0];
    write = fds[1];
    read = above_stdio(read);
    write = above_stdio(write);
    set_nonblocking(parent_reads ? read : write);
  }
};

// write() that reports a closed pipe as EPIPE without a SIGPIPE reaching this process:
// the signal is blocked for the call and a SIGPIPE it raised is taken back.
ssize_t write_quietly(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

Exit from_wait_status(int status) {
  if (WIFSIGNALED(status)) return {0, WTERMSIG(status)};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 0, 0};
}

// The child's exit, if it has exited, without reaping it.
std::optional<Exit> peek_exit(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0) break;
    if (errno != EINTR) fail(errno);
  }
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return Exit{info.si_status, 0};
  return Exit{0, info.si_status};
}

// What the program's entry changed in its own process that its children do not get.
struct Inheritance {
  std::mutex mu;
  std::optional<rlim_t> files;    // guarded by mu: the soft descriptor limit children get
  std::vector<std::string> own;   // guarded by mu: "NAME=value" entries this process set
};

Inheritance& inheritance() {
  static auto* i = new Inheritance;  // never destroyed: children may start during exit
  return *i;
}

// The limit on open descriptors a child gets, when it is not this process's own.
std::optional<rlimit> child_files() {
  auto& i = inheritance();
  std::lock_guard lock(i.mu);
  if (!i.files) return std::nullopt;
  rlimit now{};
  if (getrlimit(RLIMIT_NOFILE, &now) != 0) fail(errno);
  if (now.rlim_cur == *i.files) return std::nullopt;
  return rlimit{std::min(*i.files, now.rlim_max), now.rlim_max};
}

std::vector<std::string> child_environment(const Options& o) {
  if (o.env) return *o.env;
  std::vector<std::string> env;
  for (auto& e : environment()) {
    std::string_view entry(e);
    auto name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (auto& [n, v] : o.env_changes) changed = changed || n == name;
    if (!changed) env.emplace_back(entry);
  }
  for (auto& [n, v] : o.env_changes)
    if (v) env.push_back(n + "=" + *v);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

enum class Chunk { data, none, end };

// Reads one chunk into `into`, keeping it only while fewer than `limit` bytes are held.
// A read error ends the stream with what it gave.
Chunk read_chunk(int fd, std::string& into, size_t limit, bool& truncated) {
  char buf[kChunk];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? Chunk::none : Chunk::end;
  if (n == 0) return Chunk::end;
  if (limit == 0 || into.size() < limit)
    into.append(buf, static_cast<size_t>(n));
  else
    truncated = true;
  return Chunk::data;
}

// ---- Processes taken over ----
//
// A helper of reap_all can be killed or stopped by the very program it runs. So that what it
// held cannot outlive it then, this process becomes a child subreaper with the first helper:
// orphans of its own children's trees come to it instead of to init. That holds for every
// child's orphans (an agent program's, an MCP server's, a browser a library opened), so a
// thread reaps those once they end, and only what a helper held is ever killed.

struct Adoption {
  std::mutex mu;
  std::unordered_set<pid_t> own;  // guarded by mu: started here and not yet reaped
  bool subreaper = false;         // guarded by mu
};

// Never destroyed: the reaping thread may outlive the static objects at exit.
Adoption& adoption() {
  static auto* a = [] {
    auto* made = new Adoption;
    // A fork while the reaping thread holds the lock would leave the child's copy locked for
    // good (the thread does not exist there), and the child's first start would wait on it
    // for ever: the child starts with a lock of its own. The helper forked under the lock
    // never takes it.
    pthread_atfork(nullptr, nullptr, [] { new (&adoption().mu) std::mutex; });
    return made;
  }();
  return *a;
}

// What /proc tells of a process: its state letter, session and start time (clock ticks
// after boot).
struct ProcInfo {
  char state = '?';
  pid_t parent = 0;
  pid_t session = 0;
  unsigned flags = 0;  // the kernel's PF_* flags
  unsigned long long start = 0;
};

// PF_EXITING: the process has begun to exit. From then on the kernel hands the orphans of its
// descendants to the next subreaper up, although the process has not ended yet.
constexpr unsigned kExiting = 0x4;

// The facts of a stat file: a process's (/proc/<pid>/stat) or one thread's
// (/proc/<pid>/task/<tid>/stat), whose state is that thread's own.
std::optional<ProcInfo> stat_info(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  auto close = text->rfind(')');  // the name in parentheses may hold anything
  if (close == std::string::npos) return std::nullopt;
  ProcInfo info;
  int ppid = 0, group = 0, session = 0;
  // Fields after the name: state, ppid, pgrp, session, tty, tpgid, flags, then 14 more up to
  // starttime.
  if (std::sscanf(text->c_str() + close + 1,
                  " %c %d %d %d %*d %*d %u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &info.state, &ppid, &group, &session, &info.flags, &info.start) != 6)
    return std::nullopt;
  info.parent = ppid;
  info.session = session;
  return info;
}

std::string proc_dir(pid_t pid) { return "/proc/" + std::to_string(pid); }

std::optional<ProcInfo> proc_info(pid_t pid) { return stat_info(proc_dir(pid) + "/stat"); }

// Every process /proc shows, by pid.
std::map<pid_t, ProcInfo> processes() {
  std::map<pid_t, ProcInfo> out;
  DIR* all = ::opendir("/proc");
  if (!all) return out;
  while (dirent* e = ::readdir(all)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (auto info = proc_info(static_cast<pid_t>(pid))) out.emplace(static_cast<pid_t>(pid), *info);
  }
  ::closedir(all);
  return out;
}

// The names in a /proc folder of tasks, "." and ".." aside; none when it is gone.
std::vector<std::string> tasks_of(const std::string& dir) {
  std::vector<std::string> out;
  DIR* tasks = ::opendir((dir + "/task").c_str());
  if (!tasks) return out;
  while (dirent* e = ::readdir(tasks))
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  ::closedir(tasks);
  return out;
}

// The children of a process (by default this one), whichever of its threads they belong to.
std::vector<pid_t> children(const std::string& dir = "/proc/self") {
  std::vector<pid_t> out;
  for (auto& task : tasks_of(dir)) {
    auto list = read_small_file(dir + "/task/" + task + "/children");
    if (!list) continue;
    const char* at = list->c_str();
    char* end = nullptr;
    for (long pid; (pid = std::strtol(at, &end, 10)), end != at; at = end) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

// Reaps the children this process took over once they end. A zombie in a session other than
// this process's is an orphan taken over (what starts here in sessions of their own is in
// `own`); one in this process's session may be a library's child that its library reaps
// itself, so it is left a few rounds first.
void reap_adopted() {
  constexpr int kRounds = 3;
  constexpr auto kEvery = std::chrono::seconds(1);
  pid_t session = ::getsid(0);
  std::map<pid_t, int> zombies;  // pid → rounds seen dead
  for (;;) {
    std::this_thread::sleep_for(kEvery);
    auto& a = adoption();
    std::lock_guard lock(a.mu);
    std::map<pid_t, int> still;
    for (pid_t pid : children()) {
      if (a.own.count(pid)) continue;
      auto info = proc_info(pid);
      if (!info || info->state != 'Z') continue;
      int rounds = zombies[pid] + 1;
      if (info->session != session || rounds >= kRounds)
        ::waitpid(pid, nullptr, WNOHANG);
      else
        still[pid] = rounds;
    }
    zombies.swap(still);
  }
}

// Makes this process the subreaper, once. REQUIRES: adoption().mu held.
void become_subreaper(Adoption& a) {
  if (a.subreaper) return;
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail(errno);
  a.subreaper = true;
  spawn_thread("reap-adopted", [] { reap_adopted(); }).detach();
}

// ---- The sweep's steps ----

// How long a sweep waits for the processes it stopped to show stopped, and for those it
// killed to end: a stop takes effect as soon as the process next runs, on a loaded machine
// within milliseconds.
constexpr auto kSettleBound = std::chrono::seconds(5);

// How long a sweep may go on stopping what a helper held: a tree that keeps moving for
// longer is killed as far as it is held, and not counted as caught.
constexpr auto kSweepBound = std::chrono::seconds(60);

// Processes a sweep holds: pid → start time, so that a pid another process has taken since
// is never signalled.
using Held = std::map<pid_t, unsigned long long>;

// Sends `sig` to process p if it is still the one that started at `start`: through a pidfd
// opened before the start time is checked again, or, where this process has no descriptor
// left, by its pid after that check (a stopped process cannot end and leave its pid to
// another unless killed). No pidfd is kept, so a sweep of more processes than this process
// may hold descriptors still goes to the end.
bool signal_held(pid_t p, unsigned long long start, int sig) {
  UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, p, 0)));
  bool by_pid = !fd && (errno == EMFILE || errno == ENFILE);
  auto now = proc_info(p);
  if ((!fd && !by_pid) || !now || now->start != start) return false;  // gone, or another process by now
  if (fd) return syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0) == 0;
  return ::kill(p, sig) == 0;
}

bool ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Whether process p, a signal to which failed, still runs as the one that started at `start`:
// it could not be signalled (another user's, a program that changed its user).
bool unsignalled(pid_t p, unsigned long long start) {
  auto now = proc_info(p);
  return now && now->start == start && !ended(now->state);
}

// Whether every thread of process p shows stopped ('T', or 't' under a tracer) or ended, or
// the process is gone. Each thread counts: a thread inside fork() finishes it before it
// stops, while the others, the first one included, may show stopped already.
bool settled(pid_t p, unsigned long long start) {
  auto info = proc_info(p);
  if (!info || info->start != start) return true;
  auto dir = proc_dir(p);
  for (auto& task : tasks_of(dir)) {
    auto t = stat_info(dir + "/task/" + task + "/stat");
    if (t && t->state != 'T' && t->state != 't' && !ended(t->state)) return false;
  }
  return true;
}

// Waits until every process of `batch` is settled, up to kSettleBound. False when some
// process was not seen stopped in time.
bool wait_stopped(const Held& batch) {
  std::vector<std::pair<pid_t, unsigned long long>> left(batch.begin(), batch.end());
  auto deadline = Clock::now() + kSettleBound;
  for (int look = 0;; ++look) {
    std::erase_if(left, [](auto& p) { return settled(p.first, p.second); });
    if (left.empty()) return true;
    if (Clock::now() >= deadline) return false;
    // The first looks come at once: a chain's next process is stopped before it can fork.
    if (look < 50)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Stops what the processes of `batch` forked while they were being stopped, and what those
// forked in turn: each process is waited for until it shows stopped, and only then are its
// children read, since a process stopped inside fork() has its new child only once it stops.
// A chain still growing is caught this way, by following its tip; a fresh look at /proc is
// always one fork behind. Every process stopped here is added to `held`. False when some
// process was not seen stopped in time (its later children are then not known), or could
// not be stopped at all, or when the deadline came first: a tree that moves on as fast as it
// is followed is not followed past it.
bool stop_offspring(Held batch, Held& held, Clock::time_point deadline) {
  bool all = true;
  while (!batch.empty()) {
    if (Clock::now() >= deadline) return false;
    all = wait_stopped(batch) && all;
    Held next;
    for (auto& [p, start] : batch) {
      auto dir = proc_dir(p);
      auto kids = children(dir);
      // Read while p was still that process: otherwise another process's children.
      if (auto now = proc_info(p); !now || now->start != start) continue;
      for (pid_t kid : kids) {
        auto info = proc_info(kid);
        if (held.count(kid) || !info || info->parent != p || ended(info->state)) continue;
        if (!signal_held(kid, info->start, SIGSTOP)) {
          all = all && !unsignalled(kid, info->start);
          continue;
        }
        held.emplace(kid, info->start);
        next.emplace(kid, info->start);
      }
    }
    batch.swap(next);
  }
  return all;
}

// Kills the processes of `batch` (stopped, so none starts anything more) and reaps those
// that come to this process once they have ended (ECHILD: another's to reap, or the reaping
// thread was first).
void kill_held(const Held& batch) {
  for (auto& [p, start] : batch) signal_held(p, start, SIGKILL);
  auto deadline = Clock::now() + kSettleBound;
  for (auto& [p, start] : batch) {
    for (std::optional<ProcInfo> now;
         (now = proc_info(p)) && now->start == start && !ended(now->state) && Clock::now() < deadline;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::waitpid(p, nullptr, WNOHANG);
  }
}

// ---- Commands' cgroups ----

struct Cgroups {
  std::mutex mu;
  bool probed = false;                // guarded by mu
  std::optional<std::string> parent;  // guarded by mu: where commands' cgroups are made
};

Cgroups& cgroups() {
  static auto* c = new Cgroups;  // never destroyed: commands may end during exit
  return *c;
}

// A cgroup for the next command, where this process may make one; the first call probes.
std::optional<CommandCgroup> command_cgroup() {
  auto& c = cgroups();
  std::unique_lock lock(c.mu);
  if (!c.probed) {
    // Probed without the lock: a fork meanwhile must not copy it held.
    lock.unlock();
    auto found = delegated_cgroup();
    lock.lock();
    if (!c.probed) c.parent = found;
    c.probed = true;
  }
  if (!c.parent) return std::nullopt;
  auto parent = *c.parent;
  lock.unlock();
  return CommandCgroup::make(parent);
}

// The helper could not move into a cgroup made below its parent: later commands go without.
void cgroups_refused(const std::string& made) {
  auto& c = cgroups();
  std::lock_guard lock(c.mu);
  if (c.parent && made.starts_with(*c.parent + "/")) c.parent.reset();
}

// Reads what is already in the pipe (up to the after-exit bound), then closes it.
void drain(Reader& r, std::string& into, size_t limit, bool& truncated) {
  if (!r.valid()) return;
  for (size_t taken = 0; taken < kDrainAfterExit; taken += kChunk)
    if (read_chunk(r.fd(), into, limit, truncated) != Chunk::data) break;
  r.close();
}

}  // namespace

// --- Reader ------------------------------------------------------------------------------

Reader::Reader(int fd) : fd_(fd) {
  if (fd_ >= 0) set_nonblocking(fd_);
}

Reader::Reader(Reader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), pos_(std::exchange(o.pos_, 0)),
      scanned_(std::exchange(o.scanned_, 0)), max_line_(o.max_line_),
      skipping_(std::exchange(o.skipping_, false)), cut_(o.cut_), eof_(std::exchange(o.eof_, false)),
      waker_(std::move(o.waker_)) {}

Reader& Reader::operator=(Reader&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    pos_ = std::exchange(o.pos_, 0);
    scanned_ = std::exchange(o.scanned_, 0);
    max_line_ = o.max_line_;
    skipping_ = std::exchange(o.skipping_, false);
    cut_ = o.cut_;
    eof_ = std::exchange(o.eof_, false);
    waker_ = std::move(o.waker_);
  }
  return *this;
}

Reader::~Reader() { close(); }

void Reader::close() { close_fd(fd_); }

WaitStatus Reader::wait_readable(const std::stop_token& stop, Clock::time_point deadline) {
  struct Wake {
    Waker* w;
    void operator()() const { w->wake(); }
  };
  std::optional<std::stop_callback<Wake>> on_stop;
  if (stop.stop_possible()) {
    if (!waker_) waker_ = std::make_unique<Waker>();
    on_stop.emplace(stop, Wake{waker_.get()});
  }
  for (;;) {
    if (stop.stop_requested()) break;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {waker_ ? waker_->fd() : -1, POLLIN, 0}};
    int n = poll(fds, 2, poll_timeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (fds[0].revents) return WaitStatus::ready;
    if (n == 0 && Clock::now() >= deadline) return WaitStatus::timed_out;
  }
  on_stop.reset();
  waker_->clear();
  return WaitStatus::stopped;
}

Line Reader::read_line(std::stop_token stop, Clock::time_point deadline) {
  for (;;) {
    if (auto nl = buf_.find('\n', pos_ + scanned_); nl != std::string::npos) {
      size_t start = std::exchange(pos_, nl + 1);
      scanned_ = 0;
      bool rest = std::exchange(skipping_, false);
      bool over = nl - start > max_line_;
      bool drop = rest || (over && !cut_);
      Line line;
      if (!drop) {
        line = {WaitStatus::ready, buf_.substr(start, over ? max_line_ : nl - start)};
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      }
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      if (!drop) return line;
      continue;
    }
    scanned_ = buf_.size() - pos_;
    if (skipping_ || scanned_ > max_line_) {  // a line too long to keep: drop what it has so far
      bool give = cut_ && !skipping_;
      Line line;
      if (give) line = {WaitStatus::ready, buf_.substr(pos_, max_line_)};
      skipping_ = true;
      buf_.clear();
      pos_ = scanned_ = 0;
      if (give) return line;
    }
    if (eof_ || fd_ < 0) {
      if (pos_ == buf_.size()) return {WaitStatus::closed, {}};
      Line line{WaitStatus::ready, buf_.substr(pos_)};
      buf_.clear();
      pos_ = scanned_ = 0;
      return line;
    }
    if (pos_ > 0) {  // keep the buffer from growing by what was already returned
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    auto status = wait_readable(stop, deadline);
    if (status != WaitStatus::ready) return {status, {}};
    char chunk[kLineChunk];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0)
      buf_.append(chunk, static_cast<size_t>(n));
    else if (n == 0)
      eof_ = true;
    else if (errno != EAGAIN && errno != EINTR)
      fail(errno);
  }
}

// --- Child -------------------------------------------------------------------------------

struct Child::Impl {
  pid_t pid = -1;
  int pidfd = -1;
  int control = -1;  // with reap_all: closing it tells the helper to end everything
  bool control_used = false;  // reap_all
  int in = -1;       // guarded by write_lock
  Reader out, err;
  std::optional<Exit> exit;  // seen, leader not yet reaped
  bool reaped = false;
  bool detached = false;
  StopLock write_lock;
  // With reap_all: when the helper started, the children this process had (or took over)
  // while it lived, and whether something it held had to be ended here.
  unsigned long long helper_start = 0;
  std::unordered_set<pid_t> seen;
  bool cut_off = false;
  bool uncaught = false;  // see Result::uncaught
  std::optional<CommandCgroup> cgroup;  // with reap_all, where one could be made

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    if (pid > 0 && !detached && !reaped) {
      kill_group();
      reap();
    }
    close_fd(in);
    close_fd(control);
    close_fd(pidfd);
  }

  void kill_group() {
    if (control >= 0) {
      // The helper kills and reaps what it took over, then exits; killing it first would
      // hand those processes to init instead.
      close_fd(control);
      pollfd fd{pidfd, POLLIN, 0};
      auto deadline = Clock::now() + std::chrono::seconds(5);
      while (!reaped && poll(&fd, 1, poll_timeout(deadline)) < 0 && errno == EINTR) {
      }
    }
    if (cgroup) end_cgroup();
    // ESRCH: the whole group is gone already.
    if (pid > 0 && !reaped) ::kill(-pid, SIGKILL);
    if (control_used && !reaped) {
      pollfd fd{pidfd, POLLIN, 0};
      auto deadline = Clock::now() + std::chrono::seconds(5);
      while (poll(&fd, 1, poll_timeout(deadline)) < 0 && errno == EINTR) {
      }
      sweep();
    }
  }

  // With reap_all, while the helper runs: notes the children this process has now (only a
  // listing made while the helper still lives, so none of them came from it), and kills a
  // helper that was stopped, which can watch over nothing any more.
  void watch_helper() {
    if (exited()) return;
    auto now = children();
    // A helper that has begun to exit hands over its orphans before it is seen to have
    // exited: a listing counts only when the helper had not begun to exit after it was made.
    auto info = proc_info(pid);
    if (exited() || !info || (info->flags & kExiting)) return;
    {
      // Only what started before the helper: an orphan of the helper's own tree that came
      // here while the helper was dying started after it.
      std::lock_guard lock(adoption().mu);
      for (pid_t p : now)
        if (auto child = proc_info(p); child && child->start < helper_start) seen.insert(p);
    }
    if (info->state == 'T' || info->state == 't') {
      cut_off = true;
      ::kill(pid, SIGKILL);
    }
  }

  bool exited() const {
    pollfd fd{pidfd, POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
  }

  // Ends at once everything in the command's cgroup, and removes it. A helper that exits of
  // its own accord has ended and reaped all it held: what is still there then outlived a
  // helper that its command killed. The sweep follows all the same, for what moved itself
  // out of the cgroup.
  void end_cgroup() {
    if (exited() && cgroup->populated()) cut_off = true;
    cgroup->end(kSettleBound);
    cgroup.reset();
  }

  // Once the helper is dead: what it held is this process's now, or still runs below what
  // came here. Held are the processes of the helper's session, this process's children that
  // it did not start and did not have while the helper lived, in sessions of their own started
  // after the helper, and every descendant of either. All of them are stopped first and only
  // then killed: killed one generation at a time, a long chain would outlast any number of
  // rounds. Each look stops what it finds; then each stopped process is waited for until it
  // shows stopped, and its children are stopped in turn (see stop_offspring). Every orphan
  // comes to this process (a subreaper), so its own children are looked at first, and the
  // whole of /proc once they show nothing new. A held process found ended is evidence that
  // the tree still moves (one that forks and exits has a successor not yet seen): the looks
  // go on while any new one ends, and only a whole look that finds nothing new, ended or
  // running, ends the stopping. After the kills one more look follows, for anything of the
  // helper's session still there. The whole sweep is bounded: what is held then is killed
  // all the same. A process not seen stopped in time, found still running after the kills,
  // or still moving at the bound sets `uncaught`: the kill may have missed what it started.
  void sweep() {
    constexpr int kPasses = 3;
    auto deadline = Clock::now() + kSweepBound;
    Held held, gone;
    for (int pass = 0;; ++pass) {
      Held stopped = stop_all(held, gone, deadline);
      if (stopped.empty()) return;
      cut_off = true;
      if (pass > 0) uncaught = true;
      kill_held(stopped);
      if (pass + 1 == kPasses) return;
    }
  }

  // What one look saw: the processes it stopped, and whether a held process had ended since
  // the looks before.
  struct Look {
    Held fresh;
    bool moved = false;
  };

  // Stops every process the sweep holds that `held` does not have yet, look after look, until
  // a look at the whole of /proc finds none and nothing ended, or until the deadline; gives
  // those it stopped (`held` has them too). `gone` keeps the ended processes already seen.
  Held stop_all(Held& held, Held& gone, Clock::time_point deadline) {
    Held stopped;
    for (bool whole = false;;) {
      if (Clock::now() >= deadline) {
        uncaught = true;  // still moving: what is held is killed, what it started may run on
        return stopped;
      }
      Look look = stop_found(held, gone, whole, deadline);
      // A look the deadline cut short saw only part: it never ends the stopping as complete.
      bool cut = Clock::now() >= deadline;
      if (!cut && look.fresh.empty() && !look.moved) {
        if (whole) return stopped;
        whole = true;
        continue;
      }
      whole = false;
      Held before = held;
      if (!stop_offspring(look.fresh, held, deadline)) uncaught = true;
      for (auto& [p, start] : held)
        if (!before.count(p) || look.fresh.count(p)) stopped.emplace(p, start);
    }
  }

  // One look, at this process's children or (`whole`) at the whole of /proc: stops the
  // processes it holds that `held` does not have yet, and gives them (`held` has them too).
  // A look ends early at the deadline: on a busy machine each read of /proc can take
  // milliseconds, and the children to read (the ended halves of processes that fork and exit)
  // grow while they are read.
  Look stop_found(Held& held, Held& gone, bool whole, Clock::time_point deadline) {
    pid_t session = ::getsid(0), self = ::getpid();
    auto& a = adoption();
    std::lock_guard lock(a.mu);
    std::map<pid_t, ProcInfo> table;
    if (whole) table = processes();
    std::map<pid_t, bool> decided;  // pid -> held
    // Whether p is held: by itself, or through the nearest ancestor that decides.
    auto is_held = [&](pid_t p) {
      std::vector<pid_t> path;
      bool h = false;
      for (pid_t q = p;;) {
        if (auto d = decided.find(q); d != decided.end()) {
          h = d->second;
          break;
        }
        auto it = table.find(q);
        if (it == table.end() || q == self || q == pid || a.own.count(q) || path.size() > table.size()) break;
        path.push_back(q);
        auto& info = it->second;
        if (held.count(q) || info.session == pid) {
          h = true;
          break;
        }
        if (info.parent == self) {
          h = !seen.count(q) && info.session != session && info.start >= helper_start && !a.own.count(info.session);
          break;
        }
        if (info.parent <= 1) break;
        q = info.parent;
      }
      for (pid_t q : path) decided[q] = h;
      return h;
    };
    Look look;
    // A process counts as moved once: a zombie below a stopped parent stays one.
    auto ended_now = [&](pid_t p, unsigned long long start) {
      look.moved = gone.emplace(p, start).second || look.moved;
    };
    auto take = [&](pid_t p, const ProcInfo& info) {
      if (held.count(p) || !is_held(p)) return;
      if (ended(info.state)) {
        ended_now(p, info.start);
        if (info.parent == self) ::waitpid(p, nullptr, WNOHANG);
        return;
      }
      if (!signal_held(p, info.start, SIGSTOP)) {
        if (unsignalled(p, info.start))
          uncaught = true;
        else
          ended_now(p, info.start);  // ended since it was read
        return;
      }
      held.emplace(p, info.start);
      look.fresh.emplace(p, info.start);
    };
    if (whole) {
      for (auto& [p, info] : table) {
        if (Clock::now() >= deadline) break;
        take(p, info);
      }
      return look;
    }
    // Each child is stopped as soon as it is read: one that moves on every few milliseconds
    // is caught only in the moment between. An ended orphan of another session, which the
    // reaping thread would take anyway, is reaped here at once without a read of /proc: the
    // ended halves of processes that fork and exit come by thousands a second, and left for
    // a read each they would make every look longer than the last. It counts as movement.
    for (pid_t p : children()) {
      if (Clock::now() >= deadline) break;
      if (a.own.count(p) || held.count(p)) continue;
      if (pid_t sid = ::getsid(p); sid >= 0 && sid != session && ::waitpid(p, nullptr, WNOHANG) == p) {
        look.moved = true;
        continue;
      }
      if (auto info = proc_info(p)) take(p, table.insert_or_assign(p, *info).first->second);
    }
    return look;
  }

  // Takes the child off the list of this process's own: the reaping thread may have it.
  void forget() {
    std::lock_guard lock(adoption().mu);
    adoption().own.erase(pid);
  }

  // Reaps the leader (it must be dying or dead) and returns how it ended.
  Exit reap() {
    int status = 0;
    for (;;) {
      if (waitpid(pid, &status, 0) >= 0) break;
      if (errno != EINTR) {
        reaped = true;  // not our child any more (ECHILD): nothing left to reap
        forget();
        return exit.value_or(Exit{});
      }
    }
    reaped = true;
    forget();
    exit = from_wait_status(status);
    return *exit;
  }
};

Child::Child() = default;
Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return impl_ ? impl_->pid : -1; }
bool Child::valid() const { return impl_ != nullptr; }

WaitStatus Child::write_stdin(std::string_view data, std::stop_token stop,
                              Clock::time_point deadline, size_t* written) {
  if (written) *written = 0;
  auto guard = impl_->write_lock.lock(stop, deadline);
  if (!guard) return stop.stop_requested() ? WaitStatus::stopped : WaitStatus::timed_out;
  int fd = impl_->in;
  if (fd < 0) fail(EBADF);
  std::optional<StopWaker> waker;
  while (!data.empty()) {
    ssize_t n = write_quietly(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      if (written) *written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) fail(errno);
    // The pipe is full: wait until the child reads, the stop or the deadline.
    if (stop.stop_possible() && !waker) waker.emplace(stop);
    if (stop.stop_requested()) return WaitStatus::stopped;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {waker ? waker->fd() : -1, POLLIN, 0}};
    int ready = poll(fds, 2, poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) fail(errno);
    if (ready == 0 && Clock::now() >= deadline) return WaitStatus::timed_out;
  }
  return WaitStatus::ready;
}

void Child::close_stdin() {
  auto guard = impl_->write_lock.lock();
  close_fd(impl_->in);
}

Line Child::read_line(std::stop_token stop, Clock::time_point deadline) {
  return impl_->out.read_line(std::move(stop), deadline);
}

Reader Child::take_stdout() { return std::move(impl_->out); }
Reader Child::take_stderr() { return std::move(impl_->err); }

void Child::kill_group() {
  if (impl_) impl_->kill_group();
}

std::optional<Exit> Child::wait(std::stop_token stop, Clock::time_point deadline) {
  auto& c = *impl_;
  if (c.exit) return c.exit;
  std::optional<StopWaker> waker;
  if (stop.stop_possible()) waker.emplace(stop);
  for (;;) {
    if ((c.exit = peek_exit(c.pid))) return c.exit;
    if (stop.stop_requested()) return std::nullopt;
    pollfd fds[2] = {{c.pidfd, POLLIN, 0}, {waker ? waker->fd() : -1, POLLIN, 0}};
    int n = poll(fds, 2, poll_timeout(deadline));
    if (n < 0 && errno != EINTR) fail(errno);
    if (n == 0 && Clock::now() >= deadline) return std::nullopt;
  }
}

void Child::detach() {
  if (!impl_) return;
  impl_->detached = true;
  impl_->forget();  // whoever ends it, the reaping thread collects it
}

// --- spawn -------------------------------------------------------------------------------

namespace {

// ---- The helper of reap_all ----
//
// The helper is forked from this multithreaded process, so until it exits it makes only
// async-signal-safe calls (plain system calls, no allocation, no locks): everything it needs
// is prepared before the fork. Forking keeps it to this one source file, where a separate
// helper program would have to be found on disk at run time.

// What the helper, or a child between vfork and exec, needs, prepared before the fork.
struct Plan {
  char** argv = nullptr;
  char** envp = nullptr;
  char** paths = nullptr;      // a child: the places to try for argv[0] in turn, or null
  const char* cwd = nullptr;   // or null
  int in = -1;                 // the stdin pipe's reading end, or -1 for the null device
  int out = -1, err = -1;      // descriptors for 1 and 2, or -1 for the null device
  int control = -1;            // the helper: reading end of the control pipe (end of file: stop)
  int report = -1;             // writing end (close-on-exec) for an errno of a failed start
  int cgroup = -1;             // the helper: cgroup.procs of the command's cgroup, or -1
  static constexpr size_t kPass = 4;
  int pass[kPass] = {-1, -1, -1, -1};  // a child: descriptors above 6 to hand over as its 3, 4, …, or -1
  std::optional<rlimit> files;  // the limit on open descriptors to set, when not this process's
  void (*in_child)(const void*) = nullptr;  // a child: Options::in_child
  const void* in_child_arg = nullptr;
};

[[noreturn]] void helper_fail(int report) {
  int err = errno;
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

void put_fd(int from, int to, int flags) {
  if (from < 0) {
    from = ::open("/dev/null", flags | O_CLOEXEC);
    if (from < 0) return;
  }
  if (from != to) dup2(from, to);
}

// Makes `from` (or the null device, when it is -1) the child's descriptor `to`, open across
// exec. False on a failure, with errno set.
bool child_fd(int from, int to, int flags) {
  if (from < 0) {
    from = ::open("/dev/null", flags | O_CLOEXEC);
    if (from < 0) return false;
    if (from != to) {
      int rc = dup2(from, to);
      ::close(from);
      return rc >= 0;
    }
  }
  if (from == to) return fcntl(to, F_SETFD, 0) == 0;
  return dup2(from, to) >= 0;
}

// The child between vfork and exec. It runs on this process's memory while the thread that
// started it waits (its signals blocked), so it makes only plain system calls and writes
// nothing but its own stack: everything is prepared in `p`. A failure is reported through
// p.report; the report pipe closes unwritten when the program starts.
[[noreturn]] void exec_child(const Plan& p) {
  // Handlers of this process must not run here: defaults first, then unblock (last).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  // A session of its own, which makes the child the leader of its own process group (its
  // pid is the group's id) and leaves it without a controlling terminal: started from a
  // terminal, a child in a mere background group would be stopped by SIGTTIN as soon as it
  // touched /dev/tty (an interactive login shell does so at once, a password prompt too).
  if (setsid() < 0) helper_fail(p.report);
  if (!child_fd(p.in, 0, O_RDONLY) || !child_fd(p.out, 1, O_WRONLY) || !child_fd(p.err, 2, O_WRONLY))
    helper_fail(p.report);
  // Handed-over descriptors become 3, 4, … (dup2 clears their close-on-exec), after the
  // report pipe has moved out of their way.
  int report_fd = p.report;
  unsigned first = 3;
  for (int fd : p.pass) {
    if (fd < 0) break;
    int to = static_cast<int>(first);
    constexpr int above = 3 + static_cast<int>(Plan::kPass);
    if (report_fd < above && report_fd >= to && (report_fd = fcntl(report_fd, F_DUPFD_CLOEXEC, above)) < 0)
      helper_fail(p.report);
    if (dup2(fd, to) < 0) helper_fail(report_fd);
    ++first;
  }
  // Only 0, 1 and 2 (and the handed-over descriptors) go on: not every library marks its descriptors
  // close-on-exec. The report pipe (close-on-exec) stays until the exec.
  auto report = static_cast<unsigned>(report_fd);
  if (report > first && syscall(SYS_close_range, first, report - 1, 0U) != 0) helper_fail(report_fd);
  if (syscall(SYS_close_range, report + 1, ~0U, 0U) != 0) helper_fail(report_fd);
  if (p.in_child) p.in_child(p.in_child_arg);
  if (p.cwd && chdir(p.cwd) != 0) helper_fail(report_fd);
  if (p.files && setrlimit(RLIMIT_NOFILE, &*p.files) != 0) helper_fail(report_fd);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!p.paths) {
    execve(p.argv[0], p.argv, p.envp);
    helper_fail(report_fd);
  }
  // The search of execvp: a place that is missing or not a folder is passed over, one that
  // refuses access is remembered, any other failure ends the search.
  bool denied = false;
  for (char** path = p.paths; *path; ++path) {
    execve(*path, p.argv, p.envp);
    if (errno == EACCES) denied = true;
    else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV && errno != ETIMEDOUT)
      helper_fail(report_fd);
  }
  if (denied) errno = EACCES;
  else if (!*p.paths) errno = ENOENT;
  helper_fail(report_fd);
}

// Kept apart so that nothing of the caller's frame is live across the vfork.
__attribute__((noinline)) pid_t vfork_exec(const Plan& p) {
  pid_t pid = vfork();
  if (pid == 0) exec_child(p);
  return pid;
}

// The places PATH gives for a program name without a slash, as posix_spawnp looks: this
// process's PATH (the system's default path when it is unset), an empty entry being the
// working folder.
std::vector<std::string> search_places(const std::string& name) {
  std::vector<std::string> out;
  if (name.empty()) return out;
  const char* set = std::getenv("PATH");
  std::string_view path = set ? set : "/bin:/usr/bin";
  for (;;) {
    auto colon = path.find(':');
    auto dir = path.substr(0, colon);
    out.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

// Waits for the report of a started child or helper: 0 when the program started (the pipe
// closed with no errno in it), otherwise the errno of the failed step. A helper's refused
// move into its cgroup comes first, as a negative errno: it goes to `refused`.
int read_report(int fd, int* refused = nullptr) {
  for (;;) {
    int err = 0;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0 && errno != EINTR) fail(errno);
    ssize_t n = ::read(fd, &err, sizeof err);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n != static_cast<ssize_t>(sizeof err)) return 0;
    if (err >= 0) return err;
    if (refused) *refused = -err;
  }
}

// SIGKILL to every child of the helper; how many there were, -1 when they cannot be listed.
int kill_children() {
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  int count = 0;
  pid_t pid = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else if (pid > 0) {
        ::kill(pid, SIGKILL);
        ++count;
        pid = 0;
      }
    }
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ++count;
  }
  ::close(fd);
  return count;
}

// Kills and reaps every process left under the helper: a killed process's children become
// the helper's, so it goes round until none is left.
void end_all() {
  for (int idle = 0;;) {
    int killed = kill_children();
    int status = 0;
    pid_t p = waitpid(-1, &status, killed > 0 ? 0 : WNOHANG);
    if (p < 0 && errno == ECHILD) return;
    if (p > 0) {
      idle = 0;
      continue;
    }
    // Nothing listed and nothing dead yet: a child between fork and the list; give up only
    // when the list cannot be read at all.
    if (killed < 0 && ++idle > 1000) return;
    timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
}

[[noreturn]] void helper_main(const Plan& p) {
  // Handlers of this process must not run in the helper: defaults first, then unblock.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setsid();
  // Into the command's cgroup before anything starts, so that all of it starts there. Where
  // the move is refused the command runs without one: the refusal is told as a negative errno.
  if (p.cgroup >= 0 && ::write(p.cgroup, "0", 1) != 1) {
    int refused = -errno;
    ssize_t ignored = ::write(p.report, &refused, sizeof refused);
    (void)ignored;
  }

  int control = fcntl(p.control, F_DUPFD, 10);
  int report = fcntl(p.report, F_DUPFD, 10);
  put_fd(p.in, 0, O_RDONLY);
  put_fd(p.out, 1, O_WRONLY);
  put_fd(p.err, 2, O_WRONLY);
  dup2(control, 3);
  dup2(report, 4);
  fcntl(3, F_SETFD, FD_CLOEXEC);
  fcntl(4, F_SETFD, FD_CLOEXEC);
  syscall(SYS_close_range, 5U, ~0U, 0U);
  if (p.cwd && chdir(p.cwd) != 0) helper_fail(4);
  if (p.files && setrlimit(RLIMIT_NOFILE, &*p.files) != 0) helper_fail(4);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) helper_fail(4);

  pid_t shell = fork();
  if (shell < 0) helper_fail(4);
  if (shell == 0) {
    execve(p.argv[0], p.argv, p.envp);
    helper_fail(4);
  }
  ::close(4);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);  // the output ends with the program's tree
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  int shell_fd = static_cast<int>(syscall(SYS_pidfd_open, shell, 0));

  int status = 0;
  for (bool done = false; !done;) {
    pollfd fds[2] = {{3, POLLIN, 0}, {shell_fd, POLLIN, 0}};
    poll(fds, 2, 200);  // the time-out also reaps orphans that ended meanwhile
    if (fds[0].revents) ::kill(shell, SIGKILL);  // stopped, or this process went away
    for (;;) {
      int st = 0;
      pid_t q = waitpid(-1, &st, fds[0].revents ? 0 : WNOHANG);
      if (q <= 0) break;
      if (q == shell) {
        status = st;
        done = true;
        break;
      }
    }
  }
  end_all();
  // The program's exit passes through unchanged: its code, or the same signal.
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    sigaction(sig, &dfl, nullptr);
    ::kill(getpid(), sig);
    _exit(128 + sig);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The descriptor a child's standard output or error is given: a new pipe's writing end, the
// caller's descriptor, or -1 for the null device.
int sink_fd(const Sink& sink, Pipe& pipe) {
  if (sink.kind == Sink::Kind::pipe) {
    pipe.open(true);
    return pipe.write;
  }
  return sink.kind == Sink::Kind::fd ? sink.fd : -1;
}

// Starts the program under the helper: the descriptors the helper needs are gathered, the
// helper forked, and its report of a failed start (a missing folder or program) read.
std::unique_ptr<Child::Impl> start_reaped(const Options& o, Pipe& in, Pipe& out, Pipe& err) {
  if (o.argv[0].find('/') == std::string::npos) fail(EINVAL);
  Pipe control, report;
  control.open(false);
  report.open(true);
  if (o.input) in.open(false);
  Plan plan;
  plan.out = sink_fd(o.out, out);
  plan.err = sink_fd(o.err, err);
  plan.in = o.input ? in.read : -1;
  plan.control = control.read;
  plan.report = report.write;
  auto args = o.argv;
  auto env = child_environment(o);
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
  plan.files = child_files();
  auto cgroup = command_cgroup();
  if (cgroup) plan.cgroup = cgroup->procs();

  // No signal may reach the helper before it has dropped this process's handlers.
  sigset_t all, old;
  sigfillset(&all);
  auto& a = adoption();
  std::unique_lock registry(a.mu);
  become_subreaper(a);
  // Listed before the fork: on a loaded machine the helper's whole command may run, and kill
  // the helper, before this thread runs again, and a listing made then would count the
  // helper's orphans among what this process had before.
  auto before = children();
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) helper_main(plan);
  int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) fail(fork_err);
  a.own.insert(pid);
  auto info = proc_info(pid);
  registry.unlock();

  auto c = std::make_unique<Child::Impl>();
  c->pid = pid;
  c->control_used = true;
  c->seen.insert(before.begin(), before.end());
  c->helper_start = info ? info->start : 0;
  c->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (c->pidfd < 0) fail(errno);
  c->control = std::exchange(control.write, -1);
  close_fd(report.write);
  close_fd(control.read);
  // The report pipe closes when the program has started (close-on-exec) or the helper ended.
  int refused = 0;
  if (int started_err = read_report(report.read, &refused)) fail(started_err);
  if (cgroup && refused) cgroups_refused(cgroup->path());
  else c->cgroup = std::move(cgroup);
  if (o.input) c->in = std::exchange(in.write, -1);
  if (o.out.kind == Sink::Kind::pipe) c->out = Reader(std::exchange(out.read, -1));
  if (o.err.kind == Sink::Kind::pipe) c->err = Reader(std::exchange(err.read, -1));
  return c;
}

std::unique_ptr<Child::Impl> start(const Options& o) {
  if (o.argv.empty()) fail(EINVAL);
  if (o.reap_all) {
    if (!o.pass_fds.empty() || o.in_child) fail(EINVAL);
    Pipe in, out, err;
    return start_reaped(o, in, out, err);
  }
  Pipe in, out, err, report;
  report.open(true);
  if (o.input) in.open(false);
  Plan plan;
  plan.in = o.input ? in.read : -1;
  plan.out = sink_fd(o.out, out);
  plan.err = sink_fd(o.err, err);
  plan.report = report.write;
  plan.cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
  plan.files = child_files();
  plan.in_child = o.in_child;
  plan.in_child_arg = o.in_child_arg;
  if (o.pass_fds.size() > Plan::kPass) fail(EINVAL);
  UniqueFd passed[Plan::kPass];
  for (size_t i = 0; i < o.pass_fds.size(); ++i) {
    // Copies above the child's 3, 4, …, so that those are made from them whatever numbers they
    // had here.
    passed[i].reset(fcntl(o.pass_fds[i], F_DUPFD_CLOEXEC, 3 + static_cast<int>(Plan::kPass)));
    if (!passed[i]) fail(errno);
    plan.pass[i] = passed[i].get();
  }
  auto args = o.argv;
  auto env = child_environment(o);
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  plan.argv = argv.data();
  plan.envp = envp.data();
  std::vector<std::string> places;
  std::vector<char*> paths;
  if (o.argv[0].find('/') == std::string::npos) {
    places = search_places(o.argv[0]);
    paths = c_strings(places);
    plan.paths = paths.data();
  }

  // Not posix_spawn, which cannot give the child a limit of its own: the same steps by hand,
  // with vfork, so the child costs no copy of this process's memory. Its signals stay
  // blocked until it has dropped this process's handlers.
  sigset_t all, old;
  sigfillset(&all);
  pid_t pid = -1;
  {
    // Listed as this process's own before the reaping thread can see it.
    std::lock_guard registry(adoption().mu);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = vfork_exec(plan);
    int vfork_err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) fail(vfork_err);
    adoption().own.insert(pid);
  }

  auto c = std::make_unique<Child::Impl>();
  c->pid = pid;  // from here on, the Impl kills and reaps it on any failure
  close_fd(report.write);
  if (int started_err = read_report(report.read)) fail(started_err);
  // Always close-on-exec. Called directly: glibc 2.36's wrapper lacks C linkage for C++.
  c->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (c->pidfd < 0) fail(errno);
  if (o.input) c->in = std::exchange(in.write, -1);
  if (o.out.kind == Sink::Kind::pipe) c->out = Reader(std::exchange(out.read, -1));
  if (o.err.kind == Sink::Kind::pipe) c->err = Reader(std::exchange(err.read, -1));
  return c;
}

}  // namespace

Child spawn(const Options& options) {
  Child child(start(options));
  if (options.input && !options.input->empty()) child.write_stdin(*options.input);
  return child;
}

std::vector<std::string> environment() {
  auto& i = inheritance();
  std::lock_guard lock(i.mu);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::find(i.own.begin(), i.own.end(), *e) == i.own.end()) env.emplace_back(*e);
  return env;
}

void raise_descriptor_limit() {
  auto& i = inheritance();
  std::lock_guard lock(i.mu);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) fail(errno);
  rlim_t before = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) fail(errno);
  i.files = before;
}

void set_cgroup_parent(std::optional<std::string> folder) {
  auto& c = cgroups();
  std::lock_guard lock(c.mu);
  c.probed = folder.has_value();
  c.parent = folder && !folder->empty() ? folder : std::nullopt;
}

void set_own_variable(const std::string& name, const std::string& value) {
  auto& i = inheritance();
  std::lock_guard lock(i.mu);
  if (std::getenv(name.c_str())) return;
  if (::setenv(name.c_str(), value.c_str(), 0) != 0) fail(errno);
  // The entry as environ holds it: a later change of the variable makes it no longer ours.
  i.own.push_back(name + "=" + value);
}

// --- run ---------------------------------------------------------------------------------

Result run(const Options& o, std::stop_token stop) {
  auto deadline = o.time_limit.count() > 0 ? Clock::now() + o.time_limit : no_deadline;
  Child child(start(o));
  auto& c = *child.impl_;
  StopWaker waker(stop);
  Result r;
  std::string_view input = o.input ? std::string_view(*o.input) : std::string_view();
  if (input.empty()) close_fd(c.in);

  // A helper is looked at this often: what this process has meanwhile, and whether it was
  // stopped.
  constexpr int kHelperTick = 100;
  for (;;) {
    enum { kOut, kErr, kIn, kPid, kWake };
    pollfd fds[5] = {
        {c.out.fd(), POLLIN, 0}, {c.err.fd(), POLLIN, 0}, {c.in, POLLOUT, 0},
        {c.pidfd, POLLIN, 0},    {waker.fd(), POLLIN, 0},
    };
    int timeout = poll_timeout(deadline);
    if (c.control_used && (timeout < 0 || timeout > kHelperTick)) timeout = kHelperTick;
    int n = poll(fds, 5, timeout);
    if (c.control_used) c.watch_helper();
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (fds[kOut].revents &&
        read_chunk(c.out.fd(), r.out, o.output_limit, r.truncated) == Chunk::end)
      c.out.close();
    if (fds[kErr].revents &&
        read_chunk(c.err.fd(), r.err, o.output_limit, r.truncated) == Chunk::end)
      c.err.close();
    if (fds[kIn].revents) {
      ssize_t w = write_quietly(c.in, input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      // EPIPE: the program does not want (the rest of) its input.
      if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) close_fd(c.in);
    }
    if (fds[kPid].revents) {
      if ((c.exit = peek_exit(c.pid))) break;
    }
    if (stop.stop_requested()) {
      r.stopped = true;
      break;
    }
    if (n == 0 && Clock::now() >= deadline) {
      r.timed_out = true;
      break;
    }
  }
  // Whatever the program left running goes now; what it wrote before it ended is already in
  // the pipes.
  c.kill_group();
  r.cut_off = c.cut_off;
  r.uncaught = c.uncaught;
  drain(c.out, r.out, o.output_limit, r.truncated);
  drain(c.err, r.err, o.output_limit, r.truncated);
  r.exit = c.reap();
  return r;
}

}  // namespace tovo::proc
