/*
 * Checks the tool helpers through tables of input and expected output: the effect class of a tool
 * name, the confinement of paths to a project, and the text helpers. The path tests share a
 * fixture that builds a real folder tree with symbolic links on disk, since the answers depend on
 * where the links lead. Accepted paths are compared in their fully resolved form, refused ones by
 * the exact message, which repeats the path unresolved.
 */
#include "tools/tools.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/lib.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;

// A scratch folder removed at the end of the test.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "tovo-tools-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of a
    // std::string.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    // The system's temporary folder may itself be reached through a link. Expected paths are built
    // from dir_, so it has to be link-free to match resolved results.
    dir_ = fs::canonical(tmpl);
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. Links
    // are deleted themselves, not followed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

  fs::path folder(const std::string& rel) const {
    fs::create_directories(dir_ / rel);
    return dir_ / rel;
  }
  fs::path file(const std::string& rel) const {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << "x";
    return dir_ / rel;
  }
  // The target may be missing, but the folder that holds the link must already exist.
  void link(const std::string& rel, const fs::path& target) const { fs::create_symlink(target, dir_ / rel); }

 private:
  fs::path dir_;
};

// Matching is exact and case-sensitive: "read_file" is "read", while "READ_FILE" and the empty
// name have no class, just like find_tools and call_tool.
TEST(ToolsEffect, EveryToolNameHasItsClass) {
  struct Row {
    const char* tool;
    std::optional<std::string> effect;
  } rows[] = {
      {"list_dir", "read"},          {"read_file", "read"},          {"read_skill", "read"},
      {"record_decision", "read"},   {"save_result", "read"},        {"browser_open", "read"},
      {"browser_read", "read"},      {"browser_back", "read"},       {"write_file", "write"},
      {"edit_file", "write"},        {"run_command", "external"},    {"browser_click", "external"},
      {"browser_type", "external"},  {"find_tools", std::nullopt},   {"call_tool", std::nullopt},
      {"github__create_issue", std::nullopt}, {"", std::nullopt},    {"READ_FILE", std::nullopt},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.tool);
    EXPECT_EQ(tools::effect(r.tool), r.effect);
  }
}

// The confinement fixture: a project with sub-folders and links, an allowed folder reached
// through a link, and places outside both.
class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    // root comes first because the in-link and loop targets below are built from it.
    root = s.folder("proj");
    s.folder("proj/src");
    s.file("proj/src/a.txt");
    s.folder("outside/secret");
    s.file("outside/secret/key.txt");
    s.folder("shared");
    s.link("shared-link", s.dir() / "shared");     // the allowed folder is stored as a link
    s.link("proj/out-link", s.dir() / "outside");  // points out of the project
    s.link("proj/in-link", root / "src");          // stays inside
    s.link("proj/dangling", s.dir() / "missing");
    // The link points at itself, so following it never reaches a real place.
    s.link("proj/loop", root / "loop");
    project.path = root.string();
    // "gone" is never created, so the tests using this project also require that a missing allowed
    // folder does not disturb the other answers.
    project.allowed = {(s.dir() / "shared-link").string(), (s.dir() / "gone").string()};
  }

  Scratch s;
  fs::path root;
  Project project;
};

TEST_F(Resolve, PathsInsideTheProjectAndItsAllowedFolders) {
  struct Row {
    std::string path;
    fs::path want;
  } rows[] = {
      {"src/a.txt", root / "src/a.txt"},
      {"new/deeper/file.txt", root / "new/deeper/file.txt"},  // a new nested file
      {"src/new.txt", root / "src/new.txt"},
      {"./src//a.txt", root / "src/a.txt"},
      {"src/newdir/", root / "src/newdir"},
      {"", root},
      {".", root},
      {"in-link/a.txt", root / "src/a.txt"},  // a link that stays inside resolves to its target
      {(root / "src/a.txt").string(), root / "src/a.txt"},
      {"src/../src/a.txt", root / "src/a.txt"},
      {"../proj/src/a.txt", root / "src/a.txt"},  // leaves and re-enters the project
      {(s.dir() / "shared-link/new.txt").string(), s.dir() / "shared/new.txt"},
      {"../shared", s.dir() / "shared"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.path);
    // fs::path compares element by element and a trailing slash adds an empty element, so
    // "src/newdir/" must come back without its slash to equal the expected path.
    EXPECT_EQ(tools::resolve(project, r.path), r.want);
  }
}

TEST_F(Resolve, RefusalsNameThePathAsWritten) {
  const std::string outside = ". Папку можно добавить в настройках проекта";
  // The NUL row passes its length, 3 + 1 + 14 = 18, because a plain literal would end at "src" and
  // the rest would never reach resolve.
  struct Row {
    std::string path;
    std::string error;
  } rows[] = {
      {"../nowhere/x.txt", "Путь с «..» ведёт к несуществующему месту: ../nowhere/x.txt"},
      {"src/../../nowhere", "Путь с «..» ведёт к несуществующему месту: src/../../nowhere"},
      {"../outside/secret/key.txt", "Путь вне разрешённых папок проекта: ../outside/secret/key.txt" + outside},
      {"..", "Путь вне разрешённых папок проекта: .." + outside},
      {"out-link/secret/key.txt", "Путь вне разрешённых папок проекта: out-link/secret/key.txt" + outside},
      {"out-link/new.txt", "Путь вне разрешённых папок проекта: out-link/new.txt" + outside},
      {"/etc/passwd", "Путь вне разрешённых папок проекта: /etc/passwd" + outside},
      {"/nonexistent/x", "Путь вне разрешённых папок проекта: /nonexistent/x" + outside},
      {"dangling", "Путь проходит через недействительную ссылку: dangling"},
      {"dangling/x.txt", "Путь проходит через недействительную ссылку: dangling/x.txt"},
      {"loop/x", "Путь проходит через недействительную ссылку: loop/x"},
      {std::string("src\0/../../outside", 18), R"(Неверный путь: src\0/../../outside)"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.path);
    try {
      auto got = tools::resolve(project, r.path);
      // Without this a path that resolves would skip the catch block and the row would pass
      // unnoticed.
      ADD_FAILURE() << "resolved to " << got;
    } catch (const Error& e) {
      EXPECT_EQ(error_text(e), r.error);
    }
  }
}

TEST_F(Resolve, MissingRootIsReportedWithTheSystemCause) {
  Project gone;
  gone.path = (s.dir() / "no-such-project").string();
  try {
    tools::resolve(gone, "a.txt");
    ADD_FAILURE() << "resolved";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Папка проекта недоступна: " + gone.path);
    // ASSERT stops here on a null cause, which the next line would dereference.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_FALSE(std::string(e.cause()->what()).empty());
  }
}

TEST(ToolsText, LowerAndLossyKeepValidTextAndReplaceDamage) {
  EXPECT_EQ(tools::lower(".GIT/Config"), ".git/config");
  EXPECT_EQ(tools::lower("ПАПКА/Ünï"), "папка/ünï");
  EXPECT_EQ(tools::lower("\xE2\x84\xAA"), "k");  // the Kelvin sign folds to an ASCII k
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  EXPECT_EQ(lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy("\xC3"), "\xEF\xBF\xBD");  // cut in the middle of a character
  EXPECT_EQ(lossy("ok ü"), "ok ü");
}

}  // namespace
}  // namespace tovo
