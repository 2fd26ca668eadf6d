// A command run with reap_all that kills or stops its own helper: nothing it started may
// outlive it, as root or as an ordinary user. Beside that, what becoming a subreaper must not
// change: another child's long-lived orphan lives on and is reaped when it ends, and a child
// this process started some other way keeps its exit status for whoever waits for it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/cgroup.h"
#include "base/lib.h"
#include "base/proc.h"
#include "support/procs.h"
#include "support/support.h"

extern char** environ;

namespace tovo::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pids of the live processes whose command line holds `marker`.
std::vector<pid_t> with_marker(const std::string& marker) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = read_small_file(e.path() / "cmdline");
    if (cmdline && cmdline->find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// The fault of processes with `marker` left running, or "": how many, and for each its state,
// parent, session and start (clock ticks after boot) beside this process's own, so that a rare
// survivor on a loaded machine shows how it escaped.
std::string left_running(const std::string& marker) {
  auto left = with_marker(marker);
  if (left.empty()) return "";
  std::string out = fmt::format("{} left running:", left.size());
  for (pid_t pid : left) out += fmt::format(" [{}: {}]", pid, test::facts(pid));
  return out + fmt::format(" (this process {}: {})", ::getpid(), test::facts(::getpid()));
}

// Ends what a failed row left running, so that the rows after it do not share the machine
// with a chain that goes on growing.
void end_left(const std::string& marker) {
  for (int round = 0; round < 100; ++round) {
    auto left = with_marker(marker);
    if (left.empty()) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
}

// A cgroup v2 folder that a test makes below its own cgroup where it may (as root), for the
// commands' cgroups, and removes at its end.
class CgroupHome {
 public:
  CgroupHome() {
    auto own = own_cgroup();
    if (!own) return;
    path_ = *own + "/adopt-test-" + new_id().substr(0, 12);
    if (::mkdir(path_.c_str(), 0755) != 0) path_.clear();
  }
  ~CgroupHome() {
    set_cgroup_parent(std::nullopt);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  CgroupHome(const CgroupHome&) = delete;
  CgroupHome& operator=(const CgroupHome&) = delete;
  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Waits (up to a long bound) until `done` holds.
template <class F>
bool eventually(F&& done) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// This process's children, whichever of its threads they belong to.
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  for (auto& task : fs::directory_iterator("/proc/self/task")) {
    auto list = read_small_file(task.path() / "children");
    if (!list) continue;
    std::istringstream in(*list);
    for (pid_t pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

// Another child's orphan in a session of its own, as a server's daemon would be: its pid once
// it runs, or -1.
pid_t leave_daemon(const fs::path& folder, const std::string& marker) {
  Options daemon;
  daemon.argv = {"/bin/sh", "-c",
                 fmt::format("setsid sh -c 'touch {0}; sleep 100000; : {1}' >/dev/null 2>&1 & "
                             "while [ ! -e {0} ]; do sleep 0.01; done",
                             (folder / marker).string(), marker)};
  if (!run(daemon).exit.success() || !eventually([&] { return with_marker(marker).size() == 1; })) return -1;
  return with_marker(marker).front();
}

// Once the first command ran, this process is a subreaper: whatever a test's commands leave
// anywhere below it comes to it, also what the user's process of test::as_user held when it
// hung and was killed, perhaps stopped by a sweep it did not finish (the attempts then run
// once more, and pass). Each test ends all of that at once, not one generation at a time,
// reaps it and names the first few, so that nothing the tests started outlives them; whether
// a command left something behind is what the tests' own checks say.
class Adopt : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int round = 0; round < 100; ++round) {
      auto left = test::descendants(::getpid());
      if (left.empty()) return;
      for (size_t i = 0; i < left.size(); ++i) {
        if (i < 5) {
          auto cmdline = read_small_file(fmt::format("/proc/{}/cmdline", left[i])).value_or("");
          std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
          std::fprintf(stderr, "ending process %d left behind: %s\n", left[i], cmdline.c_str());
        }
        ::kill(left[i], SIGKILL);
      }
      if (left.size() > 5) std::fprintf(stderr, "and %zu more\n", left.size() - 5);
      for (pid_t pid : own_children())
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
  }
};

Options helped(const std::string& command) {
  Options o;
  o.argv = {"/bin/sh", "-c", command};
  o.reap_all = true;
  o.time_limit = 60s;
  return o;
}

TEST_F(Adopt, NothingOutlivesAHelperItsCommandKilledOrStopped) {
  test::TempDir tmp("adopt-test");
  // The background process has started (it made its file) before the helper is attacked.
  // A chain of processes, each leading a process group of its own and waiting for the next;
  // the last makes the file and waits. Killed one generation at a time, a chain longer than
  // the rounds of a sweep would outlive it; stopped first, it is caught whole in one look.
  const std::string chain =
      "perl -e 'for (1..300) {{ my $p = fork() // die; if ($p) {{ waitpid($p, 0); exit 0 }} setpgrp(0, 0) }} "
      "open(my $f, \">\", $ARGV[0]); close $f; sleep 100000' {1} {2}";
  struct Row {
    std::string name;
    std::string command;  // {0}: the background process's command, {1}: its file, {2}: its marker
  } rows[] = {
      {"killed", "setsid sh -c '{0}' & while [ ! -e {1} ]; do sleep 0.01; done; kill -9 $PPID; sleep 100000"},
      {"stopped", "setsid sh -c '{0}' & while [ ! -e {1} ]; do sleep 0.01; done; kill -STOP $PPID; sleep 100000"},
      {"killed after its orphan came to the helper",
       "(setsid sh -c '{0}' &); while [ ! -e {1} ]; do sleep 0.01; done; kill -9 $PPID"},
      {"killed with a double fork in its own group",
       "(setsid sh -c '(setsid sh -c \"{0}\" &)' &); while [ ! -e {1} ]; do sleep 0.01; done; kill -9 $PPID"},
      {"a chain, helper killed", chain + " & while [ ! -e {1} ]; do sleep 0.01; done; kill -9 $PPID; sleep 100000"},
      {"a chain, helper stopped", chain + " & while [ ! -e {1} ]; do sleep 0.01; done; kill -STOP $PPID; sleep 100000"},
  };
  // What went wrong, as text: the rows also run in a child process as the user.
  auto attempts = [&] {
    std::string faults;
    for (auto& row : rows) {
      auto fault = [&](const std::string& what) { faults += fmt::format("{}: {}\n", row.name, what); };
      std::string marker = "marker-" + new_id();
      fs::path started = tmp.path / marker;
      auto background = fmt::format("touch {}; sleep 100000; : {}", started.string(), marker);
      auto began = std::chrono::steady_clock::now();
      auto r = run(helped(fmt::format(fmt::runtime(row.command), background, started.string(), marker)));
      if (!fs::exists(started)) fault("the background process never started");
      if (std::chrono::steady_clock::now() - began >= 30s) fault("took 30 s or more");
      if (r.timed_out) fault("timed out");
      if (!r.cut_off) fault("not cut off");
      if (auto left = left_running(marker); !left.empty()) fault(left);
    }
    // A command that leaves its helper alone is not cut off.
    if (run(helped("setsid sleep 100000 & echo done")).cut_off) faults += "cut off without an attack\n";
    return faults;
  };
  EXPECT_EQ(attempts(), "");
  // With fewer descriptors than the chain has processes, not every one can be held by a
  // pidfd: the rest are held by their pids.
  EXPECT_EQ(test::in_child([&] {
              rlimit files{};
              ::getrlimit(RLIMIT_NOFILE, &files);
              files.rlim_cur = 64;
              if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return std::string("could not lower the descriptor limit");
              std::string marker = "marker-" + new_id();
              fs::path started = tmp.path / marker;
              auto r = run(helped(fmt::format(fmt::runtime(rows[4].command), "", started.string(), marker)));
              if (!r.cut_off) return std::string("not cut off");
              return left_running(marker);
            }),
            "")
      << "with a descriptor limit of 64";
  // The user's helpers and what they start are the user's, and end all the same.
  if (geteuid() != 0) return;
  test::give_to_user(tmp.path);
  EXPECT_EQ(test::as_user(attempts), "") << "as the user";
}

// A chain of processes that is still growing while its helper is stopped and what it held is
// ended, each leading a group of its own and waiting for the next, up to 1,101 processes: a
// process being stopped may be inside fork(), and its child appears only after it stopped.
// Several rounds of each row, since a round shows the fault only when the stop meets a fork;
// in a cgroup of the command's own, where cgroup.kill ends it, and by the sweep alone.
TEST_F(Adopt, AChainGrowingWhileItsHelperIsStoppedIsCaughtWhole) {
  test::TempDir tmp("adopt-test");
  // {0}: the file the chain makes once 200 of its processes run, {1}: its marker.
  const std::string chain =
      "perl -e 'for (1..1100) {{ my $p = fork() // die; if ($p) {{ waitpid($p, 0); exit 0 }} setpgrp(0, 0); "
      "if ($_ == 200) {{ open(my $f, \">\", $ARGV[0]); close $f }} }} sleep 100000' {0} {1} & "
      "while [ ! -e {0} ]; do sleep 0.01; done; ";
  struct Row {
    const char* name;
    std::string command;
  } rows[] = {
      {"helper stopped", chain + "kill -STOP $PPID; sleep 100000"},
      {"helper stopped, then killed", chain + "kill -STOP $PPID; kill -9 $PPID; sleep 100000"},
  };
  auto attempts = [&](int rounds) {
    std::string faults;
    for (auto& row : rows)
      for (int round = 0; round < rounds; ++round) {
        auto fault = [&](const std::string& what) { faults += fmt::format("{} #{}: {}\n", row.name, round, what); };
        std::string marker = "marker-" + new_id();
        fs::path started = tmp.path / marker;
        auto r = run(helped(fmt::format(fmt::runtime(row.command), started.string(), marker)));
        if (!fs::exists(started)) fault("never started");
        if (r.timed_out) fault("timed out");
        if (!r.cut_off) fault("not cut off");
        if (r.uncaught) fault("not all seen stopped");
        if (auto left = left_running(marker); !left.empty()) fault(left.substr(0, left.find(':')));
        end_left(marker);
      }
    return faults;
  };
  constexpr int kRounds = 2;
  CgroupHome home;
  if (home.made()) {
    set_cgroup_parent(home.path());
    EXPECT_EQ(attempts(1), "") << "in a cgroup";
  }
  set_cgroup_parent("");
  EXPECT_EQ(attempts(kRounds), "") << "by the sweep";
  if (geteuid() != 0) return;
  test::give_to_user(tmp.path);
  EXPECT_EQ(test::as_user([&] { return attempts(kRounds); }), "") << "as the user, by the sweep";
}

TEST_F(Adopt, NoOrphanOfADyingHelperOutlivesIt) {
  test::TempDir tmp("adopt-test");
  struct Row {
    const char* name;
    std::string command;  // {0}: a marker the command's processes carry, {1}: the file that says all started
    int rounds;
    std::chrono::seconds limit = 60s;  // the command's time limit, which the row may mean to run out
  } rows[] = {
      // Orphaned while its helper dies: it must not count as a child this process had before.
      {"setsid child orphaned as the helper dies",
       "setsid sh -c 'touch {1}; sleep 100000; : {0}' & while [ ! -e {1} ]; do :; done; kill -9 $PPID $$", 12},
      // A chain of processes in groups of their own, still growing when the time runs out, while
      // the helper ends it one generation at a time.
      {"chain growing at the time limit",
       "perl -e 'open(my $f, \">\", $ARGV[0]); close $f; for (1..20000) {{ my $p = fork() // last; "
       "if ($p) {{ waitpid($p, 0); exit 0 }} setpgrp(0, 0) }} sleep 100000' {1} {0} & sleep 100000",
       6, 2s},
  };
  // What went wrong, as text: the rows also run in a child process as the user.
  auto attempts = [&] {
    std::string faults;
    for (auto& row : rows)
      for (int round = 0; round < row.rounds; ++round) {
        auto fault = [&](const std::string& what) { faults += fmt::format("{} #{}: {}\n", row.name, round, what); };
        std::string marker = "marker-" + new_id();
        fs::path started = tmp.path / marker;
        auto began = std::chrono::steady_clock::now();
        auto options = helped(fmt::format(fmt::runtime(row.command), marker, started.string()));
        options.time_limit = row.limit;
        bool meant_to_time_out = row.limit < 60s;
        auto r = run(options);
        if (!fs::exists(started)) fault("never started");
        if (std::chrono::steady_clock::now() - began >= 30s) fault("took 30 s or more");
        if (r.timed_out != meant_to_time_out) fault(r.timed_out ? "timed out" : "did not time out");
        if (!meant_to_time_out && !r.cut_off) fault("not cut off");
        if (auto left = left_running(marker); !left.empty()) fault(left);
      }
    return faults;
  };
  EXPECT_EQ(attempts(), "");
  if (geteuid() != 0) return;
  test::give_to_user(tmp.path);
  EXPECT_EQ(test::as_user(attempts), "") << "as the user";
}

TEST_F(Adopt, OtherOrphansLiveOnAndAreReapedWhenTheyEnd) {
  ASSERT_TRUE(run(helped("true")).exit.success());  // this process is a subreaper from here on
  test::TempDir tmp("adopt-test");
  std::string marker = "daemon-" + new_id();
  pid_t orphan = leave_daemon(tmp.path, marker);  // leads its own session and group
  ASSERT_GT(orphan, 0);

  // A command that kills its helper meanwhile: its things end, the orphan stays.
  auto r = run(helped("setsid sleep 100000 & sleep 0.2; kill -9 $PPID"));
  EXPECT_TRUE(r.cut_off);
  EXPECT_EQ(with_marker(marker), std::vector<pid_t>{orphan});

  // Once it ends, it is reaped: no zombie stays.
  ::kill(-orphan, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !fs::exists(fmt::format("/proc/{}", orphan)); }));
}

// What a cgroup test checks of a command run where its cgroups are made below `home`: it
// ran in a cgroup of its own there, ended with its command (cut off when it killed its
// helper), and that cgroup is gone. As text, since the checks also run in a child process.
std::string cgroup_faults(const std::string& home) {
  std::string faults;
  auto r = run(helped("cat /proc/self/cgroup"));
  auto inside = "/" + fs::path(home).filename().string() + "/tovo-command-";
  if (r.out.find(inside) == std::string::npos) faults += "not in a cgroup of its own: " + r.out + "\n";
  std::string marker = "marker-" + new_id();
  r = run(helped(fmt::format("setsid sh -c 'sleep 100000; : {}' & sleep 0.2; kill -9 $PPID", marker)));
  if (!r.cut_off) faults += "not cut off\n";
  if (auto left = left_running(marker); !left.empty()) faults += left + "\n";
  for (auto& e : fs::directory_iterator(home))
    if (e.is_directory()) faults += "left " + e.path().string() + "\n";
  return faults;
}

// Moves this process, all its threads, into the cgroup folder.
bool move_into(const std::string& folder) {
  UniqueFd procs(::open((folder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  return procs && write_all(procs.get(), "0") == 0;
}

// Where this process may make cgroups below its own, it finds so by itself, and each command
// runs in one of its own there: as root, and as a user to whom the cgroup is given, as a
// systemd user manager gives its user's subtree.
TEST_F(Adopt, ACommandRunsInACgroupOfItsOwnWhereOneMayBeMade) {
  CgroupHome home;
  if (!home.made()) GTEST_SKIP() << "no cgroup v2 folder can be made here";
  auto found = [&] {
    set_cgroup_parent(std::nullopt);  // look anew, from inside `home`
    return cgroup_faults(home.path());
  };
  auto own = read_small_file("/proc/self/cgroup").value_or("");
  auto place = own.substr(own.find("0::") + 3);
  place = place.substr(0, place.find('\n'));
  auto before = *own_cgroup();
  EXPECT_EQ(test::in_child([&] { return move_into(home.path()) ? found() : "could not move"; }), "");
  // In the hierarchy's root, never this process's to fill, commands go without one.
  set_cgroup_parent(std::nullopt);
  if (place == "/") {
    EXPECT_EQ(run(helped("cat /proc/self/cgroup")).out.find("/tovo-command-"), std::string::npos);
  }
  if (geteuid() != 0) return;
  for (auto name : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control"})
    ASSERT_EQ(::chown((home.path() + name).c_str(), test::kUser, test::kUser), 0) << name;
  ASSERT_TRUE(move_into(home.path()));
  auto as_user = test::as_user(found);
  ASSERT_TRUE(move_into(before));
  EXPECT_EQ(as_user, "") << "as the user";
}

// Commands on several threads at once that kill or stop their helpers, while the reaping
// thread takes what other children leave: each sweep ends what its own helper held, and a
// daemon another child left lives on.
TEST_F(Adopt, CommandsCutOffAtOnceEachEndWhatTheirHelperHeld) {
  ASSERT_TRUE(run(helped("true")).exit.success());
  test::TempDir tmp("adopt-test");
  std::string daemon_marker = "daemon-" + new_id();
  ASSERT_GT(leave_daemon(tmp.path, daemon_marker), 0);

  // {0}: the file the short chain makes once it runs, {1}: its marker. The chain stays in the
  // helper's session, which no other command's sweep takes.
  const std::string command =
      "perl -e 'for (1..30) {{ my $p = fork() // die; if ($p) {{ waitpid($p, 0); exit 0 }} setpgrp(0, 0); "
      "if ($_ == 5) {{ open(my $f, \">\", $ARGV[0]); close $f }} }} sleep 100000' {0} {1} & "
      "while [ ! -e {0} ]; do sleep 0.01; done; kill -{2} $PPID; sleep 100000";
  constexpr int kThreads = 4, kRounds = 3;
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::string marker = "marker-" + new_id();
        auto signal = (t + round) % 2 ? "STOP" : "9";
        auto r = run(helped(fmt::format(fmt::runtime(command), (tmp.path / marker).string(), marker, signal)));
        if (!r.cut_off) faults[t] += fmt::format("#{} not cut off\n", round);
        if (auto left = left_running(marker); !left.empty()) faults[t] += fmt::format("#{} {}\n", round, left);
      }
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
  EXPECT_EQ(with_marker(daemon_marker).size(), 1u);
  for (pid_t pid : with_marker(daemon_marker)) ::kill(-pid, SIGKILL);
}

TEST_F(Adopt, AChildStartedElsewhereKeepsItsExitForItsOwnWait) {
  ASSERT_TRUE(run(helped("true")).exit.success());
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("exit 7"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(eventually([&] {
    auto stat = read_small_file(fmt::format("/proc/{}/stat", pid));
    return stat && stat->find(") Z ") != std::string::npos;
  }));
  std::this_thread::sleep_for(1500ms);  // a round of the reaping thread passes meanwhile
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace tovo::proc
