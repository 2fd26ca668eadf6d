// The file tools on a real folder: listing, reading, skills, planning and the crash-safe
// write; the small helpers; and the built-in tool definitions against golden files.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lib.h"
#include "support/support.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using test::slurp;


// The error text a call throws, or "" when it does not.
template <class F>
std::string fails(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "";
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path);
    root = base / "proj";
    data = base / "data";
    fs::create_directories(root);
    fs::create_directories(data);
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (base / "home").c_str(), 1);
    fs::create_directories(base / "home");
    project.path = root.string();
  }
  void TearDown() override { setenv("HOME", old_home.c_str(), 1); }

  std::string call(std::string_view tool, const json& args, const std::vector<Skill>& skills = {}) {
    return read(project, tool, args, skills, data);
  }
  // Names left in a folder that look like an unfinished write.
  std::vector<std::string> temp_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind(".tovo-code-", 0) == 0) out.push_back(e.path().filename());
    return out;
  }

  test::TempDir tmp{"files-test"};
  fs::path base, root, data;
  std::string old_home;
  Project project;
};

// ---- list_dir ----

TEST_F(Files, ListDirSortsEntriesAndMarksFolders) {
  test::write(root / "b.txt", "");
  test::write(root / ".hidden", "");
  test::write(root / "a/x", "");
  test::write(root / "a.txt", "");
  fs::create_directory_symlink(root / "a", root / "link");
  std::string want = ".hidden\na.txt\na/\nb.txt\nlink/";
  EXPECT_EQ(call("list_dir", json::object()), want);
  EXPECT_EQ(call("list_dir", {{"path", 5}}), want);
  EXPECT_EQ(call("list_dir", {{"path", "."}}), want);
  EXPECT_EQ(call("list_dir", {{"path", "a"}}), "x");
  fs::create_directory(root / "empty");
  EXPECT_EQ(call("list_dir", {{"path", "empty"}}), "Папка пуста");
  EXPECT_THAT(fails([&] { call("list_dir", {{"path", "a.txt"}}); }), ::testing::StartsWith("Папка не читается: "));
}

TEST_F(Files, ListDirShowsAtMostFiveHundred) {
  for (int n = 0; n < 500; ++n) test::write(root / "many" / fmt::format("{:04}", n), "");
  auto listed = call("list_dir", {{"path", "many"}});
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 499);
  EXPECT_THAT(listed, ::testing::EndsWith("0499"));
  test::write(root / "many/0500", "");
  listed = call("list_dir", {{"path", "many"}});
  EXPECT_THAT(listed, ::testing::EndsWith("0499\n[показано 500 из 501]"));
}

// ---- read_file ----

TEST_F(Files, ReadFileWindowsLines) {
  test::write(root / "three.txt", "one\r\ntwo\nthree\n");
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"path", "three.txt"}}, "one\ntwo\nthree"},
      {{{"path", "three.txt"}, {"offset", 2}, {"limit", 1}}, "two\n[строки 2–2 из 3]"},
      {{{"path", "three.txt"}, {"offset", 0}, {"limit", 1}}, "one\n[строки 1–1 из 3]"},
      {{{"path", "three.txt"}, {"offset", -4}, {"limit", 2}}, "one\ntwo\n[строки 1–2 из 3]"},
      {{{"path", "three.txt"}, {"limit", 0}}, "\n[строки 1–0 из 3]"},
      {{{"path", "three.txt"}, {"offset", 3}}, "three"},
      {{{"path", "three.txt"}, {"offset", 9}}, ""},
      {{{"path", "three.txt"}, {"offset", "2"}, {"limit", -1}}, "one\ntwo\nthree"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call("read_file", c.args), c.want);
  }
  EXPECT_EQ(fails([&] { call("read_file", json::object()); }), "Не передан параметр path");
}

TEST_F(Files, ReadTextRefusesWhatIsNotSmallText) {
  test::write(root / "exact", std::string(5'000'000, 'a'));
  EXPECT_EQ(read_text(root / "exact").size(), 5'000'000u);
  test::write(root / "big", std::string(5'000'001, 'a'));
  EXPECT_EQ(fails([&] { read_text(root / "big"); }), "Файл больше 5 МБ, целиком в чат не читается");
  test::write(root / "bin", "ok\xff\xfe");
  EXPECT_EQ(fails([&] { read_text(root / "bin"); }), "Это не текстовый файл");
  EXPECT_EQ(fails([&] { read_text(root / "none"); }), "Файла нет: " + (root / "none").string());
  // A named pipe nobody writes to reads as empty instead of waiting.
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_text(root / "pipe"), "");
}

TEST_F(Files, ReadFileKeepsPrivatePlacesClosed) {
  test::write(base / "home/.ssh/id_rsa", "secret");
  test::write(data / "tovo-code.db", "secret");
  EXPECT_THAT(fails([&] { call("read_file", {{"path", "~/.ssh/id_rsa"}}); }),
              ::testing::StartsWith("Здесь могут лежать ключи или личные данные, модели они закрыты: "));
  EXPECT_THAT(fails([&] { call("read_file", {{"path", (data / "tovo-code.db").string()}}); }),
              ::testing::StartsWith("Здесь могут лежать ключи или личные данные"));
  EXPECT_EQ(fails([&] { call("frobnicate", json::object()); }), "Неизвестный инструмент frobnicate");
}

// ---- read_skill ----

TEST_F(Files, ReadSkillStaysInItsFolder) {
  fs::path folder = base / "harness/skills/review";
  test::write(folder / "SKILL.md", "# Review");
  test::write(folder / "refs/guide.md", "guide");
  test::write(base / "harness/secret.md", "outside");
  std::vector<Skill> skills = {{"other", "", base / "harness/skills/other/SKILL.md"},
                               {"review", "Reviews code", folder / "SKILL.md"}};
  struct Case {
    json args;
    std::string want;  // the text, or the error
  } cases[] = {
      {{{"name", "review"}}, "# Review"},
      {{{"name", "review"}, {"file", "refs/guide.md"}}, "guide"},
      {{{"name", "review"}, {"file", 3}}, "# Review"},
      {{{"name", "review"}, {"file", "../../secret.md"}}, "Файл вне папки навыка"},
      {{{"name", "review"}, {"file", (base / "harness/secret.md").string()}}, "Файл вне папки навыка"},
      {{{"name", "review"}, {"file", "missing.md"}}, "В навыке нет такого файла"},
      {{{"name", "Review"}}, "Навыка «Review» в обвязке нет"},
      {json::object(), "Не передан параметр name"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    std::string got;
    try {
      got = call("read_skill", c.args, skills);
    } catch (const Error& e) {
      got = error_text(e);
    }
    EXPECT_EQ(got, c.want);
  }
}

// ---- Planning writes ----

TEST_F(Files, PlanWriteAndEdit) {
  auto planned = plan_write(project, "write_file", {{"path", "new/deeper/f.txt"}, {"content", "x"}});
  EXPECT_EQ(planned.path, root / "new/deeper/f.txt");
  EXPECT_TRUE(planned.created);
  commit_write(planned);
  EXPECT_EQ(slurp(root / "new/deeper/f.txt"), "x");
  EXPECT_FALSE(plan_write(project, "write_file", {{"path", "new/deeper/f.txt"}, {"content", "y"}}).created);

  test::write(root / "e.txt", "aaa one two two");
  struct Case {
    json args;
    std::string want;  // the planned text, or the error
  } cases[] = {
      {{{"path", "e.txt"}, {"old", "one"}, {"new", "1"}}, "aaa 1 two two"},
      {{{"path", "e.txt"}, {"old", "aa"}, {"new", "b"}}, "ba one two two"},
      {{{"path", "e.txt"}, {"old", "two"}, {"new", "2"}},
       "Фрагмент встречается 2 раза, нужен единственный. Добавь соседние строки"},
      {{{"path", "e.txt"}, {"old", ""}, {"new", "2"}}, "Фрагмент в файле не найден. Прочитай файл заново"},
      {{{"path", "e.txt"}, {"old", "zzz"}, {"new", "2"}}, "Фрагмент в файле не найден. Прочитай файл заново"},
      {{{"path", "e.txt"}, {"new", "2"}}, "Не передан параметр old"},
      {{{"path", "e.txt"}, {"old", "one"}}, "Не передан параметр new"},
      {{{"path", "../outside.txt"}, {"old", "a"}, {"new", "b"}},
       "Путь с «..» ведёт к несуществующему месту: ../outside.txt"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    std::string got;
    try {
      auto p = plan_write(project, "edit_file", c.args);
      EXPECT_FALSE(p.created);
      got = p.text;
    } catch (const Error& e) {
      got = error_text(e);
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(fails([&] { plan_write(project, "write_file", {{"path", "f"}}); }), "Не передан параметр content");
}

// ---- Committing writes ----

TEST_F(Files, CommitKeepsModeAndLeavesNoTemporaryFile) {
  test::write(root / "script.sh", "old");
  fs::permissions(root / "script.sh", fs::perms(0751));
  commit_write({root / "script.sh", "new", false, root});
  EXPECT_EQ(slurp(root / "script.sh"), "new");
  struct stat st {};
  ASSERT_EQ(stat((root / "script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_THAT(temp_files(root), ::testing::IsEmpty());
}

TEST_F(Files, InterruptedCommitLeavesTheOldContentWhole) {
  test::write(root / "keep.txt", "old content");
  WriteHooks crash;
  fs::path seen;
  crash.before_rename = [&](const fs::path& temp) {
    seen = temp;
    EXPECT_EQ(slurp(temp), "new content");  // written in full before the rename
    throw std::runtime_error("crash");
  };
  EXPECT_EQ(fails([&] { commit_write({root / "keep.txt", "new content", false, root}, crash); }),
            "Файл не записан: " + (root / "keep.txt").string() + ": crash");
  EXPECT_EQ(slurp(root / "keep.txt"), "old content");
  EXPECT_THAT(seen.filename().string(), ::testing::MatchesRegex("\\.tovo-code-[0-9a-f]{32}"));
  EXPECT_EQ(seen.parent_path(), root);
  EXPECT_THAT(temp_files(root), ::testing::IsEmpty());
}

TEST_F(Files, CommitFailuresNameTheTarget) {
  fs::create_directory(root / "dir");
  // Renaming a file over a folder fails at the last step.
  EXPECT_THAT(fails([&] { commit_write({root / "dir", "x", false, root}); }),
              ::testing::StartsWith("Файл не записан: " + (root / "dir").string() + ": "));
  EXPECT_THAT(temp_files(root), ::testing::IsEmpty());
  EXPECT_EQ(fails([&] { commit_write({"/", "x", false, {}}); }), "Неверный путь");
  test::write(root / "plain", "");
  EXPECT_NE(fails([&] { commit_write({root / "plain/sub/f", "x", true, root}); }), "");
}

// ---- Helpers ----

TEST(FileHelpers, ShaIsLowerHex) {
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileHelpers, TextNeedsAString) {
  EXPECT_EQ(text({{"path", "a"}}, "path"), "a");
  for (auto args : {json::object(), json{{"path", 1}}, json(nullptr), json::array()})
    EXPECT_EQ(fails([&] { text(args, "path"); }), "Не передан параметр path") << args.dump();
}

TEST_F(Files, RelativeCountsFromTheRoot) {
  EXPECT_EQ(relative(project, root / "a/b.txt"), "a/b.txt");
  EXPECT_EQ(relative(project, root), "");
  EXPECT_EQ(relative(project, base / "projx/a"), (base / "projx/a").string());
  project.path = (base / "gone").string();
  EXPECT_EQ(relative(project, base / "gone/a"), (base / "gone/a").string());
}

TEST(FileHelpers, LinksFindDesignAddresses) {
  std::string d1 = "https://www.figma.com/design/AAA/x";
  std::string d2 = "https://figma.com/file/BBB";
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"fileUrl": "https://example.com/a", "x": {"file_url": "https://b.example/b"}, "File-URL": "https://c"})",
       {"https://c", "https://example.com/a", "https://b.example/b"}},
      {R"({"url": "http://plain", "link": "https:/", "other": "https://www.figma.com/board/C"})",
       {"https://www.figma.com/board/C"}},
      {"see (" + d1 + "). and " + d1 + ", " + d2 + "!", {d1, d2}},
      {"<" + d2 + ">\u00a0`https://figma.com/slides/S`", {d2, "https://figma.com/slides/S"}},
      {"https://figma.com/proto/P https://www.figma.com/make/M\\", {"https://www.figma.com/make/M"}},
      {"https://figma.com/file/1 https://figma.com/file/2 https://figma.com/file/3 https://figma.com/file/4 "
       "https://figma.com/file/5 https://figma.com/file/6",
       {"https://figma.com/file/1", "https://figma.com/file/2", "https://figma.com/file/3",
        "https://figma.com/file/4", "https://figma.com/file/5"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(links(c.text), c.want);
  }
}

// ---- Tool definitions ----

json as_json(const std::vector<ToolDef>& defs) {
  json out = json::array();
  for (auto& d : defs) out.push_back({{"name", d.name}, {"description", d.description}, {"schema", d.schema}});
  return out;
}

// One golden file per mode and sandbox, holding the four skill and browser combinations.
// TOVO_UPDATE_GOLDEN=1 rewrites them from the code.
TEST(ToolDefinitions, MatchGoldenFiles) {
  for (std::string mode : {"plan", "ask", "edits", "auto", "full"}) {
    for (bool can_box : {false, true}) {
      json got = json::object();
      for (bool skills : {false, true})
        for (bool browser : {false, true})
          got[fmt::format("skills={} browser={}", skills, browser)] =
              as_json(definitions(skills, browser, mode, can_box));
      fs::path file = fs::path(TOVO_TEST_DATA) / "tools" / fmt::format("{}-{}.json", mode, can_box ? "box" : "nobox");
      if (std::getenv("TOVO_UPDATE_GOLDEN")) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << got.dump(2) << "\n";
      }
      SCOPED_TRACE(file.string());
      EXPECT_EQ(got, json::parse(slurp(file)));
    }
  }
}

TEST(ToolDefinitions, UnknownModeCountsAsAsk) {
  for (bool can_box : {false, true})
    for (std::string mode : {"", "Plan", "AUTO", "whatever"})
      EXPECT_EQ(as_json(definitions(true, true, mode, can_box)), as_json(definitions(true, true, "ask", can_box)))
          << mode;
}

TEST(ToolDefinitions, ListsInOrder) {
  auto names = [](const std::vector<ToolDef>& defs) {
    std::vector<std::string> out;
    for (auto& d : defs) out.push_back(d.name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(definitions(false, false, "plan", false)), (V{"list_dir", "read_file", "record_decision", "save_result"}));
  EXPECT_EQ(names(definitions(true, true, "plan", true)),
            (V{"list_dir", "read_file", "record_decision", "save_result", "run_command", "read_skill", "browser_open",
               "browser_read", "browser_back"}));
  EXPECT_EQ(names(definitions(true, true, "edits", false)),
            (V{"list_dir", "read_file", "write_file", "edit_file", "record_decision", "save_result", "run_command",
               "read_skill", "browser_open", "browser_read", "browser_click", "browser_type", "browser_back"}));
  // Sorted keys: a schema serializes as properties, required, type.
  auto def = definitions(false, false, "auto", true)[6];
  EXPECT_EQ(def.schema.dump().substr(0, 14), R"({"properties":)");
  EXPECT_EQ(def.schema["required"], json::array({"command"}));
}

}  // namespace
}  // namespace tovo::tools
