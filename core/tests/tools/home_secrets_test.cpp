// Key and secret files anywhere in the home folder, against the real bubblewrap: what the
// read and write cages hide, what they show again (the project, the toolchains), how links
// and odd names are met, and that the kept walk follows later changes and hides what it did
// not reach in time.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lib.h"
#include "base/proc.h"
#include "platform/sandbox.h"
#include "platform/secrets_walk.h"
#include "support/procs.h"
#include "support/support.h"
#include "tools/mode.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A home folder with secrets at every depth, a git project in it and a data folder.
class HomeSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    lay_out(tmp.path);
  }
  // The home folder with its project and the data folder under `base`, HOME leading there.
  void lay_out(const fs::path& base) {
    home = base / "home";
    data = base / "data";
    root = home / "proj";
    test::write(data / "tovo-code.db", "data-secret");
    test::write(root / "a.txt", "hello\n");
    ASSERT_EQ(std::system(("git init -q " + root.string()).c_str()), 0);
    setenv("HOME", home.c_str(), 1);
    project.path = root.string();
  }
  void TearDown() override {
    setenv("HOME", old_home.c_str(), 1);
    unsetenv("TARGET");
  }

  // What `cat` prints of the file at path in the cage: its text, or "" when hidden.
  std::string read_in(const std::string& cage, const fs::path& path) {
    setenv("TARGET", path.c_str(), 1);  // names with spaces and line feeds need no quoting
    auto r = run_command(project, "cat \"$TARGET\"", {Sandbox::Form::caged, cage}, data, {},
                         std::chrono::seconds(60));
    std::string prefix = "Код завершения: 0\n";
    return r.text.starts_with(prefix) ? r.text.substr(prefix.size()) : "";
  }

  // Runs the rows as whoever runs the test and, when that is root, again as the user, in a
  // world of the user's own; `rows_at` lays its rows out under a base and tells what went
  // wrong, as text.
  void as_each(const std::function<std::string(const fs::path&)>& rows_at) {
    EXPECT_EQ(rows_at(tmp.path), "");
    if (geteuid() != 0) return;
    test::TempDir user_tmp("home-secrets-user");
    lay_out(user_tmp.path);
    test::give_to_user(user_tmp.path);
    EXPECT_EQ(test::as_user([&] { return rows_at(user_tmp.path); }), "") << "as the user";
  }

  test::TempDir tmp{"home-secrets-test"};
  fs::path home, data, root;
  std::string old_home;
  Project project;
};

TEST_F(HomeSecrets, CagesHideSecretsBelowTheTopLevelButNotInTheProjectOrToolchains) {
  struct Row {
    fs::path path;  // below the home folder
    std::string text;
    bool readable;
  } rows[] = {
      {"other/.env.local", "env-local", false},
      {"other/deploy.pem", "pem", false},
      {"code/.ssh/id_ed25519", "ssh-key", false},
      {"a/b/c/.npmrc", "npmrc", false},
      {"x/.claude.json.backup", "claude", false},
      {"x/id_rsa.pub", "id-rsa-pub", false},
      {"x/Vault.P12", "p12-upper", false},  // letter case does not matter
      {"odd names/my key.pem", "spaced", false},
      {"odd\nname/.env", "line-feed", false},
      {"odd\nname/.pypirc\nx", "line-feed-in-name", false},
      {"proj/.env", "project-env", true},
      {"proj/certs/dev.pem", "project-pem", true},
      {".cargo/registry/src/pkg/test.pem", "toolchain-pem", true},
      {".nvm/versions/.npmrc", "toolchain-npmrc", true},
      {"other/notes.txt", "plain", true},
      {"x/my.env", "not-a-secret-name", true},
      {"x/deploy.pem.txt", "not-a-key", true},
  };
  for (auto& r : rows) test::write(home / r.path, r.text);
  // Links in the home folder that lead to secrets: a link named like a secret and a plainly
  // named one; and a secret-named link to a folder holding the home folder is no secret.
  fs::create_directories(home / "links");
  fs::create_symlink("../other/deploy.pem", home / "links/.env");
  fs::create_symlink("../a/b/c/.npmrc", home / "links/readme.txt");
  fs::create_symlink("/", home / "links/id_rsa");

  for (std::string cage : {"read", "write"}) {
    for (auto& r : rows) {
      SCOPED_TRACE(cage + " " + r.path.string());
      EXPECT_EQ(read_in(cage, home / r.path), r.readable ? r.text : "");
    }
    SCOPED_TRACE(cage);
    EXPECT_EQ(read_in(cage, home / "links/.env"), "");
    EXPECT_EQ(read_in(cage, home / "links/readme.txt"), "");
    EXPECT_EQ(read_in(cage, home / "links/id_rsa/etc/passwd"), read_in(cage, "/etc/passwd"));
    // A secret folder is hidden whole: not even its listing shows.
    auto ls = run_command(project, "ls -a ~/code/.ssh", {Sandbox::Form::caged, cage}, data, {}, std::chrono::seconds(60));
    EXPECT_THAT(ls.text, Not(HasSubstr("id_ed25519")));
  }
}

// A folder of the home folder that is a link to a folder elsewhere shows that folder's
// secrets under home: they are hidden where they lie, by either path, a link inside the
// linked folder is followed on, and a link made after a walk is followed too. As whoever runs
// the test and, when that is root, as the user too, in a world and a walk of its own.
TEST_F(HomeSecrets, LinksOutOfHomeHideTheSecretsWhereTheyLead) {
  // What went wrong, as text: the rows also run in a child process as the user.
  auto rows_at = [&](const fs::path& base) {
    fs::path elsewhere = base / "srv";
    test::write(elsewhere / "app/.env", "linked-env");
    test::write(elsewhere / "app/deep/id_rsa", "linked-key");
    test::write(elsewhere / "app/notes.txt", "linked-plain");
    test::write(elsewhere / "further/.netrc", "further-netrc");
    test::write(elsewhere / "late/secrets.pem", "late-pem");
    fs::create_directory_symlink(elsewhere / "further", elsewhere / "app/more");
    fs::create_directories(home / "work");
    fs::create_directory_symlink(elsewhere / "app", home / "work/app");
    struct Row {
      std::string cage;
      fs::path path;
      std::string text;  // "" when hidden
    };
    std::vector<Row> rows;
    for (std::string cage : {"read", "write"}) {
      rows.push_back({cage, home / "work/app/.env", ""});
      rows.push_back({cage, elsewhere / "app/.env", ""});
      rows.push_back({cage, home / "work/app/deep/id_rsa", ""});
      rows.push_back({cage, home / "work/app/more/.netrc", ""});
      rows.push_back({cage, home / "work/app/notes.txt", "linked-plain"});
    }
    std::string faults;
    auto check = [&](const Row& r) {
      auto seen = read_in(r.cage, r.path);
      if (seen != r.text) faults += fmt::format("{} {}: «{}», not «{}»\n", r.cage, r.path.string(), seen, r.text);
    };
    for (auto& r : rows) check(r);
    fs::create_directory_symlink(elsewhere / "late", home / "late");
    check({"read", home / "late/secrets.pem", ""});
    return faults;
  };
  as_each(rows_at);
}

// A link in the home folder to a key or secret file outside it is hidden, and so is every
// link to a folder outside it past those the walk follows: what it cannot walk it hides. As
// whoever runs the test and, when that is root, as the user too.
TEST_F(HomeSecrets, LinksToSecretFilesAndPastTheWalksBoundAreHidden) {
  constexpr int kLinks = 40;  // more than the walk follows
  auto rows_at = [&](const fs::path& base) {
    fs::path elsewhere = base / "srv";
    test::write(elsewhere / "keys/id_ed25519", "key-file");
    test::write(elsewhere / "conf/.env.prod", "env-prod");
    test::write(elsewhere / "conf/notes.txt", "plain-file");
    fs::create_symlink(elsewhere / "keys/id_ed25519", home / "key30");
    fs::create_symlink(elsewhere / "conf/.env.prod", home / "settings30");
    fs::create_symlink(elsewhere / "conf/notes.txt", home / "notes30");
    for (int n = 0; n < kLinks; ++n) {
      test::write(elsewhere / fmt::format("many/d{}/.env", n), fmt::format("env-{};", n));
      fs::create_directory_symlink(elsewhere / fmt::format("many/d{}", n), home / fmt::format("l{}", n));
    }
    std::string faults;
    for (std::string cage : {"read", "write"}) {
      auto expect = [&](const fs::path& path, const std::string& text) {
        auto seen = read_in(cage, path);
        if (seen != text) faults += fmt::format("{} {}: «{}», not «{}»\n", cage, path.string(), seen, text);
      };
      expect(home / "key30", "");
      expect(home / "settings30", "");
      expect(home / "notes30", "plain-file");
      auto all = run_command(project, "cat ~/l*/.env 2>/dev/null; true", {Sandbox::Form::caged, cage}, data, {},
                             std::chrono::seconds(60));
      if (all.text.find("env-") != std::string::npos) faults += cage + " read through the links: " + all.text + "\n";
    }
    return faults;
  };
  as_each(rows_at);
}

TEST_F(HomeSecrets, SecretsMadeAfterAWalkAreHiddenToo) {
  test::write(home / "other/notes.txt", "plain");
  test::write(home / "a/b/c/.npmrc", "npmrc");
  EXPECT_EQ(read_in("read", home / "other/notes.txt"), "plain");  // the walk is kept from here on

  struct Row {
    fs::path path;
    std::string text;
  } later[] = {
      {"other/late.pem", "late-pem"},            // a new file in a folder already walked
      {"fresh/deep/down/.env", "fresh-env"},     // in new folders
      {"other/.git-credentials", "git-creds"},   // renamed into place below
  };
  test::write(home / "other/late.pem", "late-pem");
  test::write(home / "fresh/deep/down/.env", "fresh-env");
  test::write(home / "other/creds.tmp", "git-creds");
  fs::rename(home / "other/creds.tmp", home / "other/.git-credentials");
  // A folder moved elsewhere in the home folder keeps its secret hidden under the new name,
  // and a new secret in it is hidden too.
  fs::rename(home / "a", home / "moved");
  for (std::string cage : {"read", "write"})
    for (auto& r : later) {
      SCOPED_TRACE(cage + " " + r.path.string());
      EXPECT_EQ(read_in(cage, home / r.path), "");
    }
  EXPECT_EQ(read_in("read", home / "moved/b/c/.npmrc"), "");
  test::write(home / "moved/b/c/new.pfx", "pfx");
  EXPECT_EQ(read_in("write", home / "moved/b/c/new.pfx"), "");
  EXPECT_EQ(read_in("read", home / "other/notes.txt"), "plain");
}

TEST_F(HomeSecrets, FoldersTheWalkDidNotReachAreHiddenUntilItDoes) {
  test::write(home / "deep/er/plain.txt", "plain");
  test::write(home / "deep/er/.env", "deep-env");
  test::write(home / "top.txt", "top");
  // The walk as a command's survey makes it, with a budget that ends after the first folder.
  auto temp = make_temp();
  auto places = mode::places(project, "read", temp.path(), data);
  auto survey = sandbox::survey(places, *mode::home(), data);
  sandbox::SecretWalk walk({*mode::home(), {fs::canonical(root)}, {}});
  auto cat = [&](const fs::path& path) {
    proc::Options o;
    o.argv = {"/usr/bin/bwrap"};
    auto args = sandbox::bwrap_args(places, survey);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.argv.insert(o.argv.end(), {"/bin/cat", path.string()});
    return proc::run(o).out;
  };

  survey.home_secrets = walk.hidden({.entries = 1});
  EXPECT_EQ(cat(home / "deep/er/.env"), "");
  EXPECT_EQ(cat(home / "deep/er/plain.txt"), "");  // not reached: hidden whole
  EXPECT_EQ(cat(home / "top.txt"), "top");         // read before the budget ran out
  EXPECT_EQ(cat(root / "a.txt"), "hello\n");        // the project is shown again

  // The next call goes on from there.
  survey.home_secrets = walk.hidden();
  EXPECT_EQ(cat(home / "deep/er/.env"), "");
  EXPECT_EQ(cat(home / "deep/er/plain.txt"), "plain");
}

TEST(SecretNames, AsTheSandboxMatchesThem) {
  for (auto name : {".env", ".env.local", ".ENV", ".netrc", ".npmrc.bak", ".pypirc", ".git-credentials",
                    ".envrc", ".figma-token", ".claude.json", ".claude.json.backup", "id_rsa", "id_rsa.pub", "id_ed25519_sk",
                    "a.pem", "B.PFX", "c.p12", ".ssh", ".gnupg", ".aws", ".azure", ".kube", ".docker", "Keychains"})
    EXPECT_TRUE(sandbox::secret_name(name)) << name;
  for (auto name : {"env", "my.env", "pem", "a.pem.txt", ".sshd", "ssh", "x.id_rsa", ".dockerignore",
                    "id-rsa", ".kubeconfig", "Keychain"})
    EXPECT_FALSE(sandbox::secret_name(name)) << name;
}

}  // namespace
}  // namespace tovo::tools

namespace tovo::sandbox {
namespace {

namespace fs = std::filesystem;

// The walk on its own: what it finds, what it leaves to other rules, and how it reports
// what it could not reach.
TEST(SecretWalk, FindsSecretsAndReportsUnreachedFolders) {
  test::TempDir tmp("secret-walk-test");
  auto home = fs::canonical(tmp.path);
  for (auto p : {"a/.env", "a/b/key.pem", "skip/.env", "start/x/id_rsa", ".ssh/config", "plain/f.txt"})
    test::write(home / p, "x");
  fs::create_symlink("a/.env", home / "link.pem");
  WalkScope scope{home, {home / "skip", home / "start"}, {home / "start/x"}};

  SecretWalk walk(scope);
  auto all = walk.hidden();
  std::vector<fs::path> want = {home / ".ssh", home / "a/.env", home / "a/b/key.pem", home / "link.pem",
                                home / "start/x/id_rsa"};
  EXPECT_EQ(all, want);
  EXPECT_TRUE(walk.watching());

  // Nothing read yet: the places the walk begins at are what stays hidden.
  SecretWalk none(scope);
  EXPECT_EQ(none.hidden({.entries = 0}), std::vector<fs::path>{home});

  // Many unreached folders are hidden through their ancestor.
  for (int i = 0; i < 200; ++i) fs::create_directories(home / "many/sub" / std::to_string(i) / "leaf");
  SecretWalk wide({home / "many", {}, {}});
  wide.hidden({.entries = 1});  // reads "many" only
  EXPECT_EQ(wide.hidden({.entries = 1}), std::vector<fs::path>{home / "many/sub"});
}

// A file system mounted below the home folder changes what lies there without a change
// inotify reports: the next call walks anew. Only that one: the calls after it go on from the
// changes again.
TEST(SecretWalk, AMountMakesTheNextCallWalkAnewAndOnlyThatOne) {
  test::TempDir tmp("secret-walk-mount");
  auto home = fs::canonical(tmp.path);
  for (auto d : {"a", "b", "m"}) fs::create_directories(home / d);
  // In a mount namespace of its own (and for a user other than root a user namespace, where
  // any user may mount); the child's code says which step failed.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto map = [](const char* file, const std::string& text) {
      int fd = ::open((std::string("/proc/self/") + file).c_str(), O_WRONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    // Root needs no user namespace, which a process with threads (as the race detector
    // keeps even in a child) cannot make.
    bool own = uid != 0 || ::unshare(CLONE_NEWNS) != 0;
    if (own && (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !map("setgroups", "deny") ||
                !map("uid_map", fmt::format("{0} {0} 1\n", uid)) || !map("gid_map", fmt::format("{0} {0} 1\n", gid))))
      ::_exit(2);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    SecretWalk walk({home, {}, {}});
    if (!walk.hidden().empty()) ::_exit(3);
    if (::mount("tmpfs", (home / "m").c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(4);
    test::write(home / "m/.env", "x");
    auto want = std::vector<fs::path>{home / "m/.env"};
    if (walk.hidden() != want) ::_exit(5);
    // Walked anew, this call would read the home folder only and report the rest unreached.
    if (walk.hidden({.entries = 1}) != want) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2 && uid != 0) GTEST_SKIP() << "no user namespace here for a process with threads";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no namespace, 3: a first walk found something, 4: no mount, "
                                       "5: the mount went unseen, 6: every call after a mount walks anew";
}

// Commands of several chats survey the same home folder at once: each sees every secret
// made before its call.
TEST(SecretWalk, KeptWalkServesThreadsAtOnce) {
  test::TempDir tmp("secret-walk-threads");
  auto home = fs::canonical(tmp.path);
  WalkScope scope{home, {}, {}};
  home_secrets(scope);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto secret = home / ("t" + std::to_string(t)) / std::to_string(i) / ".env";
        test::write(secret, "x");
        auto hidden = home_secrets(scope);
        EXPECT_NE(std::find(hidden.begin(), hidden.end(), secret), hidden.end()) << secret;
      }
    });
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tovo::sandbox
