// The shell command runner against the real /bin/sh and the real bubblewrap: results,
// limits, stops, leftovers, and what each cage lets a command see, write and reach.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/lib.h"
#include "base/proc.h"
#include "platform/sandbox.h"
#include "support/loopback.h"
#include "support/procs.h"
#include "support/support.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::processes_with;
using test::slurp;

using test::kLong;  // never the limit that ends a test
using test::kPrompt;  // how long a stop or a quick command may take

bool gone_soon(const std::string& text) {
  return test::eventually([&] { return processes_with(text).empty(); }, kPrompt);
}

// A fake home folder with secrets in it, an application data folder and a git project.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    base = tmp.path;
    home = base / "home";
    data = base / "data";
    root = home / "proj";
    test::write(home / ".ssh/id_rsa", "ssh-secret");
    test::write(home / ".config/app/token", "config-secret");
    test::write(home / ".config/git/config", "[user]\n");
    test::write(home / ".cargo/credentials.toml", "cargo-secret");
    test::write(home / ".gitconfig", "[core]\n");
    test::write(data / "tovo-code.db", "data-secret");
    test::write(root / "a.txt", "hello\n");
    ASSERT_EQ(std::system(("git init -q " + root.string()).c_str()), 0);
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    project.path = root.string();
  }
  void TearDown() override { setenv("HOME", old_home.c_str(), 1); }

  CommandResult run(std::string_view command, Sandbox sandbox = {}, std::stop_token stop = {},
                    std::chrono::milliseconds limit = kLong) {
    return run_command(project, command, sandbox, data, stop, limit);
  }
  static Sandbox cage(std::string name) { return {Sandbox::Form::caged, std::move(name)}; }

  test::TempDir tmp{"runner-test"};
  fs::path base, home, data, root;
  std::string old_home;
  Project project;
};

// A server on 127.0.0.1 answering "ok" on every path.
struct Server : test::Loopback {
  explicit Server(int wanted = 0)
      : Loopback([](httplib::Server& http) {
          http.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        }, wanted) {}
  std::string curl() const {
    return fmt::format("curl -sS -m 5 http://127.0.0.1:{}/", port());
  }
};

// ---- Results ----

TEST_F(Runner, ResultTextsTellCodeAndOutput) {
  struct Case {
    const char* command;
    std::string text;
    bool ok;
  } cases[] = {
      {"echo hi", "Код завершения: 0\nhi", true},
      {"echo oops >&2; exit 3", "Код завершения: 3\n[stderr]\noops", false},
      {"echo out; echo err >&2; exit 1", "Код завершения: 1\nout\n\n[stderr]\nerr", false},
      {"kill -9 $$", "Код завершения: сигнал\n", false},
      {"printf '  \\n\\n'", "Код завершения: 0\n", true},
      {"printf '\\377ok'", "Код завершения: 0\n\xef\xbf\xbdok", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = run(c.command);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.ok, c.ok);
  }
}

TEST_F(Runner, LongOutputIsKeptInPartAndClipped) {
  auto r = run("head -c 200000 /dev/zero | tr '\\0' a");
  std::string want = "Код завершения: 0\n" + std::string(20000, 'a') + "\n[обрезано: показано 20000 символов]";
  EXPECT_EQ(r.text, want);
  EXPECT_TRUE(r.ok);
}

TEST_F(Runner, CommandThatCannotStartFails) {
  project.path = (base / "missing").string();
  try {
    run("echo hi");
    FAIL() << "started in a missing folder";
  } catch (const Error& e) {
    EXPECT_THAT(error_text(e), StartsWith("Команда не запустилась: "));
  }
}

TEST_F(Runner, CommandWithNulByteIsRefused) {
  try {
    run(std::string_view("echo hi\0; touch x", 18));
    FAIL() << "ran";
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e), "Команда не запустилась: В команде есть нулевой байт");
  }
}

TEST_F(Runner, TimeLimitKillsTheCommand) {
  for (auto sandbox : {Sandbox{}, cage("write")}) {
    SCOPED_TRACE(sandbox.cage);
    auto started = std::chrono::steady_clock::now();
    try {
      run("sleep 876001", sandbox, {}, 1s);
      FAIL() << "no time-out";
    } catch (const Error& e) {
      EXPECT_EQ(error_text(e), "Команда не закончилась за 1 секунд и остановлена");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
    EXPECT_TRUE(gone_soon("876001"));
  }
}

TEST_F(Runner, StopEndsTheCommandAndEverythingItStarted) {
  for (auto sandbox : {Sandbox{}, cage("read"), cage("net"), Sandbox{Sandbox::Form::local_only, {}}}) {
    SCOPED_TRACE(sandbox.cage);
    std::stop_source stop;
    std::thread stopper([&] {
      test::eventually([&] { return processes_with("876002").size() >= 2; }, kPrompt);
      stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    try {
      run("sleep 876002 & sleep 876002; echo never", sandbox, stop.get_token());
      ADD_FAILURE() << "not stopped";
    } catch (const Error& e) {
      EXPECT_EQ(error_text(e), "Команда остановлена пользователем");
      EXPECT_EQ(e.kind(), ErrorKind::stopped);
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * kPrompt);
    EXPECT_TRUE(gone_soon("876002")) << "left running";
  }
}

TEST_F(Runner, BackgroundProcessDoesNotHoldTheResult) {
  for (auto sandbox : {Sandbox{}, cage("write")}) {
    SCOPED_TRACE(sandbox.cage);
    auto started = std::chrono::steady_clock::now();
    auto r = run("sleep 876003 & echo x", sandbox);
    EXPECT_EQ(r.text, "Код завершения: 0\nx");
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
    EXPECT_TRUE(gone_soon("876003"));
  }
}

// A plain command that kills or stops the process watching over it: what it started in the
// background still ends with it, and the result says so. As whoever runs the test and, when
// that is root, as the user too, in a child process that needs nothing of the checkout.
TEST_F(Runner, PlainCommandCannotOutliveItsWatcher) {
  auto attempts = [&] {
    std::string faults;
    for (std::string signal : {"KILL", "STOP"}) {
      auto started = base / ("started-" + signal);
      fs::remove(started);  // one left by an earlier run would not wait for the background
      auto r = run(fmt::format("setsid sh -c 'touch {0}; sleep 876004' & while [ ! -e {0} ]; do sleep 0.01; done; "
                               "kill -{1} $PPID; sleep 876004",
                               started.string(), signal));
      std::string want = "Код завершения: сигнал\n\n[Команда завершила или остановила процесс, который следил за "
                         "ней: всё, что она запустила, остановлено]";
      if (r.text != want) faults += signal + ": " + r.text + "\n";
      if (r.ok) faults += signal + ": counted as done\n";
      if (!gone_soon("876004")) faults += signal + ": left running\n";
    }
    return faults;
  };
  EXPECT_EQ(attempts(), "");
  if (geteuid() != 0) return;
  test::give_to_user(base);
  EXPECT_EQ(test::as_user(attempts), "") << "as the user";
}

// Processes that leave the command's session and move to a new pid every 5 ms (each forks,
// and the parent exits at once), while the command stops or kills the process watching over
// it: every look at them finds some just ended and their successors not yet seen. None may
// outlive the command, and the result may say all was stopped only when it was. Five rounds
// of each, since a round shows the fault only when a look meets a move. The movers move only
// from just before the attack, and what a round leaves is killed right after its verdict: a
// round costs the machine only while the watcher is attacked. They would end by themselves
// after 120 s, so that even a test killed midway leaves no lasting fork storm.
// The movers alone keep several cores busy, so the row runs with no other test beside it.
// On a machine busier than it has cores a look at /proc can take longer than a mover stays
// put: the sweep then follows them to its bound of 60 s, kills what it holds and says that
// not all was stopped. That answer counts only after the bound, measured from the attack (an
// early one would be a false alarm), and ends the row: the rounds after it would show no more.
TEST_F(Runner, ProcessesThatKeepMovingDoNotOutliveTheWatcher) {
  constexpr int kRounds = 5;
  constexpr auto kMoving = 120s;
  constexpr auto kSweepBound = 60s;
  const std::string kGaveUp = "gave up at the bound";
  struct Row {
    const char* signal;
    int count;
  } rows[] = {{"STOP", 20}, {"KILL", 30}};
  // One round, as text: as the user each round is a child process of its own.
  auto attempt = [&](const Row& row) {
    auto marker = "mover-" + new_id();
    auto ready = base / marker;
    auto moving = base / ("moving-" + marker);
    auto go = base / ("go-" + marker);
    auto attacked = base / ("attacked-" + marker);
    // Each mover makes its first file once it has left the session, moves only while the "go"
    // file is there, and makes its second file once it has moved: moving from the start, the
    // first movers would load the machine while the others are still being started. The
    // watcher is attacked once all of them move. A mover's parent half leaves by _exit, which costs
    // about half the time of perl's own exit.
    auto mover = fmt::format(
        "perl -MPOSIX -e 'POSIX::setsid(); my $end = time + {}; open(my $f, \">\", $ARGV[1] . $ARGV[0]); "
        "close $f; select(undef, undef, undef, 0.005) until -e $ARGV[3] || time > $end; my $moved = 0; "
        "while (time < $end && -e $ARGV[3]) {{ select(undef, undef, undef, 0.005); my $p = fork(); "
        "next unless defined $p; POSIX::_exit(0) if $p; POSIX::setsid(); next if $moved++; "
        "open($f, \">\", $ARGV[2] . $ARGV[0]); close $f }}' $i {} {} {}",
        std::chrono::seconds(kMoving).count(), ready.string(), moving.string(), go.string());
    auto began = std::chrono::steady_clock::now();
    auto r = run(fmt::format("for i in $(seq {0}); do {1} & done; "
                             "while [ $(ls {2}* 2>/dev/null | wc -l) -lt {0} ]; do sleep 0.01; done; touch {4}; "
                             "while [ $(ls {3}* 2>/dev/null | wc -l) -lt {0} ]; do sleep 0.01; done; "
                             "touch {6}; kill -{5} $PPID; sleep 100",
                             row.count, mover, ready.string(), moving.string(), go.string(), row.signal,
                             attacked.string()));
    auto ended = fs::file_time_type::clock::now();
    auto took = std::chrono::steady_clock::now() - began;
    std::error_code ec;
    auto attack = fs::last_write_time(attacked, ec);
    bool whole_bound = !ec && ended - attack >= kSweepBound;
    auto left = processes_with(marker);
    std::string fault;
    const std::string head =
        "Код завершения: сигнал\n\n[Команда завершила или остановила процесс, который следил за ней: ";
    if (r.text == head + "не всё, что она запустила, удалось остановить, часть может работать дальше]" &&
        whole_bound)
      fault = kGaveUp;
    else if (!left.empty())
      fault = fmt::format("{} of {} left running: {}\n", left.size(), row.count, r.text);
    else if (r.text != head + "всё, что она запустила, остановлено]")
      fault = r.text + "\n";
    // Movers that ended by themselves would show nothing.
    if (took >= kMoving - 10s) fault += "ran as long as the movers move\n";
    // What a failed round left ends before the next round starts: movers still moving leave
    // at their next move once their file is gone (killing them by pid would chase them as
    // the sweep does); one left stopped is killed.
    fs::remove(go);
    for (int i = 0; i < 100 && !processes_with(marker).empty(); ++i) {
      for (pid_t pid : processes_with(marker)) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
    return fault;
  };
  auto verdict = [&](const std::string& fault, const std::string& which) {
    if (fault != kGaveUp) {
      EXPECT_EQ(fault, "") << which;
      return true;
    }
    std::cout << which << ": the sweep gave up at its bound and said so; the machine is too busy for more rounds\n";
    return false;
  };
  for (auto& row : rows)
    for (int round = 0; round < kRounds; ++round)
      if (!verdict(attempt(row), fmt::format("{} #{}", row.signal, round))) return;
  if (geteuid() != 0) return;
  test::give_to_user(base);
  // A round may follow the movers to the sweep's bound and then clear what they left: on a
  // busy machine that goes past the time after which a user's child is otherwise taken for
  // hung (`test::kChildAnswer`).
  for (auto& row : rows)
    for (int round = 0; round < kRounds; ++round)
      if (!verdict(test::as_user([&] { return attempt(row); }, {}, kMoving + kSweepBound),
                   fmt::format("{} #{}, as the user", row.signal, round)))
        return;
}

// ---- Cages ----

TEST_F(Runner, ReadCageWritesNothingAndReadsNoSecrets) {
  Server server;
  ASSERT_GT(server.port(), 0);
  auto r = run("echo x > new.txt", cage("read"));
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("Read-only file system"));
  EXPECT_FALSE(fs::exists(root / "new.txt"));

  struct Case {
    std::string command;
    std::string secret;
  } refused[] = {
      {"cat ~/.ssh/id_rsa", "ssh-secret"},
      {"cat ~/.config/app/token", "config-secret"},
      {"cat ~/.cargo/credentials.toml", "cargo-secret"},
      {"cat " + (data / "tovo-code.db").string(), "data-secret"},
      {server.curl(), "ok"},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.command);
    auto r = run(c.command, cage("read"));
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.text, Not(HasSubstr(c.secret)));
  }
  // The same command outside the sandbox proves the server answers.
  EXPECT_EQ(run(server.curl()).text, "Код завершения: 0\nok");

  // Searching and reading history work in the read cage.
  auto git = run("git add a.txt 2>/dev/null; git status --short && git log --oneline 2>&1 | head -1", cage("read"));
  EXPECT_THAT(git.text, HasSubstr("?? a.txt"));

  // The project, the git configuration and the readable exceptions stay readable; the
  // temporary folder is writable.
  EXPECT_EQ(run("cat a.txt ~/.config/git/config ~/.gitconfig && echo t > \"$TMPDIR/t\" && cat \"$TMPDIR/t\"",
                cage("read"))
                .text,
            "Код завершения: 0\nhello\n[user]\n[core]\nt");
}

TEST_F(Runner, WriteCageWritesTheProjectButNotGitHooksOrConfig) {
  auto r = run("echo new > new.txt && mkdir -p sub && echo deep > sub/d.txt && echo t > \"$TMPDIR/t\" && "
               "echo shared > /tmp/" + base.filename().string() + "-shared",
               cage("write"));
  EXPECT_EQ(r.text, "Код завершения: 0\n");
  EXPECT_EQ(slurp(root / "new.txt"), "new\n");
  EXPECT_EQ(slurp(root / "sub/d.txt"), "deep\n");
  fs::path shared = fs::path("/tmp") / (base.filename().string() + "-shared");
  EXPECT_TRUE(fs::exists(shared));
  fs::remove(shared);

  auto config = slurp(root / ".git/config");
  for (std::string command : {"echo evil > .git/hooks/pre-commit", "echo evil >> .git/config",
                              "rm -rf .git", "mv .git gone", "echo x > ~/.ssh/id_rsa"}) {
    SCOPED_TRACE(command);
    auto r = run(command, cage("write"));
    EXPECT_FALSE(r.ok) << r.text;
  }
  EXPECT_FALSE(fs::exists(root / ".git/hooks/pre-commit"));
  EXPECT_EQ(slurp(root / ".git/config"), config);
  EXPECT_EQ(slurp(home / ".ssh/id_rsa"), "ssh-secret");
  EXPECT_TRUE(fs::is_directory(root / ".git"));

  // A repository nested in the project keeps its hooks too.
  ASSERT_EQ(std::system(("git init -q " + (root / "vendor/lib").string()).c_str()), 0);
  EXPECT_FALSE(run("echo evil > vendor/lib/.git/hooks/post-checkout", cage("write")).ok);
  EXPECT_FALSE(fs::exists(root / "vendor/lib/.git/hooks/post-checkout"));
}

TEST_F(Runner, NetCageWritesTheProjectButSeesNoHomeOrLoopbackServer) {
  Server open;
  ASSERT_GT(open.port(), 0);
  // Its loopback is its own network's (cage_net_test shows what it reaches).
  EXPECT_FALSE(run(open.curl(), cage("net")).ok);
  // Here without pasta's network (no route out of the test's namespace): the command says so.
  EXPECT_THAT(run("echo n > n.txt && echo t > \"$TMPDIR/t\" && cat a.txt ~/.gitconfig \"$TMPDIR/t\"", cage("net")).text,
              StartsWith("Код завершения: 0\nhello\n[core]\nt"));
  EXPECT_EQ(slurp(root / "n.txt"), "n\n");
  test::write(base / "elsewhere.txt", "tmp-secret");
  for (auto& command : std::vector<std::string>{"cat ~/.ssh/id_rsa", "cat " + (base / "elsewhere.txt").string(),
                              "cat " + (data / "tovo-code.db").string(), "echo x > ~/.config/git/config"}) {
    SCOPED_TRACE(command);
    EXPECT_FALSE(run(command, cage("net")).ok);
  }
}

TEST_F(Runner, CagedCommandsOpenNoLocalSockets) {
  fs::path sock = root / "s.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  std::string probe = "curl -sS -m 1 --unix-socket s.sock http://x/; echo code=$?";
  // Outside the sandbox the connection is made and then times out waiting for an answer.
  EXPECT_THAT(run(probe).text, HasSubstr("code=28"));
  for (auto c : {"read", "write", "net"}) {
    SCOPED_TRACE(c);
    EXPECT_THAT(run(probe, cage(c)).text, HasSubstr("code=7"));
  }
  close(fd);
}

TEST_F(Runner, LocalOnlyCommandHasNoNetworkButWritesAnywhere) {
  Server server;
  ASSERT_GT(server.port(), 0);
  Sandbox local{Sandbox::Form::local_only, {}};
  EXPECT_FALSE(run(server.curl(), local).ok);
  EXPECT_EQ(run("echo x > ~/outside.txt && cat ~/.ssh/id_rsa", local).text, "Код завершения: 0\nssh-secret");
  EXPECT_TRUE(fs::exists(home / "outside.txt"));
}

// git's own daemon serving the repositories below `folder` on a port of 127.0.0.1 that was
// free a moment before; it is killed with the object. port is 0 when it did not start.
struct GitDaemon {
  explicit GitDaemon(const fs::path& folder) {
    {
      test::Loopback probe;
      port = probe.port();
    }
    if (port <= 0) return;
    proc::Options o;
    o.argv = {"git",
              "daemon",
              "--verbose",
              "--export-all",
              "--reuseaddr",
              "--listen=127.0.0.1",
              fmt::format("--port={}", port),
              "--base-path=" + folder.string(),
              folder.string()};
    o.out = proc::Sink::null();
    child = proc::spawn(o);
    log = child.take_stderr();
    for (auto until = Clock::now() + kPrompt;;) {
      auto line = log.read_line({}, until);
      if (line.status != WaitStatus::ready) {
        port = 0;
        return;
      }
      if (line.text.find("Ready to rumble") != std::string::npos) return;
    }
  }
  std::string url(const std::string& name) const { return fmt::format("git://127.0.0.1:{}/{}", port, name); }

  int port = 0;
  proc::Child child;
  proc::Reader log;  // kept open: the daemon goes on writing to it
};

// Under the local-only switch a pull stays offline: the fetch that runs outside its write
// cage runs in the local-only form too, so a remote on the network (here git's daemon on
// 127.0.0.1, which a plain command reaches) cannot be reached and the pull fails with
// nothing of the remote in the project. Without the switch the same pull comes through.
TEST_F(Runner, LocalOnlyPullStaysOffline) {
  auto attempts = [&] {
    std::string faults;
    auto served = base / "served";
    auto git = [&](const std::string& command) {
      proc::Options o;
      o.argv = {"/bin/sh", "-c", command + " 2>&1"};
      o.env_changes = {{"GIT_AUTHOR_NAME", "t"},
                       {"GIT_AUTHOR_EMAIL", "t@t"},
                       {"GIT_COMMITTER_NAME", "t"},
                       {"GIT_COMMITTER_EMAIL", "t@t"}};
      auto r = proc::run(o);
      if (!r.exit.success()) faults += command + ": " + r.out + "\n";
      return r.out;
    };
    auto clone = home / "pulled";
    for (auto& made : {served, base / "work", clone}) fs::remove_all(made);
    git(
        fmt::format("git init -q --bare -b main {0}/up.git && git clone -q {0}/up.git {1}/work && cd {1}/work && "
                    "echo one > one.txt && git add one.txt && git commit -qm one && git push -q origin main",
                    served.string(), base.string()));
    GitDaemon daemon(served);
    if (daemon.port == 0) return faults + "git daemon did not start\n";
    git(fmt::format("git clone -q {} {}", daemon.url("up.git"), clone.string()));
    // The remote moves on after the clone: a pull that reached it would bring "two".
    git(fmt::format(
        "cd {}/work && echo two > two.txt && git add two.txt && git commit -qm two && git push -q origin main",
        base.string()));
    Project cloned;
    cloned.path = clone.string();
    auto heads = [&] { return git(fmt::format("git -C {} rev-parse HEAD origin/main", clone.string())); };
    auto before = heads();
    struct Row {
      const char* command;
      std::optional<std::string> cage;  // as auto mode would choose
      bool local_only;
      bool pulls;
    } rows[] = {
        {"git pull origin main", "write", true, false},
        {"git pull", "write", true, false},
        {"git pull --rebase origin main", "write", true, false},
        {"git pull origin main", "net", true, false},  // the net cage becomes the write cage
        {"git fetch origin", std::nullopt, true, false},
        // Without the switch the daemon is reached: the rows above show the switch, not a
        // remote out of reach.
        {"git pull origin main", "write", false, true},
    };
    for (auto& r : rows) {
      auto name = fmt::format("{} ({}{})", r.command, r.cage.value_or("no cage"), r.local_only ? ", local only" : "");
      CommandResult result;
      try {
        result = run_command(cloned, r.command, Sandbox::choose(r.cage, r.local_only), data, {}, kLong);
      } catch (const Error& e) {
        result.text = error_text(e);
      }
      if (result.ok != r.pulls) faults += fmt::format("{}: {}\n", name, result.text);
      if (fs::exists(clone / "two.txt") != r.pulls) faults += name + ": two.txt " + (r.pulls ? "missing\n" : "came\n");
      if (!r.pulls && heads() != before) faults += name + ": the remote's commit came in\n";
    }
    return faults;
  };
  EXPECT_EQ(attempts(), "");
  if (geteuid() != 0) return;
  test::give_to_user(base);
  EXPECT_EQ(test::as_user(attempts), "") << "as the user";
}

TEST_F(Runner, SandboxedEnvironmentLosesSecretsAndGetsItsOwnTemp) {
  setenv("MY_API_KEY", "k1", 1);
  setenv("gh_token", "k2", 1);
  setenv("Db_Password", "k3", 1);
  setenv("SSH_AUTH_SOCK", "/x", 1);
  setenv("AWS_ACCESS_KEY_ID", "k4", 1);
  setenv("CLIENT_SECRET", "k5", 1);
  setenv("KEEP_ME", "kept", 1);
  auto r = run("env; stat -c 'mode=%a' \"$TMPDIR\"; echo \"go=$GOCACHE py=$PYTHONPYCACHEPREFIX\"", cage("write"));
  for (auto gone : {"MY_API_KEY", "gh_token", "Db_Password", "SSH_AUTH_SOCK", "AWS_ACCESS_KEY_ID", "CLIENT_SECRET"})
    EXPECT_THAT(r.text, Not(HasSubstr(std::string(gone) + "="))) << gone;
  EXPECT_THAT(r.text, HasSubstr("KEEP_ME=kept"));
  EXPECT_THAT(r.text, HasSubstr("mode=700"));

  auto at = r.text.find("TMPDIR=");
  ASSERT_NE(at, std::string::npos);
  std::string temp = r.text.substr(at + 7, r.text.find('\n', at) - at - 7);
  EXPECT_THAT(fs::path(temp).filename().string(), ::testing::MatchesRegex("tovo-code-[0-9a-f]{32}"));
  EXPECT_THAT(r.text, HasSubstr("go=" + temp + "/go py=" + temp + "/py"));
  EXPECT_FALSE(fs::exists(temp)) << "the temporary folder outlived its command";

  // A plain command keeps the environment as it is.
  EXPECT_THAT(run("env").text, HasSubstr("MY_API_KEY=k1"));
  for (auto n : {"MY_API_KEY", "gh_token", "Db_Password", "SSH_AUTH_SOCK", "AWS_ACCESS_KEY_ID", "CLIENT_SECRET", "KEEP_ME"})
    unsetenv(n);
}

// The program sets a variable for its page's web process; a command gets it only when it
// was the user's to begin with, in every form.
TEST_F(Runner, CommandsDoNotGetWhatTheProgramSetForItself) {
  const char* name = "JSC_useGenerationalGC";
  struct Case {
    const char* name;
    const char* before;  // the value at start, or null
    const char* seen;    // what a command prints
  } cases[] = {
      {"set by the program", nullptr, "unset"},
      {"set by the user", "true", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) setenv(name, c.before, 1);
    else unsetenv(name);
    proc::set_own_variable(name, "false");
    for (auto sandbox : {Sandbox{}, Sandbox{Sandbox::Form::local_only, {}}, cage("write")})
      EXPECT_EQ(run(fmt::format("echo ${{{}-unset}}", name), sandbox).text,
                fmt::format("Код завершения: 0\n{}", c.seen));
  }
  unsetenv(name);
}

// The program raises its soft limit on descriptors; a command gets the one it started with.
TEST_F(Runner, CommandsGetTheDescriptorLimitTheProgramStartedWith) {
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 200) GTEST_SKIP() << "hard limit too small to lower the soft one";
  rlim_t started = std::min<rlim_t>(was.rlim_max - 1, 1024);
  rlimit low{started, was.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  proc::raise_descriptor_limit();
  for (auto sandbox : {Sandbox{}, cage("write")})
    EXPECT_EQ(run("ulimit -Sn; grep 'open files' /proc/self/limits | tr -s ' '", sandbox).text,
              fmt::format("Код завершения: 0\n{}\nMax open files {} {} files", started, started, was.rlim_max));
  // As it was, with nothing raised.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  proc::raise_descriptor_limit();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
}

TEST(RunnerTemp, FolderIsNewPrivateAndRemovedWithItsGuard) {
  fs::path path;
  {
    auto temp = make_temp();
    path = temp.path();
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(fs::canonical(path), path);
    test::write(path / "sub/f", "x");
  }
  EXPECT_FALSE(fs::exists(path));
}

// ---- Notes ----

TEST(RunnerNotes, NoteFollowsCageAndOutcome) {
  Sandbox read{Sandbox::Form::caged, "read"}, write{Sandbox::Form::caged, "write"},
      net{Sandbox::Form::caged, "net"}, odd{Sandbox::Form::caged, "other"}, plain{}, local{Sandbox::Form::local_only, {}};
  std::string read_note = "\n[Команда шла без сети и записи на диск]";
  EXPECT_EQ(sandbox_note(read), read_note);
  EXPECT_EQ(sandbox_note(odd), read_note);
  EXPECT_THAT(sandbox_note(write), StartsWith("\n[Команда шла в песочнице: без сети"));
  EXPECT_THAT(sandbox_note(net), StartsWith("\n[Команда шла в песочнице с сетью"));
  EXPECT_EQ(sandbox_note(plain), "");
  EXPECT_EQ(sandbox_note(local), "");

  struct Case {
    bool ok;
    const char* text;
    bool noted;
  } cases[] = {
      {false, "Код завершения: 1\n", true},
      {true, "Код завершения: 0\nfine", false},
      {true, "Код завершения: 0\nrm: x: Operation not permitted", true},
      {true, "Код завершения: 0\ngetaddrinfo ENOTFOUND x", true},
      {true, "Код завершения: 0\ncurl: (6) Could not resolve host: x", true},
      {true, "Код завершения: 0\ntouch: cannot touch 'x': Read-only file system", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(result_note(write, c.ok, c.text), c.noted ? sandbox_note(write) : "");
    EXPECT_EQ(result_note(plain, c.ok, c.text), "");
  }
}

TEST(RunnerNotes, LocalOnlyTurnsNetIntoWrite) {
  struct Case {
    std::optional<std::string> cage;
    bool local_only;
    Sandbox::Form form;
    std::string result;
  } cases[] = {
      {std::nullopt, false, Sandbox::Form::plain, ""},
      {std::nullopt, true, Sandbox::Form::local_only, ""},
      {"net", false, Sandbox::Form::caged, "net"},
      {"net", true, Sandbox::Form::caged, "write"},
      {"read", true, Sandbox::Form::caged, "read"},
  };
  for (auto& c : cases) {
    auto s = Sandbox::choose(c.cage, c.local_only);
    EXPECT_EQ(s.form, c.form);
    EXPECT_EQ(s.cage, c.result);
    EXPECT_EQ(s.local_only, c.local_only);  // what runs outside the cage for it stays offline too
  }
}

}  // namespace
}  // namespace tovo::tools

namespace tovo::sandbox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::slurp;

// A made-up file system: the places that exist, folders unless named as files.
Look fake(std::vector<std::string> folders, std::vector<std::string> files = {}) {
  return [folders, files](const fs::path& p) -> std::optional<Entry> {
    for (auto& f : folders)
      if (p == f) return Entry{p, true};
    for (auto& f : files)
      if (p == f) return Entry{p, false};
    return std::nullopt;
  };
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

sandbox::Places places_for(std::string cage) {
  sandbox::Places p;
  p.cage = cage;
  p.roots = {{"/h/proj"}, {"/srv/shared"}};
  p.temp = {{"/tmp/tovo-code-1"}};
  p.git = {{"/h/proj/.git"}};
  p.tools = {{"/h/.cargo"}, {"/h/.config/git"}, {"/h/.npm/_cacache"}};
  p.guard = {{"/h/proj/.git/hooks"}, {"/h/proj/.git/config"}, {"/h/proj/.vscode"},
             {"/h/proj/.git", true}, {"/srv/shared/.git", true}, {"/srv/shared/.envrc"}};
  if (cage != "net") {
    p.private_home = {{"/h/.config"}, {"/h/.netrc"}, {"/h/Library"}};
    p.data = {{"/h/.local/share/tovo"}};
    p.allowed = {{"/h/.config/git"}, {"/h/Library/Fonts"}};
    p.linux_private = {{"/h/.mozilla"}};
  }
  p.gitconfig = {{"/h/.gitconfig", true}};
  p.credentials = {{"/h/.cargo/credentials", true}, {"/h/.cargo/credentials.toml", true}};
  if (cage == "net") p.caches = {{"/h/.cargo/registry"}, {"/h/.npm/_cacache"}};
  return p;
}

const std::string kGuard =
    "--cap-drop ALL --ro-bind /proc/sys /proc/sys --ro-bind-try /proc/sysrq-trigger /proc/sysrq-trigger"
    " --ro-bind-try /proc/irq /proc/irq --ro-bind-try /proc/bus /proc/bus";
const std::string kBase = "--ro-bind / / --dev /dev --proc /proc " + kGuard + " --unshare-pid --unshare-ipc --die-with-parent";

TEST(BwrapArgs, CagesBecomeMounts) {
  auto look = fake({"/h", "/h/proj", "/srv/shared", "/tmp/tovo-code-1", "/h/proj/.git", "/h/.cargo", "/h/.config",
                    "/h/.config/git", "/h/.npm/_cacache", "/h/proj/.git/hooks", "/h/.local/share/tovo", "/h/.ssh",
                    "/srv/shared/.git", "/h/proj/sub/.git", "/h/proj/sub/.git/hooks", "/tmp", "/home", "/run/user",
                    "/h/.cargo/registry"},
                   {"/h/proj/.git/config", "/h/.netrc", "/h/.cargo/credentials.toml", "/h/.gitconfig",
                    "/srv/shared/.envrc", "/h/.env.local"});
  Survey survey{"/h", "/h/.local/share/tovo", {"/h/.ssh", "/h/.env.local"}};
  struct Case {
    std::string cage;
    std::string want;
  } cases[] = {
      {"read", kBase + " --unshare-net"
                       " --tmpfs /h/.config --ro-bind /dev/null /h/.env.local --ro-bind /dev/null /h/.netrc"
                       " --tmpfs /h/.ssh --tmpfs /run/user"
                       " --bind /tmp/tovo-code-1 /tmp/tovo-code-1"
                       " --ro-bind /dev/null /h/.cargo/credentials.toml"
                       " --ro-bind /h/.config/git /h/.config/git"
                       " --tmpfs /h/.local/share/tovo"
                       " --remount-ro /h/.config --remount-ro /h/.ssh --remount-ro /run/user"
                       " --remount-ro /h/.local/share/tovo"},
      {"write", kBase + " --unshare-net"
                        " --bind /tmp /tmp"
                        " --tmpfs /h/.config --ro-bind /dev/null /h/.env.local --ro-bind /dev/null /h/.netrc"
                        " --tmpfs /h/.ssh --bind /h/proj /h/proj --tmpfs /run/user --bind /srv/shared /srv/shared"
                        " --ro-bind /dev/null /h/.cargo/credentials.toml"
                        " --ro-bind /h/.config/git /h/.config/git"
                        " --tmpfs /h/.local/share/tovo"
                        " --remount-ro /h/.config --remount-ro /h/.ssh --remount-ro /run/user"
                        " --remount-ro /h/.local/share/tovo"},
      // The home folder is hidden whole: the data folder and secrets inside it need nothing more.
      // The network is the helper's, its name server pasta's.
      {"net", kBase + " --ro-bind-data 4 /etc/resolv.conf --tmpfs /h --tmpfs /home --tmpfs /tmp"
                      " --ro-bind /h/.cargo /h/.cargo --ro-bind /h/.gitconfig /h/.gitconfig"
                      " --bind /h/proj /h/proj --tmpfs /run/user --bind /srv/shared /srv/shared"
                      " --bind /tmp/tovo-code-1 /tmp/tovo-code-1"
                      " --ro-bind /dev/null /h/.cargo/credentials.toml"
                      " --bind /h/.cargo/registry /h/.cargo/registry"
                      " --ro-bind /h/.config/git /h/.config/git"
                      " --bind /h/.npm/_cacache /h/.npm/_cacache"
                      " --remount-ro /h --remount-ro /home --remount-ro /tmp --remount-ro /run/user"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cage);
    EXPECT_EQ(joined(bwrap_args(places_for(c.cage), survey, look)), c.want);
  }

  // In the writing cages' form, a hidden place with nothing shown or written inside it is
  // made in the cage's own namespace; the others stay bubblewrap's, in the same order.
  struct Split {
    std::string cage, hides, bwrap;
  } splits[] = {
      {"write",
       "--hide-file /h/.env.local --hide-file /h/.netrc --hide-folder /h/.ssh --hide-folder /run/user"
       " --hide-file /h/.cargo/credentials.toml --hide-folder /h/.local/share/tovo",
       kBase + " --unshare-net --bind /tmp /tmp --tmpfs /h/.config --bind /h/proj /h/proj"
               " --bind /srv/shared /srv/shared --ro-bind /h/.config/git /h/.config/git --remount-ro /h/.config"},
      {"net", "--hide-folder /home --hide-folder /run/user --hide-file /h/.cargo/credentials.toml",
       kBase + " --ro-bind-data 4 /etc/resolv.conf --tmpfs /h --tmpfs /tmp"
               " --ro-bind /h/.cargo /h/.cargo --ro-bind /h/.gitconfig /h/.gitconfig"
               " --bind /h/proj /h/proj --bind /srv/shared /srv/shared"
               " --bind /tmp/tovo-code-1 /tmp/tovo-code-1 --bind /h/.cargo/registry /h/.cargo/registry"
               " --ro-bind /h/.config/git /h/.config/git --bind /h/.npm/_cacache /h/.npm/_cacache"
               " --remount-ro /h --remount-ro /tmp"},
  };
  for (auto& c : splits) {
    SCOPED_TRACE(c.cage);
    auto got = cage_args(places_for(c.cage), survey, look);
    std::vector<std::string> hides;
    for (auto& h : got.hides) hides.insert(hides.end(), {h.folder ? "--hide-folder" : "--hide-file", h.path.string()});
    EXPECT_EQ(joined(hides), c.hides);
    EXPECT_EQ(joined(got.bwrap), c.bwrap);
  }
}

TEST(BwrapArgs, NetCageStartsThroughTheHelperWithNoPortForwarded) {
  std::vector<Overlay> overlays = {{"/h/proj", "/d/cages/1/0/upper", "/d/cages/1/0/work"},
                                   {"/srv/shared/.git", "/d/cages/1/1/upper", "/d/cages/1/1/work"}};
  auto layers = " --overlay /h/proj /d/cages/1/0/upper /d/cages/1/0/work"
                " --overlay /srv/shared/.git /d/cages/1/1/upper /d/cages/1/1/work";
  EXPECT_EQ(joined(helper_args(overlays, {}, true, true)), helper() + layers + " --join 5 6 --");
  // No port forwarded either way, the gateway not mapped to this computer's loopback.
  EXPECT_EQ(joined(helper_args(overlays, {{"/h/.ssh", true}}, true)),
            helper() + layers +
                " --hide-folder /h/.ssh --net /usr/bin/pasta --config-net --quiet --tcp-ports none --udp-ports none --tcp-ns none"
                " --udp-ns none --no-map-gw --dns-forward 169.254.1.53 -- --");
  // The host's name servers may be its own loopback: the cage asks pasta's forwarder.
  EXPECT_EQ(resolver("# made by hand\nnameserver 127.0.0.53\nsearch lan example.org\noptions edns0 trust-ad\n"
                     "nameserver 10.0.0.1"),
            "nameserver 169.254.1.53\nsearch lan example.org\noptions edns0 trust-ad\n");
}

// The write cage's process enters its namespace itself: it writes below the overlay in its
// working folder, and where the namespace cannot be made as asked (a layer gone, a link put
// where a hidden place was) it says so and runs nothing.
TEST(CageEntry, CommandWritesBelowTheOverlayOrRunsNotAtAll) {
  test::TempDir tmp("cage-entry");
  auto root = fs::canonical(tmp.path);
  for (auto sub : {"real", "upper", "work", "secret"}) fs::create_directories(root / sub);
  test::write(root / "real/old", "old");
  test::write(root / "secret.txt", "key");
  fs::create_directory_symlink(root / "secret", root / "secret-link");
  fs::create_symlink(root / "secret.txt", root / "secret-file-link");
  auto run_in = [&](const std::vector<Hide>& hides, const fs::path& upper) {
    CageEntry entry({Overlay{root / "real", upper, root / "work"}}, hides);
    proc::Options o;
    o.argv = {"/bin/sh", "-c", "echo new > new; cat old; cat \"$0\" 2>&1; ls \"$1\"",
              (root / "secret.txt").string(), (root / "secret").string()};
    o.cwd = (root / "real").string();
    entry.give(o);
    return proc::run(o);
  };
  test::write(root / "secret/inside", "hidden");
  auto r = run_in({{root / "secret.txt", false}, {root / "secret", true}}, root / "upper");
  EXPECT_TRUE(r.exit.success()) << r.err;
  EXPECT_THAT(r.out, StartsWith("old"));
  EXPECT_THAT(r.out, HasSubstr("Permission denied"));  // the null device, without devices
  EXPECT_THAT(r.out, Not(HasSubstr("key")));
  EXPECT_THAT(r.out, Not(HasSubstr("inside")));
  EXPECT_EQ(slurp(root / "upper/new"), "new\n");
  EXPECT_FALSE(fs::exists(root / "real/new"));

  struct Case {
    std::vector<Hide> hides;
    fs::path upper, named;
  } refused[] = {
      {{}, root / "gone", root / "gone"},
      {{{root / "secret-link", true}}, root / "upper", root / "secret-link"},
      {{{root / "secret-file-link", false}}, root / "upper", root / "secret-file-link"},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.named);
    auto f = run_in(c.hides, c.upper);
    EXPECT_EQ(f.exit.code, 125);
    EXPECT_EQ(f.out, "");
    EXPECT_THAT(f.err, StartsWith("tovo-cage: песочница не настроилась: " + c.named.string() + ": "));
  }
}

// What a place is on the real disk: its canonical path through every link, or nothing.
TEST(BwrapArgs, LookFollowsLinksToTheCanonicalPlace) {
  test::TempDir tmp("look");
  auto root = fs::canonical(tmp.path);
  fs::create_directories(root / "d/sub");
  fs::create_directories(root / "gone (deleted)");
  test::write(root / "d/f", "x");
  fs::create_directory_symlink("d", root / "l");
  fs::create_symlink(root / "l/sub/../f", root / "chain");
  fs::create_symlink("missing", root / "dangling");
  fs::create_symlink("loop", root / "loop");
  struct Case {
    fs::path path;
    std::optional<std::pair<fs::path, bool>> want;
  } cases[] = {
      {root / "d", {{root / "d", true}}},
      {root / "l/sub", {{root / "d/sub", true}}},
      {root / "l/./sub/../f", {{root / "d/f", false}}},
      {root / "chain", {{root / "d/f", false}}},
      {root / "gone (deleted)", {{root / "gone (deleted)", true}}},
      {root / "dangling", std::nullopt},
      {root / "loop", std::nullopt},
      {root / "d/f/x", std::nullopt},
      {root / "d/missing", std::nullopt},
      {root.string() + "/d//sub/", {{root / "d/sub", true}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = look(c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->path, c.want->first);
      EXPECT_EQ(got->folder, c.want->second);
    }
  }
}

TEST(BwrapArgs, LocalOnlyKeepsEverythingButTheNetwork) {
  EXPECT_EQ(joined(local_only_args()), "--bind / / --dev-bind /dev /dev --proc /proc " + kGuard +
                                           " --ro-bind /sys /sys --unshare-net --unshare-pid --die-with-parent");
}

// The secrets of a home folder become mounts: hidden files and folders, none inside the
// project or a toolchain folder, a link's secret at the place it leads to, nothing for a
// link to the root, for a secret that is gone, or in the net cage (which hides the home
// folder whole).
TEST(BwrapArgs, HomeSecretsBecomeMountsOutsideShownPlaces) {
  auto files = fake({"/h", "/h/proj", "/h/code/.ssh", "/h/.cargo", "/tmp/t", "/h/far", "/run/user"},
                    {"/h/other/.env", "/h/proj/.env", "/h/.cargo/x.pem", "/h/other/deploy.pem"});
  Look look = [&](const fs::path& p) -> std::optional<Entry> {
    if (p == "/h/links/.env") return Entry{"/h/other/deploy.pem", false};
    if (p == "/h/links/id_rsa") return Entry{"/", true};
    return files(p);
  };
  Survey survey{"/h", "", {"/h/other/.env", "/h/code/.ssh", "/h/proj/.env", "/h/.cargo/x.pem",
                               "/h/links/.env", "/h/links/id_rsa", "/h/gone/.npmrc", "/h/far"}};
  sandbox::Places places;
  places.roots = {{"/h/proj"}};
  places.temp = {{"/tmp/t"}};
  places.tools = {{"/h/.cargo"}};
  struct Case {
    std::string cage;
    std::string want;
  } cases[] = {
      {"read", kBase + " --unshare-net --tmpfs /h/far --tmpfs /run/user --bind /tmp/t /tmp/t"
                      " --tmpfs /h/code/.ssh --ro-bind /dev/null /h/other/.env --ro-bind /dev/null /h/other/deploy.pem"
                      " --remount-ro /h/far --remount-ro /run/user --remount-ro /h/code/.ssh"},
      {"net", kBase + " --ro-bind-data 4 /etc/resolv.conf --tmpfs /h --ro-bind /h/.cargo /h/.cargo --bind /h/proj /h/proj --tmpfs /run/user"
                     " --bind /tmp/t /tmp/t --remount-ro /h --remount-ro /run/user"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cage);
    places.cage = c.cage;
    EXPECT_EQ(joined(bwrap_args(places, survey, look)), c.want);
  }
}

}  // namespace
}  // namespace tovo::sandbox
