// Harnesses: their JSON forms, loading a harness folder (manifest, instruction files, skills,
// MCP servers, hooks), validation, and the list with the built-in HUX and "none". Folders
// are written by each test into a temporary folder.
#include <stdlib.h>  // setenv
#include <sys/stat.h>  // mkfifo

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/harness.h"
#include "store/store.h"
#include "support/support.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::outcome;
using test::TempDir;
using test::write;

// The exact note expected when the built-in HUX ends up without skills. It comes from
// harness::list: HuxKeepsItsRolesAndSkipsAgentsFile loads id "hux" from a folder without skills
// and gets no notes.
constexpr const char* no_hux_note =
    "Навыки HUX на диске не найдены. Укажите папку установленного плагина HUX";
constexpr const char* hooks_note = "Хуки плагина не запускаются: они написаны под Claude Code";
// What validate answers when a harness that is not built in has neither instructions nor skills.
// It is compared character for character, so a change of wording in the core must be repeated
// here.
constexpr const char* empty_error =
    "В обвязке нет ни инструкции, ни навыков. Впишите инструкцию или выберите папку, где есть "
    "skills/<имя>/SKILL.md, AGENTS.md или harness.json";

// GoogleTest builds a new fixture for every test, so each one starts with an empty harness folder
// and an empty data folder. The helpers take paths relative to the harness folder and only put
// files there; load() then reads the folder afresh, which lets a test edit files between two
// loads.
class HarnessTest : public ::testing::Test {
 protected:
  // Writes a file under the harness folder, making its parent folders.
  void write(const std::string& rel, std::string_view text) { test::write(dir.path / rel, text); }
  // Besides making plain folders, tests use this to put a folder where a file is expected, as with
  // "harness.json" or "AGENTS.md", to see the loader pass over it.
  void mkdir(const std::string& rel) { fs::create_directories(dir.path / rel); }
  // A skill folder under `base` with a plain front matter.
  void skill(const std::string& base, const std::string& folder, const std::string& name,
             const std::string& description = "") {
    // The folder name and the name in the front matter are separate arguments because a skill is
    // known by the latter: folder "one" may hold skill "beta". A base of "." puts the skill folder
    // directly in the harness folder.
    write(base + "/" + folder + "/SKILL.md",
          fmt::format("---\nname: {}\ndescription: {}\n---\nbody\n", name, description));
  }

  // With the defaults, the name has to come from the manifest or the folder and the instructions
  // from the files. Id "h1" is an ordinary harness; passing "hux" switches on the rules of the
  // built-in one.
  harness::Harness load(std::string name = "", std::string instructions = "",
                        std::string id = "h1") {
    return harness::load({std::move(id), std::move(name), dir.path.string(),
                          std::move(instructions)},
                         data);
  }

  // Keeps the order of the list, so comparing the result with a vector checks the sorting as well
  // as the contents.
  static std::vector<std::string> names(const std::vector<harness::Skill>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.name);
    return out;
  }

  TempDir dir{"harness-test"};
  TempDir data_folder{"harness-data"};
  // Initialised from data_folder, so it must stay declared after it: members are built in the
  // order of their declaration.
  const fs::path data = data_folder.path;  // the application's data folder
};

// ---- Records and their JSON forms ----------------------------------------------------------

TEST_F(HarnessTest, HarnessWithoutFolderWritesAllTenKeys) {
  // An empty path means that no folder was chosen, which is different from a folder that is gone:
  // no note appears, and the single default role "main" is filled in.
  auto h = harness::load({"h1", "Моя", "", "Пиши тесты."}, data);
  // Comparing whole objects fails on a missing key and on an extra one alike, while the order of
  // the keys does not matter.
  EXPECT_EQ(json(h), json::parse(R"({
    "id": "h1", "name": "Моя", "path": "", "instructions": "Пиши тесты.", "version": "",
    "builtin": false,
    "roles": [{"id": "main", "emoji": "💬", "name": "Исполнитель", "instructions": ""}],
    "skills": [], "servers": [], "notes": []})"));
}

TEST_F(HarnessTest, SkillJsonLeavesItsFileInTheCore) {
  skill("skills", "a", "alpha", "Первый");
  auto h = load();
  ASSERT_EQ(h.skills.size(), 1u);
  // The full path stays in the C++ record, while the JSON form below has just the name and the
  // description.
  EXPECT_EQ(h.skills[0].file, (dir.path / "skills/a/SKILL.md").string());
  EXPECT_EQ(json(h)["skills"], json::parse(R"([{"name": "alpha", "description": "Первый"}])"));
}

// Strict about known keys, lenient about others: "extra" is passed over, while a missing, repeated
// or wrongly typed known key throws with its position in the text.
TEST(HarnessRecord, ManifestReadsStrictly) {
  auto m = harness::read_manifest(
      R"({"name":"P","version":"1.2","extra":[1],"roles":[{"id":"r","emoji":"🙂","name":"R"}]})");
  EXPECT_EQ(m.name, "P");
  EXPECT_EQ(m.version, "1.2");
  EXPECT_EQ(m.description, "");
  ASSERT_EQ(m.roles.size(), 1u);
  EXPECT_EQ(m.roles[0].instructions, "");  // a role's own instruction is optional

  // The column is that of the last character read when the error became certain. A role without
  // "emoji" is known to be incomplete only at its closing brace, column 31; the repeated "name" at
  // the closing quote of the second key, column 18; the wrong number at the digit itself, column
  // 12.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"roles":[{"id":"r","name":"R"}]})", "missing field `emoji` at line 1 column 31"},
      {R"({"version":2})", "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"roles":null})", "invalid type: null, expected a sequence at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome([&] { harness::read_manifest(c.text); }), c.error);
  }
}

// ---- Folder, name and notes ----------------------------------------------------------------

TEST_F(HarnessTest, MissingFolderIsANoteAndValidationRefuses) {
  // A path inside the temporary folder that nothing creates, so it is sure to be absent.
  auto gone = (dir.path / "gone").string();
  struct Case {
    std::string name;
    const char* error;
  } cases[] = {{"", "Назовите обвязку"}, {"Моя", empty_error}};
  // A missing folder lends no name: an empty one stays empty and validation complains of it first.
  // With a name given, the lack of instructions and skills becomes the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = harness::load({"h1", c.name, gone, ""}, data);
    EXPECT_EQ(h.notes, std::vector<std::string>{"Папка не найдена: " + gone});
    EXPECT_EQ(h.name, c.name);
    EXPECT_EQ(json(h.roles), json::parse(
        R"([{"id": "main", "emoji": "💬", "name": "Исполнитель", "instructions": ""}])"));
    EXPECT_EQ(harness::validate(h), std::optional<std::string>(c.error));
  }
  // A file is not a folder either.
  write("plain", "x");
  auto file = (dir.path / "plain").string();
  EXPECT_EQ(harness::load({"h1", "", file, ""}, data).notes,
            std::vector<std::string>{"Папка не найдена: " + file});
}

TEST_F(HarnessTest, NameComesFromStoreThenManifestThenFolder) {
  // The instructions are there only to fill the manifest; the name is what both loads below look
  // at.
  write("harness.json", R"({"name":"Из манифеста","instructions":"x"})");
  EXPECT_EQ(load("Своя").name, "Своя");
  EXPECT_EQ(load().name, "Из манифеста");
  // White space only is a name: it is kept, and validation refuses it.
  auto spaces = load("  ");
  EXPECT_EQ(spaces.name, "  ");
  EXPECT_EQ(harness::validate(spaces), std::optional<std::string>("Назовите обвязку"));

  // The last part of the path gives the name, with a trailing slash or "/." ignored. The path is
  // not resolved: "sub/kit/.." leads to "sub", yet the name is the fallback "Обвязка", as it is
  // for "/", which has no last part.
  mkdir("sub/kit");
  struct Case {
    std::string path;
    const char* name;
  } cases[] = {
      {(dir.path / "sub/kit").string(), "kit"},
      {(dir.path / "sub/kit/").string(), "kit"},
      {(dir.path / "sub/kit/.").string(), "kit"},
      {(dir.path / "sub/kit/..").string(), "Обвязка"},
      {"/", "Обвязка"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto h = harness::load({"h2", "", c.path, ""}, data);
    EXPECT_EQ(h.name, c.name);
    EXPECT_EQ(h.path, c.path);  // kept exactly as stored
  }
}

TEST_F(HarnessTest, HooksAreReportedNotRun) {
  EXPECT_TRUE(load("x", "y").notes.empty());
  write("hooks/hooks.json", "{}");
  EXPECT_EQ(load("x", "y").notes, std::vector<std::string>{hooks_note});
  // The folder has to go first, since a plain file of the same name cannot be created while it
  // exists.
  fs::remove_all(dir.path / "hooks");
  // Now "hooks" is an empty file, not a folder. The same note is expected, so it depends on the
  // entry being there and not on what it holds.
  write("hooks", "");
  EXPECT_EQ(load("x", "y").notes, std::vector<std::string>{hooks_note});
}

// ---- Manifest ------------------------------------------------------------------------------

TEST_F(HarnessTest, BrokenFirstManifestIsANoteAndTheOthersAreNotTried) {
  // Good JSON with a wrong type: the file could be read, so it counts as the manifest and ends the
  // search. The valid plugin.json beside it would give version "2", the name "P" and a role, and
  // none of these may show up below.
  write("harness.json", R"({"name": 5})");
  write("plugin.json", R"({"name":"P","version":"2","description":"Д",
                           "roles":[{"id":"r","emoji":"🙂","name":"R"}]})");
  auto h = load();
  EXPECT_EQ(h.notes, std::vector<std::string>{
                         "harness.json не разобран: invalid type: integer `5`, expected a string "
                         "at line 1 column 10"});
  EXPECT_EQ(h.version, "");
  EXPECT_EQ(h.instructions, "");
  EXPECT_EQ(h.roles.size(), 1u);
  EXPECT_EQ(h.roles[0].name, "Исполнитель");
  // With the manifest rejected and no stored name, the last step of the name rule applies: the
  // name of the folder itself.
  EXPECT_EQ(h.name, dir.path.filename().string());
}

// The counterpart of the test above. A candidate that cannot be read as UTF-8 text is passed over
// without a note, and the search goes on from harness.json to .claude-plugin/plugin.json and then
// plugin.json.
TEST_F(HarnessTest, UnreadableManifestFallsToTheNextCandidate) {
  mkdir("harness.json");                       // a folder where a file is expected
  write(".claude-plugin/plugin.json", "{\"name\":\"\xff\"}");  // not UTF-8
  write("plugin.json", R"({"name":"Третий","version":"3"})");
  auto h = load();
  EXPECT_EQ(h.name, "Третий");
  EXPECT_EQ(h.version, "3");
  EXPECT_TRUE(h.notes.empty());
}

// Roles from the manifest replace the default "main" role instead of joining it, and keep the
// order of the file: "b" stays before "a". A role without instructions gets an empty string.
TEST_F(HarnessTest, ManifestGivesVersionAndRoles) {
  write("harness.json", R"({"version":"1.0","instructions":"Делай.","roles":[
      {"id":"b","emoji":"🅱","name":"Второй","instructions":"Ты второй."},
      {"id":"a","emoji":"🅰","name":"Первый"}]})");
  auto h = load();
  EXPECT_EQ(h.version, "1.0");
  EXPECT_EQ(json(h.roles), json::parse(R"([
      {"id":"b","emoji":"🅱","name":"Второй","instructions":"Ты второй."},
      {"id":"a","emoji":"🅰","name":"Первый","instructions":""}])"));
}

TEST_F(HarnessTest, HarnessJsonInstructionsMayNameAFile) {
  write("PROMPT.md", "\nТекст из файла.\n");
  // A decoy: were the value "docs/PROMPT.md" followed as a path, this text would appear in place
  // of the literal value.
  write("docs/PROMPT.md", "другой");
  struct Case {
    const char* value;
    const char* instructions;
  } cases[] = {
      {"PROMPT.md", "\nТекст из файла.\n"},  // the whole file, unchanged
      {"docs/PROMPT.md", "docs/PROMPT.md"},   // a folder part keeps the text literal
      {"NOPE.md", "NOPE.md"},                 // so does a file that does not exist
      {"docs", "docs"},                       // and a folder
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The manifest is overwritten for each case, and load() reads it again.
    write("harness.json", json{{"instructions", c.value}}.dump());
    // There is no AGENTS.md in this folder, so nothing is joined or trimmed and the line breaks
    // around the file's text survive.
    EXPECT_EQ(load().instructions, c.instructions);
  }
}

// In a plug-in manifest the "instructions" key is not used; the description stands in for it.
// Instructions stored with the harness win over the description, and the built-in "hux" does not
// take the description at all.
TEST_F(HarnessTest, PluginManifestGivesItsDescriptionNotItsInstructions) {
  write(".claude-plugin/plugin.json",
        R"({"name":"Плагин","description":"Описание.","instructions":"Не это."})");
  EXPECT_EQ(load().instructions, "Описание.");
  EXPECT_EQ(load("", "Своя инструкция.").instructions, "Своя инструкция.");
  EXPECT_EQ(load("HUX", "", "hux").instructions, "");

  // harness.json falls back to the description when it names no instructions.
  write("harness.json", R"({"description":"Из описания."})");
  // The plug-in manifest is still in place with its own description, so this also shows that
  // harness.json is looked at first.
  EXPECT_EQ(load().instructions, "Из описания.");
}

// For id "hux" the roles are fixed in the core, and those of the manifest are dropped.
// Instructions from harness.json still count, but AGENTS.md is not appended.
TEST_F(HarnessTest, HuxKeepsItsRolesAndSkipsAgentsFile) {
  write("harness.json",
        R"({"instructions":"Из манифеста.","roles":[{"id":"r","emoji":"🙂","name":"R"}]})");
  write("AGENTS.md", "Правила проекта.");
  auto h = load("HUX", "", "hux");
  EXPECT_TRUE(h.builtin);
  std::vector<std::string> ids;
  for (const auto& r : h.roles) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"main", "cto", "devops", "designops", "pm"}));
  EXPECT_EQ(h.roles[0].emoji, "\U0001F935");
  // Two code points held together by U+200D, the zero-width joiner, which cannot be seen in an
  // editor. The escapes pin the exact sequence; the first code point alone would not match.
  EXPECT_EQ(h.roles[1].emoji, "\U0001F9D1\u200D\U0001F52C");
  EXPECT_EQ(h.instructions, "Из манифеста.");
  EXPECT_TRUE(h.notes.empty());
}

// ---- AGENTS.md and CLAUDE.md ---------------------------------------------------------------

TEST_F(HarnessTest, AgentsFileIsAppendedToTheInstructions) {
  // The parts are joined with one empty line and the result is trimmed, so the line break at the
  // end of the file disappears.
  write("AGENTS.md", "Правила.\n");
  EXPECT_EQ(load("", "Одна строка.").instructions, "Одна строка.\n\nПравила.");
  // Only the ends of the whole text are trimmed, not the file's text on its own.
  write("AGENTS.md", "\n\nПравила.\n\n");
  // Four line breaks: two are the separator and two are the file's own first ones. With no stored
  // instructions, as in the next check, they stand at the start of the text and are trimmed away.
  EXPECT_EQ(load("", "Одна строка.").instructions, "Одна строка.\n\n\n\nПравила.");
  EXPECT_EQ(load().instructions, "Правила.");

  write("CLAUDE.md", "Из CLAUDE.");
  EXPECT_EQ(load().instructions, "Правила.");  // the first readable one wins
  write("AGENTS.md", "\xfe\xff");            // not UTF-8: the next one is read
  EXPECT_EQ(load().instructions, "Из CLAUDE.");
  fs::remove(dir.path / "AGENTS.md");
  mkdir("AGENTS.md");
  EXPECT_EQ(load().instructions, "Из CLAUDE.");
  // A named pipe is no file: reading it must not wait for a writer that never comes.
  fs::remove(dir.path / "AGENTS.md");
  ASSERT_EQ(::mkfifo((dir.path / "AGENTS.md").c_str(), 0600), 0);
  EXPECT_EQ(load().instructions, "Из CLAUDE.");
}

// The letter takes two bytes in UTF-8, so 20001 letters are 40002 bytes and the 20000 kept are the
// first 40000 bytes. A limit counted in bytes would keep half as many letters. One letter over the
// limit is enough for the note.
TEST_F(HarnessTest, AgentsFileIsCutByCharacters) {
  std::string long_text;
  for (int i = 0; i < 20001; ++i) long_text += "ж";
  write("AGENTS.md", long_text);
  auto text = load().instructions;
  EXPECT_EQ(text, long_text.substr(0, 40000) + "\n[обрезано: показано 20000 символов]");
}

TEST_F(HarnessTest, LongAgentsFileIsReadOnlyAsFarAsItIsKept) {
  // Four-byte characters: the head read still holds one character more than is kept.
  std::string wide;
  // 120000 bytes, of which 80000 are kept. To know that the text goes on, and so to add the note,
  // the reader needs at least one character more: 80004 bytes.
  for (int i = 0; i < 30000; ++i) wide += "\U0001F600";
  write("AGENTS.md", wide);
  EXPECT_EQ(load().instructions, wide.substr(0, 80000) + "\n[обрезано: показано 20000 символов]");
  // Three mebibytes of one-byte characters: the result has the same 20000 characters and the same
  // note, however long the file is.
  write("AGENTS.md", std::string(3 << 20, 'a'));
  EXPECT_EQ(load().instructions, std::string(20000, 'a') + "\n[обрезано: показано 20000 символов]");
}

// A plug-in's files may link anywhere: the text of a private place, or of something that is
// no file, must never reach the instructions or the skills a model is given.
TEST_F(HarnessTest, LinksIntoPrivatePlacesAreSkipped) {
  TempDir home{"harness-home"};
  // Copied into a string before HOME is changed, because the pointer from getenv may no longer be
  // valid after setenv.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path.c_str(), 1);  // the tests run single-threaded
  // The word DECOY marks each planted private text, so one search of the finished JSON at the end
  // covers every way it could have leaked.
  const std::string secret = "aws_secret_access_key = DECOY";
  // The qualified name is needed here: the fixture's own write would put the file under the
  // harness folder.
  test::write(home.path / ".aws/credentials", secret);
  test::write(home.path / ".ssh/notes.md", secret);
  // This is a well-formed skill, so nothing but its place in the application's data folder can be
  // the reason for leaving it out.
  test::write(data / "SKILL.md", "---\nname: data\ndescription: " + secret + "\n---\n");
  // This file and the rules below are the control group: they too lie outside the harness folder,
  // but in no private place, so links to them must work. A loader that refused every link would
  // fail the test.
  test::write(home.path / "shared/linked/SKILL.md", "---\nname: linked\ndescription: общий\n---\n");
  test::write(home.path / "shared/rules.md", "Общие правила.");

  // A bare file name would normally be replaced by the file's text. Here the file is a link into
  // .ssh, so the name itself must remain as the instructions.
  write("harness.json", R"({"instructions": "notes.md"})");
  fs::create_symlink(home.path / ".ssh/notes.md", dir.path / "notes.md");
  fs::create_symlink(home.path / ".aws/credentials", dir.path / "AGENTS.md");
  fs::create_symlink(home.path / "shared/rules.md", dir.path / "CLAUDE.md");
  fs::create_directories(dir.path / "skills/secret");
  fs::create_symlink(data / "SKILL.md", dir.path / "skills/secret/SKILL.md");
  // A pipe with the name of a skill file: if the loader opened it for reading in the usual
  // blocking way, the test would hang here for want of a writer.
  fs::create_directories(dir.path / "skills/pipe");
  ASSERT_EQ(::mkfifo((dir.path / "skills/pipe/SKILL.md").c_str(), 0600), 0);
  fs::create_symlink(home.path / "shared/linked", dir.path / "skills/linked");

  // Loading has to happen while HOME still points to the temporary home, since that is where the
  // private places of this test are.
  auto h = load();
  ::setenv("HOME", old_home.c_str(), 1);
  // The named file is a private place, so its name stays as the text; AGENTS.md is skipped
  // and the linked CLAUDE.md elsewhere is read.
  EXPECT_EQ(h.instructions, "notes.md\n\nОбщие правила.");
  // Of the three skill folders, the one whose file links into the data folder and the one with a
  // pipe are gone; the folder that is itself a link is followed.
  EXPECT_EQ(names(h.skills), std::vector<std::string>{"linked"});
  EXPECT_EQ(json(h).dump().find("DECOY"), std::string::npos);
}

// ---- Skills --------------------------------------------------------------------------------

TEST_F(HarnessTest, FrontMatterRules) {
  // The front matter is read line by line by simple rules, not as full YAML. Indented lines
  // continue the value above and are joined with one space, so "Начало" and an indented "и конец"
  // become "Начало и конец". An empty line ends a block: "two" after it is lost. Double quotes
  // around a value are removed, apostrophes stay.
  struct Case {
    const char* label;
    const char* text;
    // No value means that the file must yield no skill at all, while an empty description is still
    // a skill.
    std::optional<std::pair<std::string, std::string>> skill;  // name, description
  } cases[] = {
      {"plain", "---\nname: a\ndescription: Делает a\n---\n# A\n",
       std::pair<std::string, std::string>{"a", "Делает a"}},
      {"folded block", "---\nname: a\ndescription: >\n  first line\n  second line\n---\n",
       std::pair<std::string, std::string>{"a", "first line second line"}},
      {"empty line ends the block", "---\nname: a\ndescription: |-\n  one\n\n  two\n---\n",
       std::pair<std::string, std::string>{"a", "one"}},
      {"continued plain value", "---\ndescription: Начало\n\tи конец\nname: a\n---\n",
       std::pair<std::string, std::string>{"a", "Начало и конец"}},
      {"double quotes go, apostrophes stay",
       "---\nname: \"quoted\"\ndescription: 'single'\n---\n",
       std::pair<std::string, std::string>{"quoted", "'single'"}},
      {"apostrophes kept in a name", "---\nname: 'a'\n---\n",
       std::pair<std::string, std::string>{"'a'", ""}},
      {"carriage returns", "---\r\nname: a\r\ndescription: b\r\n---\r\n",
       std::pair<std::string, std::string>{"a", "b"}},
      {"later lines replace earlier ones", "---\nname: a\nname: b\ndescription: x\n"
       "description: y\n---\n", std::pair<std::string, std::string>{"b", "y"}},
      {"no closing line", "---\nname: a\ndescription: b",
       std::pair<std::string, std::string>{"a", "b"}},
      {"name after another key ends the continuation",
       "---\ndescription: d\nmeta: x\n  ignored\nname: a\n---\n",
       std::pair<std::string, std::string>{"a", "d"}},
      {"indented name is no name", "---\nmeta:\n  name: a\n---\n", std::nullopt},
      {"no name line", "---\ndescription: d\n---\n", std::nullopt},
      {"empty name", "---\nname:\n---\n", std::nullopt},
      {"keys are lower case", "---\nName: a\n---\n", std::nullopt},
      {"body is not front matter", "---\n---\nname: a\n", std::nullopt},
      {"leading blank line", "\n---\nname: a\n---\n", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF---\nname: a\n---\n", std::nullopt},
      {"too short", "--", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case, so that a skill from the previous one cannot be found again.
    TempDir folder;
    fs::create_directories(folder.path / "s");
    // The temporary stream is destroyed at the end of this statement, which closes the file and
    // writes it out before skills_in reads it.
    std::ofstream(folder.path / "s/SKILL.md", std::ios::binary) << c.text;
    auto skills = harness::skills_in(folder.path.string(), data);
    if (!c.skill) {
      EXPECT_TRUE(skills.empty());
      // The checks below read the expected pair, which does not exist for this case.
      continue;
    }
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0].name, c.skill->first);
    EXPECT_EQ(skills[0].description, c.skill->second);
  }
}

// Comparing bytes puts capitals before small letters: "Z" is 0x5A and "a" is 0x61, so "Zeta" comes
// before "alpha". Two skills of one name both stay in the list.
TEST_F(HarnessTest, SkillsAreSortedByBytesAndDuplicatesKept) {
  skill("skills", "one", "beta", "первый");
  skill("skills", "two", "Zeta");
  skill("skills", "three", "alpha");
  skill("skills", "four", "beta", "второй");
  write("skills/loose.md", "---\nname: loose\n---\n");  // not in a folder of its own
  // Writing a file below it makes SKILL.md a folder, and such an entry gives no skill.
  write("skills/file/SKILL.md/x", "");                 // SKILL.md is a folder
  auto skills = load().skills;
  EXPECT_EQ(names(skills), (std::vector<std::string>{"Zeta", "alpha", "beta", "beta"}));
  // Nothing here fixes which of the two "beta" skills comes first, so their descriptions are
  // sorted before they are compared.
  std::vector<std::string> both{skills[2].description, skills[3].description};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"второй", "первый"}));
}

TEST_F(HarnessTest, FirstSkillsFolderThatYieldsSkillsWins) {
  // The folder "skills" exists but gives no usable skill, so the search moves on to
  // ".claude/skills". It stops there: "top", directly in the harness folder, is not added to the
  // result.
  write("skills/broken/SKILL.md", "no front matter");
  skill(".claude/skills", "a", "a");
  skill(".claude/skills", "b", "b");
  skill(".", "top", "top");
  EXPECT_EQ(names(load().skills), (std::vector<std::string>{"a", "b"}));

  // One good skill in "skills" is enough to hide all of ".claude/skills"; the places are
  // alternatives and are not merged.
  skill("skills", "c", "c");
  EXPECT_EQ(names(load().skills), std::vector<std::string>{"c"});

  // Both earlier places have to be empty or gone before the harness folder itself is searched for
  // skill folders.
  fs::remove_all(dir.path / "skills");
  fs::remove_all(dir.path / ".claude");
  EXPECT_EQ(names(load().skills), std::vector<std::string>{"top"});
  EXPECT_EQ(harness::validate(load("Каталог")), std::nullopt);  // skills alone suffice
}

TEST(HarnessSkills, FolderThatCannotBeListedHasNone) {
  EXPECT_TRUE(harness::skills_in("/nonexistent/tovo-harness", "/nonexistent/tovo-data").empty());
}

// ---- MCP servers ---------------------------------------------------------------------------

TEST(HarnessServers, ServersFromTheMcpFile) {
  // Each argument adds a space and then its text, quoted when it holds a space, an apostrophe or a
  // double quote. So "-y", "a b", "it's", 7 and "" after npx give npx -y "a b" "it's" and a final
  // space: the number is dropped and the empty string leaves its space. Without a command the
  // result begins with a space for the same reason.
  struct Case {
    const char* label;
    const char* mcp;
    // A server is listed when it has a url or a command that is a string. In the ordering case "e"
    // has a number as its url and "s" is no object, so both are left out, and "B" precedes "a" by
    // byte value.
    const char* servers;
  } cases[] = {
      {"quoting of arguments",
       R"({"mcpServers":{"fs":{"command":"npx","args":["-y","a b","it's",7,""]}}})",
       R"([{"name":"fs","url":"","command":"npx -y \"a b\" \"it's\" "}])"},
      {"double quotes escaped, backslashes and tabs not",
       R"({"mcpServers":{"q":{"command":"run","args":["say \"hi\"","C:\\x","a\tb"]}}})",
       R"([{"name":"q","url":"","command":"run \"say \\\"hi\\\"\" C:\\x a\tb"}])"},
      {"arguments without a command",
       R"({"mcpServers":{"x":{"args":["--port","1"]}}})",
       R"([{"name":"x","url":"","command":" --port 1"}])"},
      {"url and command both kept, other keys not read",
       R"({"mcpServers":{"h":{"type":"http","url":"https://e.ru/mcp","command":"c","env":{}}}})",
       R"([{"name":"h","url":"https://e.ru/mcp","command":"c"}])"},
      {"ordered by name bytes, empty members skipped",
       R"({"mcpServers":{"b":{"url":"u"},"a":{"command":"c"},"B":{"url":"v"},"e":{"url":5},
          "s":"text"}})",
       R"([{"name":"B","url":"v","command":""},{"name":"a","url":"","command":"c"},
           {"name":"b","url":"u","command":""}])"},
      {"no servers key", R"({"servers":{"a":{"url":"u"}}})", "[]"},
      {"servers not an object", R"({"mcpServers":[{"url":"u"}]})", "[]"},
      {"not an object", R"([1])", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(json(harness::servers_in(json::parse(c.mcp))), json::parse(c.servers));
  }
}

TEST_F(HarnessTest, FirstMcpFileThatParsesGivesTheServers) {
  // Unlike a broken manifest, an .mcp.json that does not parse does not end the search: mcp.json
  // is tried next.
  write(".mcp.json", "{ not json");
  write("mcp.json", R"({"mcpServers":{"b":{"url":"https://b.ru/mcp"}}})");
  EXPECT_EQ(json(load().servers),
            json::parse(R"([{"name":"b","url":"https://b.ru/mcp","command":""}])"));

  write(".mcp.json", R"({"other":1})");  // valid: no servers, and mcp.json is not read
  EXPECT_TRUE(load().servers.empty());
}

// ---- Validation ----------------------------------------------------------------------------

TEST(HarnessValidate, Rules) {
  // The record is filled by hand, so validate is tested without any folder being loaded.
  harness::Harness bare;
  bare.id = "h";
  struct Case {
    const char* label;
    std::string name;
    std::string instructions;
    bool builtin;
    bool skill;
    // The name is checked first, even for a built-in harness with instructions and a skill. After
    // that a built-in one needs nothing more, and others need instructions or a skill. The blank
    // case holds U+00A0, the no-break space, which counts as white space here.
    std::optional<std::string> error;
  } cases[] = {
      {"no name", " \n", "Делай.", true, true, "Назовите обвязку"},
      {"built in", "HUX", "", true, false, std::nullopt},
      {"instructions", "Моя", "Делай.", false, false, std::nullopt},
      {"skill", "Моя", "", false, true, std::nullopt},
      {"blank instructions", "Моя", "\u00a0\t\n", false, false, empty_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto h = bare;
    h.name = c.name;
    h.instructions = c.instructions;
    h.builtin = c.builtin;
    // An entry in the list is enough for validate; nothing creates the file it names.
    if (c.skill) h.skills.push_back({"s", "", "/s/SKILL.md"});
    EXPECT_EQ(harness::validate(h), c.error);
  }
}

// ---- The list and the built-in harnesses ---------------------------------------------------

constexpr const char* hux_text =
    "Обвязка HUX.\n"
    "- Сначала итог, подробности по просьбе. Неудачу, пропущенное и поправку к своим словам "
    "говори прямо.\n"
    "- Если задача подходит под навык, сначала прочитай его инструментом read_skill и работай "
    "по тексту, а не по памяти.\n"
    "- Навык просит вызвать инструмент сервиса HUX — ищи его среди подключённых. Сервис не "
    "подключён или отказал — скажи об этом и остановись, методику по памяти не пересказывай.\n"
    "- Публикации, письма, деньги и удаление — только после явного согласия на конкретное "
    "действие.\n"
    "- Принятые решения сразу записывай инструментом record_decision, готовый результат и "
    "ссылку — save_result.";

// Runs harness::list and harness::get over a real store in a temporary folder. HOME is pointed at
// a temporary folder as well, because the default HUX folder is looked up there and a plug-in
// installed on the machine would otherwise change the results.
class HarnessListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as an optional so that TearDown can tell a variable that was not set from one that was
    // empty, and remove it again in the first case.
    if (const char* h = std::getenv("HOME")) old_home = h;
    ::setenv("HOME", home.path.c_str(), 1);  // the tests run single-threaded
    store.emplace(Store::open(data.path / "tovo-code.db"));
  }
  void TearDown() override {
    // Closes the store while the folder with its database still exists; the temporary folders are
    // destroyed later, together with the fixture.
    store.reset();
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    else ::unsetenv("HOME");
  }

  // Just the path: nothing is created until a test writes into it, so by default no HUX folder is
  // found.
  fs::path hux_dir() const { return home.path / ".claude/hux/hux"; }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& h : harness::list(*store, data.path)) out.push_back(h.id);
    return out;
  }
  static std::vector<std::string> server_names(const harness::Harness& h) {
    std::vector<std::string> out;
    for (const auto& s : h.servers) out.push_back(s.name);
    return out;
  }

  TempDir home{"harness-home"};
  TempDir data{"harness-data"};
  TempDir folder{"harness-folder"};
  std::optional<std::string> old_home;
  // Optional because the store can be opened only in SetUp. It is declared after the folders, so
  // it would also be destroyed before them.
  std::optional<Store> store;
};

TEST_F(HarnessListTest, EmptyStoreListsHuxAndNone) {
  auto all = harness::list(*store, data.path);
  ASSERT_EQ(all.size(), 2u);
  const auto& hux = all[0];
  EXPECT_EQ(hux.id, "hux");
  EXPECT_EQ(hux.name, "HUX");
  EXPECT_EQ(hux.path, "");
  EXPECT_TRUE(hux.builtin);
  // The built-in text stands alone here; instructions from a stored record would be added after
  // it.
  EXPECT_EQ(hux.instructions, hux_text);
  EXPECT_EQ(hux.notes, std::vector<std::string>{no_hux_note});
  EXPECT_EQ(hux.roles.size(), 5u);
  ASSERT_EQ(hux.servers.size(), 1u);
  EXPECT_EQ(hux.servers[0].name, "hux");
  EXPECT_EQ(hux.servers[0].command, "");
  // Just the scheme and the end of the address are checked, which leaves the host free to change
  // without touching this test.
  EXPECT_TRUE(hux.servers[0].url.starts_with("https://"));
  EXPECT_TRUE(hux.servers[0].url.ends_with("/mcp"));

  EXPECT_EQ(json(all[1]), json::parse(R"({
    "id": "none", "name": "Без обвязки", "path": "", "instructions": "", "version": "",
    "builtin": true,
    "roles": [{"id": "main", "emoji": "💬", "name": "Исполнитель", "instructions": ""}],
    "skills": [], "servers": [], "notes": []})"));
}

TEST_F(HarnessListTest, DefaultHuxFolderIsUsedOnlyWithSkills) {
  // This creates the default folder with a file but no "skills", which must not be enough for it
  // to be chosen.
  write(hux_dir() / "AGENTS.md", "не для HUX");
  EXPECT_EQ(harness::list(*store, data.path)[0].path, "");  // no "skills" folder yet

  write(hux_dir() / "skills/plan/SKILL.md", "---\nname: plan\ndescription: План\n---\n");
  // The version is taken from this manifest, but its description is not, since HUX has its own
  // text.
  write(hux_dir() / ".claude-plugin/plugin.json", R"({"version":"4.2","description":"D"})");
  auto hux = harness::list(*store, data.path)[0];
  EXPECT_EQ(hux.path, hux_dir().string());
  EXPECT_EQ(hux.version, "4.2");
  ASSERT_EQ(hux.skills.size(), 1u);
  EXPECT_EQ(hux.skills[0].name, "plan");
  EXPECT_TRUE(hux.notes.empty());
  EXPECT_EQ(hux.instructions, hux_text);  // neither the description nor AGENTS.md
}

// A stored record with an empty path switches off the search in the default folder, even though a
// usable skill lies there. Its instructions do not replace the built-in text but follow it after
// one line break.
TEST_F(HarnessListTest, StoredHuxRecordWinsOverTheDefaultFolder) {
  write(hux_dir() / "skills/plan/SKILL.md", "---\nname: plan\n---\n");
  store->save_harness({"hux", "HUX", "", "Мои правила."});
  auto all = harness::list(*store, data.path);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "");
  EXPECT_TRUE(all[0].skills.empty());
  EXPECT_EQ(all[0].notes, std::vector<std::string>{no_hux_note});
  EXPECT_EQ(all[0].instructions, std::string(hux_text) + "\nМои правила.");
}

TEST_F(HarnessListTest, HuxServerIsAddedUnlessTheFolderNamesOne) {
  write(folder.path / "skills/a/SKILL.md", "---\nname: a\n---\n");
  // The folder brings its own server called "hux" at a local address. It must be kept as it is,
  // without a second one of that name being added.
  write(folder.path / ".mcp.json",
        R"({"mcpServers":{"hux":{"url":"http://127.0.0.1:9/mcp"},"other":{"command":"x"}}})");
  store->save_harness({"hux", "HUX", folder.path.string(), ""});
  auto hux = harness::get(*store, "hux", data.path);
  EXPECT_EQ(server_names(hux), (std::vector<std::string>{"hux", "other"}));
  EXPECT_EQ(hux.servers[0].url, "http://127.0.0.1:9/mcp");

  write(folder.path / ".mcp.json", R"({"mcpServers":{"other":{"command":"x"}}})");
  hux = harness::get(*store, "hux", data.path);
  // The built-in server is appended after those of the folder, not sorted among them: by name
  // "hux" would come before "other".
  EXPECT_EQ(server_names(hux), (std::vector<std::string>{"other", "hux"}));
}

// The records are saved as b, hux, a, c. The ordinary ones keep that order and are not sorted by
// id, while "hux" moves to the front and "none" closes the list.
TEST_F(HarnessListTest, StoredHarnessesKeepStoreOrderBetweenHuxAndNone) {
  store->save_harness({"b", "Б", "", "x"});
  store->save_harness({"hux", "HUX", "", ""});
  store->save_harness({"a", "А", (folder.path / "gone").string(), ""});
  store->save_harness({"c", "В", folder.path.string(), ""});
  EXPECT_EQ(ids(), (std::vector<std::string>{"hux", "b", "a", "c", "none"}));

  auto all = harness::list(*store, data.path);
  // By the order checked above, index 1 is "b" and index 2 is "a", the record whose folder does
  // not exist.
  EXPECT_EQ(all[2].notes,
            std::vector<std::string>{"Папка не найдена: " + (folder.path / "gone").string()});
  EXPECT_FALSE(all[1].builtin);
  // A folder edited on disk shows at the next call.
  write(folder.path / "AGENTS.md", "Новое.");
  EXPECT_EQ(harness::get(*store, "c", data.path).instructions, "Новое.");
}

// The id must match exactly, including case. An empty or unknown one gives HUX instead of an
// error, so a caller with an outdated id still gets a harness.
TEST_F(HarnessListTest, GetFallsBackToHux) {
  store->save_harness({"mine", "Моя", "", "x"});
  struct Case {
    const char* id;
    const char* found;
  } cases[] = {{"mine", "mine"}, {"none", "none"}, {"", "hux"}, {"unknown", "hux"},
               {"MINE", "hux"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(harness::get(*store, c.id, data.path).id, c.found);
  }
}

TEST_F(HarnessListTest, UnreadableStoredBodyFailsListAndGet) {
  store->save_harness({"ok", "Моя", "", "x"});
  // Inserted with plain SQL, past save_harness, because the record type has a string for the name
  // and could not produce a number there.
  store->run("INSERT INTO harnesses VALUES('bad','{\"name\":1}',1)", {});
  std::string error = "invalid type: integer `1`, expected a string at line 1 column 9";
  EXPECT_EQ(outcome([&] { harness::list(*store, data.path); }), error);
  // The record asked for is a good one, yet get fails with the same error: the broken neighbour is
  // read as well.
  EXPECT_EQ(outcome([&] { harness::get(*store, "ok", data.path); }), error);
}

}  // namespace
}  // namespace tovo
