#include "base/proc.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/lib.h"
#include "support/procs.h"
#include "support/support.h"

namespace tovo::proc {
namespace {

using namespace std::chrono_literals;

// A limit that must never be the one that ends a test, and how long a stop, a kill or a
// quick command may take.
using test::kLong;
using test::kPrompt;

Options cmd(std::vector<std::string> argv, std::string cwd = {}) {
  Options o;
  o.argv = std::move(argv);
  o.cwd = std::move(cwd);
  return o;
}

Options sh(std::string script) { return cmd({"/bin/sh", "-c", std::move(script)}); }

using test::running;

// SIGKILL is delivered asynchronously: give the kernel a moment before looking.
bool dies_soon(pid_t pid) {
  return test::eventually([&] { return !running(pid); }, kPrompt);
}

// Zombies waiting for their new parent to reap them count as gone.
bool group_dies_soon(pid_t pgid) {
  return test::eventually([&] { return test::group_members(pgid).empty(); }, kPrompt);
}

// --- one-shot runs -----------------------------------------------------------------------

TEST(Run, CapturesExitAndOutput) {
  struct Case {
    const char* script;
    std::optional<std::string> input;
    int code, signal;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo hello", {}, 0, 0, "hello\n", ""},
      {"echo oops >&2; exit 3", {}, 3, 0, "", "oops\n"},
      {"kill -9 $$", {}, 0, 9, "", ""},
      {"cat; echo done", "in\n", 0, 0, "in\ndone\n", ""},
      {"cat", {}, 0, 0, "", ""},  // no input: the null device, not a waiting terminal
      {"exit 0", "ignored by the program", 0, 0, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto o = sh(c.script);
    o.input = c.input;
    auto r = run(o);
    EXPECT_EQ(r.exit.code, c.code);
    EXPECT_EQ(r.exit.signal, c.signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.timed_out || r.stopped || r.truncated);
  }
}

TEST(Run, LargeInputAndOutputFlowTogether) {
  // Both directions exceed a pipe's buffer: only reading while writing avoids a deadlock.
  std::string input(1 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 100) input[i] = '\n';
  auto o = cmd({"cat"});
  o.input = input;
  auto r = run(o);
  EXPECT_TRUE(r.exit.success());
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
}

TEST(Run, OutputLimitKeepsWholeChunksThenDrops) {
  auto o = sh("head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2");
  o.output_limit = 80000;
  auto r = run(o);
  EXPECT_TRUE(r.exit.success());
  EXPECT_TRUE(r.truncated);
  for (auto* s : {&r.out, &r.err}) {
    EXPECT_GE(s->size(), 80000u);
    EXPECT_LT(s->size(), 80000u + 8192u);
  }
}

TEST(Run, BackgroundProcessDoesNotHoldTheRunAndIsKilled) {
  auto start = Clock::now();
  auto r = run(sh("sleep 1000 & echo $!; echo x"));
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_TRUE(r.exit.success());
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(nl + 1), "x\n");
  pid_t sleeper = std::stoi(r.out.substr(0, nl));
  EXPECT_TRUE(dies_soon(sleeper));
}

// Prints the shell's pid (the group's id) and a background sleeper's pid, marks that both
// are out by making the file named in $1, then waits.
constexpr const char* kGroupScript =
    "echo $$; sleep 1000 & echo $!; : > \"$1\"; sleep 1000";

Options group_script(const std::filesystem::path& ready) {
  return cmd({"/bin/sh", "-c", kGroupScript, "sh", ready.string()});
}

void expect_group_gone(const std::string& out) {
  std::istringstream lines(out);
  pid_t group = 0, sleeper = 0;
  ASSERT_TRUE(lines >> group >> sleeper) << out;
  EXPECT_TRUE(dies_soon(sleeper));
  EXPECT_TRUE(group_dies_soon(group));
}

TEST(Run, TimeLimitKillsTheWholeGroup) {
  // The limit must end the script after it has started its sleeper; on a loaded machine the
  // shell may not get that far within a short limit, so the limit grows until it has.
  test::TempDir dir;
  auto ready = dir.path / "ready";
  for (auto limit : {300ms, 1000ms, 3000ms, 10000ms, 60000ms}) {
    SCOPED_TRACE(fmt::format("limit {} ms", limit.count()));
    auto o = group_script(ready);
    o.time_limit = limit;
    auto start = Clock::now();
    auto r = run(o);
    EXPECT_LT(Clock::now() - start, limit + kPrompt);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.exit.signal, 9);
    if (!std::filesystem::exists(ready) && limit < 60000ms) continue;
    expect_group_gone(r.out);
    break;
  }
}

TEST(Run, StopEndsTheCommandAndItsGroupPromptly) {
  test::TempDir dir;
  auto ready = dir.path / "ready";
  std::stop_source source;
  auto o = group_script(ready);
  o.time_limit = kLong;
  Clock::time_point asked;
  std::thread stopper([&] {
    test::eventually([&] { return std::filesystem::exists(ready); });
    asked = Clock::now();
    source.request_stop();
  });
  auto r = run(o, source.get_token());
  stopper.join();
  EXPECT_LT(Clock::now() - asked, kPrompt);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  expect_group_gone(r.out);
}

TEST(Run, ChildSeesNoInheritedDescriptors) {
  // A descriptor opened without close-on-exec, at a number nothing else uses.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(dup2(leaky, 100), 100);
  close(leaky);
  auto r = run(sh("ls /proc/$$/fd"));
  close(100);
  std::set<std::string> fds;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) fds.insert(l);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << r.out;
}

TEST(Run, ChildLeadsItsOwnGroupWithoutTerminalOrBlockedSignals) {
  // Even when this process ignores SIGPIPE and the starting thread blocks a signal, the
  // child starts with every signal at its default action and none blocked.
  auto previous = signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto r = run(sh("cat /proc/$$/stat"));
  // Read by grep itself: a shell would clear its mask on its own.
  auto sig = run(cmd({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGPIPE, previous);
  auto close = r.out.rfind(')');
  ASSERT_NE(close, std::string::npos) << r.out;
  std::istringstream stat(r.out.substr(close + 2));
  pid_t pid = std::stoi(r.out), ppid, pgrp, session;
  int tty;
  char state;
  stat >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(tty, 0);  // no controlling terminal
  EXPECT_NE(sig.out.find("SigBlk:\t0000000000000000"), std::string::npos) << sig.out;
  auto ign = sig.out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << sig.out;
  auto ignored = std::stoull(sig.out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << sig.out;
}

TEST(Run, WorkingFolderAndEnvironment) {
  test::TempDir dir{"proc-test"};
  setenv("TOVO_PROC_TEST_KEEP", "kept", 1);
  setenv("TOVO_PROC_TEST_DROP", "dropped", 1);

  auto o = sh("pwd; echo \"$TOVO_PROC_TEST_KEEP|$TOVO_PROC_TEST_DROP|$TOVO_PROC_TEST_NEW\"");
  o.cwd = dir.path.string();
  o.env_changes = {{"TOVO_PROC_TEST_DROP", std::nullopt}, {"TOVO_PROC_TEST_NEW", "new"}};
  EXPECT_EQ(run(o).out, dir.path.string() + "\nkept||new\n");

  o.env = std::vector<std::string>{"ONLY=this"};
  o.env_changes.clear();
  o.argv = {"/usr/bin/env"};
  EXPECT_EQ(run(o).out, "ONLY=this\n");

  unsetenv("TOVO_PROC_TEST_KEEP");
  unsetenv("TOVO_PROC_TEST_DROP");
}

// A step in the child runs there alone, between its descriptors and its working folder: what
// it writes goes to the program's output, what it changes is the child's, a working folder it
// leaves is entered again, and its own exit ends the child before the program runs.
TEST(Run, StepInTheChildComesBetweenDescriptorsAndWorkingFolder) {
  test::TempDir dir{"proc-step"};
  auto o = sh("umask; pwd");
  o.cwd = dir.path.string();
  o.in_child = [](const void*) {
    ::umask(077);
    if (::chdir("/") != 0) ::_exit(1);
    ssize_t written = ::write(2, "step\n", 5);
    (void)written;
  };
  mode_t mine = ::umask(022);
  ::umask(mine);
  auto r = run(o);
  EXPECT_EQ(r.out, "0077\n" + dir.path.string() + "\n");
  EXPECT_EQ(r.err, "step\n");
  EXPECT_EQ(::umask(mine), mine);

  static constexpr int kCode = 9;
  auto ended = sh("echo ran");
  ended.in_child = [](const void* code) { ::_exit(*static_cast<const int*>(code)); };
  ended.in_child_arg = &kCode;
  auto e = run(ended);
  EXPECT_EQ(e.exit.code, kCode);
  EXPECT_EQ(e.out, "");
}

TEST(Run, StartFailuresCarryTheSystemText) {
  struct Case {
    Options options;
    const char* text;
  } cases[] = {
      {cmd({"/no/such/program"}), "No such file or directory"},
      {cmd({"no-such-program-tovo"}), "No such file or directory"},
      {cmd({"/bin/true"}, "/no/such/folder"), "No such file or directory"},
      {cmd({"/tmp"}), "Permission denied"},  // a folder: refused even to root
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.options.argv[0]);
    try {
      run(c.options);
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      EXPECT_EQ(error_text(e), c.text);
    }
  }
}

TEST(Run, NamesAreLookedUpInPathInOrder) {
  // A file of the name that may not be run is passed over for a later one that may; with
  // none such the refusal is told.
  test::TempDir dir{"proc-path"};
  test::write(dir.path / "a/tovo-tool", "#!/bin/sh\necho a\n");
  test::write(dir.path / "b/tovo-tool", "#!/bin/sh\necho b\n");
  std::filesystem::permissions(dir.path / "b/tovo-tool", std::filesystem::perms::owner_all);
  std::string path = std::getenv("PATH");
  auto a = (dir.path / "a").string(), b = (dir.path / "b").string();
  setenv("PATH", (dir.path.string() + "/none:" + a + ":" + b).c_str(), 1);
  auto found = run(cmd({"tovo-tool"}));
  setenv("PATH", a.c_str(), 1);
  std::string refused;
  try {
    run(cmd({"tovo-tool"}));
  } catch (const Error& e) {
    refused = error_text(e);
  }
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(found.out, "b\n");
  EXPECT_EQ(refused, "Permission denied");
}

TEST(Run, SinksNullAndDescriptor) {
  test::TempDir dir{"proc-log"};
  auto log = dir.path / "log";
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto o = sh("echo out; echo err >&2");
  o.out = Sink::null();
  o.err = Sink::to(fd);
  auto r = run(o);
  close(fd);
  EXPECT_TRUE(r.exit.success());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::slurp(log), "err\n");
}

// --- what children inherit ---------------------------------------------------------------

// Children get the soft limit on descriptors this process had before it raised it, on
// every way of starting them; the hard limit is left as it is.
TEST(Inherit, ChildrenGetTheDescriptorLimitFromBeforeTheRaise) {
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 200) GTEST_SKIP() << "hard limit too small to lower the soft one";
  rlim_t started = std::min<rlim_t>(was.rlim_max - 1, 1000);
  rlimit low{started, was.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_descriptor_limit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, was.rlim_max);

  auto expected = fmt::format("{} {}\n", started, was.rlim_max);
  const char* script = "echo $(ulimit -Sn) $(ulimit -Hn)";
  auto reaped = sh(script);
  reaped.reap_all = true;
  auto long_lived = sh(script);
  long_lived.input = "";
  EXPECT_EQ(run(sh(script)).out, expected);
  EXPECT_EQ(run(reaped).out, expected);
  auto child = spawn(long_lived);
  auto line = child.read_line({}, Clock::now() + kLong);
  EXPECT_EQ(line.text + "\n", expected);

  // Back as it was, with nothing raised: children get this process's own limit again.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  raise_descriptor_limit();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(run(sh(script)).out, fmt::format("{} {}\n", was.rlim_cur, was.rlim_max));
}

// A variable this process set for itself stays with it; a value the user gave it before
// goes on to children as it is.
TEST(Inherit, OwnVariablesStayWithThisProcess) {
  const char* name = "TOVO_PROC_TEST_OWN";
  struct Case {
    const char* name;
    const char* before;  // the value at start, or null
    const char* child;   // what a child sees
  } cases[] = {
      {"set by the program", nullptr, "unset"},
      {"set by the user", "users", "users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) setenv(name, c.before, 1);
    else unsetenv(name);
    set_own_variable(name, "ours");
    EXPECT_STREQ(std::getenv(name), c.before ? c.before : "ours");
    auto script = fmt::format("echo ${{{}-unset}}", name);
    auto plain = sh(script), reaped = sh(script), whole = sh(script);
    plain.env_changes = {{"OTHER", "x"}};
    reaped.reap_all = true;
    whole.env = environment();
    for (auto* o : {&plain, &reaped, &whole}) EXPECT_EQ(run(*o).out, std::string(c.child) + "\n");
  }
  unsetenv(name);
}

// --- long-lived children -----------------------------------------------------------------

Options echo_server() {
  auto o = sh("while read -r l; do echo \"got $l\"; echo \"log $l\" >&2; done; echo bye");
  o.input = "";
  return o;
}

TEST(Child, LinesBackAndForth) {
  auto child = spawn(echo_server());
  auto err = child.take_stderr();
  std::vector<std::string> logged;
  std::thread stderr_reader([&, err = std::move(err)]() mutable {
    for (auto l = err.read_line(); l.status == WaitStatus::ready; l = err.read_line())
      logged.push_back(l.text);
  });
  for (auto* word : {"one", "{\"a\":1}", ""}) {
    ASSERT_EQ(child.write_stdin(std::string(word) + "\n"), WaitStatus::ready);
    auto line = child.read_line({}, Clock::now() + kLong);
    ASSERT_EQ(line.status, WaitStatus::ready);
    EXPECT_EQ(line.text, std::string("got ") + word);
  }
  child.close_stdin();
  EXPECT_EQ(child.read_line({}, Clock::now() + kLong).text, "bye");
  EXPECT_EQ(child.read_line({}, Clock::now() + kLong).status, WaitStatus::closed);
  auto exit = child.wait({}, Clock::now() + kLong);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
  stderr_reader.join();
  EXPECT_EQ(logged, (std::vector<std::string>{"log one", "log {\"a\":1}", "log "}));
}

TEST(Child, LineEndingsAndLastLineWithoutFeed) {
  auto child = spawn(sh("printf 'a\\r\\n\\nb'"));
  std::vector<std::string> lines;
  for (auto l = child.read_line(); l.status == WaitStatus::ready; l = child.read_line())
    lines.push_back(l.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b"}));
}

TEST(Child, StopAndDeadlineEndReadsAndWaits) {
  auto o = sh("sleep 1000");
  o.input = "";  // a stdin pipe nobody reads
  auto child = spawn(o);
  EXPECT_EQ(child.read_line({}, Clock::now() + 20ms).status, WaitStatus::timed_out);
  EXPECT_FALSE(child.wait({}, Clock::now() + 20ms));

  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  auto start = Clock::now();
  auto line = child.read_line(source.get_token(), Clock::now() + kLong);
  stopper.join();
  EXPECT_EQ(line.status, WaitStatus::stopped);
  EXPECT_FALSE(child.wait(source.get_token(), Clock::now() + kLong));
  // More than the pipe holds: the write waits for a reader until the stop ends it.
  EXPECT_EQ(child.write_stdin(std::string(1 << 20, 'x'), source.get_token()),
            WaitStatus::stopped);
  EXPECT_LT(Clock::now() - start, kPrompt);

  child.kill_group();
  auto exit = child.wait({}, Clock::now() + kLong);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, 9);
}

TEST(Child, WriteAfterExitFailsWithoutSignal) {
  auto o = sh("exit 0");
  o.input = "";
  auto child = spawn(o);
  ASSERT_TRUE(child.wait({}, Clock::now() + kLong));
  // Big enough that the write cannot just land in the pipe buffer of a dead reader.
  EXPECT_THROW(child.write_stdin(std::string(1 << 20, 'x')), Error);
  child.close_stdin();
  EXPECT_THROW(child.write_stdin("x"), Error);
}

TEST(Child, ReleaseKillsGroupAndLeavesNoZombie) {
  pid_t leader, sleeper;
  {
    auto child = spawn(sh("sleep 1000 & echo $!; sleep 1000"));
    leader = child.pid();
    sleeper = std::stoi(child.read_line({}, Clock::now() + kLong).text);
    EXPECT_TRUE(running(leader));
  }
  // The leader was reaped by the release itself: no /proc entry at all, not even a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(leader)));
  EXPECT_TRUE(dies_soon(sleeper));
  EXPECT_TRUE(group_dies_soon(leader));
}

TEST(Child, OutlivesTheThreadThatStartedIt) {
  Child child;
  std::thread([&] { child = spawn(echo_server()); }).join();
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(child.write_stdin("still here\n"), WaitStatus::ready);
  EXPECT_EQ(child.read_line({}, Clock::now() + kLong).text, "got still here");
}

TEST(Child, StdoutReaderOutlivesTheChild) {
  Reader out;
  {
    auto child = spawn(sh("echo first; sleep 1000"));
    out = child.take_stdout();
    EXPECT_EQ(out.read_line({}, Clock::now() + kLong).text, "first");
  }
  // The group is gone, so the stream ends instead of waiting on the sleep.
  auto start = Clock::now();
  EXPECT_EQ(out.read_line({}, Clock::now() + kLong).status, WaitStatus::closed);
  EXPECT_LT(Clock::now() - start, kPrompt);
}

}  // namespace
}  // namespace tovo::proc
