// The file tools on a real folder: listing, reading, skills, planning and the crash-safe
// write; the small helpers; and the built-in tool definitions against golden files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
  // A plain std::runtime_error is reported through error_text just like an Error, so a call that
  // fails in an unplanned way shows its text in the comparison. What does not derive from
  // std::exception goes on to the test framework.
  try {
    f();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "";
}

// Each test gets its own temporary tree with proj, data and home side by side. Tools run with proj
// as the project, data as the program's own folder and HOME pointing into the tree, so "~" paths
// never reach the real home of whoever runs the tests.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so base holds no links. Many tests compare whole paths and error texts built from
    // it, and a temporary directory reached through a link could be spelled differently.
    base = fs::canonical(tmp.path);
    root = base / "proj";
    data = base / "data";
    fs::create_directories(root);
    fs::create_directories(data);
    // Copied into a string before setenv below, because the pointer getenv returns may stop being
    // valid once the variable changes.
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (base / "home").c_str(), 1);
    fs::create_directories(base / "home");
    project.path = root.string();
  }
  void TearDown() override { setenv("HOME", old_home.c_str(), 1); }

  // Runs a reading tool in-process with the fixture's project and data folder. A refusal comes out
  // as an exception, so tests of refusals wrap this in fails or test::outcome.
  std::string call(std::string_view tool, const json& args, const std::vector<Skill>& skills = {}) {
    return read(project, tool, args, skills, data);
  }
  // Names left in a folder that look like an unfinished write.
  std::vector<std::string> temp_files(const fs::path& folder) {
    std::vector<std::string> out;
    // Looks at one level and does not descend, so pass the folder the target file is in. rfind
    // with position 0 can match at the start alone, which makes it a prefix test.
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
  // Created out of order, so that the sorted listing can't come from creation order.
  test::write(root / "b.txt", "");
  test::write(root / ".hidden", "");
  test::write(root / "a/x", "");
  test::write(root / "a.txt", "");
  fs::create_directory_symlink(root / "a", root / "link");
  // "a.txt" stands before "a/" because '.' (0x2E) sorts before '/' (0x2F): the order is that of
  // the names with their slash. Sorting bare names would put "a" first. The link gets a slash too,
  // since it leads to a folder.
  std::string want = ".hidden\na.txt\na/\nb.txt\nlink/";
  EXPECT_EQ(call("list_dir", json::object()), want);
  // A path that is not a string counts as not given, so the project folder is listed as in the
  // call above.
  EXPECT_EQ(call("list_dir", {{"path", 5}}), want);
  EXPECT_EQ(call("list_dir", {{"path", "."}}), want);
  EXPECT_EQ(call("list_dir", {{"path", "a"}}), "x");
  fs::create_directory(root / "empty");
  EXPECT_EQ(call("list_dir", {{"path", "empty"}}), "Папка пуста");
  EXPECT_THAT(fails([&] { call("list_dir", {{"path", "a.txt"}}); }), ::testing::StartsWith("Папка не читается: "));
}

TEST_F(Files, ListDirShowsAtMostFiveHundred) {
  // Names are padded to four digits so that sorting by name equals sorting by number: 0499 is the
  // last of the first 500.
  for (int n = 0; n < 500; ++n) test::write(root / "many" / fmt::format("{:04}", n), "");
  auto listed = call("list_dir", {{"path", "many"}});
  // 500 names joined by line breaks have 499 of them; at exactly the limit no note is added.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 499);
  EXPECT_THAT(listed, ::testing::EndsWith("0499"));
  // The 501st name sorts last, so it is the one cut, and the note gives both counts.
  test::write(root / "many/0500", "");
  listed = call("list_dir", {{"path", "many"}});
  EXPECT_THAT(listed, ::testing::EndsWith("0499\n[показано 500 из 501]"));
}

// ---- read_file ----

TEST_F(Files, ReadFileWindowsLines) {
  // One line ends in CRLF to show that the carriage return is dropped. The final line break does
  // not start a fourth line, hence "из 3" below.
  test::write(root / "three.txt", "one\r\ntwo\nthree\n");
  // Offsets count from 1, and 0 or -4 is raised to 1. The note appears when lines remain after the
  // window: offset 2 with limit 1 has it, offset 3 reaches the end and does not. An offset past
  // the end gives "". Limit 0 gives no lines and the odd range 1–0, while limit -1 and the string
  // "2" behave as if not passed.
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
  // The limit is inclusive: 5,000,000 bytes are read and one byte more is refused.
  test::write(root / "exact", std::string(5'000'000, 'a'));
  EXPECT_EQ(read_text(root / "exact").size(), 5'000'000u);
  test::write(root / "big", std::string(5'000'001, 'a'));
  EXPECT_EQ(fails([&] { read_text(root / "big"); }), "Файл больше 5 МБ, целиком в чат не читается");
  // 0xFF and 0xFE never occur in UTF-8, so the good start of the file does not make it text.
  test::write(root / "bin", "ok\xff\xfe");
  EXPECT_EQ(fails([&] { read_text(root / "bin"); }), "Это не текстовый файл");
  EXPECT_EQ(fails([&] { read_text(root / "none"); }), "Файла нет: " + (root / "none").string());
  // A named pipe nobody writes to reads as empty instead of waiting.
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
  // An ordinary open of a pipe for reading waits for a writer, so if this broke, the test would
  // hang rather than fail.
  EXPECT_EQ(read_text(root / "pipe"), "");
}

TEST_F(Files, ReadFileKeepsPrivatePlacesClosed) {
  // Two different kinds of private place: a key folder in the home, reached through "~", and the
  // program's data folder, which the tools learn from the last argument of read.
  test::write(base / "home/.ssh/id_rsa", "secret");
  test::write(data / "tovo-code.db", "secret");
  EXPECT_THAT(fails([&] { call("read_file", {{"path", "~/.ssh/id_rsa"}}); }),
              ::testing::StartsWith("Здесь могут лежать ключи или личные данные, модели они закрыты: "));
  EXPECT_THAT(fails([&] { call("read_file", {{"path", (data / "tovo-code.db").string()}}); }),
              ::testing::StartsWith("Здесь могут лежать ключи или личные данные"));
  // The arguments are empty here, yet the error names the tool and not a missing parameter.
  EXPECT_EQ(fails([&] { call("frobnicate", json::object()); }), "Неизвестный инструмент frobnicate");
}

// Every way a reading tool could reach a process's files, or a private place through /proc.
TEST_F(Files, ReadingToolsKeepProcessFilesClosed) {
  test::write(base / "home/.ssh/id_rsa", "secret");
  test::write(root / "a.txt", "project text");
  // The tools run inside this process, so /proc/self behind the link is the test process itself.
  fs::create_symlink("/proc/self/environ", root / "env");
  // Both descriptors must stay open through the loop, since the /dev/fd rows below name them by
  // number. One leads to a private file and the other to a project file, so the same kind of path
  // is refused or read by where it leads.
  UniqueFd key(::open((base / "home/.ssh/id_rsa").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd own(::open((root / "a.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(key && own);
  std::string pid = std::to_string(::getpid()), tid = std::to_string(::gettid());
  // ".." at the top folder stays there, so 30 steps reach "/" from the test's home without knowing
  // how deep the temporary folder lies.
  std::string climb;
  for (int k = 0; k < 30; ++k) climb += "../";

  const std::string refused = "Здесь могут лежать ключи или личные данные, модели они закрыты: ";
  struct Attempt {
    std::string tool, path;
    bool allow_proc;   // the project lists /proc as an allowed folder
    std::string want;  // the whole refusal, or a piece of the text read
  } attempts[] = {
      {"read_file", "/proc/self/environ", false, refused + "/proc/self/environ"},
      {"read_file", "/proc/thread-self/environ", false, refused + "/proc/thread-self/environ"},
      {"read_file", "/proc/" + pid + "/environ", false, refused + "/proc/" + pid + "/environ"},
      {"read_file", "/proc/" + pid + "/cmdline", false, refused + "/proc/" + pid + "/cmdline"},
      {"read_file", "/proc/self/mem", false, refused + "/proc/self/mem"},
      {"read_file", "/proc/self/maps", false, refused + "/proc/self/maps"},
      {"read_file", "/proc/self/task/" + tid + "/environ", false, refused + "/proc/self/task/" + tid + "/environ"},
      {"read_file", "/proc/1/environ", false, refused + "/proc/1/environ"},  // another process
      {"read_file", "/proc/net/tcp", false, refused + "/proc/net/tcp"},      // a link into self
      {"list_dir", "/proc/self/fd", false, refused + "/proc/self/fd"},
      {"list_dir", "/proc/" + pid + "/task", false, refused + "/proc/" + pid + "/task"},
      {"read_file", "env", false, refused + (root / "env").string()},  // a project link to environ
      {"read_file", "~/" + climb + "/proc/self/environ", false,
       refused + (base / "home" / (climb + "/proc/self/environ")).string()},
      {"read_file", "/proc/self/environ", true, refused + "/proc/self/environ"},
      // /proc/self/root and /dev/fd are links: the place they reach is what is checked.
      {"read_file", "/proc/self/root" + (base / "home/.ssh/id_rsa").string(), false,
       refused + "/proc/self/root" + (base / "home/.ssh/id_rsa").string()},
      {"read_file", "/dev/fd/" + std::to_string(key.get()), false, refused + "/dev/fd/" + std::to_string(key.get())},
      {"read_file", "/dev/fd/" + std::to_string(own.get()), false, "project text"},
      {"read_file", "/proc/self/root" + (root / "a.txt").string(), false, "project text"},
      // The files of the machine stay readable.
      {"read_file", "/proc/cpuinfo", false, "processor"},
      {"read_file", "/proc/cpuinfo", true, "processor"},
      // Not /proc itself: on a busy machine its first 500 names are all processes.
      {"list_dir", "/proc/sys", false, "kernel/"},
  };
  for (auto& a : attempts) {
    SCOPED_TRACE(a.tool + " " + a.path + (a.allow_proc ? " (allowed /proc)" : ""));
    // Set anew for each row, so that an allowed /proc does not carry over to the next. Allowing it
    // must not open process files: the environ row expects the same refusal either way.
    project.allowed = a.allow_proc ? std::vector<std::string>{"/proc"} : std::vector<std::string>{};
    // When the call throws, the inner check never runs and the outcome is the error text. When it
    // returns, the inner check looks for the wanted piece and the outcome is "ok".
    std::string got = test::outcome([&] { EXPECT_THAT(call(a.tool, {{"path", a.path}}), HasSubstr(a.want)); });
    // The wanted text itself tells the two kinds of row apart: one that starts with the refusal
    // must match the error in full, while "processor" is a piece of the text read and needs the
    // outcome "ok".
    if (a.want.rfind(refused, 0) == 0)
      EXPECT_EQ(got, a.want);
    else
      EXPECT_EQ(got, "ok");
  }
}

// ---- read_skill ----

TEST_F(Files, ReadSkillStaysInItsFolder) {
  fs::path folder = base / "harness/skills/review";
  test::write(folder / "SKILL.md", "# Review");
  test::write(folder / "refs/guide.md", "guide");
  // Two levels above the skill's folder, exactly where "../../secret.md" leads. The file exists,
  // so those rows are refused for its place and not for being absent.
  test::write(base / "harness/secret.md", "outside");
  // The first skill has no file on disk: the lookup must pass over it by name and take the second
  // one's folder.
  std::vector<Skill> skills = {{"other", "", base / "harness/skills/other/SKILL.md"},
                               {"review", "Reviews code", folder / "SKILL.md"}};
  // A file that is not a string falls back to SKILL.md. Names are matched with their case, so
  // "Review" is not "review". A file outside the folder and one missing inside it give different
  // errors.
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
    // The text read and the error text land in the same variable, so each row needs one expected
    // string. Only Error is caught; any other exception fails the test.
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
  // Neither parent folder exists yet. Planning accepts that and reports a new file; the commit
  // then makes both folders.
  auto planned = plan_write(project, "write_file", {{"path", "new/deeper/f.txt"}, {"content", "x"}});
  EXPECT_EQ(planned.path, root / "new/deeper/f.txt");
  EXPECT_TRUE(planned.created);
  commit_write(planned);
  EXPECT_EQ(slurp(root / "new/deeper/f.txt"), "x");
  // The same path planned after the commit: the file is there now, so it no longer counts as
  // created.
  EXPECT_FALSE(plan_write(project, "write_file", {{"path", "new/deeper/f.txt"}, {"content", "y"}}).created);

  test::write(root / "e.txt", "aaa one two two");
  // The rows only plan and never commit, so each starts from the same text. Matches are counted
  // without overlap: "aa" in "aaa" is one match, at the start, and replacing it gives "ba". "two"
  // occurs twice and is refused with its count. An empty old text counts as not found, though it
  // would fit at every position.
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
      // Reached only when planning succeeds: an edit needs a file that exists, so it never reports
      // a new one.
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
  // An unusual mode, so that a default one can't pass by chance. The commit puts a new file in
  // place of the old by a rename, which would lose the mode unless it were carried over.
  fs::permissions(root / "script.sh", fs::perms(0751));
  commit_write({root / "script.sh", "new", false, root});
  EXPECT_EQ(slurp(root / "script.sh"), "new");
  struct stat st {};
  ASSERT_EQ(stat((root / "script.sh").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_THAT(temp_files(root), ::testing::IsEmpty());
}

// The hook throws after the temporary file is written and before it takes the target's name. The
// old text must survive, the temporary file must go, and the error must name the target and carry
// the hook's own text.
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
  // The temporary file lies beside the target because a rename can't cross file systems, and
  // within one it replaces the name in a single step.
  EXPECT_EQ(seen.parent_path(), root);
  EXPECT_THAT(temp_files(root), ::testing::IsEmpty());
}

TEST_F(Files, CommitFailuresNameTheTarget) {
  fs::create_directory(root / "dir");
  // Renaming a file over a folder fails at the last step.
  EXPECT_THAT(fails([&] { commit_write({root / "dir", "x", false, root}); }),
              ::testing::StartsWith("Файл не записан: " + (root / "dir").string() + ": "));
  EXPECT_THAT(temp_files(root), ::testing::IsEmpty());
  // "/" has no file name to write to, and is refused before any path goes into the message.
  EXPECT_EQ(fails([&] { commit_write({"/", "x", false, {}}); }), "Неверный путь");
  // A plain file stands where the path needs a folder, so the walk to the target can't go on. Some
  // error is required; its wording is left open.
  test::write(root / "plain", "");
  EXPECT_NE(fails([&] { commit_write({root / "plain/sub/f", "x", true, root}); }), "");
}

// Every file under a folder with its text ("/" after a folder, "-> target" for a link).
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  // The iterator does not enter folders reached through links, so a link is recorded with its
  // target and what lies behind it is not counted as part of this folder.
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    auto rel = e.path().lexically_relative(folder).string();
    // Asked before is_directory, which follows links: the other way round, a link to a folder
    // would be noted as "/" and a swap would go unseen.
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[rel] = "/";
    else
      out[rel] = slurp(e.path());
  }
  return out;
}

// Writes whose path changes between approval and write, or that try to leave the project:
// none may write outside the project's folders, and the honest ones still work.
TEST_F(Files, WritesStayInTheProjectWhateverTheLinks) {
  fs::path outside = base / "outside", lib = base / "lib";
  const std::string via_link = "путь к файлу идёт через ссылку";
  auto failed = [&](const std::string& rel) { return "Файл не записан: " + (root / rel).string() + ": " + via_link; };
  // sub becomes a link to the outside folder: the real sub moves away.
  auto swap_sub = [&] {
    // Moved, not deleted, since a link can't be made under a name still in use. The approved path
    // now spells the same but leads outside.
    fs::rename(root / "sub", root / "sub.moved");
    fs::create_directory_symlink(outside, root / "sub");
  };
  auto swap_file = [&] {
    fs::remove(root / "sub/x.txt");
    fs::create_symlink(outside / "x.txt", root / "sub/x.txt");
  };
  // Rows with a meanwhile step are planned on an honest path and must fail at the commit. Rows
  // without one either fail while planning or land where lands says, with links that were there
  // beforehand resolved: to-sub/y.txt ends up in proj/sub.
  struct Attempt {
    std::string tool, path;
    std::function<void()> meanwhile;  // between planning (the approved path) and the write
    std::string want;                 // the error, or "" for a write that works
    std::string lands = {};           // where the new text is then, relative to base
  } attempts[] = {
      {"write_file", "sub/x.txt", swap_sub, failed("sub/x.txt")},
      {"edit_file", "sub/x.txt", swap_sub, failed("sub/x.txt")},
      {"write_file", "sub/x.txt", swap_file, failed("sub/x.txt")},
      {"edit_file", "sub/x.txt", swap_file, failed("sub/x.txt")},
      // A missing parent made meanwhile as a link, first or deeper on the path.
      {"write_file", "new/deeper/f.txt", [&] { fs::create_directory_symlink(outside, root / "new"); },
       failed("new/deeper/f.txt")},
      {"write_file", "sub/new/f.txt", [&] { fs::create_directory_symlink(outside, root / "sub/new"); },
       failed("sub/new/f.txt")},
      // ".." leaving the project is refused when planned; leaving and coming back works.
      {"write_file", "../outside/x.txt", nullptr,
       "Путь вне разрешённых папок проекта: ../outside/x.txt. Папку можно добавить в настройках проекта"},
      {"edit_file", "sub/../../outside/x.txt", nullptr,
       "Путь вне разрешённых папок проекта: sub/../../outside/x.txt. Папку можно добавить в настройках проекта"},
      {"write_file", "../nowhere/x.txt", nullptr, "Путь с «..» ведёт к несуществующему месту: ../nowhere/x.txt"},
      {"write_file", "../proj/sub/x.txt", nullptr, "", "proj/sub/x.txt"},
      {"edit_file", "sub/../sub/x.txt", nullptr, "", "proj/sub/x.txt"},
      // Honest writes: new folders, an allowed folder, links that stay inside the folders.
      {"write_file", "a/b/c.txt", nullptr, "", "proj/a/b/c.txt"},
      {"write_file", (lib / "notes/n.txt").string(), nullptr, "", "lib/notes/n.txt"},
      {"edit_file", (lib / "l.txt").string(), nullptr, "", "lib/l.txt"},
      {"write_file", "to-sub/y.txt", nullptr, "", "proj/sub/y.txt"},
      {"write_file", "to-lib/new/z.txt", nullptr, "", "lib/new/z.txt"},
      {"edit_file", "x-link.txt", nullptr, "", "proj/sub/x.txt"},
  };
  for (auto& a : attempts) {
    SCOPED_TRACE(a.tool + " " + a.path);
    // Built anew for each row, because the swaps leave sub moved or linked. remove_all deletes
    // links themselves and does not follow them, so the order of the three does not matter.
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::remove_all(lib);
    test::write(root / "sub/x.txt", "old text");
    // Has the same name as the project's file, so a write that went through a swapped link would
    // overwrite it and show in the comparison with before.
    test::write(outside / "x.txt", "outside text");
    test::write(lib / "l.txt", "old text");
    fs::create_directory_symlink(root / "sub", root / "to-sub");
    fs::create_directory_symlink(lib, root / "to-lib");
    fs::create_symlink(root / "sub/x.txt", root / "x-link.txt");
    // lib is allowed and outside is not, though both lie beside the project: this alone separates
    // the writes to lib that work from those that are refused.
    project.allowed = {lib.string()};
    auto before = contents(outside);

    // One set of arguments serves both tools. write_file takes content, and edit_file turns "old
    // text" into "new text" by its one match, so a single check of the result fits either.
    json args = {{"path", a.path}, {"content", "new text"}, {"old", "old"}, {"new", "new"}};
    std::string got = test::outcome([&] {
      auto planned = plan_write(project, a.tool, args);
      if (a.meanwhile) a.meanwhile();
      commit_write(planned);
    });
    EXPECT_EQ(got, a.want.empty() ? "ok" : a.want);
    EXPECT_EQ(contents(outside), before);
    if (!a.lands.empty()) {
      EXPECT_EQ(slurp(base / a.lands), "new text");
    }
    // Checked after failed writes as well: neither folder may keep a temporary file at any depth.
    for (auto& folder : {root, lib})
      for (auto& [name, text] : contents(folder))
        EXPECT_EQ(name.find(".tovo-code-"), std::string::npos) << name;
  }
}

// A link swapped in while the file is being written changes nothing: the temporary file and
// the rename count from the folder the walk opened, which has moved away but is still the
// project's.
TEST_F(Files, LinkSwappedDuringCommitCannotRedirectTheRename) {
  fs::path outside = base / "outside";
  test::write(root / "sub/x.txt", "old text");
  fs::create_directories(outside);
  auto planned = plan_write(project, "write_file", {{"path", "sub/x.txt"}, {"content", "new text"}});
  WriteHooks swap;
  swap.before_rename = [&](const fs::path&) {
    fs::rename(root / "sub", root / "sub.moved");
    fs::create_directory_symlink(outside, root / "sub");
  };
  commit_write(planned, swap);
  // The new text is in the folder under its new name, which shows that the rename did not look up
  // the path a second time.
  EXPECT_EQ(slurp(root / "sub.moved/x.txt"), "new text");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Files, NewFoldersGetTheUsualMode) {
  // The umask belongs to the whole process and decides the mode of new folders: 0777 without 022
  // is 0755. It is fixed for this one commit so that the caller's setting has no say, then put
  // back.
  mode_t mask = ::umask(022);
  commit_write(plan_write(project, "write_file", {{"path", "n1/n2/f.txt"}, {"content", "x"}}));
  ::umask(mask);
  for (auto rel : {"n1", "n1/n2"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root / rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << rel;
  }
  // A project folder that went away is not made again by a write planned into it.
  auto planned = plan_write(project, "write_file", {{"path", "f.txt"}, {"content", "x"}});
  // Removed after planning, so the commit meets a missing project folder. It makes missing folders
  // below the project, as above, but not the project folder itself.
  fs::remove_all(root);
  EXPECT_THAT(fails([&] { commit_write(planned); }), HasSubstr("No such file or directory"));
  EXPECT_FALSE(fs::exists(root));
}

// ---- Helpers ----

TEST(FileHelpers, ShaIsLowerHex) {
  // Known digests of "abc" and of empty input: 64 lower-case digits for 32 bytes, and empty input
  // is not an error.
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A missing key, a value of another type, null and an array end in the same error, so callers need
// not check the shape of the arguments first.
TEST(FileHelpers, TextNeedsAString) {
  EXPECT_EQ(text({{"path", "a"}}, "path"), "a");
  for (auto args : {json::object(), json{{"path", 1}}, json(nullptr), json::array()})
    EXPECT_EQ(fails([&] { text(args, "path"); }), "Не передан параметр path") << args.dump();
}

TEST_F(Files, RelativeCountsFromTheRoot) {
  EXPECT_EQ(relative(project, root / "a/b.txt"), "a/b.txt");
  EXPECT_EQ(relative(project, root), "");
  // "projx" begins with the letters of "proj" but is another folder. A bare prefix comparison
  // would cut it wrongly; a path outside the project comes back in full.
  EXPECT_EQ(relative(project, base / "projx/a"), (base / "projx/a").string());
  // When the project folder does not exist, the path comes back in full even though it starts with
  // the project's path.
  project.path = (base / "gone").string();
  EXPECT_EQ(relative(project, base / "gone/a"), (base / "gone/a").string());
}

TEST(FileHelpers, LinksFindDesignAddresses) {
  std::string d1 = "https://www.figma.com/design/AAA/x";
  std::string d2 = "https://figma.com/file/BBB";
  // Order counts. "File-URL" comes first because parsed JSON keeps its keys sorted by bytes,
  // capitals before small letters, and the nested address comes last. Under such keys any https
  // address is taken; in other text only certain design addresses are, so /proto/ is passed over.
  // Repeats are dropped, closing punctuation and a trailing backslash are cut off, and the sixth
  // address shows a limit of five.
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
  // An array, so that the order of the tools is compared along with their content.
  json out = json::array();
  for (auto& d : defs) out.push_back({{"name", d.name}, {"description", d.description}, {"schema", d.schema}});
  return out;
}

// One golden file per mode and sandbox, holding the four skill and browser combinations.
// TOVO_UPDATE_GOLDEN=1 rewrites them from the code.
TEST(ToolDefinitions, MatchGoldenFiles) {
  // Five modes with and without a sandbox make ten files. A new mode must be added here, or no
  // golden file covers it.
  for (std::string mode : {"plan", "ask", "edits", "auto", "full"}) {
    for (bool can_box : {false, true}) {
      json got = json::object();
      for (bool skills : {false, true})
        for (bool browser : {false, true})
          got[fmt::format("skills={} browser={}", skills, browser)] =
              as_json(definitions(skills, browser, mode, can_box));
      fs::path file = fs::path(TOVO_TEST_DATA) / "tools" / fmt::format("{}-{}.json", mode, can_box ? "box" : "nobox");
      // Being set is enough, whatever the value, even "0". The comparison below still runs and
      // then reads back the file just written, so an updating run proves nothing about the old
      // golden files.
      if (std::getenv("TOVO_UPDATE_GOLDEN")) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << got.dump(2) << "\n";
      }
      SCOPED_TRACE(file.string());
      // Compares parsed values, so spacing and key order in the golden file don't matter.
      EXPECT_EQ(got, json::parse(slurp(file)));
    }
  }
}

// Mode names are matched exactly: "Plan" and "AUTO" differ from "plan" and "auto" by case alone,
// and like the empty string they get the set of "ask".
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
  // Without a sandbox, plan mode offers neither run_command nor the file writing tools. With one,
  // the next check shows run_command added, while writing files and clicking or typing in the
  // browser stay out.
  EXPECT_EQ(names(definitions(false, false, "plan", false)), (V{"list_dir", "read_file", "record_decision", "save_result"}));
  EXPECT_EQ(names(definitions(true, true, "plan", true)),
            (V{"list_dir", "read_file", "record_decision", "save_result", "run_command", "read_skill", "browser_open",
               "browser_read", "browser_back"}));
  // Unlike plan mode, edits mode has run_command even without a sandbox.
  EXPECT_EQ(names(definitions(true, true, "edits", false)),
            (V{"list_dir", "read_file", "write_file", "edit_file", "record_decision", "save_result", "run_command",
               "read_skill", "browser_open", "browser_read", "browser_click", "browser_type", "browser_back"}));
  // Sorted keys: a schema serializes as properties, required, type.
  auto def = definitions(false, false, "auto", true)[6];
  // The definition at index 6 is run_command, after the two reading, two writing and two recording
  // tools, so a tool added before it shifts the index. The 14 characters compared are the opening
  // brace, the quoted key and its colon.
  EXPECT_EQ(def.schema.dump().substr(0, 14), R"({"properties":)");
  EXPECT_EQ(def.schema["required"], json::array({"command"}));
}

}  // namespace
}  // namespace tovo::tools
