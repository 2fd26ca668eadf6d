// Real work in a writing cage lands whole: each row runs git or file commands through
// run_command in the write cage (on its overlay) and then looks at the project with the user's
// own git and tools, outside any cage, as the next command of the user would.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lib.h"
#include "base/proc.h"
#include "platform/sandbox.h"
#include "support/procs.h"
#include "support/support.h"
#include "tools/land.h"
#include "tools/mode.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using test::kLong;  // never the limit that ends a test
using ::testing::IsEmpty;
using ::testing::StartsWith;
const Sandbox write_cage{Sandbox::Form::caged, "write"};
const Sandbox net_cage{Sandbox::Form::caged, "net"};

class CageLand : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path / "home";
    data = tmp.path / "data";
    root = home / "proj";
    fs::create_directories(data);
    test::write(root / "a.txt", "one\n");
    test::write(root / "src/lib/x.txt", "x\n");
    // An identity for the commits, whatever this machine has set.
    test::write(home / ".gitconfig", "[user]\n\tname = t\n\temail = t@t\n");
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    project.path = root.string();
    if (!sandbox::writable(data)) GTEST_SKIP() << "no writing cage on this system";
    user("git init -q -b main && git add -A && git commit -qm first");
  }
  void TearDown() override {
    if (!old_home.empty()) setenv("HOME", old_home.c_str(), 1);
  }

  // A command of the user, outside any cage: its output and standard error, and whether it
  // exited with 0.
  std::string user(const std::string& command, bool must = true) {
    proc::Options o;
    o.argv = {"/bin/sh", "-c", command + " 2>&1"};
    o.cwd = root.string();
    o.time_limit = kLong;
    auto r = proc::run(o);
    if (must) EXPECT_TRUE(r.exit.success()) << command << ": " << r.out;
    return r.out;
  }
  // The command in the cage; its result text.
  std::string caged(const std::string& command, bool must = true, const Sandbox& form = write_cage) {
    auto r = run_command(project, command, form, data, {}, kLong);
    if (must) EXPECT_TRUE(r.ok) << command << ": " << r.text;
    return r.text;
  }
  // A fresh project of two files at `at`.
  void fresh(const fs::path& at) {
    root = at;
    project.path = root.string();
    test::write(root / "a.txt", "one\n");
    test::write(root / "src/lib/x.txt", "x\n");
  }
  // What stands at a path: "file <content>", "folder <names>" or "none".
  static std::string what(const fs::path& path) {
    auto st = fs::symlink_status(path);
    if (fs::is_regular_file(st)) return "file " + test::slurp(path);
    if (!fs::is_directory(st)) return fs::exists(st) ? "other" : "none";
    std::string names;
    for (auto& e : fs::directory_iterator(path)) names += e.path().filename().string() + " ";
    return "folder " + names;
  }
  // The landing's copies beside their places, left in the project.
  std::vector<std::string> asides() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename().string().starts_with(".tovo-landing-")) out.push_back(e.path().string());
    return out;
  }
  // The command's version of a real path, kept under data/refused/.
  std::string kept(const fs::path& path) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(data / "refused", ec))
      if (fs::exists(fs::symlink_status(e.path() / path.relative_path()))) return what(e.path() / path.relative_path());
    return "none";
  }
  // A data folder on another file system than the project (/dev/shm), or empty.
  fs::path other_data() {
    std::string shm = "/dev/shm/cage-land-XXXXXX";
    if (!::mkdtemp(shm.data())) return {};
    shm_ = shm;
    struct stat a {}, b {};
    if (stat(tmp.path.c_str(), &a) != 0 || stat(shm.c_str(), &b) != 0 || a.st_dev == b.st_dev ||
        !sandbox::writable(shm))
      return {};
    return shm;
  }
  ~CageLand() override {
    std::error_code ec;
    if (!shm_.empty()) fs::remove_all(shm_, ec);
  }

  // Nothing left in the data folder of the cages' layers once a command is done.
  // Whether no cage's layers are left; what is left is named.
  testing::AssertionResult no_layers() {
    if (!land::wait_idle(test::kPrompt)) return testing::AssertionFailure() << "the layers are still being removed";
    std::error_code ec;
    if (!fs::exists(data / "cages", ec) || fs::is_empty(data / "cages", ec)) return testing::AssertionSuccess();
    auto left = testing::AssertionFailure() << "left:";
    int shown = 0;
    for (auto it = fs::recursive_directory_iterator(data / "cages", ec); !ec && it != fs::recursive_directory_iterator() && shown < 20;
         it.increment(ec), ++shown)
      left << " " << it->path().lexically_relative(data).string();
    return left;
  }

  test::TempDir tmp{"cage-land"};
  fs::path home, data, root;
  std::string old_home;
  Project project;
  fs::path shm_;
};

TEST_F(CageLand, CommitsBranchesStashAndGcLandWhole) {
  caged("echo two >> a.txt && git commit -qam second && git commit -q --amend -m 'second, amended'");
  EXPECT_EQ(user("git log --format=%s"), "second, amended\nfirst\n");
  EXPECT_EQ(user("git status --porcelain"), "");
  caged("git checkout -qb topic && echo t > t.txt && git add t.txt && git commit -qm topic && git checkout -q main");
  EXPECT_EQ(user("git branch --format='%(refname:short)'"), "main\ntopic\n");
  EXPECT_EQ(user("git log --format=%s topic -1"), "topic\n");
  EXPECT_FALSE(fs::exists(root / "t.txt"));
  caged("echo dirty >> a.txt && git stash -q");
  EXPECT_EQ(user("git stash list --format=%s"), "WIP on main: " + user("git log -1 --format='%h %s'"));
  EXPECT_EQ(user("git status --porcelain"), "");
  // gc packs the loose objects and deletes them: the deletions land as well.
  caged("git gc -q --prune=now");
  EXPECT_EQ(user("find .git/objects -type f -path '*/objects/[0-9a-f][0-9a-f]/*' | wc -l"), "0\n");
  EXPECT_EQ(user("git fsck --strict 2>&1 | grep -v '^Checking' | wc -l"), "0\n");
  user("git stash pop -q && grep -q dirty a.txt && git checkout -q topic && git commit -q --allow-empty -m after");
  EXPECT_TRUE(no_layers());
}

TEST_F(CageLand, ConflictsStopInOneCommandAndGoOnInTheNext) {
  user("git checkout -qb other && echo theirs > a.txt && git commit -qam theirs && git checkout -q main && "
       "echo ours > a.txt && git commit -qam ours");
  // A merge stopped on its conflict, then resolved and committed by a second command.
  EXPECT_THAT(caged("git merge other", false), HasSubstr("CONFLICT"));
  EXPECT_THAT(user("git status"), HasSubstr("You have unmerged paths"));
  caged("echo both > a.txt && git add a.txt && git commit -q --no-edit");
  EXPECT_EQ(user("git log --format=%s -1"), "Merge branch 'other'\n");
  EXPECT_EQ(user("git status --porcelain"), "");
  // A rebase stopped on its conflict: the user's git sees it and takes it on.
  user("git reset -q --hard HEAD~1");
  EXPECT_THAT(caged("git rebase other", false), HasSubstr("CONFLICT"));
  EXPECT_THAT(user("git status"), HasSubstr("rebase in progress"));
  user("echo both > a.txt && git add a.txt && GIT_EDITOR=true git rebase --continue");
  EXPECT_EQ(user("git log --format=%s"), "ours\ntheirs\nfirst\n");
  EXPECT_TRUE(no_layers());
}

TEST_F(CageLand, FileChangesLandAsMade) {
  test::write(root / "keep/deep/k.txt", "k\n");
  test::write(root / "gone/g.txt", "g\n");
  test::write(root / "run.sh", "#!/bin/sh\n");
  // The overlay refuses to rename a folder that was there (EXDEV): mv copies it instead.
  caged("mv keep moved && rm -r gone && rm a.txt && chmod 755 run.sh && ln src/lib/x.txt hard.txt && "
        "ln -s src/lib/x.txt soft.txt && mkdir -p new/inner && echo n > new/inner/n.txt");
  EXPECT_FALSE(fs::exists(root / "keep"));
  EXPECT_EQ(test::slurp(root / "moved/deep/k.txt"), "k\n");
  EXPECT_FALSE(fs::exists(root / "gone"));
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_EQ(fs::status(root / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(test::slurp(root / "hard.txt"), "x\n");
  EXPECT_EQ(fs::read_symlink(root / "soft.txt"), "src/lib/x.txt");
  EXPECT_EQ(test::slurp(root / "new/inner/n.txt"), "n\n");
  EXPECT_EQ(test::slurp(root / "src/lib/x.txt"), "x\n");
  // A folder made again in place of one the command removed holds only what it made.
  caged("rm -r src && mkdir src && echo s > src/s.txt");
  EXPECT_FALSE(fs::exists(root / "src/lib"));
  EXPECT_EQ(test::slurp(root / "src/s.txt"), "s\n");
  EXPECT_TRUE(no_layers());
}

TEST_F(CageLand, LargeFileChangedByOneByte) {
  // A sparse file of 1 GiB: the overlay copies it up whole before the one byte changes.
  {
    auto big = root / "big.bin";
    UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), 1LL << 30), 0);
  }
  auto started = std::chrono::steady_clock::now();
  caged("printf Z | dd of=big.bin bs=1 seek=536870912 conv=notrunc status=none");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  RecordProperty("copy_up_and_landing_ms", std::to_string(took.count()));
  EXPECT_EQ(fs::file_size(root / "big.bin"), 1ULL << 30);
  EXPECT_EQ(user("dd if=big.bin bs=1 skip=536870912 count=1 status=none"), "Z");
  EXPECT_TRUE(no_layers());
}

TEST_F(CageLand, NetCageFetchesFromALocalRepository) {
  if (!sandbox::net_possible(data)) GTEST_SKIP() << "no net cage on this system";
  // Inside the project: the net cage hides the rest of the home folder.
  auto bare = root / "upstream.git";
  user(fmt::format("git init -q --bare -b main {0} && git remote add origin {0} && git push -q origin main", bare.string()));
  user(fmt::format("git clone -q {} ../other 2>/dev/null && cd ../other && echo up > up.txt && git add up.txt && "
                   "git commit -qm upstream && git push -q origin main",
                   bare.string()));
  caged("git fetch -q origin && git merge -q --ff-only origin/main", true, net_cage);
  EXPECT_EQ(user("git log --format=%s -1"), "upstream\n");
  EXPECT_EQ(test::slurp(root / "up.txt"), "up\n");
  EXPECT_TRUE(no_layers());
}

// Auto mode's pull: its fetch from a remote of the project runs outside, its merge or rebase
// in the write cage, and a pull from a local branch wholly in the cage; protected names a
// commit brings never land in the work tree, however they came into the history.
TEST_F(CageLand, AutoModesPullLandsNoProtectedName) {
  const std::string plant_on_up =
      "git checkout -q up && echo x > .envrc && echo '{}' > .mcp.json && echo n > n.txt && "
      "git add -f .envrc .mcp.json n.txt && git commit -qm plant && git checkout -q main";
  const std::string hide_on_main =
      "echo x > .envrc && echo '{}' > .mcp.json && git add -f .envrc .mcp.json && git commit -qm hide && "
      "git update-index --skip-worktree .envrc .mcp.json && rm .envrc .mcp.json && git checkout -q up && "
      "echo n > n.txt && git add n.txt && git commit -qm up && git checkout -q main";
  const std::string push_upstream =
      "git clone -q upstream.git ../clone-$(basename $PWD) 2>/dev/null && cd ../clone-$(basename $PWD) && echo x > .envrc && echo n > n.txt && "
      "git add -f .envrc n.txt && git commit -qm upstream && git push -q origin main";
  struct Row {
    const char* name;
    std::string planted;  // by the user, or by a first caged command
    bool by_cage;
    const char* pull;
    bool pulls = true;  // git itself goes through with it
  } rows[] = {
      {"tracks a local branch", plant_on_up, true, "git pull"},
      {"tracks a local branch, rebasing", plant_on_up, true, "git pull --rebase"},
      // git's rebase takes the hidden files for unstaged changes and stops before it starts.
      {"hidden with skip-worktree", hide_on_main, true, "git pull --rebase", false},
      {"hidden with skip-worktree, merging", hide_on_main, true, "git pull --no-rebase"},
      {"from the project's remote", push_upstream, false, "git pull origin main"},
      {"from the branch's remote", push_upstream, false, "git pull"},
  };
  int n = 0;
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    root = home / fmt::format("p{}", n++);
    project.path = root.string();
    test::write(root / "a.txt", "one\n");
    user("git init -q -b main && git add -A && git commit -qm first && git branch up");
    if (std::string_view(r.pull).find("origin") != std::string_view::npos || r.planted == push_upstream) {
      user("git init -q --bare -b main upstream.git && git remote add origin upstream.git && git push -q -u origin main");
    } else {
      user("git config branch.main.remote . && git config branch.main.merge refs/heads/up");
    }
    if (r.by_cage)
      caged(r.planted, false);
    else
      user(r.planted);
    auto sandbox = mode::cage("auto", {{"command", r.pull}}, project);
    ASSERT_EQ(sandbox, "write");
    auto pulled = run_command(project, r.pull, {Sandbox::Form::caged, *sandbox}, data, {}, kLong);
    // The pull did its work: the plain file landed.
    if (r.pulls) EXPECT_EQ(test::slurp(root / "n.txt"), "n\n") << pulled.text;
    for (auto name : {".envrc", ".mcp.json"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / name))) << name << " landed: " << pulled.text;
    EXPECT_TRUE(no_layers());
  }
}

// The program killed inside one entry's apply, then started again: each entry holds the
// user's version or the command's, never neither, and nothing of the landing's own is left in
// the project.
TEST_F(CageLand, KillInsideOneEntrysApplyLeavesOldOrNew) {
  fs::path same = data, other = other_data();
  struct Row {
    const char* name;
    bool copies;  // the data folder on another file system
    std::string command;
    std::string entry;
    std::string old_state, new_state;
  } rows[] = {
      {"a folder replaces a file", false, "rm a.txt && mkdir a.txt && echo n > a.txt/n", "a.txt", "file one\n",
       "folder n "},
      {"a file replaces a folder", false, "rm -r src && echo s > src", "src", "folder lib ", "file s\n"},
      {"a grown file, copied", true, "echo two >> a.txt", "a.txt", "file one\n", "file one\ntwo\n"},
      {"a folder replaces a file, copied", true, "rm a.txt && mkdir a.txt && echo n > a.txt/n", "a.txt",
       "file one\n", "folder n "},
      {"a file replaces a folder, copied", true, "rm -r src && echo s > src", "src", "folder lib ", "file s\n"},
  };
  int n = 0;
  for (auto& r : rows) {
    if (r.copies && other.empty()) {
      ADD_FAILURE() << "no data folder on another file system here: " << r.name;
      continue;
    }
    data = r.copies ? other : same;
    for (int kill_at = 0;; ++kill_at) {
      SCOPED_TRACE(fmt::format("{}, killed after step {}", r.name, kill_at));
      fresh(home / fmt::format("k{}", n++));
      auto child = test::in_child([&] {
        int steps = 0;
        land::between_steps = [&](const fs::path&, std::string_view) {
          if (steps++ == kill_at) _exit(7);  // as a kill: nothing more runs
        };
        auto result = run_command(project, r.command, write_cage, data, {}, kLong);
        return std::string(result.ok ? "landed" : result.text);
      });
      land::sweep(data);  // the next start
      auto state = what(root / r.entry);
      EXPECT_TRUE(state == r.old_state || state == r.new_state) << state;
      EXPECT_THAT(asides(), IsEmpty());
      EXPECT_TRUE(no_layers());
      if (child == "landed") {
        EXPECT_EQ(state, r.new_state);
        EXPECT_GT(kill_at, 0) << "no step inside the apply";
        break;
      }
      ASSERT_EQ(child, "\n[the user's process ended with code 7]");
    }
  }
}

// The project on a file system too small for the command's version of a file beside the old
// one: the old stays whole, the command's is kept and named, and the command did not succeed.
TEST_F(CageLand, CopyThatDoesNotFitKeepsTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  fs::path small = tmp.path / "small";
  fs::create_directories(small);
  if (::mount("tovo-small", small.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  fresh(small / "proj");
  test::write(root / "big.bin", std::string(1200 * 1024, 'o'));
  auto r = run_command(project, "head -c 1500000 /dev/zero | tr '\\0' n > big.bin", write_cage, data, {}, kLong);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(test::slurp(root / "big.bin"), std::string(1200 * 1024, 'o'));
  EXPECT_THAT(r.text, HasSubstr("[Песочница не смогла перенести в проект: " + (root / "big.bin").string()));
  EXPECT_THAT(r.text, HasSubstr("версия команды сохранена в " + (data / "refused").string()));
  EXPECT_EQ(kept(root / "big.bin"), "file " + std::string(1500000, 'n'));
  EXPECT_THAT(asides(), IsEmpty());
  EXPECT_TRUE(no_layers());
}

// A file and a branch the user changed while the command ran keep the user's version; the
// command's is kept and named, and the command did not succeed. What the user left alone
// lands.
TEST_F(CageLand, ChangedWhileTheCommandRanKeepsTheUsersVersion) {
  test::write(root / "notes.txt", "first\n");
  user("git add notes.txt && git commit -qm notes");
  std::string result;
  bool ok = true;
  std::thread command([&] {
    auto r = run_command(project,
                         "echo cmd >> a.txt && echo cmd >> notes.txt && git commit -qam cmd && touch ready && sleep 6",
                         write_cage, data, {}, kLong);
    result = r.text;
    ok = r.ok;
  });
  // The command has written what it writes once its marker stands in its layer.
  auto ready = [&] {
    std::error_code ec;
    for (auto& cage : fs::directory_iterator(data / "cages", ec))
      if (fs::exists(cage.path() / "0/upper/ready")) return true;
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ready()) << "the command never got there";
  user("echo user >> notes.txt && git commit -q --allow-empty -m user");
  command.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(test::slurp(root / "notes.txt"), "first\nuser\n");
  EXPECT_EQ(user("git log --format=%s -1"), "user\n");
  EXPECT_EQ(test::slurp(root / "a.txt"), "one\ncmd\n");
  EXPECT_THAT(result, HasSubstr("изменён, пока шла команда"));
  for (auto name : {"notes.txt", ".git/refs/heads/main"}) EXPECT_THAT(result, HasSubstr((root / name).string()));
  EXPECT_EQ(kept(root / "notes.txt"), "file first\ncmd\n");
  EXPECT_THAT(kept(root / ".git/refs/heads/main"), StartsWith("file "));
  EXPECT_TRUE(no_layers());
  EXPECT_EQ(user("git fsck --strict 2>&1 | grep -v '^Checking' | grep -v dangling | wc -l"), "0\n");
}

// Where the end of the cage cannot be watched, nothing lands and nothing is lost: what the
// command wrote is kept and named, and the command did not succeed.
TEST_F(CageLand, CageWhoseEndIsUnknownLandsNothingAndKeepsIt) {
  cage_pidfd_open = [](pid_t) {
    errno = EMFILE;
    return -1;
  };
  auto r = run_command(project, "echo new > a.txt && echo n > new.txt", write_cage, data, {}, kLong);
  cage_pidfd_open = nullptr;
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("Не удалось проследить за окончанием процессов команды в песочнице: ничего из того, "
                                "что она записала, не перенесено в проект; оно сохранено в " +
                                (data / "refused").string()));
  EXPECT_EQ(test::slurp(root / "a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(root / "new.txt"));
  EXPECT_EQ(kept(root / "a.txt"), "file new\n");
  EXPECT_EQ(kept(root / "new.txt"), "file n\n");
  EXPECT_TRUE(no_layers());
}

}  // namespace
}  // namespace tovo::tools
