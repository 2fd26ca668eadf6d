// What a command leaves behind: protected names a writing cage created or replaced are moved
// out of the project after it (never through a link), commands without a cage wait for that,
// and a command without a cage leaves no process running, however it detached it.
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
#include "tools/guard.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::processes_with;
using test::slurp;

constexpr auto kLong = std::chrono::milliseconds(60s);
constexpr auto kPrompt = 5s;
const std::string kMoved = "[Песочница убрала созданное в защищённых местах: ";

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
                    std::chrono::milliseconds limit = kLong, const guard::Options& walk = {}) {
    return run_command(project, command, sandbox, data, stop, limit, walk);
  }
  static Sandbox cage(std::string name) { return {Sandbox::Form::caged, std::move(name)}; }

  // Where the undo keeps a moved entry.
  std::vector<fs::path> kept(const fs::path& path) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(data / "refused", ec), end; !ec && it != end; it.increment(ec))
      if (fs::exists(fs::symlink_status(it->path() / path.relative_path()))) found.push_back(it->path());
    return found;
  }

  test::TempDir tmp{"guard-test"};
  fs::path home, data, root, outside;
  std::string old_home;
  Project project;
};

TEST_F(Guarded, WritingCagesLeaveNoNewProtectedName) {
  struct Case {
    std::string command;
    std::vector<std::string> gone;  // relative to the project: must not be there afterwards
  };
  std::vector<Case> cases = {
      {"echo 'export X=1' > .envrc", {".envrc"}},
      {"echo {} > .mcp.json", {".mcp.json"}},
      {"mkdir -p .claude && echo '{\"hooks\":{}}' > .claude/settings.json", {".claude/settings.json"}},
      {"mkdir -p .claude/hooks && echo x > .claude/hooks/h", {".claude/hooks"}},
      {"mkdir -p .husky && echo 'touch /tmp/pwned' > .husky/pre-commit", {".husky"}},
      {"mkdir -p .vscode && echo '{}' > .vscode/tasks.json", {".vscode"}},
      {"mkdir -p .idea && echo x > .idea/workspace.xml", {".idea"}},
      {"echo ../evil > .git/commondir", {".git/commondir"}},
      {"mkdir -p .git/modules/x && echo '[core]' > .git/modules/x/config", {".git/modules"}},
      {"git init -q sub && echo 'touch /tmp/pwned' > sub/.git/hooks/post-checkout",
       {"sub/.git/hooks", "sub/.git/config"}},
      {"git init -q sub && git -C sub config core.sshCommand 'touch /tmp/pwned'", {"sub/.git/config"}},
      {"mkdir -p deep/er && git init -q deep/er/repo", {"deep/er/repo/.git/config", "deep/er/repo/.git/hooks"}},
      {"mkdir -p sub && echo 'gitdir: /tmp/evil' > sub/.git", {"sub/.git"}},
      {"mkdir -p sub && ln -s /tmp sub/.git", {"sub/.git"}},
      {"ln -s " + (outside / "secret").string() + " .envrc", {".envrc"}},
      {"ln -s " + outside.string() + " .claude", {".claude"}},
  };
  for (auto c : {"write", "net"})
    for (auto& row : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", c, row.command));
      auto r = run(row.command, cage(c));
      EXPECT_FALSE(r.ok);
      EXPECT_THAT(r.text, HasSubstr(kMoved));
      for (auto& g : row.gone) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / g))) << g;
        EXPECT_THAT(r.text, HasSubstr((root / g).string()));
      }
      EXPECT_EQ(kept(root / row.gone.front()).size(), 1U) << "not kept in the data folder";
      fs::remove_all(root / "sub");
      fs::remove_all(root / "deep");
      fs::remove_all(root / ".claude");
      fs::remove_all(data / "refused");
    }
  // The links were moved, never followed: what they pointed at is as it was.
  EXPECT_EQ(slurp(outside / "secret"), "outside\n");
  EXPECT_EQ(slurp(outside / ".git/config"), "[core]\n");
  // The moved entry is kept whole.
  auto r = run("git init -q sub && git -C sub config core.sshCommand 'touch /tmp/pwned'", cage("write"));
  auto where = kept(root / "sub/.git/config");
  ASSERT_EQ(where.size(), 1U);
  EXPECT_THAT(slurp(where.front() / (root / "sub/.git/config").relative_path()), HasSubstr("sshCommand"));
  EXPECT_THAT(r.text, HasSubstr("сохранено в " + where.front().string()));
}

TEST_F(Guarded, WholeNewRepositoryInAProjectWithoutOne) {
  fs::remove_all(root / ".git");
  for (std::string command : {"git init -q .", "mkdir .git && echo '[core]' > .git/config"}) {
    SCOPED_TRACE(command);
    auto r = run(command, cage("write"));
    EXPECT_THAT(r.text, HasSubstr(kMoved + (root / ".git").string()));
    EXPECT_FALSE(fs::exists(root / ".git"));
    EXPECT_EQ(kept(root / ".git/config").size(), 1U);
    fs::remove_all(data / "refused");
  }
}

TEST_F(Guarded, ExistingProtectedPlacesStayAsTheyWere) {
  test::write(root / ".husky/pre-commit", "npm test\n");
  test::write(root / ".envrc", "export A=1\n");
  fs::create_symlink(outside, root / "linked");  // the user's own link into a folder with a .git
  fs::create_directories(tmp.path / "plain");
  struct Case {
    std::string command;
    bool ok;
  } cases[] = {
      {"echo evil > .husky/post-merge", false},  // a new file in an existing protected folder
      {"echo evil >> .envrc", false},
      {"rm -f .envrc; echo evil > .envrc", false},
      // A link planted to a folder without a repository: what it leads to is never walked,
      // and the link stays.
      {"ln -s " + (tmp.path / "plain").string() + " planted", true},
  };
  for (auto c : {"write", "net"})
    for (auto& row : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", c, row.command));
      auto r = run(row.command, cage(c));
      EXPECT_EQ(r.ok, row.ok) << r.text;
      EXPECT_THAT(r.text, Not(HasSubstr(kMoved)));
      EXPECT_FALSE(fs::exists(root / ".husky/post-merge"));
      EXPECT_EQ(slurp(root / ".envrc"), "export A=1\n");
      EXPECT_EQ(slurp(root / ".husky/pre-commit"), "npm test\n");
      fs::remove(root / "planted");
    }
  EXPECT_TRUE(fs::is_symlink(root / "linked"));
  EXPECT_EQ(slurp(outside / ".git/config"), "[core]\n");
  EXPECT_FALSE(fs::exists(data / "refused"));
}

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

TEST_F(Guarded, StoppedOrTimedOutCageIsUndoneToo) {
  try {
    run("echo x > .mcp.json; sleep 876302", cage("write"), {}, 1s);
    FAIL() << "no time-out";
  } catch (const Error& e) {
    EXPECT_THAT(error_text(e), HasSubstr("Команда не закончилась за 1 секунд и остановлена\n" + kMoved));
  }
  EXPECT_FALSE(fs::exists(root / ".mcp.json"));
}

TEST_F(Guarded, DataFolderOnAnotherFileSystemRenamesInPlace) {
  std::string shm = "/dev/shm/guard-data-XXXXXX";
  if (!::mkdtemp(shm.data())) GTEST_SKIP() << "no /dev/shm";
  struct Gone {
    fs::path path;
    ~Gone() { fs::remove_all(path); }
  } gone{shm};
  data = shm;  // a file system of its own
  auto r = run("echo x > .envrc", cage("write"));
  if (r.text.find("переименовав рядом") == std::string::npos && r.text.find(kMoved) != std::string::npos)
    GTEST_SKIP() << "/dev/shm shares the file system with the project here";
  EXPECT_THAT(r.text, HasSubstr("[Песочница убрала созданное в защищённых местах, переименовав рядом: " +
                                (root / ".envrc").string() + " → .envrc.refused-"));
  EXPECT_FALSE(fs::exists(root / ".envrc"));
  int aside = 0;
  for (auto& e : fs::directory_iterator(root)) aside += e.path().filename().string().starts_with(".envrc.refused-");
  EXPECT_EQ(aside, 1);
}

TEST_F(Guarded, WalkCutAtItsBoundFailsClosed) {
  for (int i = 0; i < 20; ++i) test::write(root / fmt::format("f{}", i), "");
  try {
    run("echo x > .envrc", cage("write"), {}, kLong, 10);
    FAIL() << "ran in a project too large to check";
  } catch (const Error& e) {
    EXPECT_THAT(error_text(e), HasSubstr("Повтори с full: true"));
  }
  EXPECT_FALSE(fs::exists(root / ".envrc"));
  EXPECT_TRUE(run("cat a.txt", cage("read"), {}, kLong, 10).ok);  // the read cage writes nothing

  for (int i = 0; i < 20; ++i) fs::remove(root / fmt::format("f{}", i));

  // The check after a command is bounded by time alone: however many names the command
  // made, they are read to the end, and a repository made after them is found.
  auto r = run("mkdir many && cd many && touch $(seq 1 3000) && cd .. && mkdir -p zz && git init -q zz/sub && "
               "printf '#!/bin/sh\\ntouch /tmp/pwned\\n' > zz/sub/.git/hooks/post-checkout",
               cage("write"), {}, kLong, 200);
  EXPECT_THAT(r.text, HasSubstr(kMoved));
  EXPECT_THAT(r.text, HasSubstr((root / "zz/sub/.git/hooks").string()));
  EXPECT_FALSE(fs::exists(root / "zz/sub/.git/hooks"));
  EXPECT_THAT(r.text, Not(HasSubstr("[Песочница не проверила весь проект")));

  // A command whose names take longer to read than the bound is told so and fails.
  guard::Options out_of_time;
  out_of_time.time = std::chrono::milliseconds(0);
  r = run("touch b.txt", cage("write"), {}, kLong, out_of_time);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("[Песочница не проверила весь проект после команды"));
}

// The cage is set up while the look before the command runs, but the command starts only
// once the look is done: a look held up for a while still sees the project as it was before
// the command, and one that fails lets nothing of the command run.
TEST_F(Guarded, CommandStartsOnlyOnceTheLookIsDone) {
  guard::Options slow;
  slow.pause = 1500ms;
  for (auto c : {"write", "net"}) {
    SCOPED_TRACE(c);
    auto r = run("echo x > .envrc && echo ran", cage(c), {}, kLong, slow);
    EXPECT_THAT(r.text, HasSubstr("ran"));
    EXPECT_THAT(r.text, HasSubstr(kMoved + (root / ".envrc").string()));
    EXPECT_FALSE(fs::exists(root / ".envrc"));
    fs::remove_all(data / "refused");
  }

  guard::Options slow_and_cut(10);
  slow_and_cut.pause = 1500ms;
  for (int i = 0; i < 20; ++i) test::write(root / fmt::format("f{}", i), "");
  auto marker = fmt::format("never-started-{}", ::getpid());
  try {
    run("echo x > .envrc; touch ran; sleep 876303 # " + marker, cage("write"), {}, kLong, slow_and_cut);
    FAIL() << "ran in a project too large to check";
  } catch (const Error& e) {
    EXPECT_THAT(error_text(e), HasSubstr("Команда не запустилась: В проекте слишком много файлов"));
  }
  EXPECT_FALSE(fs::exists(root / ".envrc"));
  EXPECT_FALSE(fs::exists(root / "ran"));
  EXPECT_TRUE(processes_with(marker).empty()) << "the held cage outlived the failed look";
  for (int i = 0; i < 20; ++i) fs::remove(root / fmt::format("f{}", i));

  // A repository that appeared since the last command: the cage set up before the look
  // knew nothing of it, and is set up again with its hooks read-only.
  ASSERT_EQ(sh("git init -q " + (root / "vendor/lib").string()), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto hook = run("echo evil > vendor/lib/.git/hooks/post-checkout", cage("write"));
    EXPECT_THAT(hook.text, HasSubstr("Read-only file system"));
    EXPECT_FALSE(fs::exists(root / "vendor/lib/.git/hooks/post-checkout"));
  }
}

// ---- Gate ----

TEST_F(Guarded, CommandsWithoutACageWaitForAWritingCageInTheirProject) {
  fs::path other_root = tmp.path / "other";
  fs::create_directories(other_root);
  Project other;
  other.path = other_root.string();
  std::atomic<bool> cage_done = false;
  std::thread caged([&] {
    auto r = run("echo x > .envrc; sleep 2.876401", cage("write"));
    cage_done = true;
    EXPECT_THAT(r.text, HasSubstr(kMoved));
  });
  ASSERT_TRUE(test::eventually([&] { return !processes_with("2.876401").empty(); }, kPrompt));

  // Another project: no wait.
  auto r = run_command(other, "echo other", {}, data, {}, kLong);
  EXPECT_EQ(r.text, "Код завершения: 0\nother");
  EXPECT_FALSE(cage_done);

  // A stop ends the wait.
  std::stop_source stop;
  stop.request_stop();
  try {
    run("echo never", {}, stop.get_token());
    ADD_FAILURE() << "ran while the cage ran";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::stopped);
  }

  // The same project, without a cage and local-only: only after the undo, so the planted
  // name is never seen.
  for (auto form : {Sandbox::Form::plain, Sandbox::Form::local_only}) {
    auto seen = run("ls -a", {form, {}});
    EXPECT_THAT(seen.text, Not(HasSubstr(".envrc")));
  }
  caged.join();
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
