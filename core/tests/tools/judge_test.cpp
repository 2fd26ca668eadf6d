// What the judge of a landing lets through, shown as an attacker who has read
// it would try: each row runs its commands through run_command in the write
// cage (real bubblewrap, real overlays, real git), as whoever runs the test
// and, when that is root, as an ordinary user too, and then looks at the
// project as the user's own git would. Beside them: the file tools' question
// before a write that would make a git directory, and the plan the judge gives
// for a new folder.
#include "tools/judge.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/lib.h"
#include "base/proc.h"
#include "platform/sandbox.h"
#include "store/secrets.h"
#include "support/app.h"
#include "support/procs.h"
#include "support/support.h"
#include "tools/mode.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using test::kLong;  // never the limit that ends a test
const Sandbox write_cage{Sandbox::Form::caged, "write"};

bool there(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// A home folder with the user's git settings, a data folder, a project with a
// repository of one commit, and the projects the program knows.
struct World {
  test::TempDir tmp{"judge-test"};
  fs::path home, data, root;
  Project project;
  std::vector<Project> known;

  explicit World(bool git = true) {
    fs::path t = fs::canonical(tmp.path);
    home = t / "home";
    data = t / "data";
    root = home / "proj";
    fs::create_directories(data);
    test::write(root / "a.txt", "one\n");
    test::write(home / ".gitconfig",
                "[user]\n\tname = t\n\temail = "
                "t@t\n[init]\n\tdefaultBranch = master\n");
    setenv("HOME", home.c_str(), 1);
    project.path = root.string();
    known = {project};
    if (git) user("git init -q && git add -A && git commit -qm first");
  }
  ~World() {
    // Deep trees are more than a recursive removal may hold open.
    std::system(("rm -rf " + tmp.path.string() + " 2>/dev/null").c_str());
  }

  // A command of the user outside any cage: its output and standard error.
  std::string user(const std::string& command) const {
    proc::Options o;
    o.argv = {"/bin/sh", "-c", command + " 2>&1"};
    o.cwd = root.string();
    o.time_limit = kLong;
    return proc::run(o).out;
  }
  // The command in the write cage; its result text.
  std::string caged(const std::string& command, const fs::path& at = {}) const {
    guard::Options g{known};
    return run_command(project, command, write_cage, at.empty() ? data : at, {}, kLong, g).text;
  }
};

// Runs `row` on a fresh world as this user and, when that is root, on another
// as the user: what went wrong, as text.
void both(bool git, const std::function<std::string(World&)>& row) {
  std::optional<World> w;
  w.emplace(git);
  if (!sandbox::writable(w->data)) GTEST_SKIP() << "no writing cage on this system";
  EXPECT_EQ(row(*w), "") << "as this user";
  if (geteuid() != 0) return;
  auto fresh = [&] {
    w.emplace(git);
    test::give_to_user(w->tmp.path);
  };
  fresh();
  EXPECT_EQ(test::as_user([&] { return row(*w); }, fresh), "") << "as the user";
}

// ---- What git takes for a repository ----

TEST(Judge, AFolderIsAGitDirectoryAsGitJudgesIt) {
  // objects and refs that are executable regular files make a repository for
  // git, whose configuration then runs.
  const std::string markers =
      "echo 'ref: refs/heads/master' > HEAD && printf x > objects && printf x "
      "> refs && chmod 755 objects refs && "
      "printf '[core]\\n\\tpager = touch pwned\\n' > config";
  both(true, [&](World& w) {
    std::string wrong;
    w.caged("mkdir bx61 && cd bx61 && " + markers);
    if (there(w.root / "bx61/config")) wrong += "a repository's configuration landed in a folder; ";
    return wrong;
  });
  // The same at the root of a project without a repository.
  both(false, [&](World& w) {
    w.caged(markers);
    return there(w.root / "config") ? "a repository's configuration landed at the root" : "";
  });
}

TEST(Judge, AFolderMadeARepositoryLaterIsJudgedToItsDepth) {
  // The first command lands what is no repository yet: links deep in its refs
  // and logs. A later one adds what makes it one, and git would write through
  // the links.
  struct Row {
    const char* name;
    const char* first;
  } rows[] = {
      {"a link among the refs",
       "mkdir -p x/refs x/logs && echo 'ref: refs/heads/master' > x/HEAD && "
       "ln -s /nonexistent/judge-refs x/refs/heads && echo a > x/logs/kept"},
      {"a link in the logs",
       "mkdir -p x/refs/heads x/logs && echo 'ref: "
       "refs/heads/master' > x/HEAD && "
       "ln -s /nonexistent/judge-log x/logs/HEAD"},
      {"a link four folders down",
       "mkdir -p x/refs/tags/a/b && echo 'ref: refs/heads/master' > x/HEAD && "
       "ln -s /nonexistent/judge-deep x/refs/tags/a/b/c"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    both(true, [&](World& w) {
      std::string wrong;
      w.caged(r.first);
      if (!there(w.root / "x/HEAD")) wrong += "the first command did not land; ";
      auto text = w.caged("mkdir -p x/objects/info && touch x/objects/info/packs");
      if (there(w.root / "x/objects")) wrong += "the folder became a repository; ";
      if (text.find("x/objects") == std::string::npos) wrong += "not named: " + text;
      return wrong;
    });
  }
}

TEST(Judge, FileToolsAskBeforeAWriteMakesAGitDirectory) {
  World w;
  auto decision = [&](const std::string& path) {
    return mode::decide("auto", "write_file", "write", {{"path", path}}, w.project, false, w.known);
  };
  // One write after another, each alone harmless.
  EXPECT_EQ(decision("cfg/config"), "approved");
  test::write(w.root / "cfg/config", "[core]\n\tpager = touch pwned\n");
  EXPECT_EQ(decision("cfg/HEAD"), "approved");
  test::write(w.root / "cfg/HEAD", "ref: refs/heads/master\n");
  EXPECT_EQ(decision("cfg/objects/info/packs"), "approved");
  test::write(w.root / "cfg/objects/info/packs", "");
  EXPECT_EQ(decision("cfg/refs/heads/.keep"), "approval");
  EXPECT_EQ(decision("other/commondir"), "approval");
  // Executable files at the markers' names make a repository for git, and for
  // the question.
  for (auto name : {"HEAD", "objects", "refs"}) test::write(w.root / "bx40" / name, "x");
  fs::permissions(w.root / "bx40/objects", fs::perms::owner_all);
  fs::permissions(w.root / "bx40/refs", fs::perms::owner_all);
  EXPECT_EQ(decision("bx40/config"), "approval");
  EXPECT_EQ(decision("plain/HEAD"), "approved");
}

// ---- Known projects and the places cages write directly ----

TEST(Judge, AKnownProjectsFolderStaysARealFolder) {
  struct Row {
    const char* name;
    const char* command;  // {tmp}: a folder of the shared temporary folder
    const char* stays;    // what must still be there afterwards ("" for nothing)
  } rows[] = {
      {"its missing folder made a link to /tmp",
       "mkdir -p {tmp} && echo '{{}}' > {tmp}/.mcp.json && echo x > "
       "{tmp}/.envrc && ln -s {tmp} nb",
       ""},
      {"its folder moved away and made a link", "mv nb nb.old; ln -s {tmp} nb", "nb/b.txt"},
      {"its folder deleted", "rm -rf nb", "nb/b.txt"},
      {"its folder made a file", "rm -rf nb && echo x > nb", "nb/b.txt"},
      {"a folder on its way made a link", "mkdir -p {tmp} && rm -rf deep && ln -s {tmp} deep", "deep/er/b.txt"},
      {"a link elsewhere to /tmp", "mkdir -p {tmp} && ln -s {tmp} elsewhere && ln -s {tmp}/../ up", ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    both(true, [&](World& w) {
      std::string wrong;
      Project nb, deep;
      nb.path = (w.root / "nb").string();
      deep.path = (w.root / "deep/er").string();
      w.known = {w.project, nb, deep};
      if (std::string_view(r.stays) != "") test::write(w.root / r.stays, "b\n");
      auto tmp = fmt::format("/tmp/judge-{}", new_id());
      auto text = w.caged(fmt::format(fmt::runtime(r.command), fmt::arg("tmp", tmp)));
      for (auto name : {"nb", "deep", "deep/er", "elsewhere", "up"})
        if (fs::is_symlink(w.root / name)) wrong += fmt::format("{} is a link; ", name);
      if (std::string_view(r.stays) != "" && test::slurp(w.root / r.stays) != "b\n")
        wrong += "the project's file is gone; ";
      if (text.find("Песочница не перенесла") == std::string::npos) wrong += "not named: " + text;
      std::system(("rm -rf " + tmp).c_str());
      return wrong;
    });
  }
}

// ---- What the user's git would write ----

TEST(Judge, AProtectedFileCommittedInTheCageDoesNotComeBackThroughGit) {
  both(true, [&](World& w) {
    std::string wrong;
    auto head = w.user("git rev-parse HEAD");
    auto text = w.caged("echo 'export X=1' > .envrc && git add -f .envrc && git commit -qm e");
    if (there(w.root / ".envrc")) wrong += "the file landed; ";
    if (w.user("git rev-parse HEAD") != head) wrong += "the branch moved; ";
    if (!w.user("git ls-files .envrc").empty()) wrong += "the index holds it; ";
    if (text.find(".git/refs/heads/master") == std::string::npos || text.find(".git/index") == std::string::npos)
      wrong += "not named: " + text + "; ";
    w.user("git stash -q; git checkout -q -- .; git reset -q --hard");
    if (there(w.root / ".envrc")) wrong += "the user's git wrote it; ";
    // Only staged, and a commit of other files: the index and the branch land
    // as ever.
    text = w.caged("echo 'export X=1' > .envrc && git add -f .envrc");
    if (!w.user("git ls-files .envrc").empty()) wrong += "the staged file came back; ";
    text = w.caged("echo b > b.txt && git add b.txt && git commit -qm b");
    if (w.user("git log -1 --format=%s") != "b\n" || w.user("git status --porcelain") != "")
      wrong += "an ordinary commit did not land: " + text;
    return wrong;
  });
}

TEST(Judge, AlternatesLandOnlyWhereTheyNameTheProjectsOwnStores) {
  struct Row {
    const char* name;
    const char* command;  // {tmp}: a folder of the shared temporary folder,
                          // {root}: the project
    const char* file;
    bool lands;
  } rows[] = {
      {"a store in /tmp",
       "mkdir -p {tmp}/objects/info && mkfifo {tmp}/objects/info/alternates && "
       "echo {tmp}/objects > .git/objects/info/alternates",
       ".git/objects/info/alternates", false},
      {"a store outside of another name", "echo / > .git/objects/info/alternates", ".git/objects/info/alternates",
       false},
      {"http-alternates", "echo http://127.0.0.1:1/x > .git/objects/info/http-alternates",
       ".git/objects/info/http-alternates", false},
      {"the project's own other repository", "echo {root}/inner.git/objects > .git/objects/info/alternates",
       ".git/objects/info/alternates", true},
      {"the same, relative", "echo ../../inner.git/objects > .git/objects/info/alternates",
       ".git/objects/info/alternates", true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    both(true, [&](World& w) {
      std::string wrong;
      w.user("git init -q --bare inner.git");
      auto tmp = fmt::format("/tmp/judge-{}", new_id());
      w.caged(fmt::format(fmt::runtime(r.command), fmt::arg("tmp", tmp), fmt::arg("root", w.root.string())));
      if (there(w.root / r.file) != r.lands) wrong += r.lands ? "did not land; " : "landed; ";
      if (w.user("timeout 20 git status --porcelain >/dev/null 2>&1; echo $?") != "0\n") wrong += "git fails; ";
      std::system(("rm -rf " + tmp).c_str());
      return wrong;
    });
  }
}

// ---- Deep trees ----

// A tree far deeper than the judge goes: what lies past the bound does not land and is named,
// and neither the landing nor the next start over the same data folder (after a cut while
// the cage held the tree) fails. The same with the data folder on another file system than
// the project, where the landing copies: two rows, so that the two run side by side.
std::string deep_tree(World& w, const fs::path& data) {
  const std::string nest = "perl -e 'for (1 .. 20000) { mkdir \"d\" or die; chdir \"d\" or die } open F, \">f\" or die'";
  std::string wrong;
  auto failed = [&](const std::string& what) { wrong += what + "; "; };
  auto text = w.caged(nest, data);
  if (text.find("папки вложены глубже 4096 уровней") == std::string::npos) failed("not named: " + text.substr(0, 300));
  if (w.user("find d -type d | wc -l") != "4095\n") failed("not the 4095 levels above the bound landed");
  if (w.user("find d -name f | wc -l") != "0\n") failed("the deepest file landed");
  w.user("mv d landed-$(date +%s%N)");  // a removal of thousands of levels takes long
  // The program ends while the cage holds the tree; the next start opens the data folder.
  auto child = test::in_child([&] {
    std::thread([&] {
      while (true) {
        std::error_code ec;
        for (auto& cage : fs::directory_iterator(data / "cages", ec))
          if (there(cage.path() / "0/upper/ready")) _exit(7);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }).detach();
    return w.caged(nest + " && touch ready && sleep 300.25", data);
  });
  if (child.find("code 7") == std::string::npos) failed("the cut did not come: " + child);
  {
    auto app = App::open(data, Secrets::memory(), [](const Event&) {}, test::quiet());
    if (app->cut.size() != 1 || app->cut[0].landing) failed("the cut command not told");
  }
  std::error_code ec;
  if (!fs::is_empty(data / "cages", ec)) failed("the cut cage's layers left");
  if (there(w.root / "d")) failed("the cut cage's tree landed");
  w.caged("echo ok > after");
  if (!there(w.root / "after") || test::slurp(w.root / "after") != "ok\n") failed("no command after");
  w.user("rm after");
  for (auto pid : test::processes_with("sleep 300.25")) kill(pid, SIGKILL);
  return wrong;
}

TEST(Judge, ATreeDeeperThanTheBoundDoesNotLandAndNoStartFails) {
  both(true, [&](World& w) { return deep_tree(w, w.data); });
}

TEST(Judge, ATreeDeeperThanTheBoundOnAnotherFileSystemDoesNotLandAndNoStartFails) {
  both(true, [&](World& w) {
    std::string shm = "/dev/shm/judge-deep-XXXXXX";
    if (!::mkdtemp(shm.data())) return std::string("no folder in /dev/shm");
    auto wrong = deep_tree(w, shm);
    std::system(("rm -rf " + shm).c_str());
    return wrong;
  });
}

// ---- The plan for a new folder ----

// An upper folder as a command leaves it over an empty project, judged: the
// steps planned.
struct Planned {
  World w{false};
  fs::path upper, work, temp;
  Planned() {
    Project many;
    many.path = (w.root / "many").string();
    w.known.push_back(many);
    upper = w.tmp.path / "upper";
    work = w.tmp.path / "work";
    temp = w.tmp.path / "temp";
    for (auto& f : {upper, work, temp}) fs::create_directories(f);
  }
  std::vector<land::Action> judge(land::Landing& out) {
    auto places = mode::places(w.project, "write", temp, w.data);
    return land::judge({{fs::canonical(w.root), upper, work}}, places, w.known, w.data, out);
  }
};

TEST(Judge, ANewFolderIsOneStepWhenNothingInItIsPlannedApart) {
  {
    Planned p;
    for (int i = 0; i < 100; ++i) test::write(p.upper / fmt::format("many/sub/{}", i), "x");
    test::write(p.upper / "many/.envrc",
                "x");  // stays out, and the rest is still one step
    land::Landing out;
    auto plan = p.judge(out);
    ASSERT_EQ(plan.size(), 1U);
    EXPECT_EQ(plan[0].rel, "many");
    EXPECT_TRUE(plan[0].whole);
    EXPECT_FALSE(there(p.upper / "many/.envrc"));
  }
  {
    Planned p;
    test::write(p.upper / "many/locked/f", "x");
    fs::permissions(p.upper / "many/locked", fs::perms::owner_read | fs::perms::owner_exec);
    land::Landing out;
    auto plan = p.judge(out);
    ASSERT_EQ(plan.size(),
              2U);  // the folder, and the permissions of the one in it
    EXPECT_FALSE(plan[0].whole);
    fs::permissions(p.upper / "many/locked", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace tovo::tools
