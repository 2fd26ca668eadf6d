// Start-up decisions: the command line, the data folder, the bundle, PATH from the login
// shell, and the instance lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/proc.h"
#include "lock.h"
#include "start.h"
#include "support/support.h"

namespace tovo::desktop {
namespace {

namespace fs = std::filesystem;

// Stands in for getenv. Copies of the returned function share one map, so the pointers it hands
// out stay valid while any copy lives. An unset name gives null, which the callers can tell from a
// variable set to empty text.
Getenv env_of(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

TEST(Start, FinishUpdateNeedsExactlyFourArguments) {
  struct Case {
    std::vector<std::string> args;
    bool finish;
  } cases[] = {
      {{"tovo-code", "--finish-update", "/data", "/opt/tovo"}, true},
      {{"tovo-code", "--finish-update", "/data"}, false},
      {{"tovo-code", "--finish-update", "/data", "/opt/tovo", "x"}, false},
      {{"tovo-code", "/data", "--finish-update", "/opt/tovo"}, false},
      {{"tovo-code"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    auto f = finish_args(c.args);
    ASSERT_EQ(f.has_value(), c.finish);
    if (f) {
      EXPECT_EQ(f->data, "/data");
      EXPECT_EQ(f->bundle, "/opt/tovo");
    }
  }
}

TEST(Start, DataFolderChoice) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> want;
  } cases[] = {
      {"TOVO_CODE_DATA unchanged", {{"TOVO_CODE_DATA", "/srv/tovo"}, {"HOME", "/home/a"}}, fs::path("/srv/tovo")},
      {"TOVO_CODE_DATA empty", {{"TOVO_CODE_DATA", ""}, {"HOME", "/home/a"}}, fs::path("")},
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/x/share"}, {"HOME", "/home/a"}}, fs::path("/x/share/ru.kestrom.tovo-code")},
      {"relative XDG_DATA_HOME ignored",
       {{"XDG_DATA_HOME", "x/share"}, {"HOME", "/home/a"}},
       fs::path("/home/a/.local/share/ru.kestrom.tovo-code")},
      {"HOME", {{"HOME", "/home/a"}}, fs::path("/home/a/.local/share/ru.kestrom.tovo-code")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data_folder(env_of(c.env)), c.want);
  }
}

TEST(Start, BundleIsAnInstallFolderWithBundleJson) {
  test::TempDir dir{"tovo-start"};
  fs::create_directories(dir.path / "opt/bin");
  fs::create_directories(dir.path / "build/desktop");
  // The program file is never created in this test, so the answer rests on the folders and
  // bundle.json alone.
  EXPECT_EQ(bundle_of(dir.path / "opt/bin/tovo-code"), std::nullopt);  // no bundle.json yet
  // The unnamed stream closes at the end of the statement, so the file is complete before the next
  // check.
  std::ofstream(dir.path / "opt/bundle.json") << "{}";
  EXPECT_EQ(bundle_of(dir.path / "opt/bin/tovo-code"), dir.path / "opt");
  EXPECT_EQ(bundle_of(dir.path / "build/desktop/tovo-code"), std::nullopt);
}

TEST(Start, LoginShellFallsBackToTheAccountShell) {
  EXPECT_EQ(login_shell(env_of({{"SHELL", "/bin/dash"}})), "/bin/dash");
  // The account's shell differs between machines, so the test asks only that it is not empty and
  // that an unusable SHELL leads to the same one.
  auto fallback = login_shell(env_of({}));
  EXPECT_FALSE(fallback.empty());
  EXPECT_EQ(login_shell(env_of({{"SHELL", "/bin/\xff"}})), fallback);  // not valid UTF-8
}

TEST(Start, PathFromOutput) {
  struct Case {
    std::string output;
    std::optional<std::string> want;
  } cases[] = {
      {"<</usr/bin:/bin>>", "/usr/bin:/bin"},
      {"Welcome <<banner>> then <</usr/bin>>", std::nullopt},  // the first markers win: no "/"
      {"motd <</opt/x:/usr/bin>> trailing <<y>>", "/opt/x:/usr/bin"},
      {"<<>>", std::nullopt},
      {"<</usr/bin", std::nullopt},
      {"/usr/bin", std::nullopt},
      {"<</usr/\xff>>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(path_from_output(c.output), c.want);
  }
}

// A fake login shell: a script that ignores its arguments and runs `body`.
fs::path fake_shell(const fs::path& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  // The stream has to be closed before the script is started, since Linux refuses to run a file
  // that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(Start, LoginPathRunsTheShell) {
  test::TempDir dir{"tovo-start"};
  // A real shell: sh reads the command after -ilc.
  auto real = login_path("/bin/sh", std::chrono::seconds(10));
  ASSERT_TRUE(real.has_value());
  EXPECT_NE(real->find('/'), std::string::npos);

  // The banner is 2000 lines of 36 bytes, about 72,000 in all, which is more than the 65,536 a
  // Linux pipe holds by default. Code that waited for the shell to exit before reading would block
  // here until the limit.
  auto chatty = fake_shell(dir.path, "chatty",
                           "i=0; while [ $i -lt 2000 ]; do echo 'a long start-up banner line of text'; i=$((i+1)); done\n"
                           "printf '<<%s>>' /opt/tools/bin");
  EXPECT_EQ(login_path(chatty, std::chrono::seconds(10)), "/opt/tools/bin");
  EXPECT_EQ(login_path((dir.path / "missing").string(), std::chrono::seconds(10)), std::nullopt);
}

TEST(Start, HangingLoginShellIsKilledAtTheLimit) {
  test::TempDir dir{"tovo-start"};
  // The marked path is printed before the sleep, yet the expected result is nothing: output from a
  // shell that had to be stopped is not used.
  auto hang = fake_shell(dir.path, "hang", "printf '<</early/bin>>'; sleep 60");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(login_path(hang, std::chrono::seconds(3)), std::nullopt);
  // Five seconds of slack over the limit of 3 allow for a slow machine and still stay far below
  // the 60 seconds of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(Lock, FoldersAreCreatedPrivateAndExistingOnesKept) {
  test::TempDir dir{"tovo-start"};
  fs::create_directories(dir.path / "shared");
  fs::permissions(dir.path / "shared", fs::perms(0755));
  // make_dirs returns something that tests true on failure, so false means that the folders were
  // made.
  ASSERT_FALSE(make_dirs(dir.path / "shared/data/updates"));
  auto mode = [](const fs::path& p) {
    // Zeroed first, so a folder that does not exist reads as mode 0 and fails the comparison.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir.path / "shared"), 0755u);
  EXPECT_EQ(mode(dir.path / "shared/data"), 0700u);
  EXPECT_EQ(mode(dir.path / "shared/data/updates"), 0700u);
  std::ofstream(dir.path / "file") << "x";
  // A plain file in the middle of the path cannot hold a folder, and the failure comes back as the
  // result.
  EXPECT_TRUE(make_dirs(dir.path / "file/sub"));
}

#ifdef TOVO_PROGRAM
// The libraries the first window does not need (the network's, the servers', archives', the
// update check's, the pairing code's) and everything they bring are loaded when first used:
// each library loaded before main slows every symbol lookup after it, the GL drivers' as GTK
// starts too.
TEST(Start, LibrariesUsedLaterAreNotLoadedAtStart) {
  // The dynamic loader lists what it would load for the program, without running it.
  proc::Options o;
  o.argv = {TOVO_PROGRAM};
  o.env_changes = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
  o.time_limit = std::chrono::seconds(60);
  auto r = proc::run(o);
  ASSERT_TRUE(r.exit.success()) << r.err;
  // GTK has to be in the listing first; otherwise an empty or unrelated output would pass all the
  // checks for absent libraries below.
  ASSERT_NE(r.out.find("libgtk-3.so"), std::string::npos) << r.out;
  for (const char* lib : {"libcurl", "libmicrohttpd", "libldap", "libssh2", "libgnutls", "libarchive", "libsodium",
                          "libqrencode"})
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " in\n" << r.out;
}
#endif

}  // namespace
}  // namespace tovo::desktop
