// What a command leaves behind: ordinary work in the writing cages stays, a cage stopped or
// out of time leaves no protected name, and a command without a cage leaves no process
// running, however it detached it. What the landing keeps back is land_test's; the gate
// between cages and commands without one is cage_gate_test's.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "base/lib.h"
#include "support/procs.h"
#include "support/support.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::processes_with;
using test::slurp;

using test::kLong;  // never the limit that ends a test
using test::kPrompt;  // how long a stop or a quick command may take

int sh(const std::string& command) { return std::system(command.c_str()); }

// A home folder, a data folder, a project with a git repository, and a folder outside the
// project holding what planted links point at.
class Guarded : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path / "home";
    data = tmp.path / "data";
    root = home / "proj";
    outside = tmp.path / "outside";
    test::write(root / "a.txt", "hello\n");
    test::write(data / "tovo-code.db", "");
    test::write(outside / "secret", "outside\n");
    test::write(outside / ".git/config", "[core]\n");
    ASSERT_EQ(sh("git init -q " + root.string()), 0);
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

  test::TempDir tmp{"guard-test"};
  fs::path home, data, root, outside;
  std::string old_home;
  Project project;
};

TEST_F(Guarded, OrdinaryWorkInTheCagesIsLeftAlone) {
  struct Case {
    const char* cage;
    std::string command;
  } cases[] = {
      {"write", "echo a > new.txt && mkdir -p src/.github && echo b > src/b.txt && echo c > src/.github/ci.yml"},
      {"write", "git add a.txt && git -c user.name=t -c user.email=t@t commit -qm one && git log --oneline | wc -l"},
      {"net", "echo n > n.txt && git status --short | wc -l"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = run(c.command, cage(c.cage));
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_THAT(r.text, Not(HasSubstr("Песочница")));
  }
  EXPECT_EQ(slurp(root / "src/.github/ci.yml"), "c\n");
  EXPECT_EQ(sh("git -C " + root.string() + " log -q --oneline >/dev/null"), 0);  // the commit is there
  EXPECT_FALSE(fs::exists(data / "refused"));

  // What is written elsewhere while a cage runs stays.
  std::thread writer([&] {
    test::eventually([&] { return !processes_with("0.876301").empty(); }, kPrompt);
    test::write(root / "meanwhile.txt", "mine\n");
  });
  EXPECT_TRUE(run("sleep 0.876301", cage("write")).ok);
  writer.join();
  EXPECT_EQ(slurp(root / "meanwhile.txt"), "mine\n");
}

TEST_F(Guarded, StoppedOrTimedOutCageLeavesNoProtectedName) {
  try {
    run("echo x > .mcp.json; sleep 876302", cage("write"), {}, 1s);
    FAIL() << "no time-out";
  } catch (const Error& e) {
    EXPECT_THAT(error_text(e), HasSubstr("Команда не закончилась за 1 секунд и остановлена"));
  }
  EXPECT_FALSE(fs::exists(root / ".mcp.json"));
}

// ---- Leftovers of commands without a cage ----

TEST_F(Guarded, PlainCommandLeavesNothingRunning) {
  struct Case {
    std::string command;
    std::string text;
  } cases[] = {
      {"setsid sleep 876501 & echo x", "Код завершения: 0\nx"},
      {"(sleep 876502 &) ; (setsid sh -c 'sleep 876502 &' &) ; echo x", "Код завершения: 0\nx"},
      {"nohup sleep 876503 >/dev/null 2>&1 & exit 7", "Код завершения: 7\n"},
      {"setsid sh -c 'trap \"\" TERM HUP; sleep 876504' & echo x >&2", "Код завершения: 0\n[stderr]\nx"},
      {"setsid sh -c 'sleep 876505 & kill -9 $$' & kill -9 $$", "Код завершения: сигнал\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto started = std::chrono::steady_clock::now();
    auto r = run(c.command);
    EXPECT_EQ(r.text, c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
    auto marker = c.command.substr(c.command.find("8765"), 6);
    EXPECT_TRUE(processes_with(marker).empty()) << "left running";
  }
}

TEST_F(Guarded, StopAndTimeLimitEndWhatAPlainCommandDetached) {
  std::stop_source stop;
  std::thread stopper([&] {
    test::eventually([&] { return processes_with("876601").size() >= 2; }, kPrompt);
    stop.request_stop();
  });
  try {
    run("setsid sleep 876601 & nohup sleep 876601", {}, stop.get_token());
    ADD_FAILURE() << "not stopped";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::stopped);
  }
  stopper.join();
  EXPECT_TRUE(processes_with("876601").empty());

  try {
    run("setsid sh -c 'trap \"\" TERM; sleep 876602' & sleep 876602", {}, {}, 1s);
    ADD_FAILURE() << "no time-out";
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e), "Команда не закончилась за 1 секунд и остановлена");
  }
  EXPECT_TRUE(processes_with("876602").empty());
}

}  // namespace
}  // namespace tovo::tools
