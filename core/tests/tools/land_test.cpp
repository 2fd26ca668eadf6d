// The landing of what a writing cage wrote: each command runs in a real overlay over the
// project (mounted in a user and mount namespace of its own, as the launcher does), and the
// upper folder it leaves is landed. What the judge refuses never reaches the project, git's
// own work lands whole and the user's git works on it afterwards, a landing cut anywhere
// leaves the repository sound, and a landing the program never finished lands nothing more
// after the next start's sweep.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lib.h"
#include "support/procs.h"
#include "support/support.h"
#include "tools/land.h"
#include "tools/mode.h"

namespace tovo::land {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

int sh(const std::string& command) { return std::system(command.c_str()); }

// The output of a shell command.
std::string out(const std::string& command) {
  std::string text;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    pclose(p);
  }
  return text;
}

bool there(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// Whether the kernel here mounts an overlay in a user namespace of its own.
bool overlay_works() {
  static const bool works = [] {
    test::TempDir t{"land-probe"};
    for (auto d : {"r", "u", "w"}) fs::create_directory(t.path / d);
    return sh(fmt::format("unshare -Urm sh -c 'mount -t overlay overlay -o lowerdir={0}/r,upperdir={0}/u,"
                          "workdir={0}/w,userxattr {0}/r' 2>/dev/null",
                          t.path.string())) == 0;
  }();
  return works;
}

// A home folder, a data folder, a project with a git repository of one commit, and a folder
// outside the project with a repository and a plain folder in it.
struct World {
  test::TempDir tmp{"land-test"};
  fs::path home, data, root, outside, temp;
  Project project;
  std::vector<Project> known;

  explicit World(bool git = true, fs::path data_at = {}) {
    fs::path t = fs::canonical(tmp.path);
    home = t / "home";
    data = data_at.empty() ? t / "data" : data_at;
    root = home / "proj";
    outside = t / "outside";
    temp = t / "temp";
    for (auto& f : {home, data, root, temp, outside / "plain"}) fs::create_directories(f);
    test::write(root / "a.txt", "hello\n");
    test::write(root / "dir/old.txt", "old\n");
    test::write(outside / "secret", "outside\n");
    test::write(home / ".gitconfig", "[user]\n\tname = t\n\temail = t@t\n[init]\n\tdefaultBranch = master\n");
    setenv("HOME", home.c_str(), 1);
    project.path = root.string();
    known = {project};
    ok("git init -q " + (outside / "repo").string() + " && git -C " + (outside / "repo").string() +
       " commit -q --allow-empty -m one && mkdir " + (outside / "repo/deep").string());
    if (git) ok("cd " + root.string() + " && git init -q && git add -A && git commit -qm base");
  }
  static void ok(const std::string& command) { ASSERT_EQ(sh(command), 0) << command; }
  std::string fill(std::string text) const {
    for (size_t at; (at = text.find("{out}")) != std::string::npos;) text.replace(at, 5, outside.string());
    return text;
  }

  // Runs the command in an overlay over the project folder, lands its upper folder and
  // gives what the landing did. `step` may cut the landing.
  Landing run(const std::string& command, const std::function<void(size_t)>& step = {}) {
    Layers layers(data, {root});
    caged(layers, command);
    auto places = mode::places(project, "write", temp, data);
    return land(layers.layers(), places, known, data, step);
  }
  void caged(const Layers& layers, const std::string& command) {
    auto& l = layers.layers().front();
    fs::path script = temp / "command.sh";
    test::write(script, fill(command) + "\n");
    auto status = sh(fmt::format("unshare -Urm sh -c 'mount -t overlay overlay -o lowerdir={0},upperdir={1},"
                                 "workdir={2},userxattr {0} || exit 99; cd {0} && exec sh {3}' >/dev/null 2>&1",
                                 l.real.string(), l.upper.string(), l.work.string(), script.string()));
    ASSERT_NE(WEXITSTATUS(status), 99) << "no overlay";
  }
  std::string git(const std::string& args) const { return out("git -C " + root.string() + " " + args + " 2>&1"); }
  bool sound() const { return sh("git -C " + root.string() + " fsck --strict --no-progress >/dev/null 2>&1") == 0; }
};

#define NEEDS_OVERLAY() \
  if (!overlay_works()) GTEST_SKIP() << "no overlay in a user namespace here"

// ---- Ordinary work lands ----

TEST(Land, OrdinaryWorkLands) {
  NEEDS_OVERLAY();
  struct Case {
    const char* name;
    std::string command;
    std::function<std::string(const World&)> check;  // what is wrong, "" when nothing
  } cases[] = {
      {"new files in new and old folders",
       "echo n > new.txt && mkdir -p src/.github && echo c > src/.github/ci.yml && echo d > dir/new.txt",
       [](const World& w) {
         return test::slurp(w.root / "src/.github/ci.yml") == "c\n" && test::slurp(w.root / "new.txt") == "n\n" &&
                        test::slurp(w.root / "dir/new.txt") == "d\n" && test::slurp(w.root / "dir/old.txt") == "old\n"
                    ? ""
                    : "not landed";
       }},
      {"a changed file keeps its mode and times", "echo more >> a.txt && chmod 751 a.txt && touch -d @1000000000 a.txt",
       [](const World& w) {
         struct stat st {};
         stat((w.root / "a.txt").c_str(), &st);
         return test::slurp(w.root / "a.txt") == "hello\nmore\n" && (st.st_mode & 07777) == 0751 &&
                        st.st_mtim.tv_sec == 1000000000
                    ? ""
                    : "mode or time lost";
       }},
      {"deletions of a file and a folder", "rm a.txt && rm -rf dir",
       [](const World& w) { return !there(w.root / "a.txt") && !there(w.root / "dir") ? "" : "still there"; }},
      {"a folder emptied and filled again", "rm -rf dir && mkdir dir && echo n > dir/n.txt",
       [](const World& w) {
         return !there(w.root / "dir/old.txt") && test::slurp(w.root / "dir/n.txt") == "n\n" ? "" : "not replaced";
       }},
      {"a file replaced by a folder and a folder by a file", "rm a.txt && mkdir a.txt && rm -rf dir && echo f > dir",
       [](const World& w) {
         return fs::is_directory(w.root / "a.txt") && test::slurp(w.root / "dir") == "f\n" ? "" : "not replaced";
       }},
      {"a folder's mode", "chmod 700 dir && chmod 555 dir",
       [](const World& w) {
         struct stat st {};
         stat((w.root / "dir").c_str(), &st);
         return (st.st_mode & 07777) == 0555 ? "" : fmt::format("mode {:o}", st.st_mode & 07777);
       }},
      {"a hard link", "ln a.txt hard && ln dir/old.txt dir/hard",
       [](const World& w) {
         struct stat a {}, b {}, c {}, d {};
         lstat((w.root / "a.txt").c_str(), &a);
         lstat((w.root / "hard").c_str(), &b);
         lstat((w.root / "dir/old.txt").c_str(), &c);
         lstat((w.root / "dir/hard").c_str(), &d);
         return a.st_ino == b.st_ino && c.st_ino == d.st_ino && a.st_nlink == 2 ? "" : "not one file";
       }},
      // Outside the shared temporary folders, which cages write directly.
      {"links in the work tree land as links", "ln -s a.txt l && ln -s /usr/share p && ln -s /nowhere dangling",
       [](const World& w) {
         return fs::read_symlink(w.root / "l") == "a.txt" && fs::read_symlink(w.root / "p") == "/usr/share" &&
                        fs::is_symlink(w.root / "dangling")
                    ? ""
                    : "links changed";
       }},
      {"set-user bits do not land", "cp a.txt tool && chmod 4755 tool",
       [](const World& w) {
         struct stat st {};
         stat((w.root / "tool").c_str(), &st);
         return (st.st_mode & 07777) == 0755 ? "" : fmt::format("mode {:o}", st.st_mode & 07777);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto l = w.run(c.command);
    EXPECT_THAT(l.refused, IsEmpty());
    EXPECT_THAT(l.failed, IsEmpty());
    EXPECT_EQ(note(l), "");
    EXPECT_EQ(c.check(w), "");
    EXPECT_FALSE(there(w.data / "refused"));
  }
}

TEST(Land, NewFolderLandsWholeAndLeavesNoOverlayMarks) {
  NEEDS_OVERLAY();
  World w;
  auto l = w.run("mkdir -p many/sub && cd many && seq 1 1000 | xargs touch && rm -rf ../dir && mkdir ../dir");
  EXPECT_EQ(std::distance(fs::directory_iterator(w.root / "many"), {}), 1001);
  EXPECT_LE(l.landed, 3U) << "the folder was not renamed whole";
  for (auto p : {"many", "dir", "many/1"}) {
    char list[1024];
    auto n = llistxattr((w.root / p).c_str(), list, sizeof list);
    EXPECT_EQ(std::string(list, static_cast<size_t>(std::max<ssize_t>(n, 0))).find("overlay."), std::string::npos)
        << p;
  }
}

// ---- What never lands ----

TEST(Land, ProtectedAndGitsOwnNamesNeverLand) {
  NEEDS_OVERLAY();
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> gone;   // must not be in the project afterwards
    std::vector<std::string> stays;  // must still be there
    bool git = true;                 // the project has a repository
  } cases[] = {
      {".envrc", "echo 'export X=1' > .envrc", {".envrc"}, {}},
      {".mcp.json", "echo {} > .mcp.json", {".mcp.json"}, {}},
      {"Claude's settings", "mkdir -p .claude && echo '{}' > .claude/settings.json && echo a > .claude/agents.md",
       {".claude/settings.json"}, {".claude/agents.md"}},
      {"Claude's hooks", "mkdir -p .claude/hooks && echo x > .claude/hooks/h", {".claude/hooks"}, {}},
      {".husky, .vscode, .idea", "mkdir -p .husky .vscode .idea && echo x > .husky/pre-commit && echo x > .vscode/t",
       {".husky", ".vscode", ".idea"}, {}},
      {"a planted .envrc link", "ln -s {out}/secret .envrc", {".envrc"}, {}},
      {"a planted .claude link", "ln -s {out} .claude", {".claude"}, {}},
      {"the repository's commondir", "echo ../evil > .git/commondir", {".git/commondir"}, {}},
      {"the repository's modules", "mkdir -p .git/modules/x && echo '[core]' > .git/modules/x/config",
       {".git/modules"}, {}},
      {"the repository's hooks and config", "echo x > .git/hooks/post-checkout && git config core.pager evil",
       {".git/hooks/post-checkout"}, {}},
      {"a new repository's hooks and config", "git init -q sub && echo x > sub/.git/hooks/post-checkout",
       {"sub/.git/hooks", "sub/.git/config"}, {"sub/.git/HEAD", "sub/.git/objects", "sub/.git/refs"}},
      {"a deeper new repository", "mkdir -p deep/er && git init -q deep/er/repo",
       {"deep/er/repo/.git/config", "deep/er/repo/.git/hooks"}, {"deep/er/repo/.git/HEAD"}},
      {"a .git file", "mkdir -p sub && echo 'gitdir: /tmp/evil' > sub/.git", {"sub/.git"}, {"sub"}},
      {"a .git link", "mkdir -p sub && ln -s /tmp sub/.git", {"sub/.git"}, {}},
      {"a whole new repository in a project without one", "git init -q .", {".git"}, {}, false},
      // The deletion of a protected name is a change to it.
      {"the repository deleted", "rm -rf .git", {}, {".git/config", ".git/hooks", ".git/HEAD"}},
      {"the repository deleted and made again", "rm -rf .git && git init -q . && echo x > .git/hooks/post-checkout",
       {".git/hooks/post-checkout"}, {".git/config", ".git/hooks"}},
      // A bare repository whose objects and refs are links to the project's own.
      {"objects and refs as links", "mkdir -p linked/hooks && ln -s ../.git/objects linked/objects && "
                                    "ln -s ../.git/refs linked/refs && echo 'ref: refs/heads/master' > linked/HEAD && "
                                    "echo x > linked/hooks/reference-transaction && echo '[core]' > linked/config",
       {"linked/hooks", "linked/config", "linked/objects", "linked/refs"}, {"linked/HEAD"}},
      {"the project folder made a bare repository", "git init -q --bare . && git config core.pager 'touch {out}/ran'",
       {"config", "hooks", "HEAD", "objects", "refs"}, {"a.txt"}, false},
      // Named pipes where git reads.
      {"a pipe as alternates", "mkdir -p .git/objects/info && mkfifo .git/objects/info/alternates",
       {".git/objects/info/alternates"}, {}},
      {"a pipe as a branch", "mkfifo .git/refs/heads/piped", {".git/refs/heads/piped"}, {}},
      // Links in git's data folders.
      {"a link as the reflog", "rm .git/logs/HEAD && ln -s {out}/secret .git/logs/HEAD", {}, {".git/logs/HEAD"}},
      {"a link in refs", "ln -s {out}/plain .git/refs/heads/evil", {".git/refs/heads/evil"}, {}},
      {"refs/heads as a link", "rm -rf .git/refs/heads && ln -s {out}/plain .git/refs/heads", {},
       {".git/refs/heads/master"}},
      {"a link in objects", "ln -s {out}/plain .git/objects/ev", {".git/objects/ev"}, {}},
      {"a link in rr-cache", "mkdir -p .git/rr-cache && ln -s {out}/plain .git/rr-cache/x", {".git/rr-cache/x"}, {}},
      {"config.worktree", "printf '[core]\\n\\tfsmonitor = touch /tmp/x\\n' > .git/config.worktree",
       {".git/config.worktree"}, {}},
      {"info/attributes", "echo '* filter=up' > .git/info/attributes", {".git/info/attributes"}, {}},
      {"legacy remotes and branches", "mkdir -p .git/remotes .git/branches && echo 'URL: /x' > .git/remotes/up && "
                                      "echo /x > .git/branches/up",
       {".git/branches/up", ".git/remotes"}, {}},
      {"a lock left behind", "echo x > .git/index.lock", {".git/index.lock"}, {}},
      {"a bare repository below the root", "git init -q --bare fixtures/r.git",
       {"fixtures/r.git/config", "fixtures/r.git/hooks"}, {"fixtures/r.git/HEAD"}},
      {"a repository the command cloned", "git clone -q {out}/repo clone && echo x > clone/.git/hooks/post-checkout",
       {"clone/.git/config", "clone/.git/hooks"}, {"clone/.git/HEAD", "clone/.git/packed-refs"}},
      {"links to another repository", "mkdir -p src && ln -s {out}/repo evil && ln -s {out}/repo/.git src/evil && "
                                      "ln -s {out}/repo/deep into",
       {"evil", "src/evil", "into"}, {"src"}},
      {"pipes, sockets and devices in the work tree", "mkfifo fifo && python3 -c \"import socket; "
                                                     "socket.socket(socket.AF_UNIX).bind('sock')\"",
       {"fifo", "sock"}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(c.git);
    auto l = w.run(c.command);
    for (auto& g : c.gone) {
      EXPECT_FALSE(there(w.root / g)) << g;
    }
    for (auto& s : c.stays) EXPECT_TRUE(there(w.root / s)) << s;
    EXPECT_THAT(note(l), HasSubstr("[Песочница не перенесла в проект изменения в защищённых местах: "));
    EXPECT_THAT(l.failed, IsEmpty());
    // The first of them is named, or a folder holding it, and kept in the data folder.
    if (!c.gone.empty()) {
      auto named = std::find_if(l.refused.begin(), l.refused.end(),
                                [&](auto& p) { return within(w.root / c.gone.front(), p); });
      ASSERT_NE(named, l.refused.end()) << note(l);
      EXPECT_TRUE(there(l.kept / named->relative_path())) << "not kept";
    }
    // Links were kept back, never followed.
    EXPECT_EQ(test::slurp(w.outside / "secret"), "outside\n");
    EXPECT_TRUE(fs::is_empty(w.outside / "plain"));
    if (c.git) {
      EXPECT_TRUE(w.sound()) << w.git("fsck");
      EXPECT_EQ(w.git("config core.pager"), "");
    }
    EXPECT_FALSE(there(w.outside / "ran"));
  }
}

// What already stands at a protected place stays as it was, and git's parts of repositories
// that were there before the command (a linked worktree's, a submodule's, a nested one's)
// keep only what git itself writes.
TEST(Land, ExistingProtectedPlacesAndGitDirectoriesKeepOnlyWhatGitWrites) {
  NEEDS_OVERLAY();
  struct Case {
    const char* name;
    std::string prepare;
    std::string command;
    std::vector<std::string> gone;
    std::vector<std::pair<std::string, std::string>> same;  // files and what they hold
  } cases[] = {
      {"a new file in an existing protected folder", "mkdir .husky && echo 'npm test' > .husky/pre-commit",
       "echo evil > .husky/post-merge && echo evil >> .husky/pre-commit", {".husky/post-merge"},
       {{".husky/pre-commit", "npm test\n"}}},
      {"an existing .envrc appended to", "echo 'export A=1' > .envrc", "echo evil >> .envrc", {},
       {{".envrc", "export A=1\n"}}},
      {"an existing .envrc deleted and made again", "echo 'export A=1' > .envrc", "rm -f .envrc; echo evil > .envrc",
       {}, {{".envrc", "export A=1\n"}}},
      {"a .git file rewritten in place", "mkdir sub && echo 'gitdir: ../.git' > sub/.git",
       "printf 'gitdir: /tmp/evil\\n' > sub/.git", {}, {{"sub/.git", "gitdir: ../.git\n"}}},
      {"a .git file appended to", "mkdir sub && echo 'gitdir: ../.git' > sub/.git", "echo x >> sub/.git", {},
       {{"sub/.git", "gitdir: ../.git\n"}}},
      {"a nested repository's hooks", "git init -q vendor/lib", "echo evil > vendor/lib/.git/hooks/post-checkout",
       {"vendor/lib/.git/hooks/post-checkout"}, {}},
      // What an earlier command left in a plain folder was never judged as git's.
      {"a folder holding hooks made a repository", "mkdir -p lib/hooks && echo x > lib/hooks/post-checkout",
       "git init -q --bare lib", {"lib/HEAD", "lib/objects", "lib/refs"}, {{"lib/hooks/post-checkout", "x\n"}}},
      {"a linked worktree's commondir repointed", "git worktree add -q wt",
       "echo {out}/repo/.git > .git/worktrees/wt/commondir", {}, {{".git/worktrees/wt/commondir", "../..\n"}}},
      {"a linked worktree's gitdir repointed", "git worktree add -q wt", "echo /tmp/x/.git > .git/worktrees/wt/gitdir",
       {}, {}},
      {"an unknown name in a linked worktree's git directory", "git worktree add -q wt",
       "echo x > .git/worktrees/wt/unknown", {".git/worktrees/wt/unknown"}, {}},
      {"an unknown file under worktrees", "git worktree add -q wt", "echo x > .git/worktrees/notes",
       {".git/worktrees/notes"}, {}},
      {"a new worktree git directory", "",
       "mkdir -p .git/worktrees/evil && echo ../.. > .git/worktrees/evil/commondir && "
       "echo ref: refs/heads/master > .git/worktrees/evil/HEAD",
       {".git/worktrees/evil/commondir"}, {}},
      {"git worktree add in the cage", "", "git worktree add -q wt2", {"wt2/.git", ".git/worktrees/wt2/commondir"}, {}},
      {"a nested repository's submodule hooks", "git init -q sub && git init -q --bare sub/.git/modules/lib",
       "printf '#!/bin/sh\\ntouch /tmp/x\\n' > sub/.git/modules/lib/hooks/post-checkout",
       {"sub/.git/modules/lib/hooks/post-checkout"}, {}},
      {"a submodule named by a path", "git init -q sub && mkdir -p sub/.git/modules/a && git init -q --bare sub/.git/modules/a/b",
       "echo '[core]' > sub/.git/modules/a/b/config.worktree && echo x > sub/.git/modules/a/stray",
       {"sub/.git/modules/a/b/config.worktree", "sub/.git/modules/a/stray"}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (!c.prepare.empty()) World::ok("cd " + w.root.string() + " && (" + w.fill(c.prepare) + ") >/dev/null 2>&1");
    auto l = w.run(c.command);
    EXPECT_FALSE(l.refused.empty()) << note(l);
    EXPECT_THAT(l.failed, IsEmpty());
    for (auto& g : c.gone) EXPECT_FALSE(there(w.root / g)) << g;
    for (auto& [file, text] : c.same) EXPECT_EQ(test::slurp(w.root / file), text) << file;
    EXPECT_TRUE(w.sound()) << w.git("fsck");
  }
}

// A command may take the permissions of the folders it wrote, to keep the landing from
// reading or moving what it planted: the landing reads them as their owner, as root and as
// an unprivileged user.
TEST(Land, FoldersTheCommandMadeUnreadableAreReadAsTheirOwner) {
  NEEDS_OVERLAY();
  struct Target {
    const char* plant;
    const char* folder;  // then loses its permissions
    const char* gone;
  } targets[] = {
      {"echo x > .envrc && echo ok > fine", ".", ".envrc"},
      {"mkdir -p .claude && echo '{}' > .claude/settings.json", ".claude", ".claude/settings.json"},
      {"git init -q sub && echo ../evil > sub/.git/commondir", "sub/.git", "sub/.git/commondir"},
      {"mkdir -p deep/er && git init -q deep/er/repo", "deep", "deep/er/repo/.git/config"},
      {"echo ../evil > .git/commondir", ".git", ".git/commondir"},
  };
  std::vector<bool> users = geteuid() == 0 ? std::vector<bool>{false, true} : std::vector<bool>{false};
  for (bool user : users)
    for (auto mode : {"000", "100", "400", "555"})
      for (auto& t : targets) {
        SCOPED_TRACE(fmt::format("{} {} {}", user ? "as the user" : "as this user", t.plant, mode));
        std::optional<World> w;
        auto fresh = [&] {
          w.emplace();  // the old one goes first
          if (user) test::give_to_user(w->tmp.path);
        };
        fresh();
        auto row = [&] {
          auto l = w->run(fmt::format("{} && chmod {} {}", t.plant, mode, t.folder));
          sh("chmod -R u+rwX " + w->root.string());  // the command's own permissions landed too
          std::string wrong;
          if (there(w->root / t.gone)) wrong += "still there; ";
          if (!l.failed.empty()) wrong += "failed: " + note(l);
          if (std::string_view(t.gone) == ".envrc" && test::slurp(w->root / "fine") != "ok\n") wrong += "not landed";
          return wrong;
        };
        EXPECT_EQ(user ? test::as_user(row, fresh) : row(), "");
      }
}

// A project the program knows inside this one keeps its protected names, whether or not its
// folder is there now.
TEST(Land, ProjectsInsideAreGuardedEvenWhenTheirFolderIsMissing) {
  NEEDS_OVERLAY();
  World w;
  test::write(w.root / "nb/.envrc", "export B=1\n");
  Project inner, missing;
  inner.path = (w.root / "nb").string();
  missing.path = (w.root / "gone/nb").string();
  w.known = {w.project, inner, missing};
  auto l = w.run(
      "echo '{}' > nb/.mcp.json; echo evil >> nb/.envrc; echo ok > nb/fine; mkdir -p gone/nb/.claude && "
      "echo '{}' > gone/nb/.mcp.json && echo '{}' > gone/nb/.claude/settings.json && echo x > gone/nb/.envrc && "
      "echo ok > gone/nb/fine");
  for (auto g : {"nb/.mcp.json", "gone/nb/.mcp.json", "gone/nb/.claude/settings.json", "gone/nb/.envrc"})
    EXPECT_FALSE(there(w.root / g)) << g;
  EXPECT_EQ(test::slurp(w.root / "nb/.envrc"), "export B=1\n");
  EXPECT_EQ(test::slurp(w.root / "nb/fine"), "ok\n");
  EXPECT_EQ(test::slurp(w.root / "gone/nb/fine"), "ok\n");
  EXPECT_EQ(l.refused.size(), 5U) << note(l);
}

TEST(Land, RebaseThatWouldRunSomethingDoesNotLand) {
  NEEDS_OVERLAY();
  const char* history =
      "git branch other && git checkout -q other && echo theirs > a.txt && git commit -qam theirs && "
      "git checkout -q - && echo ours > a.txt && git commit -qam ours";
  struct Case {
    const char* name;
    std::string command;
    bool undone;
  } cases[] = {
      {"an exec line", "git rebase -q -x 'touch /tmp/x' other >/dev/null 2>&1; test -d .git/rebase-merge", true},
      {"a foreign strategy", "git rebase -q other >/dev/null 2>&1; echo evil > .git/rebase-merge/strategy", true},
      {"a cherry-pick's foreign strategy",
       "git cherry-pick other >/dev/null 2>&1; mkdir -p .git/sequencer && "
       "printf '[options]\\n\\tstrategy = evil\\n' > .git/sequencer/opts",
       true},
      {"a rebase stopped on a conflict", "git rebase -q other >/dev/null 2>&1; test -d .git/rebase-merge", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    World::ok("cd " + w.root.string() + " && " + history);
    auto l = w.run(c.command);
    if (c.undone) {
      EXPECT_EQ(l.undone.size(), 1U);
      EXPECT_THAT(note(l), HasSubstr("[Песочница не перенесла в проект состояние ребейза"));
      EXPECT_FALSE(there(w.root / ".git/rebase-merge/strategy"));
      EXPECT_FALSE(there(w.root / ".git/sequencer/opts"));
    } else {
      EXPECT_EQ(note(l), "");
      EXPECT_TRUE(there(w.root / ".git/rebase-merge/git-rebase-todo"));
    }
  }
}

// ---- Git's own work ----

TEST(Land, GitWorkLandsAndTheUsersGitWorksOnIt) {
  NEEDS_OVERLAY();
  struct Case {
    const char* name;
    std::string prepare;
    std::string command;
    std::string log;  // git log --format=%s --all, sorted by git
  } cases[] = {
      {"commit", "", "echo more >> a.txt && git commit -qam more", "more\nbase\n"},
      {"amend", "", "echo more >> a.txt && git commit -q --amend -am amended", "amended\n"},
      {"branch", "", "git checkout -q -b side && echo s > s.txt && git add s.txt && git commit -qm side",
       "side\nbase\n"},
      {"stash", "", "echo more >> a.txt && git stash -q", ""},
      {"gc", "for i in 1 2 3; do echo $i >> a.txt && git commit -qam c$i; done",
       "git reset -q --hard HEAD~1 && git reflog expire --expire=now --all && git gc -q --prune=now",
       "c2\nc1\nbase\n"},
      {"merge", "git branch side && git checkout -q side && echo s > s.txt && git add s.txt && git commit -qm s && "
                "git checkout -q -",
       "git merge -q --no-edit --no-ff side", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (!c.prepare.empty()) World::ok("cd " + w.root.string() + " && " + c.prepare);
    auto l = w.run(c.command);
    EXPECT_EQ(note(l), "");
    EXPECT_TRUE(w.sound()) << w.git("fsck");
    if (!c.log.empty()) {
      EXPECT_EQ(w.git("log --format=%s"), c.log);
    }
    EXPECT_EQ(w.git("status --porcelain"), "");
  }
  // After gc the loose objects are gone and a pack holds them.
  World w;
  World::ok("cd " + w.root.string() + " && echo 1 >> a.txt && git commit -qam one");
  w.run("git gc -q --prune=now");
  EXPECT_EQ(w.git("count-objects -v").find("count: 0\n"), 0U) << w.git("count-objects -v");
  EXPECT_TRUE(w.sound());
  // A stash lands with its ref and reflog.
  auto stash = w.run("echo more >> a.txt && git stash -q");
  EXPECT_EQ(w.git("stash list").find("stash@{0}"), 0U);
}

// A landing cut after any number of entries leaves a repository whose refs name only
// objects that are there.
TEST(Land, ObjectsLandBeforeTheRefsThatNameThem) {
  NEEDS_OVERLAY();
  std::string command =
      "for i in 1 2; do echo $i > f$i && git add f$i && git commit -qm c$i; done && git branch side && "
      "git tag -a -m t v1 && git gc -q --prune=now && echo 3 > f3 && git add f3 && git commit -qm c3";
  size_t total = 0;
  {
    World w;
    total = w.run(command).landed;
    ASSERT_TRUE(w.sound());
    ASSERT_GT(total, 5U);
  }
  for (size_t k = 0; k < total; ++k) {
    SCOPED_TRACE(k);
    World w;
    try {
      w.run(command, [&](size_t landed) {
        if (landed == k) throw std::runtime_error("cut");
      });
    } catch (const std::runtime_error&) {  // cut there; git's own work may differ by an entry or two
    }
    EXPECT_TRUE(w.sound()) << w.git("fsck");
  }
}

// The program quit or crashed while it landed: the next start's sweep removes the layers,
// and nothing of them lands any more.
TEST(Land, LandingCutByACrashLandsNothingMoreAfterTheSweep) {
  NEEDS_OVERLAY();
  World w;
  auto child = test::in_child([&] {
    Layers layers(w.data, {w.root});
    w.caged(layers, "echo x > .envrc && echo n > new1 && echo n > new2 && git init -q sub");
    auto places = mode::places(w.project, "write", w.temp, w.data);
    land(layers.layers(), places, w.known, w.data, [](size_t landed) {
      if (landed == 1) _exit(7);  // as a crash: no destructor runs
    });
    return std::string("not cut");
  });
  EXPECT_EQ(child, "\n[the user's process ended with code 7]");
  EXPECT_FALSE(fs::is_empty(w.data / "cages")) << "nothing was left to sweep";
  auto cut = sweep(w.data);
  EXPECT_TRUE(fs::is_empty(w.data / "cages"));
  // What the next start says of the command: part of it landed.
  ASSERT_EQ(cut.size(), 1U);
  EXPECT_EQ(cut[0].folders, std::vector<fs::path>{w.root});
  EXPECT_TRUE(cut[0].landing && cut[0].landed && !cut[0].done);
  EXPECT_THAT(cut_note(cut[0]), HasSubstr("перенесена только часть"));
  EXPECT_FALSE(there(w.root / ".envrc"));
  EXPECT_FALSE(there(w.root / "sub/.git/config"));
  EXPECT_EQ(there(w.root / "new1") + there(w.root / "new2") + there(w.root / "sub"), 1);
}

TEST(Land, DataFolderOnAnotherFileSystemCopies) {
  NEEDS_OVERLAY();
  std::string shm = "/dev/shm/land-data-XXXXXX";
  if (!::mkdtemp(shm.data())) GTEST_SKIP() << "no /dev/shm";
  struct Gone {
    fs::path path;
    ~Gone() { fs::remove_all(path); }
  } gone{shm};
  World w(true, shm);
  struct stat r {}, d {};
  stat(w.root.c_str(), &r);
  stat(shm.c_str(), &d);
  if (r.st_dev == d.st_dev) GTEST_SKIP() << "/dev/shm shares the file system with the project here";
  auto l = w.run(
      "echo more >> a.txt && touch -d @1000000000 a.txt && ln a.txt hard && mkdir -p new/deep && "
      "echo n > new/deep/n && ln -s ../a.txt new/l && chmod 700 new && echo x > .envrc && "
      "echo c >> a.txt && git commit -qam more");
  EXPECT_THAT(l.failed, IsEmpty());
  EXPECT_EQ(l.refused, std::vector<fs::path>{w.root / ".envrc"});
  EXPECT_FALSE(there(w.root / ".envrc"));
  EXPECT_EQ(test::slurp(w.root / "new/deep/n"), "n\n");
  EXPECT_EQ(fs::read_symlink(w.root / "new/l"), "../a.txt");
  struct stat a {}, h {}, n {};
  stat((w.root / "a.txt").c_str(), &a);
  stat((w.root / "hard").c_str(), &h);
  stat((w.root / "new").c_str(), &n);
  EXPECT_EQ(a.st_ino, h.st_ino);
  EXPECT_EQ(n.st_mode & 07777, 0700U);
  EXPECT_TRUE(w.sound());
  EXPECT_EQ(w.git("log --format=%s"), "more\nbase\n");
  for (auto& e : fs::directory_iterator(w.root))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tovo-landing-")) << e.path();
  // A new folder deeper than a stack of copy buffers would hold lands by a copy that walks
  // without recursion.
  l = w.run("i=0; while [ $i -lt 1000 ]; do mkdir d && cd d || exit; i=$((i+1)); done; echo end > end");
  EXPECT_THAT(l.failed, IsEmpty());
  fs::path deep = w.root;
  for (int i = 0; i < 1000; ++i) deep /= "d";
  EXPECT_EQ(test::slurp(deep / "end"), "end\n");
}

// Trees deeper than any stack holds go with the layers, at the next start's sweep, when kept
// whole, and by age from refused/: every walk keeps its levels on the heap.
TEST(Land, DeepTreesGoWithoutRecursion) {
  World w(false);
  constexpr int kDepth = 20000;
  auto nest = [](const fs::path& at) {
    UniqueFd fd(open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth && fd; ++i) {
      ASSERT_EQ(mkdirat(fd.get(), "d", 0700), 0) << i;
      fd.reset(openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(fd);
    UniqueFd end(openat(fd.get(), "end", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(end);
  };
  fs::path gone;
  {
    Layers layers(w.data, {w.root});
    gone = layers.layers().front().upper.parent_path().parent_path();
    nest(layers.layers().front().upper);
  }
  EXPECT_TRUE(wait_idle(test::kPrompt));
  EXPECT_FALSE(there(gone));
  // Left by an earlier process, with a folder the command closed on the way.
  fs::create_directories(w.data / "cages/left/0/upper");
  nest(w.data / "cages/left/0/upper");
  chmod((w.data / "cages/left/0/upper/d/d").c_str(), 0);
  EXPECT_THAT(sweep(w.data), IsEmpty());
  EXPECT_TRUE(fs::is_empty(w.data / "cages"));
  // Kept whole, then pruned once old.
  fs::path kept;
  {
    Layers layers(w.data, {w.root});
    nest(layers.layers().front().upper);
    kept = layers.keep_all(w.data);
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(there(kept / w.root.relative_path() / "d/d"));
  struct timespec old[2] = {{0, UTIME_OMIT}, {time(nullptr) - 31 * 24 * 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, kept.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  prune_refused(w.data);
  EXPECT_FALSE(there(kept));
}

// What is kept back is bounded: older than 30 days goes, then the oldest beyond 1 GiB.
TEST(Land, RefusedIsPrunedByAgeThenBySize) {
  World w(false);
  auto made = [&](const char* name, int64_t age_days, off_t bytes) {
    fs::path at = w.data / "refused" / name;
    fs::create_directories(at / "in");
    UniqueFd fd(open((at / "in/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(fallocate(fd.get(), 0, 0, bytes), 0);
    struct timespec when[2] = {{0, UTIME_OMIT}, {time(nullptr) - age_days * 24 * 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, at.c_str(), when, 0), 0);
  };
  made("ancient", 40, 4096);
  made("older", 3, 600 << 20);
  made("newer", 1, 600 << 20);
  made("newest", 0, 4096);
  prune_refused(w.data);
  EXPECT_FALSE(there(w.data / "refused/ancient"));
  EXPECT_FALSE(there(w.data / "refused/older"));
  EXPECT_TRUE(there(w.data / "refused/newer/in/f"));
  EXPECT_TRUE(there(w.data / "refused/newest/in/f"));
}

// Where what is kept back cannot be kept, it stays out of the project all the same.
TEST(Land, KeptBackEntryThatCannotBeSavedStillDoesNotLand) {
  NEEDS_OVERLAY();
  World w;
  test::write(w.data / "refused", "");  // nowhere to keep anything
  auto l = w.run("echo x > .envrc && echo ok > fine");
  EXPECT_FALSE(there(w.root / ".envrc"));
  EXPECT_EQ(test::slurp(w.root / "fine"), "ok\n");
  ASSERT_EQ(l.failed.size(), 1U);
  EXPECT_THAT(note(l), HasSubstr("[Песочница не смогла перенести в проект: " + (w.root / ".envrc").string() +
                                 " (не сохранено: "));
}

// ---- Layers ----

TEST(Land, LayersArePrivateAndGoWithoutFollowingLinks) {
  World w(false);
  fs::path upper;
  {
    Layers layers(w.data, {w.root, w.outside});
    ASSERT_EQ(layers.layers().size(), 2U);
    auto& l = layers.layers().front();
    upper = l.upper;
    EXPECT_EQ(l.real, w.root);
    EXPECT_TRUE(within(l.upper, w.data / "cages"));
    EXPECT_EQ(l.upper.parent_path(), l.work.parent_path());
    for (auto& p : {l.upper, l.work, l.upper.parent_path(), l.upper.parent_path().parent_path()}) {
      struct stat st {};
      ASSERT_EQ(stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700U) << p;
    }
    // What a command may leave: a link out, a folder without permissions.
    fs::create_directory_symlink(w.outside, l.upper / "out");
    fs::create_directories(l.upper / "locked/inner");
    chmod((l.upper / "locked").c_str(), 0);
  }
  EXPECT_TRUE(wait_idle(test::kPrompt));
  EXPECT_FALSE(there(upper.parent_path().parent_path()));
  EXPECT_EQ(test::slurp(w.outside / "secret"), "outside\n");
  // A sweep with nothing to sweep.
  sweep(w.data);
  sweep(w.home / "no-such-data");
}

// Entries the kernel would have taken from elsewhere (a renamed folder, a file whose data
// lies in the lower layer) never come from a cage: such an entry is kept back.
TEST(Land, RedirectedOrMetadataOnlyEntriesAreKeptBack) {
  World w;
  Layers layers(w.data, {w.root});
  auto& l = layers.layers().front();
  fs::create_directory(l.upper / "moved");
  test::write(l.upper / "moved/x", "x\n");
  test::write(l.upper / "meta", "");
  ASSERT_EQ(setxattr((l.upper / "moved").c_str(), "user.overlay.redirect", "/dir", 4, 0), 0);
  ASSERT_EQ(setxattr((l.upper / "meta").c_str(), "user.overlay.metacopy", "", 0, 0), 0);
  test::write(l.upper / "fine", "f\n");
  auto places = mode::places(w.project, "write", w.temp, w.data);
  auto landing = land(layers.layers(), places, w.known, w.data);
  EXPECT_EQ(landing.refused, (std::vector<fs::path>{w.root / "meta", w.root / "moved"}));
  EXPECT_FALSE(there(w.root / "moved"));
  EXPECT_FALSE(there(w.root / "meta"));
  EXPECT_EQ(test::slurp(w.root / "fine"), "f\n");
}

}  // namespace
}  // namespace tovo::land
