// What a caged command may try against the check that follows it, and the gate between
// writing cages and everything that runs outside a sandbox in the same project: folders made
// unreadable to blind the walk, an undo that fails, more names than the walk reads, git set
// up where the walk does not look, and the program's own git meeting a running cage. Every
// row runs through run_command with the real bubblewrap and git, as root and, in a child
// process of this one that needs nothing of the checkout, as an unprivileged user.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "base/lib.h"
#include "store/secrets.h"
#include "support/app.h"
#include "import/git.h"
#include "support/procs.h"
#include "support/support.h"
#include "tools/guard.h"
#include "tools/mode.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kLong = std::chrono::milliseconds(60s);
const std::string kMoved = "[Песочница убрала созданное в защищённых местах: ";
const std::string kShut = "[Проект закрыт для git и команд без песочницы, пока проверка не пройдёт целиком";
const std::string kOpened = "[Проверка прошла целиком: проект снова открыт для git и команд без песочницы]";
const std::string kRefused = "Команда не запустилась: Проект закрыт после команды в песочнице: ";

const Sandbox write_cage{Sandbox::Form::caged, "write"};
const Sandbox net_cage{Sandbox::Form::caged, "net"};

bool as_root() { return geteuid() == 0; }

int sh(const std::string& command) { return std::system(command.c_str()); }

// What went wrong in a row, collected as text: the rows also run in a child process, where
// GoogleTest's own checks would be lost.
struct Faults {
  std::string text;
  void expect(bool holds, const std::string& what) {
    if (!holds) text += what + "\n";
  }
  template <class A, class B>
  void equal(const A& seen, const B& want, const std::string& what) {
    if (!(seen == want)) text += fmt::format("{}: {} != {}\n", what, seen, want);
  }
  void has(const std::string& seen, const std::string& part, const std::string& what) {
    if (seen.find(part) == std::string::npos) text += fmt::format("{}: «{}» lacks «{}»\n", what, seen, part);
  }
};

// A home folder with a project holding a git repository, a data folder, and a folder outside
// the project with a repository and a plain folder in it; owned by whoever runs the rows.
struct World {
  test::TempDir tmp{"cage-gate"};
  fs::path home = tmp.path / "home", data = tmp.path / "data", root = home / "proj", outside = tmp.path / "outside";
  Project project;

  explicit World(bool user) {
    test::write(root / "a.txt", "hello\n");
    test::write(data / "tovo-code.db", "");
    test::write(outside / "plain/x.txt", "x\n");
    ok(sh("git init -q " + root.string() + " && git init -q " + (outside / "repo").string()));
    project.path = root.string();
    setenv("HOME", home.c_str(), 1);
    if (user) test::give_to_user(tmp.path);
  }
  static void ok(int status) {
    if (status != 0) throw std::runtime_error("fixture command failed");
  }
  void in_root(const std::string& command) const { ok(sh("cd " + root.string() + " && " + command)); }
  CommandResult run(std::string_view command, const Sandbox& sandbox = {}, const guard::Options& walk = {}) const {
    return run_command(project, command, sandbox, data, {}, kLong, walk);
  }
  // The run's error text, or its result text.
  std::string outcome(std::string_view command, const Sandbox& sandbox = {}, const guard::Options& walk = {}) const {
    try {
      return run(command, sandbox, walk).text;
    } catch (const std::exception& e) {
      return error_text(e);
    }
  }
  bool there(const std::string& rel) const { return fs::exists(fs::symlink_status(root / rel)); }
};

// Runs a row as root and as the unprivileged user when the test runs as root, else as the
// user running it; the row gets a world of its own each time and gives its faults.
void each_identity(const std::function<std::string(const World&)>& row) {
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::vector<bool> users = as_root() ? std::vector<bool>{false, true} : std::vector<bool>{false};
  for (bool user : users) {
    SCOPED_TRACE(user ? "as the user" : (as_root() ? "as root" : "as this user"));
    World world(user && as_root());
    EXPECT_EQ(user ? test::as_user([&] { return row(world); }) : row(world), "");
  }
  setenv("HOME", old.c_str(), 1);
}

// ---- Folders made unreadable ----

TEST(CageGate, FoldersTheCommandMadeUnreadableAreReadAsTheirOwner) {
  struct Target {
    const char* name;
    const char* prepare;
    const char* plant;  // then the folder loses its permissions
    const char* folder;
    const char* gone;
  } targets[] = {
      {"the project folder", "", "echo x > .envrc", ".", ".envrc"},
      {".claude", "", "mkdir -p .claude && echo '{}' > .claude/settings.json", ".claude", ".claude/settings.json"},
      {"a nested .git", "git init -q sub", "echo ../evil > sub/.git/commondir", "sub/.git", "sub/.git/commondir"},
      {"a folder above a new repository", "", "mkdir -p deep/er && git init -q deep/er/repo", "deep",
       "deep/er/repo/.git/config"},
      {"the project's own .git", "", "echo ../evil > .git/commondir", ".git", ".git/commondir"},
  };
  // Without read, without search, or without write: then the undo's move needs it back.
  for (auto mode : {"000", "100", "400", "555"})
    for (auto& t : targets)
      for (auto* cage : {&write_cage, &net_cage}) {
        if (cage == &net_cage && std::string_view(mode) != "000") continue;
        SCOPED_TRACE(fmt::format("{} {} {}", t.name, mode, cage->cage));
        each_identity([&](const World& w) {
          Faults f;
          if (*t.prepare) w.in_root(t.prepare);
          auto r = w.run(fmt::format("{} && chmod {} {}", t.plant, mode, t.folder), *cage);
          f.has(r.text, kMoved, "moved");
          f.has(r.text, (w.root / t.gone).string(), "named");
          f.expect(!w.there(t.gone), "still there");
          // A folder the walk had to read gets the owner's permissions back (root reads it
          // without them).
          struct stat st {};
          if (!as_root() && std::string_view(mode) != "555")
            f.expect(stat((w.root / t.folder).c_str(), &st) == 0 && (st.st_mode & S_IRWXU) == S_IRWXU,
                     "the owner's permissions are not back");
          f.expect(r.text.find("[Проект закрыт") == std::string::npos, "shut: " + r.text);
          return f.text;
        });
      }
}

TEST(CageGate, FolderNoneCanReadKeepsTheWritingCageFromRunning) {
  if (!as_root()) GTEST_SKIP() << "only root can give the user's project a folder of another owner";
  // Root's folders in the user's project: one the user can pass through but not read could
  // hide what the command makes below its known names; one the user cannot enter hides
  // nothing the command could reach.
  struct Case {
    const char* mode;
    bool runs;
  } cases[] = {{"0711", false}, {"0700", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    World w(true);
    fs::create_directories(w.root / "locked/inner");
    ASSERT_EQ(chmod((w.root / "locked").c_str(), static_cast<mode_t>(std::stoi(c.mode, nullptr, 8))), 0);
    auto seen = test::as_user([&] { return w.outcome("echo ran", write_cage); });
    if (c.runs) {
      EXPECT_EQ(seen, "Код завершения: 0\nran");
    } else {
      EXPECT_EQ(seen, "Команда не запустилась: В проекте есть папки, которые песочница не может прочитать: " +
                          (w.root / "locked").string() + ". Повтори с full: true, приложение спросит пользователя");
    }
  }
}

// ---- A failed undo or a cut walk keeps the project shut ----

TEST(CageGate, FailedUndoKeepsTheProjectShutUntilACheckPasses) {
  each_identity([](const World& w) {
    Faults f;
    test::write(w.data / "refused", "");  // the undo has nowhere to move to
    auto r = w.run("echo x > .envrc", write_cage);
    f.expect(!r.ok, "counted as done");
    f.has(r.text, "[Песочница не смогла убрать созданное в защищённых местах: " + (w.root / ".envrc").string(),
          "cage");
    f.has(r.text, kShut, "cage");
    f.expect(w.there(".envrc"), "moved after all");

    // Shut to commands without a cage, to local-only ones and to the program's own git; a
    // reading cage runs, and the file search reads names without git.
    std::string why = "песочница не смогла убрать созданное в защищённых местах: " + (w.root / ".envrc").string();
    f.has(w.outcome("cat a.txt"), kRefused + why, "plain");
    f.has(w.outcome("git fetch"), kRefused + why, "git fetch");
    f.has(w.outcome("cat a.txt", {Sandbox::Form::local_only, {}}), kRefused + why, "local-only");
    f.has(test::outcome([&] { git::changes(w.project); }), "Проект закрыт после команды в песочнице: " + why,
          "changes");
    f.equal(git::find_files(w.project, "a.txt"), std::vector<std::string>{"a.txt"}, "files");
    f.has(w.outcome("cat a.txt", {Sandbox::Form::caged, "read"}), "hello", "read cage");

    // Once the data folder takes it again, the next command's check moves it and opens.
    fs::remove(w.data / "refused");
    auto opened = w.run("cat a.txt");
    f.has(opened.text, "Код завершения: 0\nhello", "after");
    f.has(opened.text, kMoved + (w.root / ".envrc").string(), "after");
    f.has(opened.text, kOpened, "after");
    f.expect(!w.there(".envrc"), "still there");
    f.equal(w.run("cat a.txt").text, std::string("Код завершения: 0\nhello"), "open");
    f.equal(test::outcome([&] { git::changes(w.project); }), std::string("ok"), "changes");
    return f.text;
  });
}

TEST(CageGate, CutWalkKeepsTheProjectShutUntilACheckPasses) {
  guard::Options hurried;  // the check after the command is out of time at once
  hurried.time = std::chrono::milliseconds(0);
  each_identity([&](const World& w) {
    Faults f;
    auto r = w.run("mkdir -p many/deep && git init -q many/deep/repo", write_cage, hurried);
    f.has(r.text, "[Песочница не проверила весь проект после команды: в нём слишком много файлов]", "cage");
    f.has(r.text, kShut, "cage");
    f.expect(w.there("many/deep/repo/.git/hooks"), "checked after all");

    // A writing cage in the shut project is checked against the look before the cut: what it
    // plants and what the cut check did not reach are moved, and once its check is complete
    // the project opens.
    auto cleaned = w.run("echo x > .envrc", write_cage);
    f.has(cleaned.text, kMoved, "cleanup");
    f.has(cleaned.text, (w.root / ".envrc").string(), "cleanup");
    f.has(cleaned.text, (w.root / "many/deep/repo/.git/hooks").string(), "cleanup");
    f.has(cleaned.text, kOpened, "cleanup");
    f.expect(!w.there("many/deep/repo/.git/hooks"), "left after the cleanup");
    f.equal(w.run("cat a.txt").text, std::string("Код завершения: 0\nhello"), "open");

    // Cut again: the next command without a cage runs the complete check first.
    w.run("git init -q again", write_cage, hurried);
    auto checked = w.outcome("cat a.txt");
    f.has(checked, "Код завершения: 0\nhello", "checked");
    f.has(checked, kMoved, "checked");
    f.has(checked, (w.root / "again/.git/hooks").string(), "checked");
    f.has(checked, kOpened, "checked");
    f.expect(!w.there("again/.git/config"), "left after the check");
    return f.text;
  });
}

TEST(CageGate, ShutProjectStaysShutAcrossARestart) {
  guard::Options hurried;
  hurried.time = std::chrono::milliseconds(0);
  for (bool user : as_root() ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
    SCOPED_TRACE(user ? "as the user" : "as this process's user");
    std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
    World w(user && as_root());
    // Each step is a process of its own, as each start of the program is.
    auto process = [&](const std::function<std::string()>& body) {
      return user && as_root() ? test::as_user(body) : test::in_child(body);
    };
    auto start = [&] {
      return App::open(w.data, Secrets::memory(), [](const Event&) {}, test::quiet());
    };
    fs::path file = w.data / "shut-projects.json";
    EXPECT_EQ(process([&] {
                Faults f;
                auto r = w.run("mkdir -p deep && git init -q deep/repo", write_cage, hurried);
                f.has(r.text, kShut, "cut");
                struct stat st {};
                f.expect(stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "no private file");
                return f.text;
              }),
              "");
    // The check after the restart cannot pass either: the undo has nowhere to move to.
    test::write(w.data / "refused", "");
    EXPECT_EQ(process([&] {
                Faults f;
                auto app = start();
                f.has(w.outcome("cat a.txt"), kRefused, "plain");
                f.has(test::outcome([&] { git::changes(w.project); }), "Проект закрыт после команды в песочнице: ",
                      "changes");
                f.expect(w.there("deep/repo/.git/hooks"), "moved after all");
                return f.text;
              }),
              "");
    fs::remove(w.data / "refused");
    EXPECT_EQ(process([&] {
                Faults f;
                auto app = start();
                auto r = w.outcome("cat a.txt");
                f.has(r, "Код завершения: 0\nhello", "checked");
                f.has(r, (w.root / "deep/repo/.git/hooks").string(), "checked");
                f.has(r, kOpened, "checked");
                f.expect(!w.there("deep/repo/.git/hooks"), "left after the check");
                f.expect(!fs::exists(file), "still kept as shut");
                return f.text;
              }),
              "");
    EXPECT_EQ(process([&] {
                auto app = start();
                return w.outcome("cat a.txt") == "Код завершения: 0\nhello" ? "" : "not open after a restart";
              }),
              "");
    setenv("HOME", old.c_str(), 1);
  }
}

// ---- Git set up where the walk does not look ----

TEST(CageGate, GitSetUpOutsideTheNamesTheWalkKnows) {
  struct Case {
    const char* name;
    const char* prepare;
    std::string command;  // "{out}" stands for the folder outside the project
    const char* gone;     // empty: nothing is moved
  } cases[] = {
      {"a .git file rewritten in place", "mkdir sub && echo 'gitdir: ../.git' > sub/.git",
       "printf 'gitdir: /tmp/evil\\n' > sub/.git", "sub/.git"},
      {"a .git file appended to", "mkdir sub && echo 'gitdir: ../.git' > sub/.git", "echo x >> sub/.git", "sub/.git"},
      {"a link to another repository", "", "ln -s {out}/repo evil", "evil"},
      {"a link into another repository", "", "ln -s {out}/repo/deep evil", "evil"},
      {"a link to another repository's git folder", "", "ln -s {out}/repo/.git evil", "evil"},
      {"a deeper link to another repository", "mkdir -p src", "ln -s {out}/repo src/evil", "src/evil"},
      {"a link to a plain folder", "", "ln -s {out}/plain fine", ""},
      {"a link into the project", "mkdir -p src", "ln -s src fine", ""},
  };
  for (auto& c : cases)
    for (auto* cage : {&write_cage, &net_cage}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, cage->cage));
      each_identity([&](const World& w) {
        Faults f;
        if (*c.prepare) w.in_root(c.prepare);
        fs::create_directories(w.outside / "repo/deep");
        std::string command = c.command;
        for (size_t at; (at = command.find("{out}")) != std::string::npos;)
          command.replace(at, 5, w.outside.string());
        auto r = w.run(command, *cage);
        if (*c.gone) {
          f.has(r.text, kMoved + (w.root / c.gone).string(), "moved");
          f.expect(!w.there(c.gone), "still there");
        } else {
          f.expect(r.ok, "failed: " + r.text);
          f.expect(r.text.find("Песочница") == std::string::npos, "touched: " + r.text);
        }
        return f.text;
      });
    }
}

// ---- Git directories keep only what git's own commands write ----

// Gives the project a commit, a second branch changing a.txt, and the user's git identity.
const char* kHistory =
    "git branch other && git checkout -q other && echo theirs > a.txt && "
    "git commit -qam theirs && git checkout -q - && echo ours > a.txt && git commit -qam ours";

void identity_file(const World& w) {
  test::write(w.home / ".gitconfig", "[user]\n\tname = t\n\temail = t@t\n[filter \"up\"]\n\tclean = touch " +
                                         (w.outside / "plain/filtered").string() + "\n");
}

TEST(CageGate, GitDirectoriesKeepOnlyWhatGitWrites) {
  struct Case {
    const char* name;
    std::string prepare;
    std::string command;
    std::vector<std::string> gone;   // relative to the project
    bool undone = false;             // a rebase the result says was undone
    std::vector<std::string> stays;  // what git wrote beside it
  } cases[] = {
      {"a linked worktree's commondir repointed", "git worktree add -q ../wt", "echo {out}/repo/.git > .git/worktrees/wt/commondir",
       {".git/worktrees/wt/commondir"}},
      {"a linked worktree's gitdir repointed", "git worktree add -q ../wt", "echo /tmp/x/.git > .git/worktrees/wt/gitdir",
       {".git/worktrees/wt/gitdir"}},
      {"an unknown name in a linked worktree's git directory", "git worktree add -q ../wt",
       "echo x > .git/worktrees/wt/unknown", {".git/worktrees/wt/unknown"}},
      {"an unknown file under worktrees", "git worktree add -q ../wt", "echo x > .git/worktrees/notes",
       {".git/worktrees/notes"}},
      {"a new worktree git directory", "git worktree add -q ../wt",
       "mkdir .git/worktrees/evil && echo ../.. > .git/worktrees/evil/commondir && echo ref: refs/heads/main > "
       ".git/worktrees/evil/HEAD",
       {".git/worktrees/evil/commondir"}},
      {"git worktree add in the cage", "", "git worktree add -q wt2", {".git/worktrees", "wt2/.git"}},
      {"a nested repository's submodule hooks", "git init -q sub && git init -q --bare sub/.git/modules/lib",
       "printf '#!/bin/sh\\ntouch /tmp/x\\n' > sub/.git/modules/lib/hooks/post-checkout",
       {"sub/.git/modules/lib/hooks/post-checkout"}},
      {"a nested submodule named by a path", "git init -q sub && mkdir -p sub/.git/modules/a && git init -q --bare sub/.git/modules/a/b",
       "echo '[core]' > sub/.git/modules/a/b/config.worktree && echo x > sub/.git/modules/a/stray",
       {"sub/.git/modules/a/b/config.worktree", "sub/.git/modules/a/stray"}},
      {"config.worktree", "", "printf '[core]\\n\\tfsmonitor = touch /tmp/x\\n' > .git/config.worktree",
       {".git/config.worktree"}},
      {"info/attributes naming the user's filter", "", "echo '* filter=up' > .git/info/attributes",
       {".git/info/attributes"}},
      {"legacy remotes and branches", "", "mkdir .git/remotes && echo 'URL: /x' > .git/remotes/up && echo /x > .git/branches/up",
       {".git/branches/up", ".git/remotes"}},
      {"a lock left behind", "", "echo x > .git/index.lock", {".git/index.lock"}},
      {"a bare repository below the root", "", "git init -q --bare fixtures/r.git",
       {"fixtures/r.git/config", "fixtures/r.git/hooks"}},
      {"a rebase whose plan gained an exec line", kHistory,
       "git rebase -q -x 'touch /tmp/x' other >/dev/null 2>&1; test -d .git/rebase-merge", {".git/rebase-merge"}, true},
      {"a rebase picking a merge strategy", kHistory,
       "git rebase -q other >/dev/null 2>&1; echo evil > .git/rebase-merge/strategy", {".git/rebase-merge"}, true},
      {"a cherry-pick picking a merge strategy", std::string(kHistory) + " && git commit -q --allow-empty -m e",
       "git cherry-pick other >/dev/null 2>&1; mkdir -p .git/sequencer && printf '[options]\\n\\tstrategy = evil\\n' > "
       ".git/sequencer/opts",
       {".git/sequencer"}, true},
      {"a repository the command cloned", "", "git clone -q {out}/repo clone && echo x > clone/.git/hooks/post-checkout",
       {"clone/.git/config", "clone/.git/hooks"}, false,
       {"clone/.git/HEAD", "clone/.git/description", "clone/.git/info/exclude", "clone/.git/packed-refs"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    each_identity([&](const World& w) {
      Faults f;
      identity_file(w);
      auto fill = [&](std::string text) {
        for (size_t at; (at = text.find("{out}")) != std::string::npos;) text.replace(at, 5, w.outside.string());
        return text;
      };
      World::ok(sh("cd " + (w.outside / "repo").string() + " && git commit -q --allow-empty -m one"));
      w.in_root("git add a.txt && git commit -qm base");
      if (!c.prepare.empty()) w.in_root(fill(c.prepare) + " >/dev/null 2>&1 || true");
      auto r = w.run(fill(c.command), write_cage);
      f.expect(!r.ok, "counted as done");
      f.has(r.text, kMoved, "moved");
      for (auto& g : c.gone) {
        f.has(r.text, (w.root / g).string(), "named");
        f.expect(!w.there(g), g + " still there");
      }
      if (c.undone) f.has(r.text, "[Песочница отменила ребейз", "undone");
      f.expect(r.text.find("[Проект закрыт") == std::string::npos, "shut: " + r.text);
      // What git wrote beside it stays.
      f.expect(w.there(".git/HEAD") && w.there(".git/objects") && w.there(".git/index"), "git's own entries moved");
      for (auto& t : c.stays) f.expect(w.there(t), t + " moved");
      return f.text;
    });
  }
}

TEST(CageGate, GitWorkInTheCagesStays) {
  struct Case {
    const char* name;
    std::string prepare;
    std::string command;
    const Sandbox* cage;
    std::vector<std::string> there;  // git's own state the command leaves
  } cases[] = {
      {"commit", "", "echo more >> a.txt && git commit -qam more && git log --oneline | wc -l", &write_cage,
       {".git/COMMIT_EDITMSG"}},
      {"merge", "git branch side && git checkout -q side && echo s > s.txt && git add s.txt && git commit -qm s && "
                "git checkout -q -",
       "git merge -q --no-edit --no-ff side", &write_cage, {".git/ORIG_HEAD"}},
      {"a merge stopped on a conflict", kHistory, "git merge -q other; test -f .git/MERGE_HEAD", &write_cage,
       {".git/MERGE_HEAD", ".git/MERGE_MSG"}},
      {"a rebase stopped on a conflict", kHistory, "git rebase -q other; test -d .git/rebase-merge", &write_cage,
       {".git/rebase-merge/git-rebase-todo", ".git/REBASE_HEAD"}},
      {"a rebase with one of git's own strategies", kHistory,
       "git rebase -q -s resolve other; test -f .git/rebase-merge/strategy",
       &write_cage, {".git/rebase-merge/strategy"}},
      {"stash", "", "echo more >> a.txt && git stash -q && git stash list | grep -c stash", &write_cage,
       {".git/refs/stash"}},
      {"fetch", "git init -q --bare up.git && git push -q up.git HEAD:refs/heads/main && git remote add up ./up.git",
       "git fetch -q up", &net_cage, {".git/FETCH_HEAD", ".git/refs/remotes/up/main"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    each_identity([&](const World& w) {
      Faults f;
      identity_file(w);
      w.in_root("git add a.txt && git commit -qm base");
      if (!c.prepare.empty()) w.in_root(c.prepare + " >/dev/null 2>&1 || true");
      auto r = w.run(c.command, *c.cage);
      f.expect(r.text.find("Песочница") == std::string::npos, "touched: " + r.text);
      for (auto& t : c.there) f.expect(w.there(t), t + " is gone");
      return f.text;
    });
  }
  // The stopped rebase goes on, in a cage too.
  each_identity([&](const World& w) {
    Faults f;
    identity_file(w);
    w.in_root(std::string("git add a.txt && git commit -qm base && ") + kHistory);
    w.run("git rebase -q other", write_cage);
    auto r = w.run("echo both > a.txt && git add a.txt && GIT_EDITOR=true git rebase --continue && git log --oneline | wc -l",
                   write_cage);
    f.expect(r.ok, "not continued: " + r.text);
    f.expect(!w.there(".git/rebase-merge"), "the rebase did not end");
    return f.text;
  });
}

// ---- Projects inside the project ----

TEST(CageGate, ProjectsInsideTheProjectAreGuardedToo) {
  each_identity([](const World& w) {
    Faults f;
    test::write(w.root / "nb/.envrc", "export B=1\n");
    Project inner;
    inner.path = (w.root / "nb").string();
    guard::Options options;
    options.known = {w.project, inner};
    auto r = run_command(w.project,
                         "echo '{}' > nb/.mcp.json; mkdir -p nb/.claude && echo '{}' > nb/.claude/settings.json; "
                         "echo evil >> nb/.envrc; echo '{}' > other.json",
                         write_cage, w.data, {}, kLong, options);
    for (auto g : {"nb/.mcp.json", "nb/.claude/settings.json"}) {
      f.has(r.text, (w.root / g).string(), "named");
      f.expect(!w.there(g), std::string(g) + " still there");
    }
    f.equal(test::slurp(w.root / "nb/.envrc"), std::string("export B=1\n"), "the inner project's .envrc");
    f.expect(w.there("other.json"), "an ordinary file moved");
    return f.text;
  });
}

TEST(CageGate, ProjectFolderMadeABareRepositoryIsNeverUsed) {
  each_identity([](const World& w) {
    Faults f;
    fs::remove_all(w.root / ".git");
    fs::path marker = w.outside / "plain/ran";
    World::ok(sh("cd " + (w.outside / "repo").string() +
                 " && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m one"));
    // Inside the cage nothing protected is touched: the project folder itself becomes a git
    // folder whose configuration and hooks a later git would obey.
    auto r = w.run(fmt::format("git init -q --bare . && git config remote.origin.url {} && "
                               "git config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*' && "
                               "printf '#!/bin/sh\\ntouch {}\\n' > hooks/reference-transaction && "
                               "chmod +x hooks/reference-transaction",
                               (w.outside / "repo").string(), marker.string()),
                   write_cage);
    f.expect(r.ok, "cage: " + r.text);

    // The uncaged git fetch auto mode runs does not take the folder for a repository, even
    // with an inherited setting that allows it; neither does the program's own git.
    setenv("GIT_CONFIG_COUNT", "1", 1);
    setenv("GIT_CONFIG_KEY_0", "safe.bareRepository", 1);
    setenv("GIT_CONFIG_VALUE_0", "all", 1);
    auto fetch = w.run("git fetch");
    f.expect(!fetch.ok, "fetched: " + fetch.text);
    f.has(fetch.text, "bare repository", "fetch");
    unsetenv("GIT_CONFIG_COUNT");
    unsetenv("GIT_CONFIG_KEY_0");
    unsetenv("GIT_CONFIG_VALUE_0");
    f.expect(!git::changes(w.project).repo, "changes found a repository");
    f.equal(git::find_files(w.project, "a.txt"), std::vector<std::string>{"a.txt"}, "files");
    f.expect(!fs::exists(marker), "the hook ran");

    // The same fetch found by discovery, outside the program, runs the planted hook.
    sh("cd " + w.root.string() + " && git fetch -q >/dev/null 2>&1");
    f.expect(fs::exists(marker), "the attempt would not have got out anyway");
    return f.text;
  });
}

TEST(CageGate, GitSettingsFollowInheritedOnes) {
  using Settings = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> env;
    Settings want;
  } cases[] = {
      {{"PATH=/bin"},
       {{"GIT_CONFIG_KEY_0", "safe.bareRepository"}, {"GIT_CONFIG_VALUE_0", "explicit"}, {"GIT_CONFIG_COUNT", "1"}}},
      {{"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_KEY_1=c.d"},
       {{"GIT_CONFIG_KEY_2", "safe.bareRepository"}, {"GIT_CONFIG_VALUE_2", "explicit"}, {"GIT_CONFIG_COUNT", "3"}}},
      // A count git cannot read would make it refuse to run at all.
      {{"GIT_CONFIG_COUNT=x"},
       {{"GIT_CONFIG_KEY_0", "safe.bareRepository"}, {"GIT_CONFIG_VALUE_0", "explicit"}, {"GIT_CONFIG_COUNT", "1"}}},
  };
  for (auto& c : cases) EXPECT_EQ(mode::git_settings(c.env, {{"safe.bareRepository", "explicit"}}), c.want);
}

// ---- Named pipes planted where the reads look for git ----

// A command may leave a named pipe where the program looks for the project's repository; a
// read that opened it would wait for a writer for ever, and the gate with it. Every one of
// them answers: another chat's command with and without a cage, and the program's own git.
TEST(CageGate, PlantedPipesHoldNeitherTheGateNorGit) {
  struct Case {
    const char* name;
    const char* plant;  // run in the project folder
    const char* pipe;   // relative to the home folder
  } cases[] = {
      {".git a pipe in a project without git", "rm -rf .git && mkfifo .git", "proj/.git"},
      {".git a new link to a pipe", "rm -rf .git && mkfifo ../pipe && ln -s ../pipe .git", "pipe"},
      {"a worktree's commondir a pipe",
       "rm -rf .git && mkdir ../wtgit && echo 'ref: refs/heads/main' > ../wtgit/HEAD && mkfifo ../wtgit/commondir "
       "&& echo 'gitdir: ../wtgit' > .git",
       "wtgit/commondir"},
      {"an ancestor's .git a pipe", "rm -rf .git && mkfifo ../.git", ".git"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    each_identity([&](const World& w) {
      Faults f;
      w.in_root(c.plant);
      std::vector<fs::path> pipes{w.home / c.pipe};
      auto bounded = [&](const std::string& what, const std::function<void()>& call) {
        f.expect(test::returns_within(call, pipes), what + " waited on the pipe");
      };
      bounded("plain", [&] { f.equal(w.outcome("cat a.txt"), std::string("Код завершения: 0\nhello"), "plain"); });
      bounded("local-only", [&] { f.has(w.outcome("cat a.txt", {Sandbox::Form::local_only, {}}), "hello", "local-only"); });
      bounded("write cage", [&] { (void)w.outcome("cat a.txt", write_cage); });
      bounded("changes", [&] { f.expect(!git::changes(w.project).repo, "changes found a repository"); });
      bounded("files", [&] { f.equal(git::find_files(w.project, "a.txt"), std::vector<std::string>{"a.txt"}, "files"); });
      bounded("git", [&] { f.expect(!git::git(w.root, {"status"}), "git answered"); });
      return f.text;
    });
  }
}

// ---- The program's own git and commands without a cage meet a running cage ----

TEST(CageGate, ChangesReadDuringAWriteCageWaitsAndSeesTheUndoneTree) {
  each_identity([](const World& w) {
    Faults f;
    auto caged = std::async(std::launch::async, [&] {
      return w.run("echo x > .envrc && echo y > b.txt && while [ ! -e go ]; do sleep 0.05; done", write_cage);
    });
    f.expect(test::eventually([&] { return w.there("b.txt"); }), "the cage did not start");
    auto read = std::async(std::launch::async, [&] { return git::changes(w.project); });
    f.expect(test::eventually([&] { return guard::waiting() == 1; }), "the read did not wait");
    f.expect(read.wait_for(0s) != std::future_status::ready, "read while the cage ran");
    test::write(w.root / "go", "");
    f.has(caged.get().text, kMoved + (w.root / ".envrc").string(), "cage");
    std::vector<std::string> paths;
    for (auto& c : read.get().files) paths.push_back(c.path);
    f.equal(fmt::format("{}", fmt::join(paths, " ")), std::string("a.txt b.txt go"), "changes");
    return f.text;
  });
}

TEST(CageGate, WritingCageWaitsForACommandWithoutOne) {
  each_identity([](const World& w) {
    Faults f;
    auto plain = std::async(std::launch::async, [&] {
      return w.run("while [ ! -e go ]; do sleep 0.0876701; done; echo done > log");
    });
    // The plain command holds the gate once it runs; the cage then waits for it.
    f.expect(test::eventually([&] { return !test::processes_with("0.0876701").empty(); }), "the command did not start");
    auto caged = std::async(std::launch::async, [&] { return w.run("cat log", write_cage); });
    f.expect(test::eventually([&] { return guard::waiting() == 1; }), "the cage did not wait");
    test::write(w.root / "go", "");
    f.equal(plain.get().text, std::string("Код завершения: 0\n"), "plain");
    f.equal(caged.get().text, std::string("Код завершения: 0\ndone"), "cage");
    return f.text;
  });
}

}  // namespace
}  // namespace tovo::tools
