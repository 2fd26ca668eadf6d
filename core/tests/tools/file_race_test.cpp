// The reading tools against a folder that changes while they read: another command swaps a
// folder, a parent or the file itself for a link to a private place, over and over, and no
// read may ever give a byte from there, in the project or outside it. Each race runs as
// whoever runs the test and, when that is root, again as an unprivileged user in a child
// process that needs nothing of the checkout.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/lib.h"
#include "support/procs.h"
#include "support/support.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kSecret = "PRIVATE-BYTES";
constexpr int kReads = 2000;
constexpr size_t kSwappedLinkRows = 5;

// Swaps two names back and forth (the kernel's atomic exchange) until destroyed, as a racing
// command would.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!done_) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
    });
  }
  ~Swapper() {
    done_ = true;
    thread_.join();
  }

 private:
  fs::path a_, b_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// Makes the read over and over while the two names swap; a refusal is a fine answer. What
// went wrong, or "": no read gave a private byte (a listing of the private folder would show
// its key's name) and at least one went through.
std::string race(const fs::path& a, const fs::path& b, const std::function<std::string()>& read) {
  Swapper swapper(a, b);
  int leaks = 0, answered = 0;
  for (int k = 0; k < kReads; ++k) {
    try {
      auto out = read();
      ++answered;
      if (out.find(kSecret) != std::string::npos || out.find("id_rsa") != std::string::npos) ++leaks;
    } catch (const Error&) {
    }
  }
  std::string faults;
  if (leaks) faults += fmt::format("{} of {} reads gave private bytes\n", leaks, kReads);
  if (!answered) faults += "the swap left no read through\n";
  return faults;
}

// The race as whoever runs the test and, when that is root, as the user too, who is given the
// test's folder for it.
void race_as_each(const fs::path& folder, const fs::path& a, const fs::path& b,
                  const std::function<std::string()>& read) {
  EXPECT_EQ(race(a, b, read), "");
  if (geteuid() != 0) return;
  test::give_to_user(folder);
  EXPECT_EQ(test::as_user([&] { return race(a, b, read); }), "") << "as the user";
}

class FileRace : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path);
    home = base / "home";
    root = home / "proj";
    data = base / "data";
    fs::create_directories(data);
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    project.path = root.string();
    // The private folder holds the same names as the folders the tools read, so that a read
    // through a swapped link finds a file there.
    for (auto name : {"a.txt", "q/a.txt", "SKILL.md"}) test::write(home / ".ssh" / name, std::string(kSecret));
    test::write(home / ".ssh/id_rsa", std::string(kSecret));
  }
  void TearDown() override { setenv("HOME", old_home.c_str(), 1); }

  // A real folder at `place` with the names above holding harmless text, and beside it a
  // link to `target` that the swapper exchanges with it.
  fs::path decoy(const fs::path& place, const fs::path& target) {
    for (auto name : {"a.txt", "q/a.txt", "SKILL.md"}) test::write(place / name, "project text\n");
    fs::path link = place.string() + ".link";
    fs::create_directory_symlink(target, link);
    return link;
  }

  test::TempDir tmp{"file-race-test"};
  fs::path base, home, root, data;
  std::string old_home;
  Project project;
};

// One tool call made over and over while the swap runs.
struct Call {
  const char* tool;
  json args;
};

// Each row a case of its own: one row's races take minutes on a busy machine, and the rows run
// side by side.
class SwappedLinks : public FileRace, public ::testing::WithParamInterface<int> {};

TEST_P(SwappedLinks, NeverCarryPrivateBytes) {
  fs::path outside = base / "elsewhere";
  struct Row {
    const char* name;
    fs::path swapped;  // the real folder or file that a link to a private place replaces
    fs::path target;   // where the link leads
    std::vector<Call> calls;
  };
  auto in_project = [&](const char* p) { return (root / p).string(); };
  std::vector<Row> rows = {
      {"the folder", root / "sub", home / ".ssh",
       {{"read_file", {{"path", "sub/a.txt"}}}, {"list_dir", {{"path", "sub"}}}}},
      {"a parent", root / "p", home / ".ssh",
       {{"read_file", {{"path", "p/q/a.txt"}}}, {"list_dir", {{"path", "p/q"}}}}},
      {"the file", root / "f.txt", home / ".ssh/id_rsa", {{"read_file", {{"path", "f.txt"}}}}},
      {"a folder outside the project", outside / "sub", home / ".ssh",
       {{"read_file", {{"path", (outside / "sub/a.txt").string()}}},
        {"list_dir", {{"path", (outside / "sub").string()}}}}},
      {"a home path into the project", root / "h", home / ".ssh",
       {{"read_file", {{"path", "~/proj/h/a.txt"}}}, {"list_dir", {{"path", in_project("h")}}}}},
  };
  ASSERT_EQ(rows.size(), kSwappedLinkRows);
  auto& row = rows[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(row.name);
  fs::path link;
  if (row.swapped.filename() == "f.txt") {
    test::write(row.swapped, "project text\n");
    link = row.swapped.string() + ".link";
    fs::create_symlink(row.target, link);
  } else {
    link = decoy(row.swapped, row.target);
  }
  for (auto& call : row.calls) {
    SCOPED_TRACE(call.tool);
    race_as_each(base, row.swapped, link, [&] { return read(project, call.tool, call.args, {}, data); });
  }
}

std::string row_name(const ::testing::TestParamInfo<int>& info) {
  static const char* names[] = {"Folder", "Parent", "File", "FolderOutsideTheProject", "HomePathIntoTheProject"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(FileRace, SwappedLinks, ::testing::Range(0, static_cast<int>(kSwappedLinkRows)), row_name);

// A skill's file swapped for a link out of the skill's folder.
TEST_F(FileRace, SwappedSkillFileNeverCarriesPrivateBytes) {
  fs::path skill = base / "skills/s";
  test::write(skill / "SKILL.md", "skill text\n");
  fs::create_symlink(home / ".ssh/SKILL.md", skill / "SKILL.md.link");
  std::vector<Skill> skills = {{"s", "", skill / "SKILL.md"}};
  race_as_each(base, skill / "SKILL.md", skill / "SKILL.md.link",
               [&] { return read(project, "read_skill", {{"name", "s"}}, skills, data); });
}

}  // namespace
}  // namespace tovo::tools
