// Chat import over small home folders written by the tests: the scans of the five tools, the
// readers, the job with its progress, storing and undo, the project choice, export files,
// and damaged or hostile input.
#include <archive.h>
#include <archive_entry.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "import/import.h"
#include "store/store.h"
#include "support/app.h"

#ifdef __SANITIZE_ADDRESS__
// Freed memory is reused at once, so the peak figures below count what is held, not what
// was freed on the way.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }
#endif

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a transcript of one JSON value per line. `dump` writes line feeds inside strings as
// escapes, so a value cannot spread over two lines.
std::string lines(std::initializer_list<json> items) {
  std::string out;
  for (const auto& j : items) out += j.dump() + "\n";
  return out;
}

// The uuid and the working folder are written only when given, so a default prompt has no such
// keys at all rather than empty ones.
json claude_prompt(const std::string& text, const std::string& uuid = "",
                   const std::string& cwd = "") {
  json j = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}},
            {"timestamp", "2024-01-01T00:00:00Z"}};
  if (!uuid.empty()) j["uuid"] = uuid;
  if (!cwd.empty()) j["cwd"] = cwd;
  return j;
}

// Unlike the prompt above, an answer carries its text as a list of typed parts and names its model
// in the message.
json claude_answer(const std::string& text, const std::string& model, const std::string& uuid = "") {
  json j = {{"type", "assistant"},
            {"message", {{"role", "assistant"}, {"model", model},
                         {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
  if (!uuid.empty()) j["uuid"] = uuid;
  return j;
}

// The id given here becomes the chat's key, whatever the file is called: id `s2-587` is listed as
// `codex:s2-587`.
json codex_meta(const std::string& id, const std::string& cwd = "") {
  return {{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", cwd}}}};
}

json codex_message(const std::string& role, json content) {
  return {{"type", "response_item"},
          {"timestamp", "2024-01-01T00:00:00Z"},
          {"payload", {{"type", "message"}, {"role", role}, {"content", std::move(content)}}}};
}

// The part type depends on the speaker: what the user wrote is `input_text`, anything else
// `output_text`.
json codex_text(const std::string& role, const std::string& text) {
  return codex_message(role, json::array({{{"type", role == "user" ? "input_text" : "output_text"},
                                           {"text", text}}}));
}

// A T3 Code database with the columns its statements name.
struct T3 {
  sqlite3* db = nullptr;
  // SQLite creates a missing database file but not its folder, so the folder is made first.
  explicit T3(const fs::path& path) {
    fs::create_directories(path.parent_path());
    sqlite3_open(path.c_str(), &db);
    exec(
        "CREATE TABLE orchestration_v2_projection_threads(thread_id TEXT, title TEXT, "
        "payload_json TEXT, project_id TEXT, updated_at TEXT, archived_at TEXT, deleted_at TEXT);"
        "CREATE TABLE projection_projects(project_id TEXT, workspace_root TEXT);"
        "CREATE TABLE orchestration_v2_projection_provider_threads(thread_id TEXT, payload_json "
        "TEXT);"
        "CREATE TABLE orchestration_v2_projection_messages(thread_id TEXT, role TEXT, streaming "
        "INTEGER, payload_json TEXT, created_at TEXT);");
  }
  // Tests put the object in its own block so that the database is closed before the import opens
  // the file.
  ~T3() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  // Makes an SQL text literal by doubling single quotes, so `it's` becomes `'it''s'`.
  static std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  // The three NULLs leave the thread without a project and neither archived nor deleted, so only
  // its payload and messages decide whether it is listed.
  void thread(const std::string& id, const std::string& title, const std::string& updated,
              json payload = json::object()) {
    exec("INSERT INTO orchestration_v2_projection_threads VALUES(" + q(id) + "," + q(title) + "," +
         q(payload.dump()) + ",NULL," + q(updated) + ",NULL,NULL)");
  }
  // Role and time go both into the payload and into their own columns. The payload is taken by
  // value because it is changed here; the 0 marks the message as not streaming.
  void message(const std::string& thread, const std::string& role, json payload,
               const std::string& at = "2024-01-01T00:00:00Z") {
    payload["role"] = role;
    payload["createdAt"] = at;
    exec("INSERT INTO orchestration_v2_projection_messages VALUES(" + q(thread) + "," + q(role) +
         ",0," + q(payload.dump()) + "," + q(at) + ")");
  }
  // Records that a T3 thread runs on another tool's session. The scan uses the link to avoid
  // listing that session twice.
  void held(const std::string& thread, const std::string& native) {
    exec("INSERT INTO orchestration_v2_projection_provider_threads VALUES(" + q(thread) + "," +
         q(json{{"nativeThreadRef", {{"nativeId", native}}}}.dump()) + ")");
  }
};

// A zip archive made with libarchive: (name, bytes) entries in order.
void zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& [name, bytes] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // Set before the header is written, since the header takes the size from the entry and
    // libarchive accepts no more data than announced.
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory; without it the file is not a complete archive.
  archive_write_close(a);
  archive_write_free(a);
}

class ImportTest : public ::testing::Test, public test::AppFixture {
 protected:
  ImportTest() : AppFixture("tovo-import") {}
  // The home folder and the variable must be in place before the app opens, so that the app cannot
  // pick up the real home of whoever runs the tests.
  void SetUp() override {
    home = tmp.path / "home";
    fs::create_directories(home);
    ::setenv("TOVO_IMPORT_HOME", home.c_str(), 1);
    open(hooks());
  }
  // The variable belongs to the whole process and would otherwise point later tests at this test's
  // folder.
  void TearDown() override { ::unsetenv("TOVO_IMPORT_HOME"); }
  // Called from `SetUp`, not from the constructor, so the overrides in derived fixtures take
  // effect and may use their own members.
  virtual Hooks hooks() { return test::quiet(); }

  void claude(const std::string& id, const std::string& text, const std::string& project = "p") {
    test::write(home / ".claude/projects" / project / (id + ".jsonl"), text);
  }
  void codex(const std::string& name, const std::string& text) {
    test::write(home / ".codex/sessions/2024/01/01" / (name + ".jsonl"), text);
  }
  // Besides returning the sources, a scan fills `app->found`, from which tests read keys and
  // states. That is why a new scan follows each change on disk.
  std::vector<imports::Source> scan() { return imports::scan(*app, home); }
  std::vector<Message> messages(const std::string& chat) { return app->store.messages(chat); }
  // The error text of a body that must fail.
  template <class F>
  std::string fails(F&& body) {
    // A body that does not throw gives the text "no error", so a failed comparison shows plainly
    // what happened.
    try {
      body();
    } catch (const std::exception& e) {
      return error_text(e);
    }
    return "no error";
  }
  // Titles of one source in the order of the scan; a source that is not listed gives an empty
  // list.
  std::vector<std::string> imports_of(const std::string& source) {
    std::vector<std::string> out;
    for (const auto& s : scan())
      if (s.id == source)
        for (const auto& c : s.chats) out.push_back(c.title);
    return out;
  }
  // The file clock may count from another epoch than the system clock, so the seconds are
  // converted. Tests set times themselves, because order and change detection must not depend on
  // how fast files are written.
  void set_mtime(const fs::path& p, int64_t secs) {
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                               std::chrono::sys_seconds(std::chrono::seconds(secs))));
  }
  fs::path home;
};

// ---- Edge-case tables ---------------------------------------------------------------------

TEST(ImportRules, HumanPromptRule) {
  // A prompt is kept only for what a person wrote. Reminder blocks are cut out, an unclosed one up
  // to the end of the text; a closed `user_query` pair with text in it replaces everything around
  // it. A closing tag before the opening one makes no pair, so that text stays and is only
  // trimmed.
  struct Case {
    std::string in;
    // Empty when nothing human is left, as with a query pair holding only white space, even though
    // an `x` stands before it.
    std::optional<std::string> out;
  } cases[] = {
      {"<system-reminder>x</system-reminder>", std::nullopt},
      {"a <system-reminder>x</system-reminder> b", "a  b"},
      {"keep <system-reminder>cut to the end", "keep"},
      {"<command-name>/clear</command-name>", std::nullopt},
      {"Caveat: The messages below were generated by the user", std::nullopt},
      {"[Request interrupted by user for tool use]", std::nullopt},
      {"  </user_query> a <user_query> b  ", "</user_query> a <user_query> b"},
      {"x <user_query>  \n </user_query>", std::nullopt},
      {"<user_query>\n  ask this \n</user_query> tail", "ask this"},
      {"  plain  ", "plain"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(imports::human(c.in), c.out) << c.in;
}

TEST(ImportRules, Titles) {
  // The title comes from the first usable line: heading signs are removed, while blank lines, the
  // image marker and lines starting with a tag are skipped. When none remains, a fixed placeholder
  // is used.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\n\n## Fix the build\nmore", "Fix the build"},
      {"[изображение]\nsecond line", "second line"},
      {"<tag> only", "Чат без названия"},
      {"", "Чат без названия"},
      {"###", "Чат без названия"},
      {std::string(100, 'a'), std::string(60, 'a')},
      {std::string(70, 'a') + "\r\n", std::string(60, 'a')},
      {"ж" + std::string(80, 'x'), "ж" + std::string(59, 'x')},
  };
  // The limit is 60 characters, not bytes: one Cyrillic letter and 59 Latin ones are kept, which
  // makes 61 bytes.
  for (const auto& c : cases) EXPECT_EQ(imports::name_from(c.in), c.out) << c.in;
}

TEST(ImportRules, Times) {
  // Everything ends up in milliseconds. A number the size of 1700000000 is taken as seconds and
  // multiplied, while 1700000000000 is already in milliseconds and stays; a fraction survives, so
  // .5 adds 500.
  struct Case {
    json in;
    // Zero stands for no usable time, including a date that does not exist, such as 30 February.
    // Numbers too large for the type are held at its ends, because converting them directly would
    // be undefined.
    int64_t out;
  } cases[] = {
      {1700000000, 1700000000000},
      {1700000000000LL, 1700000000000},
      {1700000000.5, 1700000000500},
      {"2024-01-01T00:00:00Z", 1704067200000},
      {"2024-01-01T03:00:00.250+03:00", 1704067200250},
      {"no date", 0},
      {"2024-02-30T00:00:00Z", 0},
      {true, 0},
      {nullptr, 0},
      {1e30, std::numeric_limits<int64_t>::max()},
      {-1e30, std::numeric_limits<int64_t>::min()},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  // NaN has no JSON form and is dumped as null, so the message of a failing NaN row looks like the
  // null row's.
  for (const auto& c : cases) EXPECT_EQ(imports::when(c.in), c.out) << c.in.dump();
}

TEST(ImportRules, Marking) {
  // The 100 is the time stored at the last import, and the last field tells whether the chat was
  // continued here.
  std::map<std::string, imports::Known> known = {
      {"a:1", {"c1", 2, 100, true}}, {"a:2", {"c2", 2, 100, false}}, {"a:3", {"c3", 2, 100, false}}};
  // The times are chosen around the stored 100. The first is far newer, yet being continued
  // outranks being changed; 101 counts as changed and 100 as the same. The last two have no stored
  // record.
  std::vector<imports::Found> founds = {
      imports::found("a", "1", "", "", 500, ""), imports::found("a", "2", "", "", 101, ""),
      imports::found("a", "3", "", "", 100, ""), imports::found("a", "4", "", "", 1, ""),
      imports::found("a", "5", "", "", 1, "")};
  // The set holds keys whose chats were deleted here, which is what separates "removed" from "new"
  // for keys without a record.
  imports::mark(founds, known, {"a:4"});
  std::vector<std::string> states;
  for (const auto& f : founds) states.push_back(f.state);
  EXPECT_THAT(states, ElementsAre("continued", "changed", "same", "removed", "new"));
}

TEST(ImportRules, SlugsAndTemporaryFolders) {
  // Every run of other characters turns into a single dash, and dashes at the ends are dropped.
  // Cyrillic letters are not kept, so a wholly Cyrillic name gives an empty slug.
  struct Case {
    std::string in, out;
  } cases[] = {{"My Project (2)", "My-Project-2"}, {"__init__", "init"}, {"Проект", ""},
               {"a--b", "a-b"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(imports::slugged(c.in), c.out) << c.in;
  for (std::string_view t : {"/tmp", "/tmp/x", "/private/var/folders/a", "C:\\Users\\me\\AppData\\Local\\Temp\\x"})
    EXPECT_TRUE(imports::temporary(t)) << t;
  // The prefix has to end at a folder boundary, so `/tmpfoo` does not count, and a `tmp` deeper in
  // the path does not either.
  for (std::string_view t : {"/tmpfoo", "", "/home/me/tmp"}) EXPECT_FALSE(imports::temporary(t)) << t;
}

TEST(ImportRules, Unslug) {
  test::TempDir root("tovo-unslug");
  auto r = root.path;
  // A dash in a slug may stand for a path separator or for a character inside a name, so the real
  // folders have to be consulted: `my_app` matches the piece `my-app`.
  fs::create_directories(r / "Users/me/my_app");
  EXPECT_EQ(imports::unslug("Users-me-my-app", r), r / "Users/me/my_app");
  // `my` now matches the next piece but holds no `app`, so the search must step back and try the
  // longer name.
  fs::create_directories(r / "Users/me/my");  // a dead end passed through
  EXPECT_EQ(imports::unslug("Users-me-my-app", r), r / "Users/me/my_app");
  // Both readings now exist on disk, and the one tried first wins.
  fs::create_directories(r / "Users/me/my/app");  // "my" sorts before "my-app"
  EXPECT_EQ(imports::unslug("Users-me-my-app", r), r / "Users/me/my/app");
  EXPECT_EQ(imports::unslug("-Users", r), std::nullopt);
  // The inner folder's name slugs to an empty string, as the Cyrillic name in the test above does.
  // Its presence makes the otherwise matching path ambiguous, so there is no answer.
  fs::create_directories(r / "x/proj/Папка");  // an exact match holding a nameless folder
  EXPECT_EQ(imports::unslug("x-proj", r), std::nullopt);
}

TEST(ImportRules, Walk) {
  test::TempDir root("tovo-walk");
  auto r = root.path;
  // With a depth of 1 the walk takes files in the root and one folder down, so `c.jsonl` is too
  // deep. A bare `.jsonl` is a hidden name without an extension and does not count.
  test::write(r / "a.jsonl", "");
  test::write(r / "sub/b.jsonl", "");
  test::write(r / "sub/deep/c.jsonl", "");
  test::write(r / ".jsonl", "");
  test::write(r / "d.json", "");
  // Neither the link to a file nor the link to a folder may be followed; otherwise the same
  // transcripts would be listed twice.
  fs::create_symlink(r / "a.jsonl", r / "link.jsonl");
  fs::create_directory_symlink(r / "sub", r / "linked");
  std::vector<fs::path> out;
  imports::walk(r, 1, out);
  // Folder entries come in no fixed order, so the result is sorted before comparing.
  std::sort(out.begin(), out.end());
  EXPECT_THAT(out, ElementsAre(r / "a.jsonl", r / "sub/b.jsonl"));
}

// ---- Scans --------------------------------------------------------------------------------

TEST_F(ImportTest, OneHomeWithAllFiveTools) {
  {
    T3 t3(home / ".t3/userdata/statev2.sqlite");
    t3.thread("human", "Людская нить", "2024-03-01T00:00:00Z");
    t3.message("human", "user", {{"text", "Сделай форму"}});
    t3.thread("machine", "Машинная", "2024-03-02T00:00:00Z");
    // The only message is a command and not something a person wrote, so the whole thread is left
    // out.
    t3.message("machine", "user", {{"text", "<command-name>/x</command-name>"}});
    t3.thread("sub", "Подагент", "2024-03-03T00:00:00Z",
              {{"lineage", {{"relationshipToParent", "subagent"}}}});
    t3.message("sub", "user", {{"text", "hello"}});
    t3.thread("files", "Вложение", "2024-02-01T00:00:00Z");
    // Blank text with an attachment still counts as a human message, so this thread is listed.
    t3.message("files", "user", {{"text", "  "}, {"attachments", json::array({1})}});
    // Names the Claude session written below, which must therefore be counted under `in_t3` and
    // not listed by Claude.
    t3.held("human", "held-session");
  }
  claude("old", lines({claude_prompt("первый")}));
  // Fixed times make "new" the later of the two whatever order the files were written in.
  set_mtime(home / ".claude/projects/p/old.jsonl", 1600000000);
  claude("new", lines({claude_prompt("второй")}));
  set_mtime(home / ".claude/projects/p/new.jsonl", 1700000000);
  claude("held-session", lines({claude_prompt("взято в T3")}));
  codex("rollout", lines({codex_meta("cx1", "/w"), codex_text("user", "codex prompt")}));
  test::write(home / ".kimi-code/sessions/g/k1/state.json", json{{"title", "Kimi"}}.dump());
  // An empty wire file is enough for the session to be listed, with the title taken from
  // `state.json`.
  test::write(home / ".kimi-code/sessions/g/k1/agents/main/wire.jsonl", "");
  test::write(home / ".cursor/projects/x/agent-transcripts/c1.jsonl",
              lines({{{"role", "user"},
                      {"message", {{"content", json::array({{{"type", "text"},
                                                             {"text", "<user_query>курсор</user_query>"}}})}}}}}));

  // Checks the serialized answer and not the structures, because the key names and the absence of
  // the file path are part of what is tested.
  auto answer = json(scan());
  std::vector<std::string> ids;
  for (const auto& s : answer) ids.push_back(s["id"]);
  EXPECT_THAT(ids, ElementsAre("t3", "claude", "codex", "kimi", "cursor"));
  std::vector<std::string> t3_titles;
  for (const auto& c : answer[0]["chats"]) t3_titles.push_back(c["title"]);
  EXPECT_THAT(t3_titles, ElementsAre("Людская нить", "Вложение"));
  EXPECT_EQ(answer[1]["in_t3"], 1);
  EXPECT_EQ(answer[1]["chats"].size(), 2u);
  EXPECT_EQ(answer[1]["chats"][0]["title"], "второй");  // newest first
  EXPECT_EQ(answer[1]["chats"][0]["state"], "new");
  EXPECT_FALSE(answer[1]["chats"][0].contains("path"));
  EXPECT_EQ(answer[0]["error"], nullptr);
  // Two from T3, two from Claude and one from each of the other three tools; the held session is
  // not kept among them.
  EXPECT_EQ(app->found.with([](const auto& f) { return f.size(); }), 7u);

  // Imported before, a session T3 Code holds stays listed and marked.
  auto project = app->store.add_project("p", (home / "p").string());
  auto chat = app->store.add_chat(project.id, std::nullopt, "main", "t", "", std::nullopt, "hux");
  // Written by hand to look like an earlier import of the held session. The next scan must then
  // list it, raising the total from two to three and dropping `in_t3` to zero.
  app->store.run("INSERT INTO imports VALUES('claude:held-session',?1,'claude',0,'b',0)", {chat.id});
  auto again = scan();
  EXPECT_EQ(again[1].in_t3, 0u);
  EXPECT_EQ(again[1].total, 3u);
}

TEST_F(ImportTest, DamagedInputIsPassedOver) {
  // A file that is not a database must show up as an error of its own source and must not stop the
  // others.
  test::write(home / ".t3/userdata/statev2.sqlite", "not a database, just words");
  claude("ok", "not json\n" + lines({claude_prompt("годный")}));
  codex("cut", lines({codex_meta("cut")}));  // cut before its prompt
  codex("good", lines({codex_meta("good"), codex_text("user", "хорошо")}));
  // A pipe stands in each place where a transcript or a side file is expected. A blocking open on
  // one of them would hang the scan.
  for (auto fifo : {home / ".claude/projects/p/x.jsonl", home / ".kimi-code/sessions/g/k/state.json",
                    home / "Library/Application Support/Claude/claude-code-sessions/m.json",
                    home / ".codex/session_index.jsonl"}) {
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  auto sources = scan();
  // Kimi had nothing but a pipe and is not listed at all, while T3 stays in the answer because of
  // its error.
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].id, "t3");
  // Fatal on purpose, since the next line dereferences the optional.
  ASSERT_TRUE(sources[0].error);
  EXPECT_THAT(*sources[0].error, StartsWith("База T3 Code не читается: "));
  EXPECT_EQ(sources[1].chats.size(), 1u);
  ASSERT_EQ(sources[2].chats.size(), 1u);
  EXPECT_EQ(sources[2].chats[0].title, "хорошо");
}

TEST_F(ImportTest, HugeInputIsReadOnlyAsFarAsNeeded) {
  // A 2 MiB transcript: lines in its middle megabyte are never seen.
  std::string body = lines({claude_prompt("начало")});
  // Each filler line is a little over 1000 bytes and holds no prompt, so it changes the size of
  // the transcript but not its meaning.
  std::string filler = lines({{{"type", "progress"}, {"data", std::string(1000, 'x')}}});
  while (body.size() < 700000) body += filler;
  // The custom title lands just after byte 700000, between the first and the last half megabyte.
  // Had it been read, it would have replaced the title taken from the prompt.
  body += lines({{{"type", "custom-title"}, {"customTitle", "Из середины"}}});
  while (body.size() < 2 * 1024 * 1024) body += filler;
  claude("big", body);
  EXPECT_THAT(imports_of("claude"), ElementsAre("начало"));

  // A Codex prompt on line 401 is listed, on 402 not; the role marker must end in byte 600.
  auto session = [&](int line, size_t at) {
    std::string s = codex_meta("s" + std::to_string(line) + "-" + std::to_string(at)).dump() + "\n";
    for (int k = 2; k < line; ++k) s += "{}\n";
    auto prompt = codex_text("user", "prompt " + std::to_string(line)).dump();
    // Pad so that the marker starts at byte `at`.
    auto pos = prompt.find("\"role\":\"user\"");
    prompt.insert(1, "\"pad\":\"" + std::string(at - pos - 9, 'p') + "\",");
    // Guards the arithmetic: should the key order or the wording change, this fails here instead
    // of making the limits below test something else.
    EXPECT_EQ(prompt.find("\"role\":\"user\""), at);
    return s + prompt + "\n";
  };
  codex("l401", session(401, 100));
  codex("l402", session(402, 100));
  // The marker is 13 characters long, so starting at 587 it ends at 600 and is seen; starting at
  // 588 it ends at 601 and is missed.
  codex("b587", session(2, 587));
  codex("b588", session(2, 588));
  std::vector<std::string> keys;
  for (const auto& s : scan())
    for (const auto& c : s.chats)
      if (c.source == "codex") keys.push_back(c.key);
  std::sort(keys.begin(), keys.end());
  EXPECT_THAT(keys, ElementsAre("codex:s2-587", "codex:s401-100"));
}

TEST_F(ImportTest, ScriptedSessionsAreLeftOut) {
  // Four single-prompt sessions with the same head are kept, five are left out; a fifth
  // with two prompts is kept and pushes the other four over.
  for (int n : {4, 5}) {
    // Clears the sessions of the previous round, so that each count stands alone.
    fs::remove_all(home / ".claude");
    for (int k = 0; k < n; ++k)
      claude("s" + std::to_string(k), lines({claude_prompt("Summarize the following diff in one short line: " + std::to_string(k))}));
    auto s = scan();
    // With everything left out the source may be absent or listed with a total of zero; both read
    // as 0 here.
    uint64_t total = s.empty() ? 0 : s[0].total;
    EXPECT_EQ(total, n == 4 ? 4u : 0u) << n;
  }
  fs::remove_all(home / ".claude");
  for (int k = 0; k < 4; ++k)
    claude("s" + std::to_string(k), lines({claude_prompt("Summarize the following diff in one short line: " + std::to_string(k))}));
  // Its same opening brings the group to five, but the second prompt shows a person carrying on,
  // so it alone is kept.
  claude("two", lines({claude_prompt("Summarize the following diff in one short line: x"), claude_prompt("again")}));
  json sdk = claude_prompt("из скрипта");
  // This entry point alone marks the session as scripted, however ordinary its prompt looks.
  sdk["entrypoint"] = "sdk-cli";
  claude("sdk", lines({sdk}));
  // A session run in a temporary folder counts as scripted unless, like the one after it, it
  // states a human origin.
  json tmp = claude_prompt("во временной", "", "/private/var/folders/x");
  claude("tmp", lines({tmp}));
  json person = claude_prompt("человек", "", "/private/var/folders/x");
  person["origin"] = {{"kind", "human"}};
  claude("person", lines({person}));
  auto s = scan();
  ASSERT_EQ(s.size(), 1u);
  // The four single-prompt sessions, the one from the SDK and the one in the temporary folder.
  EXPECT_EQ(s[0].scripted, 6u);
  std::vector<std::string> titles;
  for (const auto& c : s[0].chats) titles.push_back(c.title);
  std::sort(titles.begin(), titles.end());
  EXPECT_THAT(titles, ElementsAre("Summarize the following diff in one short line: x", "человек"));
}

// ---- Readers ------------------------------------------------------------------------------

TEST_F(ImportTest, ReadersOfEverySource) {
  // Reads one file without a scan and flattens each message to role, model and content. The reader
  // reports failure inside its result, so the error is thrown again here for `fails` to catch.
  auto read = [&](const std::string& source, const fs::path& path, const std::string& id = "x") {
    auto r = imports::read(imports::found(source, id, "", "", 0, path));
    if (r.error) std::rethrow_exception(r.error);
    std::vector<std::string> out;
    for (const auto& m : r.messages) out.push_back(m.role + "|" + m.model.value_or("-") + "|" + m.content);
    return out;
  };
  auto claude_file = home / "c.jsonl";
  // Covers four rules at once: a line with an already seen uuid is dropped, neighbouring answers
  // of one model are joined by a blank line, a synthetic answer is skipped, and a change of model
  // starts a new message.
  test::write(claude_file, lines({claude_prompt("вопрос", "u1"), claude_prompt("вопрос", "u1"),
                                  claude_answer("раз", "opus"), claude_answer("два", "opus"),
                                  claude_answer("скрыто", "<synthetic>"),
                                  claude_answer("другая", "sonnet")}));
  EXPECT_THAT(read("claude", claude_file),
              ElementsAre("user|-|вопрос", "assistant|opus|раз\n\nдва", "assistant|sonnet|другая"));

  auto codex_file = home / "x.jsonl";
  // The model comes from the turn context before the answer. The picture becomes a marker, and the
  // `<image` tag that goes with it is dropped from the text.
  test::write(codex_file,
              lines({codex_meta("x"), {{"type", "turn_context"}, {"payload", {{"model", "gpt-5"}}}},
                     codex_message("user", json::array({{{"type", "input_image"}},
                                                        {{"type", "input_text"}, {"text", "<image name=a>"}},
                                                        {{"type", "input_text"}, {"text", "что тут"}}})),
                     codex_text("assistant", "картинка")}));
  EXPECT_THAT(read("codex", codex_file),
              ElementsAre("user|-|[изображение]\nчто тут", "assistant|gpt-5|картинка"));

  auto kimi_file = home / "wire.jsonl";
  // The first answer part comes before any model is configured, so it must have none; the part
  // after the configuration gets `kimi-k2`.
  test::write(kimi_file,
              lines({{{"type", "context.append_loop_event"},
                      {"event", {{"type", "content.part"}, {"part", {{"type", "text"}, {"text", "ранний"}}}}}},
                     {{"type", "config.update"}, {"model", "kimi-k2"}},
                     {{"type", "context.append_message"}, {"message", {{"role", "user"}, {"content", "привет"}}}},
                     {{"type", "context.append_loop_event"},
                      {"event", {{"type", "content.part"}, {"part", {{"type", "text"}, {"text", "ответ"}}}}}}}));
  EXPECT_THAT(read("kimi", kimi_file),
              ElementsAre("assistant|-|ранний", "user|-|привет", "assistant|kimi-k2|ответ"));

  auto cursor_file = home / "cur.jsonl";
  // The user's text is cut down to the query inside the tags. The answer gives its content as a
  // plain string, which must read like the list form.
  test::write(cursor_file,
              lines({{{"role", "user"},
                      {"message", {{"content", json::array({{{"type", "text"},
                                                             {"text", "context\n<user_query>\nсделай\n</user_query>"}}})}}}},
                     {{"role", "assistant"}, {"message", {{"content", "готово"}}}}}));
  EXPECT_THAT(read("cursor", cursor_file), ElementsAre("user|-|сделай", "assistant|-|готово"));

  auto db = home / "t3.sqlite";
  {
    T3 t3(db);
    // T3 messages carry no model here; the reader takes it from the thread's model selection and
    // applies it to the answers.
    t3.thread("th", "t", "2024-01-01T00:00:00Z", {{"modelSelection", {{"model", "gpt-t3"}}}});
    // Two attachments without text give a single marker, which keeps the message from being empty.
    t3.message("th", "user", {{"text", ""}, {"attachments", json::array({1, 2})}});
    t3.message("th", "assistant", {{"text", "вижу"}}, "2024-01-01T00:00:01Z");
  }
  EXPECT_THAT(read("t3", db, "th"), ElementsAre("user|-|[вложение]", "assistant|gpt-t3|вижу"));

  EXPECT_EQ(fails([&] { read("x", db); }), "Неизвестная среда x");
  EXPECT_NE(fails([&] { read("claude", home / "missing.jsonl"); }), "no error");
}

// ---- The job ------------------------------------------------------------------------------

TEST_F(ImportTest, JobProgressAndKeys) {
  for (int k = 0; k < 3; ++k)
    codex("r" + std::to_string(k), lines({codex_meta("id" + std::to_string(k)),
                                          codex_text("user", "вопрос " + std::to_string(k)),
                                          codex_text("assistant", "ответ")}));
  scan();
  // Drops the events from opening and scanning, so that the list checked below holds only those of
  // the job.
  seen.take();
  // Each event comes after its read and before its store.
  std::vector<std::string> order;
  seen.on([&](const json& e) {
    if (e["type"] == "import") order.push_back(fmt::format("event {}", e["done"].get<int>()));
  });
  // The empty source means all tools, and the absent key list means every chat due for import.
  auto done = imports::run(*app, home, "", std::nullopt);
  EXPECT_EQ(done.added, 3u);
  EXPECT_TRUE(done.last);
  std::vector<std::string> events;
  for (const auto& e : seen.take())
    events.push_back(e["type"] == "import" ? fmt::format("{}/{}", e["done"].get<int>(), e["total"].get<int>())
                                           : e["what"].get<std::string>());
  // The first event announces the total before anything is read, and one follows for each chat.
  // The two change notices come only after the last progress event.
  EXPECT_THAT(events, ElementsAre("0/3", "1/3", "2/3", "3/3", "chats", "chat"));

  // An empty list of keys imports nothing.
  done = imports::run(*app, home, "", std::vector<std::string>{});
  EXPECT_EQ(done.added + done.updated + done.empty, 0u);
  events.clear();
  for (const auto& e : seen.take())
    if (e["type"] == "import") events.push_back(fmt::format("{}/{}", e["done"].get<int>(), e["total"].get<int>()));
  // Even a job with nothing to do announces itself once.
  EXPECT_THAT(events, ElementsAre("0/0"));

  // A chat deleted here comes back only when asked for by key.
  ASSERT_TRUE(done.batch.size() == 32);
  auto chats = app->store.chats();
  ASSERT_EQ(chats.size(), 3u);
  app->delete_chats({chats[0].id});
  // The scan compares the files with the store, so it has to run again for the deleted chat to be
  // marked "removed".
  scan();
  EXPECT_EQ(imports::run(*app, home, "", std::nullopt).added, 0u);
  // The lambda returns a copy of the key, which stays valid once access to the shared list has
  // ended.
  std::string key = app->found.with([](const auto& f) {
    for (const auto& x : f)
      if (x.state == "removed") return x.key;
    return std::string();
  });
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(imports::run(*app, home, "", std::vector<std::string>{key}).added, 1u);
}

// Stops an import in the middle of a read, so that a test can act while the job is known to be
// running.
class HeldImportTest : public ImportTest {
 protected:
  Hooks hooks() override {
    auto h = test::quiet();
    h.imports.read = [this](const imports::Found& f) {
      // A promise can be set once and gives out its future once, so a test with this fixture must
      // import exactly one chat; a second read would throw here.
      entered.set_value();
      // Blocks the job's thread until the test opens the gate.
      gate.get_future().wait();
      return imports::read(f);
    };
    return h;
  }
  std::promise<void> entered;
  std::promise<void> gate;
};

TEST_F(HeldImportTest, SecondJobMeanwhileIsRefused) {
  codex("r", lines({codex_meta("id"), codex_text("user", "вопрос")}));
  // Runs on a thread of its own, because the call returns only after the gate is opened further
  // down.
  auto first = std::async(std::launch::async, [&] { return call("import_run", {{"source", ""}}); });
  // Waits until the job is inside its read; without this the next call might get in before the job
  // has begun.
  entered.get_future().wait();
  // Not a fatal assertion: leaving the test here would skip opening the gate, and the destructor
  // of `first` would then wait forever.
  EXPECT_EQ(fails([&] { call("import_run", {{"source", ""}}); }), "Перенос уже идёт");
  EXPECT_EQ(fails([&] { call("import_undo", {{"batch", "x"}}); }), "Перенос уже идёт");
  // Must come before `first.get()`, which waits for the job held at the gate.
  gate.set_value();
  EXPECT_EQ(first.get()["added"], 1);
}

// ---- Storing and undo ------------------------------------------------------------------------

TEST_F(ImportTest, ReimportRewritesTheGrownAnswerAndAppends) {
  auto file = home / ".codex/sessions/r.jsonl";
  // The answer breaks off in mid-word, as if the transcript had been scanned while it was still
  // being written.
  test::write(file, lines({codex_meta("g"), codex_text("user", "вопрос"), codex_text("assistant", "нача")}));
  scan();
  auto first = imports::run(*app, home, "", std::nullopt);
  ASSERT_EQ(first.added, 1u);
  auto chat = *first.last;
  // This transcript names no model, so the stored answer gets a placeholder model name and the
  // tool's name.
  EXPECT_EQ(messages(chat)[1].model_name, std::optional<std::string>("Модель не указана"));
  EXPECT_EQ(messages(chat)[1].harness, std::optional<std::string>("Codex"));

  test::write(file, lines({codex_meta("g"), codex_text("user", "вопрос"), codex_text("assistant", "начало"),
                           codex_text("user", "ещё"), codex_text("assistant", "да")}));
  // Moves the file well past the time stored at the first import, so the scan sees a change even
  // if both writes fall within one step of the clock.
  set_mtime(file, 2000000000);
  scan();
  auto second = imports::run(*app, home, "", std::nullopt);
  EXPECT_EQ(second.updated, 1u);
  std::vector<std::string> texts;
  for (const auto& m : messages(chat)) texts.push_back(m.content);
  // Four messages and not five: the grown answer replaces the cut one in place, and only the two
  // that follow it are appended.
  EXPECT_THAT(texts, ElementsAre("вопрос", "начало", "ещё", "да"));

  // The same read again stores nothing.
  imports::Found f = app->found.with([](const auto& v) { return v.front(); });
  // Goes past the selection by state and saves directly, so it is the comparison of messages that
  // finds nothing to store.
  auto again = imports::save(*app, home, {{f, imports::read(f)}});
  EXPECT_EQ(again.empty, 1u);

  // A chat that gained a message after the scan stays untouched.
  app->store.add_message(chat, "user", "моё", {}, "done", std::nullopt);
  test::write(file, lines({codex_meta("g"), codex_text("user", "вопрос"), codex_text("assistant", "начало"),
                           codex_text("user", "ещё"), codex_text("assistant", "да, и ещё")}));
  // Takes the stored record of this chat; `at` throws if the first import left none.
  auto k = imports::known(app->store).at(f.key);
  k.continued = false;  // as read before the message came
  // One step newer than the last import, so that the refusal below cannot come from the chat
  // looking unchanged.
  f.updated += 1;
  auto r = imports::read(f);
  // The record passed in claims the chat was not continued, so `store` has to notice the added
  // message from the chat itself. It writes nothing and returns no chat.
  EXPECT_EQ(imports::store(*app, home, f, r.messages, k, "b"), std::nullopt);
  texts.clear();
  for (const auto& m : messages(chat)) texts.push_back(m.content);
  EXPECT_THAT(texts, ElementsAre("вопрос", "начало", "ещё", "да", "моё"));
}

TEST_F(ImportTest, UndoKeepsChatsTheUserWroteIn) {
  for (int k = 0; k < 2; ++k)
    codex("r" + std::to_string(k), lines({codex_meta("u" + std::to_string(k)), codex_text("user", "q")}));
  scan();
  auto done = imports::run(*app, home, "", std::nullopt);
  ASSERT_EQ(done.added, 2u);
  auto chats = app->store.chats();
  // One message of the user's own is enough to protect this chat from the undo of its batch.
  app->store.add_message(chats[0].id, "user", "продолжаю", {}, "done", std::nullopt);
  seen.take();
  // The return value counts the chats removed, so the one that was kept is not in it.
  EXPECT_EQ(imports::undo(*app, done.batch), 1u);
  auto left = app->store.chats();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, chats[0].id);
  // An unknown batch is no error and removes nothing.
  EXPECT_EQ(imports::undo(*app, "unused"), 0u);
  auto events = seen.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["what"], "chats");
}

// ---- Project choice -------------------------------------------------------------------------

class PlaceTest : public ImportTest {
 protected:
  std::string project_of(const fs::path& folder) {
    auto f = imports::found("codex", "x", "t", folder.string(), 1, "");
    // The project list is read anew on each call, so projects created by earlier calls in the same
    // test take part in the choice.
    auto id = imports::place(*app, home, f, app->store.projects());
    return app->store.project(id).name;
  }
  void git(const fs::path& dir, const std::string& args) {
    // The options given here reach only the first git of `args`. A command after `&&` needs its
    // own, which is why the submodule line below repeats the permission for local file URLs.
    auto cmd = fmt::format("cd '{}' && git -c protocol.file.allow=always -c user.email=a@b -c user.name=a {} >/dev/null 2>&1",
                           dir.string(), args);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
};

TEST_F(PlaceTest, RepositoriesAndPlainFolders) {
  auto repo = home / "code/repo";
  fs::create_directories(repo / "src/deep");
  // The commit is needed for the worktree further down, which has to have something to check out.
  git(repo, "init -q && git commit -q --allow-empty -m one");
  EXPECT_EQ(project_of(repo / "src/deep"), "repo");

  git(repo, "worktree add -q ../wt");
  // The worktree lies beside the repository, so the name can only come from following its `.git`
  // file back to the main one.
  EXPECT_EQ(project_of(home / "code/wt"), "repo");

  auto lib = home / "code/lib";
  fs::create_directories(lib);
  git(lib, "init -q && git commit -q --allow-empty -m one");
  // Takes `lib` in as a submodule. A session inside it belongs to the outer project and not to one
  // named after the submodule.
  auto super = home / "code/super";
  fs::create_directories(super);
  git(super, "init -q && git -c protocol.file.allow=always submodule add -q ../lib lib");
  // The gitdir of the submodule is relative; the process's folder must not matter.
  auto was = fs::current_path();
  // From here a relative path resolved against the process's folder instead of the submodule would
  // lead nowhere.
  fs::current_path("/");
  EXPECT_EQ(project_of(super / "lib"), "super");
  fs::current_path(was);

  fs::create_directories(home / "Library/x");
  fs::create_directories(home / ".config/app");
  fs::create_directories(home / "Downloads/x");
  // Home itself, system and hidden folders, the Downloads folder as such and a folder that no
  // longer exists are no projects, so their chats go to the shared place without a folder.
  for (auto f : {home, home / "Library/x", home / ".config/app", home / "Downloads", home / "gone"})
    EXPECT_EQ(project_of(f), "Без папки") << f;
  // A folder inside Downloads is a normal choice, unlike Downloads itself.
  EXPECT_EQ(project_of(home / "Downloads/x"), "x");
  EXPECT_EQ(project_of(tmp.path / "outside"), "Без папки");
  fs::create_directories(tmp.path / "outside");
  EXPECT_EQ(project_of(tmp.path / "outside"), "Без папки");  // a temporary folder
}

TEST_F(PlaceTest, HomeRepositoryAndNestedProjects) {
  // Home is a repository here, yet it must not swallow everything below it: `work/a` still becomes
  // a project of its own.
  git(home, "init -q");
  fs::create_directories(home / "work/a/b/c");
  EXPECT_EQ(project_of(home / "work/a"), "a");
  // The canonical path is stored because the temporary folder may be reached through a link, and
  // the comparison would then miss the project.
  app->store.add_project("b", fs::canonical(home / "work/a/b").string());
  // Both `a` and `b` are projects above this folder by now; the nearest one wins.
  EXPECT_EQ(project_of(home / "work/a/b/c"), "b");
}

// ---- Export files -----------------------------------------------------------------------------

json chatgpt(const std::string& id, const std::string& current, json mapping) {
  // The messages form a tree in `mapping`, linked by parent. The visible conversation is the path
  // from `current_node` up to the root, so a test picks the branch by naming its last node.
  return {{"conversation_id", id}, {"title", "GPT " + id}, {"update_time", 1700000000},
          {"current_node", current}, {"mapping", std::move(mapping)}};
}

// Without a parent the key is left out entirely, which makes the node the top of its branch.
json node(const std::string& role, json parts, const std::string& parent, json meta = json::object()) {
  json n = {{"message", {{"author", {{"role", role}}}, {"metadata", std::move(meta)},
                         {"content", {{"content_type", "text"}, {"parts", std::move(parts)}}}}}};
  if (!parent.empty()) n["parent"] = parent;
  return n;
}

// The two messages differ in form on purpose: one has a plain text field, the other a list of
// content parts.
json claude_export(const std::string& uuid) {
  return {{"uuid", uuid}, {"name", "Claude " + uuid}, {"updated_at", "2024-01-01T00:00:00Z"},
          {"chat_messages", json::array({{{"sender", "human"}, {"text", "вопрос"}},
                                         {{"sender", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "ответ"}}})}}})}};
}

TEST_F(ImportTest, ExportFailures) {
  auto at = [&](const std::string& name, const std::string& bytes) {
    test::write(tmp.path / name, bytes);
    return tmp.path / name;
  };
  // The entry's name merely ends in the wanted words; the last part of the path has to match in
  // full.
  zip(tmp.path / "none.zip", {{"x/xconversations.json", "[]"}});
  // The content would be a good export, so only the path leading out of the archive can be the
  // reason for turning it down.
  zip(tmp.path / "escape.zip", {{"../conversations.json", json::array({claude_export("e")}).dump()}});
  ::mkfifo((tmp.path / "pipe.json").c_str(), 0600);
  struct Case {
    fs::path path;
    // Compared as a beginning, because some messages go on with details of the failure.
    std::string error;
  } cases[] = {
      {tmp.path / "missing.json", "Файл не открывается: No such file or directory"},
      {tmp.path / "pipe.json", "Файл не открывается: это не обычный файл"},
      {at("bad.zip", "not a zip"), "Архив не читается"},
      {tmp.path / "none.zip", "В архиве нет conversations.json. Нужна выгрузка данных из ChatGPT или Claude"},
      {tmp.path / "escape.zip", "В архиве нет conversations.json. Нужна выгрузка данных из ChatGPT или Claude"},
      {at("text.json", "{\"a\": [1, 2,"), "Это не файл выгрузки: нужен conversations.json или архив с ним"},
      {at("obj.json", "{\"a\": 1}"), "В файле нет списка чатов"},
      {at("objbad.json", "{\"a\": 1} x"), "Это не файл выгрузки: нужен conversations.json или архив с ним"},
      {at("deep.json", std::string(200, '[') + std::string(200, ']')),
       "Это не файл выгрузки: нужен conversations.json или архив с ним"},
      {at("other.json", "[1, {\"x\": 2}]"), "Чаты в файле не найдены. Поддерживаются выгрузки ChatGPT и Claude"},
  };
  for (const auto& c : cases) EXPECT_THAT(fails([&] { imports::file(*app, c.path); }), StartsWith(c.error)) << c.path;
  // The flag must come down after each failure; left up, it would make later imports be refused as
  // already running.
  EXPECT_FALSE(app->importing.load());
  EXPECT_TRUE(app->store.chats().empty());
}

TEST_F(ImportTest, ExportsAsFilesAndArchives) {
  // Walking up from `c` passes the tool message, the hidden answer, `b`, `a` and the empty root.
  // Only `a` and `b` may be stored, and the part of `a` that is an object becomes the image
  // marker.
  json gpt = chatgpt("g1", "c",
                     {{"root", {{"message", nullptr}}},
                      {"a", node("user", json::array({json::object(), "что на фото"}), "root")},
                      {"b", node("assistant", json::array({"кот"}), "a")},
                      {"hidden", node("assistant", json::array({"скрыто"}), "b",
                                      {{"is_visually_hidden_from_conversation", true}})},
                      {"c", node("tool", json::array({"tool"}), "hidden")}});
  // The two nodes are each other's parent. The walk must stop at the first node it has already
  // visited: it meets `x`, then `y`, and reversing them puts the answer first.
  json loop = chatgpt("g2", "x", {{"x", node("user", json::array({"по кругу"}), "y")},
                                  {"y", node("assistant", json::array({"да"}), "x")}});
  // The number at the end is no conversation. It is passed over without being reported as failed,
  // leaving three chats from four items.
  auto bytes = json::array({gpt, loop, claude_export("c1"), 5}).dump();
  // Tests three things about finding the entry: the extension may be in capitals, the file may lie
  // in a folder, and a similar name before it must not be taken.
  zip(tmp.path / "export.ZIP", {{"other.txt", "x"}, {"x/xconversations.json", "[]"}, {"data/conversations.json", bytes}});
  auto done = imports::file(*app, tmp.path / "export.ZIP");
  EXPECT_EQ(done.added, 3u);
  EXPECT_TRUE(done.failed.empty());
  std::map<std::string, std::vector<std::string>> by_title;
  for (const auto& c : app->store.chats()) {
    for (const auto& m : messages(c.id)) by_title[c.title].push_back(m.content + "|" + m.model_name.value_or("-"));
    // Exports carry no working folder, so their chats all land in the shared place.
    EXPECT_EQ(app->store.project(c.project_id).name, "Без папки");
  }
  EXPECT_THAT(by_title["GPT g1"], ElementsAre("[изображение]\nчто на фото|-", "кот|ChatGPT"));
  EXPECT_THAT(by_title["GPT g2"], ElementsAre("да|ChatGPT", "по кругу|-"));
  EXPECT_THAT(by_title["Claude c1"], ElementsAre("вопрос|-", "ответ|Claude"));

  // The same export again stores nothing.
  seen.take();
  done = imports::file(*app, tmp.path / "export.ZIP");
  // All three are zero because the unchanged chats are not even selected for reading, in contrast
  // to a chat that is read and found empty.
  EXPECT_EQ(done.added + done.updated + done.empty, 0u);
  EXPECT_EQ(test::of_type(seen.take(), "import").size(), 1u);

  // A plain conversations.json reads the same way.
  test::write(tmp.path / "conversations.json", json::array({claude_export("c2")}).dump());
  EXPECT_EQ(imports::file(*app, tmp.path / "conversations.json").added, 1u);
}

class BoundedExportTest : public ImportTest {
 protected:
  Hooks hooks() override {
    auto h = test::quiet();
    // Small enough to be reached long before the conversation in the test below, which comes after
    // megabytes of blanks.
    h.imports.export_bytes = 4096;
    return h;
  }
};

TEST_F(BoundedExportTest, AnEntryInflatingPastTheBoundStopsThere) {
  // Megabytes of white space inflate from a few kilobytes; the read stops at the bound.
  std::string bytes = "[" + std::string(8 << 20, ' ') + json(claude_export("z")).dump() + "]";
  zip(tmp.path / "bomb.zip", {{"conversations.json", bytes}});
  // Shows that the stored archive is tiny, so what stops the read is the inflated size and not the
  // size of the file.
  EXPECT_LT(fs::file_size(tmp.path / "bomb.zip"), 200000u);
  // Input cut at the bound is an unfinished list to the parser, hence the same message as for any
  // damaged file.
  EXPECT_THAT(fails([&] { imports::file(*app, tmp.path / "bomb.zip"); }),
              StartsWith("Это не файл выгрузки: нужен conversations.json или архив с ним: "));
}

// An export of tens of megabytes of white space around one conversation: the white space is
// read through, never held.
TEST_F(ImportTest, WhiteSpaceOfAnExportIsNotHeld) {
  std::string bytes = "[" + std::string(20 << 20, ' ') + json(claude_export("w")).dump() + std::string(20 << 20, '\n') + "]";
  zip(tmp.path / "spaces.zip", {{"conversations.json", bytes}});
  // Swapping with an empty string gives the buffer back, while clearing would keep its capacity.
  // It happens before the measurement, so that the 40 MiB built here do not hide the growth.
  std::string().swap(bytes);
  size_t before = test::reset_peak_memory();
  EXPECT_EQ(imports::file(*app, tmp.path / "spaces.zip").added, 1u);
  size_t growth = test::peak_growth(before);
  std::printf("peak growth reading 40 MiB of white space: %zu KiB\n", growth >> 10);
  // Keeping even one of the two 20 MiB runs would go well past this limit.
  EXPECT_LT(growth, size_t{8} << 20);
}

class LargeBoundExportTest : public ImportTest {
 protected:
  Hooks hooks() override {
    auto h = test::quiet();
    // Twice the growth allowed below, so a reader that kept everything up to the bound would be
    // caught.
    h.imports.export_bytes = 16 << 20;
    return h;
  }
};

// Past the bound the read fails without holding what it read, and no failure quotes more
// than a short excerpt of the input.
TEST_F(LargeBoundExportTest, FailuresHoldAndQuoteLittleOfTheInput) {
  std::string spaces = "[" + std::string(40 << 20, ' ') + json(claude_export("z")).dump() + "]";
  zip(tmp.path / "bomb.zip", {{"conversations.json", spaces}});
  std::string().swap(spaces);
  // A cut-off export whose last message is a few megabytes long.
  test::write(tmp.path / "cut.json", R"([{"uuid":"c","chat_messages":[{"text":")" + std::string(3 << 20, 'a'));
  struct Case {
    const char* name;
    // SIZE_MAX switches the check off for the cut-off text.
    size_t growth;  // most peak growth; the cut-off text is a string the parser must hold
    // The error has to end with the last characters read. An empty tail matches any ending and so
    // checks nothing for the archive.
    const char* tail;
  } cases[] = {
      {"bomb.zip", size_t{8} << 20, ""},
      {"cut.json", SIZE_MAX, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so the peak of the first cannot count against the second.
    size_t before = test::reset_peak_memory();
    auto error = fails([&] { imports::file(*app, tmp.path / c.name); });
    size_t growth = test::peak_growth(before);
    std::printf("peak growth failing %s: %zu KiB\n", c.name, growth >> 10);
    EXPECT_LT(growth, c.growth);
    EXPECT_THAT(error, StartsWith("Это не файл выгрузки: нужен conversations.json или архив с ним: "));
    EXPECT_THAT(error, EndsWith(c.tail));
    // The text that failed is three MiB long, so a message under 600 bytes can quote only an
    // excerpt. The output on failure is cut as well, to keep the log readable.
    EXPECT_LT(error.size(), 600u) << error.substr(0, 600);
  }
}

}  // namespace
}  // namespace tovo
