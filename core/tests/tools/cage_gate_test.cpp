// The gate between writing cages and everything that runs outside a sandbox in the same
// project: the program's own git and commands without a cage meet a running cage and its
// landing; git set up where the program's git must not take it; pipes planted where the
// program reads. The landing of what the cages write is land_test's. Rows run with the real
// bubblewrap and git, as root and, in a child process of this one that needs nothing of the
// checkout, as an unprivileged user.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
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
#include "tools/land.h"
#include "tools/mode.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using test::kLong;  // never the limit that ends a test
const std::string kRefused = "[Песочница не перенесла в проект изменения в защищённых местах: ";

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
  CommandResult run(std::string_view command, const Sandbox& sandbox = {}) const {
    return run_command(project, command, sandbox, data, {}, kLong);
  }
  // The run's error text, or its result text.
  std::string outcome(std::string_view command, const Sandbox& sandbox = {}) const {
    try {
      return run(command, sandbox).text;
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
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer ends a child forked from a process with threads once it starts one.
  users = {false};
#endif
  for (bool user : users) {
    SCOPED_TRACE(user ? "as the user" : (as_root() ? "as root" : "as this user"));
    std::optional<World> world;
    auto fresh = [&] { world.emplace(user && as_root()); };  // the old one goes first
    fresh();
    EXPECT_EQ(user ? test::as_user([&] { return row(*world); }, fresh) : row(*world), "");
  }
  setenv("HOME", old.c_str(), 1);
}

// ---- Git work ----

// Gives the project a commit, a second branch changing a.txt, and the user's git identity.
const char* kHistory =
    "git branch other && git checkout -q other && echo theirs > a.txt && "
    "git commit -qam theirs && git checkout -q - && echo ours > a.txt && git commit -qam ours";

void identity_file(const World& w) {
  test::write(w.home / ".gitconfig", "[user]\n\tname = t\n\temail = t@t\n[filter \"up\"]\n\tclean = touch " +
                                         (w.outside / "plain/filtered").string() + "\n");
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

TEST(CageGate, ProjectFolderMadeABareRepositoryIsNeverUsed) {
  each_identity([](const World& w) {
    Faults f;
    fs::remove_all(w.root / ".git");
    fs::path marker = w.outside / "plain/ran";
    World::ok(sh("cd " + (w.outside / "repo").string() +
                 " && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m one"));
    // The project folder made a git folder whose configuration and hooks a later git would
    // obey (the landing keeps a cage from doing so; a user's own tool may still).
    World::ok(sh(fmt::format("cd {} && git init -q --bare . && git config remote.origin.url {} && "
                             "git config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*' && "
                             "printf '#!/bin/sh\\ntouch {}\\n' > hooks/reference-transaction && "
                             "chmod +x hooks/reference-transaction",
                             w.root.string(), (w.outside / "repo").string(), marker.string())));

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

// A writing cage holding the gate, with what its command wrote in its layer.
struct HeldCage {
  land::Layers layers;
  std::optional<guard::Cage> cage;
  sandbox::Places places;
  HeldCage(const World& w, const std::vector<std::pair<std::string, std::string>>& wrote)
      : layers(w.data, {w.root}) {
    fs::create_directories(w.tmp.path / "temp");
    places = mode::places(w.project, "write", w.tmp.path / "temp", w.data);
    for (auto& [rel, text] : wrote) test::write(layers.layers().front().upper / rel, text);
    cage.emplace(places, w.data, std::stop_token{});
  }
  std::string finish(const World& w) { return cage->finish(layers.layers(), {w.project}); }
};

TEST(CageGate, ChangesReadDuringAWriteCageWaitsAndSeesTheLandedTree) {
  each_identity([](const World& w) {
    Faults f;
    HeldCage held(w, {{".envrc", "x\n"}, {"b.txt", "y\n"}});
    auto read = std::async(std::launch::async, [&] { return git::changes(w.project); });
    f.expect(test::eventually([&] { return guard::waiting() == 1; }), "the read did not wait");
    f.expect(read.wait_for(0s) != std::future_status::ready, "read while the cage ran");
    f.has(held.finish(w), kRefused + (w.root / ".envrc").string(), "cage");
    std::vector<std::string> paths;
    for (auto& c : read.get().files) paths.push_back(c.path);
    f.equal(fmt::format("{}", fmt::join(paths, " ")), std::string("a.txt b.txt"), "changes");
    return f.text;
  });
}

TEST(CageGate, CommandsWithoutACageWaitForAWritingCageInTheirProject) {
  each_identity([](const World& w) {
    Faults f;
    fs::path other_root = w.tmp.path / "other";
    fs::create_directories(other_root);
    Project other;
    other.path = other_root.string();
    HeldCage held(w, {{".envrc", "x\n"}});

    // Another project: no wait.
    f.equal(run_command(other, "echo other", {}, w.data, {}, kLong).text, std::string("Код завершения: 0\nother"),
            "other");
    // A stop ends the wait.
    std::stop_source stop;
    stop.request_stop();
    f.has(test::outcome([&] { run_command(w.project, "echo never", {}, w.data, stop.get_token(), kLong); }),
          "Команда остановлена пользователем", "stop");

    // The same project, without a cage and local-only: only after the landing, so the planted
    // name is never seen.
    auto plain = std::async(std::launch::async, [&] { return w.outcome("ls -a"); });
    auto local = std::async(std::launch::async, [&] { return w.outcome("ls -a", {Sandbox::Form::local_only, {}}); });
    f.expect(test::eventually([&] { return guard::waiting() == 2; }), "the commands did not wait");
    held.finish(w);
    for (auto* seen : {&plain, &local}) {
      auto text = seen->get();
      f.has(text, "a.txt", "listed");
      f.expect(text.find(".envrc") == std::string::npos, "saw the planted name: " + text);
    }
    return f.text;
  });
}

// The program's own git inside a command without a cage enters the gate again, while a
// writing cage of the same project waits for that command: both end.
TEST(CageGate, GitWithinAUseEntersWhileACageWaitsForThatUse) {
  each_identity([](const World& w) {
    Faults f;
    auto use = std::make_optional(guard::enter(mode::roots(w.project)));
    auto caged = std::async(std::launch::async, [&] {
      HeldCage held(w, {{"c.txt", "c\n"}});
      return held.finish(w);
    });
    f.expect(test::eventually([&] { return guard::waiting() == 1; }), "the cage did not wait");
    // Another thread's git does not wait for a cage that waits itself.
    f.equal(std::async(std::launch::async, [&] { return test::outcome([&] { git::changes(w.project); }); }).get(),
            std::string("ok"), "another thread");
    // The same thread enters again while the cage waits.
    std::optional<mode::Repository> repo;
    f.equal(test::outcome([&] { guard::enter(mode::roots(w.project), &repo); }), std::string("ok"), "again");
    f.expect(repo.has_value(), "no repository read");
    f.equal(test::outcome([&] { git::changes(w.project); }), std::string("ok"), "git within the use");
    use.reset();
    f.equal(caged.get(), std::string(), "cage");
    f.equal(test::slurp(w.root / "c.txt"), std::string("c\n"), "landed");
    return f.text;
  });
}

// The program quit, crashed or lost power while a writing cage ran or landed: its next start
// removes what the cage wrote, before anything runs, and nothing of it lands.
TEST(CageGate, StartSweepsTheLayersAnEarlierProcessLeft) {
  each_identity([](const World& w) {
    Faults f;
    test::write(w.data / "cages/old/0/upper/.envrc", "x\n");
    test::write(w.data / "cages/old/0/upper/new.txt", "x\n");
    fs::create_directories(w.data / "cages/old/0/work/work");
    chmod((w.data / "cages/old/0/work/work").c_str(), 0);
    fs::create_directory_symlink(w.root, w.data / "cages/old/0/upper/link");
    {
      auto app = App::open(w.data, Secrets::memory(), [](const Event&) {}, test::quiet());
    }
    f.expect(fs::exists(w.data / "cages") && fs::is_empty(w.data / "cages"), "left in the data folder");
    f.expect(!w.there(".envrc") && !w.there("new.txt"), "landed");
    f.expect(w.there("a.txt"), "followed the link");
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
