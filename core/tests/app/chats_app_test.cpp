// Projects and chats as the application object keeps them: adding and removing folders;
// creating, copying, detaching, archiving, pinning, grouping, moding and deleting chats;
// the export file; the snapshot, settings and local-only switch; the chat methods.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "support/app.h"
#include "tools/mode.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using test::Zone;

// Fixture for the project and chat tests. GoogleTest builds a new object for each test and calls
// SetUp before its body, so the helpers below may use app without checking that it is open. They
// prepare data straight in the store, while the calls under test go through app or through call
// with a method name.
class ChatsTest : public ::testing::Test, public test::AppFixture {
 protected:
  ChatsTest() : AppFixture("tovo-chats") {}
  void SetUp() override { open(); }

  // A real folder stored as a project.
  Project project(const std::string& name = "proj") {
    // The project is written through the store and not through app->add_project, so no change
    // event is queued. Tests that compare the whole event list rely on this: after project() and
    // chat() the list holds just what the tested calls announced.
    fs::create_directories(tmp.path / name);
    return app->store.add_project(name, (tmp.path / name).string());
  }
  // A chat with the role "main", an empty brief, no model and the harness "hux". Tests that need a
  // model, a mode or a pin set it afterwards. The parent comes before the title, so a root chat
  // with its own title has to pass std::nullopt explicitly.
  Chat chat(const Project& p, const std::optional<std::string>& parent = std::nullopt,
            const std::string& title = "Задача") {
    return app->store.add_chat(p.id, parent, "main", title, "", std::nullopt, "hux");
  }
  // The error text of a body that must fail.
  template <class F>
  std::string fails(F&& body) {
    // Catches what derives from std::exception and turns it into text with error_text, so a test
    // can compare the exact message the user would get. An exception of another type passes
    // through and fails the test in GoogleTest itself.
    try {
      body();
    } catch (const std::exception& e) {
      return error_text(e);
    }
    // ADD_FAILURE marks the test failed without leaving it, which a function that returns a value
    // needs: the ASSERT macros contain a plain return and would not compile here. The empty string
    // returned next then also differs from the expected message.
    ADD_FAILURE() << "no error";
    return {};
  }
  int64_t count(const std::string& sql, const Params& params = {}) {
    // Reads the first column of the first row. The query must yield at least one row, because
    // front() on an empty list is undefined; "SELECT count(*)" meets this, as it gives one row
    // even when nothing matches.
    return app->store.all(sql, params, [](const Row& r) { return r.int64(0); }).front();
  }
  // Stores a model with just enough fields for chats to refer to it. The name differs from the id,
  // so a mix-up of the two shows in a comparison.
  void add_model(const std::string& id) {
    Model m;
    m.id = id;
    m.name = "Модель " + id;
    m.kind = "cloud";
    m.protocol = "openai";
    m.auth = "bearer";
    app->store.save_model(m);
  }
};

// Events are compared as whole serialized strings, so the order of keys matters. The JSON
// library's default object sorts its keys, which puts "type" before "what".
const std::string chats_changed = R"({"type":"changed","what":"chats"})";

// ---- Projects ----

TEST_F(ChatsTest, AddProjectStoresTheCanonicalFolderOnce) {
  fs::create_directories(tmp.path / "real" / "app");
  fs::create_directory_symlink(tmp.path / "real" / "app", tmp.path / "link");
  // The expected path is made canonical too, not just joined, because the temporary folder may
  // itself lie behind a symbolic link. Comparing with the raw path would then fail although the
  // code is right.
  auto real = fs::canonical(tmp.path / "real" / "app").string();

  // Added through the link, yet the name comes out as "app" and not "link": the name is taken from
  // the resolved folder.
  auto first = app->add_project((tmp.path / "link").string());
  EXPECT_EQ(first.name, "app");
  EXPECT_EQ(first.path, real);
  EXPECT_EQ(first.mode, "auto");
  // The path "real/app/../app" resolves to the folder already stored, so the existing record comes
  // back with the same id and no second project appears. The repeated call still announces a
  // change, hence two events at the end.
  auto again = app->add_project((tmp.path / "real" / "app" / ".." / "app").string());
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(app->store.projects().size(), 1u);
  EXPECT_THAT(events.take(), ElementsAre(chats_changed, chats_changed));
}

TEST_F(ChatsTest, AddProjectRefusesWhatIsNotAFolder) {
  std::ofstream(tmp.path / "file.txt") << "x";
  // The part after the colon is the system's own error text. A path through "file.txt" gives "Not
  // a directory" and not "No such file", because a component before the last one is a plain file.
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {tmp.path / "missing", "Папка не найдена: No such file or directory"},
      {"", "Папка не найдена: No such file or directory"},
      {tmp.path / "file.txt", "Это не папка"},
      {tmp.path / "file.txt" / "inner", "Папка не найдена: Not a directory"},
      {"/", "Корень диска проектом быть не может"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fails([&] { app->add_project(c.path.string()); }), c.error) << c.path;
  // Checked once after the loop, so it covers all five cases: a refused path neither stores a
  // project nor announces a change.
  EXPECT_TRUE(app->store.projects().empty());
  EXPECT_TRUE(events.take().empty());
}

// A git directory holds git's own files, its hooks and configuration among them; the folder
// chooser's completion offers it as readily as the work tree beside it.
TEST_F(ChatsTest, AddProjectRefusesAGitDirectory) {
  auto proj = tmp.path / "proj";
  fs::create_directories(proj);
  // Runs git inside proj, so "../wt" and "../bare.git" land beside it in the temporary folder. The
  // name and mail are given on the command line, so the commit does not depend on the machine's
  // git settings. The ASSERT leaves just the lambda on failure: the test is marked failed but goes
  // on to its next line.
  auto git = [&](const std::string& args) {
    auto line = "git -C '" + proj.string() + "' -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << args;
  };
  git("init -q");
  // An empty commit is enough here. It gives "worktree add" below something to check out, since a
  // repository without commits has no HEAD commit for it to start from.
  git("commit -q --allow-empty -m first");
  git("worktree add -q ../wt");
  git("init -q --bare ../bare.git");
  // Four shapes of git data: the .git folder itself, a folder deep inside it, a bare repository
  // whose name is not ".git", and the folder where git keeps its records of a linked work tree. A
  // check of the last path component alone would miss three of them.
  const fs::path refused[] = {proj / ".git", proj / ".git/refs/heads", tmp.path / "bare.git",
                              proj / ".git/worktrees/wt"};
  for (auto& folder : refused) {
    // The message quotes the canonical path, while the argument below has a slash added at its
    // end, as folder completion leaves it. The slash must neither get round the check nor show in
    // the message.
    auto real = fs::canonical(folder).string();
    EXPECT_EQ(fails([&] { app->add_project(folder.string() + "/"); }),
              "Это папка служебных данных git, а не проект: " + real + ". Выберите папку, в которой лежит код")
        << folder;
  }
  EXPECT_TRUE(app->store.projects().empty());
  // The counterpart of the refusals: a work tree, a linked work tree, whose ".git" is a file and
  // not a folder, and an ordinary subfolder of a work tree are all accepted. create_directories
  // makes "src" and leaves the two existing folders as they are.
  for (auto& folder : {proj, tmp.path / "wt", proj / "src"}) {
    fs::create_directories(folder);
    EXPECT_EQ(app->add_project(folder.string()).path, fs::canonical(folder).string());
  }
}

TEST_F(ChatsTest, RemoveProjectTakesItsChatsAndPermitsOnly) {
  // The same permit key "k1" is given to both projects below, so a removal that matched by key and
  // not by project would show up as a loss in the other one.
  auto p = project("a"), other = project("b");
  auto root = chat(p);
  chat(p, root.id);
  auto kept = chat(other);
  app->store.permit(p.id, "k1");
  app->store.permit(other.id, "k1");
  app->store.permit("", "site");

  app->remove_project(p.id);
  ASSERT_EQ(app->store.projects().size(), 1u);
  EXPECT_EQ(app->store.projects()[0].id, other.id);
  auto left = app->store.chats();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, kept.id);
  EXPECT_TRUE(app->store.permits(p.id).empty());
  EXPECT_THAT(app->store.permits(other.id), ElementsAre("k1"));
  EXPECT_THAT(app->store.permits(""), ElementsAre("site"));
  // The deletion announces, then the removal.
  EXPECT_THAT(events.take(), ElementsAre(chats_changed, chats_changed));

  app->remove_project("nope");  // nothing to remove is no error
  EXPECT_EQ(app->store.projects().size(), 1u);
}

// ---- Creating chats ----

TEST_F(ChatsTest, NewTopLevelChatTakesTheLatestActiveModelAndTheDefaultHarness) {
  auto p = project();
  // No chat and no model: no model.
  auto bare = app->new_chat(p.id, std::nullopt, "main", "Бриф");
  EXPECT_EQ(bare.title, "Новая задача");
  EXPECT_EQ(bare.brief, "Бриф");
  EXPECT_EQ(bare.model_id, std::nullopt);
  EXPECT_EQ(bare.harness, "hux");
  EXPECT_EQ(bare.role, "main");
  EXPECT_EQ(bare.status, "idle");
  EXPECT_EQ(bare.parent_id, std::nullopt);
  EXPECT_THAT(events.take(), ElementsAre(chats_changed));

  // Two models are stored so that the choice can be seen. The chat made above has no model and
  // must not pass that on; the first stored model, "m1", is taken instead.
  add_model("m1");
  add_model("m2");
  // With models but no chat that has one: the first model.
  auto first = app->new_chat(p.id, std::nullopt, "main", "");
  EXPECT_EQ(first.model_id, "m1");

  // The latest active chat of the project gives its model; an archived one does not.
  app->store.set_chat_model(first.id, "m2");
  app->store.set_status(first.id, "idle", "");
  auto archived = chat(p);
  app->store.set_chat_model(archived.id, "m1");
  // Puts the archived chat's time one second ahead, which makes it the latest chat of the project.
  // If archived chats were not left out, the next chat would get "m1"; the expected "m2" can come
  // only from the active chat.
  app->store.run("UPDATE chats SET archived=1, updated=?2 WHERE id=?1",
                 {archived.id, now_ms() + 1000});
  auto next = app->new_chat(p.id, std::nullopt, "cto", "");
  EXPECT_EQ(next.model_id, "m2");
  EXPECT_EQ(next.role, "cto");
  EXPECT_EQ(next.title, "Новая задача");

  // The setting names the harness; a role it lacks falls back to its first role.
  app->store.set_setting("harness", "none");
  auto plain = app->new_chat(p.id, std::nullopt, "cto", "");
  EXPECT_EQ(plain.harness, "none");
  EXPECT_EQ(plain.role, "main");
}

TEST_F(ChatsTest, RoleChatTakesItsParentsModelHarnessAndOwnMode) {
  auto p = project();
  add_model("m1");
  add_model("m2");
  auto parent = chat(p);
  app->store.set_chat_model(parent.id, "m2");
  // Set on the parent chat only. The project's own mode is still "auto", so "ask" in the role chat
  // can have come from nowhere but the parent.
  app->store.run("UPDATE chats SET mode='ask' WHERE id=?1", {parent.id});
  app->store.set_setting("harness", "none");  // a role chat ignores the setting

  // A role chat is titled after its role and not "Новая задача". An unknown role falls back to
  // "main" as it does for a root chat, and the title follows the role finally chosen, not the one
  // asked for.
  auto role = app->new_chat(p.id, parent.id, "devops", "Бриф роли");
  EXPECT_EQ(role.parent_id, parent.id);
  EXPECT_EQ(role.role, "devops");
  EXPECT_EQ(role.title, "DevOps");
  EXPECT_EQ(role.harness, "hux");
  EXPECT_EQ(role.model_id, "m2");
  EXPECT_EQ(role.mode, "ask");

  auto fallback = app->new_chat(p.id, parent.id, "nobody", "");
  EXPECT_EQ(fallback.role, "main");
  EXPECT_EQ(fallback.title, "Альфред");
}

TEST_F(ChatsTest, NewChatPassesStoreErrors) {
  auto p = project();
  EXPECT_EQ(fails([&] { app->new_chat(p.id, std::string("missing"), "main", ""); }),
            "Чат не найден");
  // The unknown project is caught by the foreign key, and SQLite's own text reaches the caller
  // unchanged. Rewording it in the application or the store, or switching foreign keys off, would
  // break this expectation.
  EXPECT_EQ(fails([&] { app->new_chat("no-project", std::nullopt, "main", ""); }),
            "FOREIGN KEY constraint failed");
  EXPECT_TRUE(app->store.chats().empty());
  EXPECT_TRUE(events.take().empty());
}

// ---- Forking ----

TEST_F(ChatsTest, ForkCopiesHistoryAndRejectsOpenActionsInTheCopyOnly) {
  auto p = project();
  add_model("m1");
  auto source = chat(p);
  app->store.set_chat_model(source.id, "m1");
  // Gives the source values that the copy has to treat differently: the mode is carried over,
  // while the group, pin and unread mark stay behind. Without setting them here, the checks for
  // empty values further down would prove nothing.
  app->store.run("UPDATE chats SET mode='edits', grp='g', pinned=5, unread=1 WHERE id=?1",
                 {source.id});
  auto& st = app->store;
  auto m1 = st.add_message(source.id, "user", "Сделай", {}, "done", std::nullopt);
  auto m2 = st.add_message(source.id, "assistant", "Делаю",
                           {{"c1", "read_file", {{"path", "a"}}},
                            {"c2", "write_file", {{"path", "b"}}},
                            {"c3", "run_command", {{"command", "ls"}}},
                            {"c4", "run_command", {{"command", "pwd"}}},
                            {"c5", "edit_file", {{"path", "c"}}}},
                           "done", std::pair<std::string, std::string>{"Модель", "hux"});
  st.set_message_files(m1, {{"f.png", "картинка.png", "image", 10}});
  // One call for each state, matched by index with the ids in calls. States 1 and 3, "approval"
  // and "running", are the open ones; the other three are finished.
  std::vector<std::string> states = {"done", "approval", "failed", "running", "rejected"};
  std::vector<std::string> calls = {"c1", "c2", "c3", "c4", "c5"};
  for (size_t i = 0; i < calls.size(); ++i) {
    auto op = st.add_operation(source.id, m2, {calls[i], "t" + std::to_string(i), json::object()},
                               "write", "approval", "Модель");
    // The times 100 to 104 are written by hand because operations added within one millisecond
    // could tie, which would leave their order unclear. The digest is set on all five, so that its
    // absence in the copy means it was dropped and not that it was never there.
    st.run("UPDATE operations SET state=?2, result=?3, expect='hash', created=?4 WHERE id=?1",
           {op.id, states[i], "итог " + std::to_string(i), int64_t(100 + i)});
  }
  // An operation of a message that is not in the chat is left out.
  st.add_operation(source.id, "stray", {"c9", "t9", json::object()}, "read", "done", "");
  st.run("INSERT INTO decisions VALUES('d1',?1,'Решение 1',1),('d2',?1,'Решение 2',2)",
         {source.id});
  // The artifact names an operation, "op". That id belongs to the source chat, so the copy's row
  // must hold NULL in op_id, which is counted near the end of this test.
  st.run("INSERT INTO artifacts VALUES('a1',?1,'op','PR','https://x/1',3)", {source.id});
  // A queued message and a grant, neither of which may follow into the copy: otherwise the message
  // could be sent twice, and a permission given in one chat would hold in another.
  st.push_queue(source.id, "в очереди", {});
  st.grant(source.id, "key");

  // Text snapshots of the source, taken before the fork and compared at the end. They catch a
  // change to the source rows themselves, such as rejecting its open operations along with the
  // copied ones.
  auto before_ops = json(st.operations(source.id)).dump();
  auto before_messages = json(st.messages(source.id)).dump();
  events.take();

  auto copy = app->fork(source.id);
  EXPECT_THAT(events.take(), ElementsAre(chats_changed));
  EXPECT_NE(copy.id, source.id);
  EXPECT_EQ(copy.title, "Копия: Задача");
  EXPECT_EQ(copy.parent_id, std::nullopt);
  EXPECT_EQ(copy.project_id, p.id);
  EXPECT_EQ(copy.model_id, "m1");
  EXPECT_EQ(copy.mode, "edits");
  EXPECT_EQ(copy.status, "idle");
  EXPECT_EQ(copy.pinned, std::nullopt);
  EXPECT_EQ(copy.group, std::nullopt);
  EXPECT_FALSE(copy.unread);

  // Messages: same contents, order, authors and times under new ids.
  auto src_msgs = st.messages(source.id), new_msgs = st.messages(copy.id);
  ASSERT_EQ(new_msgs.size(), 2u);
  // Compares the whole JSON of each message without its id. A field added to messages later is
  // covered at once, with no new line here, as long as it is part of the JSON.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(new_msgs[i].id, src_msgs[i].id);
    auto a = json(src_msgs[i]), b = json(new_msgs[i]);
    a.erase("id");
    b.erase("id");
    EXPECT_EQ(a, b);
  }
  // Operations: in order, pointing at the copied message, open ones rejected, no digest.
  auto new_ops = st.operations(copy.id);
  ASSERT_EQ(new_ops.size(), 5u);
  // Finished states keep their value, open ones become "rejected". Example: operation 1 was
  // "approval" with "итог 1" and arrives as "rejected" with the note that the action stayed in the
  // source chat, while operation 4 was rejected before and keeps its own "итог 4".
  std::vector<std::string> expect_states = {"done", "rejected", "failed", "rejected", "rejected"};
  std::vector<std::string> expect_results = {"итог 0", "Действие осталось в исходном чате",
                                             "итог 2", "Действие осталось в исходном чате",
                                             "итог 4"};
  for (size_t i = 0; i < new_ops.size(); ++i) {
    EXPECT_EQ(new_ops[i].call_id, calls[i]);
    EXPECT_EQ(new_ops[i].message_id, new_msgs[1].id);
    EXPECT_EQ(new_ops[i].state, expect_states[i]) << i;
    EXPECT_EQ(new_ops[i].result, expect_results[i]) << i;
    EXPECT_EQ(new_ops[i].expect, std::nullopt);
    EXPECT_EQ(new_ops[i].model_name, "Модель");
  }
  EXPECT_EQ(count("SELECT count(*) FROM decisions WHERE chat_id=?1", {copy.id}), 2);
  EXPECT_EQ(json(st.decisions(copy.id)), json(st.decisions(source.id)));
  EXPECT_EQ(json(st.artifacts(copy.id)), json(st.artifacts(source.id)));
  EXPECT_EQ(count("SELECT count(*) FROM artifacts WHERE chat_id=?1 AND op_id IS NULL",
                  {copy.id}),
            1);
  EXPECT_TRUE(st.queue(copy.id).empty());
  EXPECT_FALSE(st.granted(copy.id, "key"));

  // The source is unchanged.
  EXPECT_EQ(json(st.operations(source.id)).dump(), before_ops);
  EXPECT_EQ(json(st.messages(source.id)).dump(), before_messages);
  EXPECT_EQ(st.queue(source.id).size(), 1u);
  EXPECT_TRUE(st.granted(source.id, "key"));
}

TEST_F(ChatsTest, ForkTitleKeepsOnePrefixAndAtMost120Characters) {
  auto p = project();
  // Repeated prefixes are stripped before one is added, so two become one and not three. For the
  // same reason a copy of a copy has the same title as the first copy.
  auto c = chat(p, std::nullopt, "Копия: Копия: План");
  EXPECT_EQ(app->fork(c.id).title, "Копия: План");
  auto twice = app->fork(app->fork(c.id).id);
  EXPECT_EQ(twice.title, "Копия: План");

  std::string title;
  // The letter takes two bytes in UTF-8, so the title has 200 characters but 400 bytes. This tells
  // a limit in characters from one in bytes: the prefix takes 7 of the 120 characters, 113 letters
  // remain, and substr, which counts bytes, needs 226 for them.
  for (int i = 0; i < 200; ++i) title += "ж";
  auto long_chat = chat(p, std::nullopt, title);
  auto cut = app->fork(long_chat.id).title;
  EXPECT_EQ(cut, "Копия: " + title.substr(0, 113 * 2));  // 7 + 113 characters
}

TEST_F(ChatsTest, ForkOfAMissingChatFailsAndCreatesNothing) {
  project();
  EXPECT_EQ(fails([&] { app->fork("missing"); }), "Чат не найден");
  EXPECT_TRUE(app->store.chats().empty());
  EXPECT_TRUE(events.take().empty());
}

// ---- Detaching ----

TEST_F(ChatsTest, DetachMakesARootUnlessTheFamilyRuns) {
  auto p = project();
  auto root = chat(p);
  auto role = chat(p, root.id);
  auto grandchild = chat(p, role.id);

  std::stop_source run;
  // The run is claimed under the root's id, yet detaching the grandchild is refused below. The
  // check therefore looks at the whole family and not just at the chat being moved.
  ASSERT_TRUE(app->runs.claim(root.id, root.id, run));
  EXPECT_EQ(fails([&] { app->detach(grandchild.id); }),
            "В этой задаче уже работает исполнитель. Остановите его или дождитесь ответа");
  EXPECT_EQ(app->store.chat(grandchild.id).parent_id, role.id);
  // Released with the same stop source it was claimed with. This has to come before the next call,
  // since the role chat belongs to the same family and would be refused as well.
  app->runs.release(root.id, run);

  app->detach(role.id);
  EXPECT_EQ(app->store.chat(role.id).parent_id, std::nullopt);
  EXPECT_EQ(app->store.chat(grandchild.id).parent_id, role.id);  // keeps its descendants
  EXPECT_THAT(events.take(), ElementsAre(chats_changed));
  // The family of the grandchild now begins at the role chat, so the former root no longer has a
  // say in it.
  EXPECT_EQ(app->store.family(grandchild.id).front().id, role.id);

  EXPECT_EQ(fails([&] { app->detach("missing"); }), "Чат не найден");
}

// ---- Archive, pin, group, unread ----

TEST_F(ChatsTest, ArchiveTakesChildrenAndRestoreBringsBackOnlyThoseArchivedTogether) {
  auto p = project();
  auto parent = chat(p);
  auto child = chat(p, parent.id);
  auto early = chat(p, parent.id);
  auto grandchild = chat(p, child.id);
  auto other = chat(p);
  app->store.run("UPDATE chats SET pinned=7, unread=1 WHERE id IN (?1,?2)",
                 {parent.id, child.id});
  // Archived earlier than the rest, with a time of its own. The archive time also serves as the
  // mark of a group: restoring the parent brings back the descendants that share its time, and 11
  // is not that time.
  app->store.run("UPDATE chats SET archived=11 WHERE id=?1", {early.id});

  // The count covers chats whose state changed. The early child is a descendant too but was
  // archived already, so it is neither counted nor given a new time.
  EXPECT_EQ(app->archive({parent.id}, true), 3);  // parent, child, grandchild
  auto a = app->store.chat(parent.id);
  ASSERT_TRUE(a.archived);
  EXPECT_EQ(a.pinned, std::nullopt);
  EXPECT_FALSE(a.unread);
  // The descendants carry exactly the parent's time. If each chat read the clock for itself, the
  // times could differ by a millisecond and the restore below would leave some behind.
  EXPECT_EQ(app->store.chat(child.id).archived, a.archived);
  EXPECT_EQ(app->store.chat(grandchild.id).archived, a.archived);
  EXPECT_EQ(app->store.chat(early.id).archived, 11);  // keeps its earlier time
  EXPECT_EQ(app->store.chat(other.id).archived, std::nullopt);

  EXPECT_EQ(app->archive({parent.id}, false), 3);
  for (const auto& id : {parent.id, child.id, grandchild.id})
    EXPECT_EQ(app->store.chat(id).archived, std::nullopt);
  EXPECT_EQ(app->store.chat(early.id).archived, 11);
  EXPECT_EQ(app->store.chat(parent.id).pinned, std::nullopt);  // restoring does not re-pin
  EXPECT_THAT(events.take(), ElementsAre(chats_changed, chats_changed));

  // The early child, restored by itself.
  EXPECT_EQ(app->archive({early.id}, false), 1);
  EXPECT_EQ(app->store.chat(early.id).archived, std::nullopt);

  // Unknown ids change nothing.
  EXPECT_EQ(app->archive({"missing"}, true), 0);
  EXPECT_EQ(app->archive({"missing"}, false), 0);
}

TEST_F(ChatsTest, PinSkipsArchivedChatsButUnpinsThem) {
  auto p = project();
  auto active = chat(p), archived = chat(p);
  app->store.run("UPDATE chats SET archived=1, pinned=2 WHERE id=?1", {archived.id});

  // Three ids, one change: the archived chat is skipped, and the unknown id is ignored without an
  // error. The archived chat keeps its old pin value of 2, so it was left alone and not pinned
  // anew.
  EXPECT_EQ(app->pin({active.id, archived.id, "missing"}, true), 1);
  EXPECT_TRUE(app->store.chat(active.id).pinned);
  EXPECT_EQ(app->store.chat(archived.id).pinned, 2);
  EXPECT_EQ(app->pin({active.id, archived.id}, false), 2);
  EXPECT_EQ(app->store.chat(active.id).pinned, std::nullopt);
  EXPECT_EQ(app->store.chat(archived.id).pinned, std::nullopt);
  EXPECT_THAT(events.take(), ElementsAre(chats_changed, chats_changed));
}

TEST_F(ChatsTest, GroupIsTrimmedCutOrCleared) {
  auto p = project();
  auto c = chat(p);
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "г";
  struct Case {
    // The cases run in order on one chat, and that order matters. The blank second case clears
    // "Работа" left by the first, and the empty fourth clears the long name from the third. The
    // second case also shows that a no-break space counts as blank. The cut is at 60 characters,
    // which here are 120 bytes.
    std::string group;
    std::optional<std::string> stored;
  } cases[] = {
      {"  Работа \n", "Работа"},
      {"\u00a0 \t", std::nullopt},
      {hundred, hundred.substr(0, 60 * 2)},
      {"", std::nullopt},
  };
  for (const auto& g : cases) {
    EXPECT_EQ(app->set_group({c.id, "missing"}, g.group), 1);
    EXPECT_EQ(app->store.chat(c.id).group, g.stored) << g.group;
  }
  // One event for each call, also for the two that clear the group.
  EXPECT_EQ(events.take().size(), 4u);
}

TEST_F(ChatsTest, UnreadMarksAndCounts) {
  auto p = project();
  auto a = chat(p), b = chat(p);
  // The result counts the chats found, so the unknown id adds nothing. Clearing the mark on one
  // chat must leave the other marked.
  EXPECT_EQ(app->set_unread({a.id, b.id, "missing"}, true), 2);
  EXPECT_TRUE(app->store.chat(b.id).unread);
  EXPECT_EQ(app->set_unread({b.id}, false), 1);
  EXPECT_FALSE(app->store.chat(b.id).unread);
  EXPECT_TRUE(app->store.chat(a.id).unread);
}

// ---- Mode and harness ----

TEST_F(ChatsTest, SetModeStoresTheOwnModeAndAskDropsGrants) {
  auto p = project();
  auto c = chat(p);
  app->store.grant(c.id, "k");

  // Mode names are matched with their case, so "Auto" is refused although "auto" exists. Both
  // failing calls leave the event list empty, which means the checks come before the announcement.
  EXPECT_EQ(fails([&] { app->set_mode(c.id, "Auto"); }), "Такого режима нет");
  EXPECT_EQ(fails([&] { app->set_mode("missing", "plan"); }), "Чат не найден");
  EXPECT_TRUE(events.take().empty());

  app->set_mode(c.id, "full");
  EXPECT_EQ(app->store.chat(c.id).mode, "full");
  EXPECT_TRUE(app->store.granted(c.id, "k"));
  // A mode change sends two events, one for the chat list and one for the open chat. Setting the
  // harness, tested below, sends only the first.
  EXPECT_THAT(events.take(), ElementsAre(chats_changed, R"({"type":"changed","what":"chat"})"));

  app->set_mode(c.id, "ask");
  EXPECT_FALSE(app->store.granted(c.id, "k"));
  app->store.grant(c.id, "k");
  app->set_mode(c.id, "ask");  // also when it was asking already
  EXPECT_FALSE(app->store.granted(c.id, "k"));
}

TEST_F(ChatsTest, SetHarnessAcceptsOnlyKnownIds) {
  auto p = project();
  auto c = chat(p);
  EXPECT_EQ(fails([&] { app->set_harness(c.id, "nobody"); }), "Обвязка не найдена");
  EXPECT_EQ(app->store.chat(c.id).harness, "hux");
  EXPECT_TRUE(events.take().empty());
  app->set_harness(c.id, "none");
  EXPECT_EQ(app->store.chat(c.id).harness, "none");
  EXPECT_THAT(events.take(), ElementsAre(chats_changed));
}

// ---- Deleting ----

TEST_F(ChatsTest, DeleteTakesTheSubtreeAndRemembersImportedKeys) {
  auto p = project();
  auto parent = chat(p);
  auto child = chat(p, parent.id);
  auto grandchild = chat(p, child.id);
  auto other = chat(p);
  auto& st = app->store;
  // Import keys are given to the parent, the grandchild and an unrelated chat, but not to the
  // child. The grandchild is never named in the call, so its key can be remembered only if the
  // whole subtree is walked.
  for (auto [key, id] : {std::pair{"k-parent", parent.id}, {"k-grand", grandchild.id},
                         {"k-other", other.id}})
    st.run("INSERT INTO imports VALUES(?1,?2,'src',1,'b',0)", {key, id});
  st.add_message(child.id, "user", "x", {}, "done", std::nullopt);

  // The child is both named and reached through its parent but is counted once: parent, child and
  // grandchild make 3, and the unknown id adds nothing.
  EXPECT_EQ(app->delete_chats({parent.id, child.id, "missing"}), 3);
  auto left = st.chats();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, other.id);
  auto removed = st.all("SELECT key FROM import_removed", {}, [](const Row& r) { return r.text(0); });
  EXPECT_THAT(removed, UnorderedElementsAre("k-parent", "k-grand"));
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM imports"), 1);
  EXPECT_THAT(events.take(), ElementsAre(chats_changed));

  EXPECT_EQ(app->delete_chats({"missing"}), 0);
}

TEST_F(ChatsTest, DeleteRefusesWhileAChatOfTheSetRuns) {
  auto p = project();
  auto parent = chat(p);
  auto child = chat(p, parent.id);
  // The family runs in the parent: deleting it (and so the child) is refused.
  ASSERT_TRUE(app->runs.claim(parent.id, parent.id, {}));
  // The child comes first in the list and could be deleted by itself, as the end of this test
  // shows. Both chats surviving means that the whole set is checked before the first deletion, so
  // a refusal never leaves half of the work done.
  EXPECT_EQ(fails([&] { app->delete_chats({child.id, parent.id}); }),
            "В чате ещё работает исполнитель. Остановите его и удалите снова");
  EXPECT_EQ(app->store.chats().size(), 2u);
  EXPECT_TRUE(events.take().empty());
  // A chat whose family runs in another member can go.
  EXPECT_EQ(app->delete_chats({child.id}), 1);
  EXPECT_EQ(app->store.chats().size(), 1u);
}

// ---- Export ----

TEST_F(ChatsTest, ExportWritesTheGoldenText) {
  // The export prints local time, so the zone is fixed before anything is written. Otherwise the
  // result would depend on the machine's settings.
  Zone utc("UTC");
  auto p = project();
  auto c = chat(p, std::nullopt, "Починить сборку");
  auto& st = app->store;
  auto m1 = st.add_message(c.id, "user", "\n\n  Почини сборку\nпожалуйста  \n\n", {}, "done",
                           std::nullopt);
  st.set_message_files(m1, {{"a.png", "скрин.png", "image", 1}, {"b.txt", "лог.txt", "text", 2}});
  // The calls cover the shapes arguments can take: title with command, path with name, a name
  // alone, an empty object, values that are not text, and arguments that are not an object at all.
  // The export has to describe each of them without failing on a missing key or a wrong type.
  st.add_message(c.id, "assistant", "Смотрю.",
                 {{"c1", "run_command", {{"title", "Сборка"}, {"command", "make"}}},
                  {"c2", "read_file", {{"path", "src/main.cpp"}, {"name", "n"}}},
                  {"c3", "call_tool", {{"name", "srv__tool"}}},
                  {"c4", "browser_back", json::object()},
                  {"c5", "save_result", {{"title", 5}, {"path", nullptr}}},
                  {"c6", "find_tools", "not an object"}},
                 "done", std::pair<std::string, std::string>{"Qwen 3", "hux"});
  auto m3 = st.add_message(c.id, "assistant", "Только модель.", {}, "done", std::nullopt);
  // Gives this message a model name but no harness. Together with the message before it, which has
  // both, and the one after it, which has neither, this covers three forms of the author line.
  st.run("UPDATE messages SET model_name='Qwen 3' WHERE id=?1", {m3});
  st.add_message(c.id, "assistant", "Без автора.", {}, "done", std::nullopt);
  // The times follow from the message order, 61 seconds apart, so neighbouring messages fall into
  // different minutes and the output is the same on each run.
  st.run("UPDATE messages SET created=1767225600000 + seq * 61000");  // 2026-01-01 00:00 UTC

  auto out = tmp.path / "chat.md";
  // The target exists beforehand. The export has to replace its contents, not add to them, and the
  // comparison with the stored text would show anything left over.
  std::ofstream(out) << "old contents that are longer than nothing";
  events.take();
  app->export_chat(c.id, out.string());
  EXPECT_EQ(test::slurp(out), test::slurp(fs::path(TOVO_TEST_DATA) / "export" / "chat.txt"));
  EXPECT_TRUE(events.take().empty());
}

TEST_F(ChatsTest, ExportUsesTheLocalTimeZone) {
  auto p = project();
  auto c = chat(p, std::nullopt, "Т");
  auto m = app->store.add_message(c.id, "user", "x", {}, "done", std::nullopt);
  app->store.run("UPDATE messages SET created=1767225600000 WHERE id=?1", {m});
  auto out = tmp.path / "chat.md";
  {
    // In the POSIX notation for zones the sign is reversed: "MSK-3" lies three hours ahead of UTC.
    // Midnight UTC is therefore printed as 03:00.
    Zone moscow("MSK-3");
    app->export_chat(c.id, out.string());
  }
  EXPECT_EQ(test::slurp(out), "# Т\n\n## Вы, 01.01.2026 03:00\n\nx\n");
}

TEST_F(ChatsTest, ExportFailuresLeaveNoFile) {
  auto p = project();
  auto empty = chat(p, std::nullopt, "Пусто");
  auto out = tmp.path / "empty.md";
  // A chat without messages is no failure: the file holds the title line alone.
  app->export_chat(empty.id, out.string());
  EXPECT_EQ(test::slurp(out), "# Пусто\n");

  // No file may appear for an unknown chat, so the chat has to be looked up before the target is
  // opened. In the next case the parent folder is missing, and the export reports this and does
  // not create the folder.
  EXPECT_EQ(fails([&] { app->export_chat("missing", (tmp.path / "x.md").string()); }),
            "Чат не найден");
  EXPECT_FALSE(fs::exists(tmp.path / "x.md"));
  EXPECT_EQ(fails([&] { app->export_chat(empty.id, (tmp.path / "no" / "x.md").string()); }),
            "No such file or directory");
  EXPECT_FALSE(fs::exists(tmp.path / "no"));
}

// ---- Snapshot, settings, local-only ----

TEST_F(ChatsTest, StateOfAFreshFolderMatchesItsGolden) {
  auto state = call("state");
  // The harness list depends on the home folder; it is the list as harness::list gives it.
  EXPECT_EQ(state["harnesses"], json(harness::list(app->store, app->dir)));
  state.erase("harnesses");
  // Whether cages work is known once the probe the first state started has run.
  EXPECT_TRUE(state["sandbox"].is_null() || state["sandbox"].is_boolean());
  state.erase("sandbox");
  // Compared as one string, so a key added to the snapshot, removed from it or changed from null
  // to an empty text fails here. Whoever extends the snapshot or raises the program's version has
  // to update this text too.
  EXPECT_EQ(state.dump(),
            R"({"chats":[],"engine":{"ctx":0,"memory":0,"model_id":null,"phase":""},)"
            R"("engine_path":null,"gateway":null,"harness":"hux","links":[],"local_only":false,)"
            R"("models":[],"os":"linux","projects":[],"running":[],)"
            R"("settings":{"active_chat":null,"chat_view":null,"model_dirs":null,"notch":null,)"
            R"("notch_monitor":null,"notify":null,"pup":null,"side":null,"theme":null,)"
            R"("welcome":null},"update":{"current":"0.2.0","error":"","notes":"","notice":"",)"
            R"("phase":"off","version":""}})");
}

TEST_F(ChatsTest, StateListsWhatIsStored) {
  auto p = project();
  auto older = chat(p), newer = chat(p);
  app->store.set_status(newer.id, "idle", "");
  // Made and changed within one millisecond, as a fast machine does: the later made is newer.
  app->store.run("UPDATE chats SET updated=1000", {});
  app->store.set_setting("harness", "");
  app->store.set_setting("theme", "dark");
  ASSERT_TRUE(app->runs.claim(older.id, older.id, {}));
  auto state = call("state");
  ASSERT_EQ(state["chats"].size(), 2u);
  EXPECT_EQ(state["chats"][0]["id"], newer.id);
  EXPECT_EQ(state["projects"][0]["path"], p.path);
  EXPECT_EQ(state["harness"], "");  // an empty stored value stays empty
  EXPECT_EQ(state["settings"]["theme"], "dark");
  EXPECT_EQ(state["running"], json::array({older.id}));
  // A later change puts the older first.
  app->store.run("UPDATE chats SET updated=2000 WHERE id=?1", {older.id});
  EXPECT_EQ(call("state")["chats"][0]["id"], older.id);
}

TEST_F(ChatsTest, LocalOnlyOnStopsEverythingBeforeAnnouncing) {
  // Copies of a stop_source share one state. The registry and the phone record get copies, and a
  // stop requested through those is visible here through the originals.
  std::stop_source run_a, run_b, phone;
  ASSERT_TRUE(app->runs.claim("a", "a", run_a));
  ASSERT_TRUE(app->runs.claim("b", "b2", run_b));
  app->clients.put("l1", nullptr);
  app->clients.put("l2", nullptr);
  remote::Live live;
  live.token = phone;
  ASSERT_TRUE(app->remote.record(std::move(live)));
  // What the first announcement finds already done.
  bool stopped_first = false;
  // The handler runs while the event is being sent and records what is true at that moment.
  // Checking after the call would not be enough, since it could not tell stopping before the
  // announcement from stopping after it. The "models" event is the first of the two.
  seen.on([&](const json& e) {
    if (e == json{{"type", "changed"}, {"what", "models"}})
      stopped_first = run_a.stop_requested() && run_b.stop_requested() &&
                      phone.stop_requested() && !app->remote.running();
  });

  EXPECT_EQ(call("local_only", {{"on", true}}), nullptr);
  // The handler refers to local variables of this test, so it is taken off before they go out of
  // scope.
  seen.on({});
  EXPECT_TRUE(stopped_first);
  EXPECT_TRUE(app->net->local_only());
  EXPECT_EQ(app->store.setting("local_only"), "1");
  EXPECT_EQ(app->clients.size(), 0u);
  EXPECT_EQ(app->runs.running().size(), 2u);  // each run removes its own
  EXPECT_THAT(events.take(), ElementsAre(R"({"type":"changed","what":"models"})",
                                         R"({"type":"changed","what":"links"})"));
}

TEST_F(ChatsTest, LocalOnlyOffCancelsNothingAndReopensThePhoneOnlyWhenWanted) {
  // The first case really switches the mode off; the two after it repeat the call with the mode
  // already off. The expected events are the same in all three, so the announcement does not
  // depend on a change.
  app->net->set_local_only(true);
  struct Case {
    std::optional<std::string> remote;
    bool tries;
  } cases[] = {{std::nullopt, false}, {"0", false}, {"1", true}};
  // No home network here: the attempt fails at once and shows as its one line.
  app->remote.seams.lan = []() -> std::string { throw Error("Сеть не определилась"); };
  for (const auto& c : cases) {
    // The first case leaves the setting absent and does not store an empty text. It also has to be
    // the first, because a value stored by a later case stays in place for the rest of the test.
    if (c.remote) app->store.set_setting("remote", *c.remote);
    std::stop_source run;
    ASSERT_TRUE(app->runs.claim("r", "r", run));
    app->clients.put("l", nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call("local_only", {{"on", false}}), nullptr);
    auto err = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 asks whether the text begins with the prefix. Comparing the answer
    // with c.tries checks both directions: the line must appear when access is wanted and must not
    // appear otherwise.
    EXPECT_EQ(err.rfind("Доступ с телефона не открыт: ", 0) == 0, c.tries) << err;
    EXPECT_FALSE(run.stop_requested());
    // The client is put under the same key in each case, so the size stays 1 and does not grow
    // with the loop.
    EXPECT_EQ(app->clients.size(), 1u);
    EXPECT_EQ(app->store.setting("local_only"), "0");
    EXPECT_FALSE(app->net->local_only());
    EXPECT_THAT(events.take(), ElementsAre(R"({"type":"changed","what":"models"})",
                                           R"({"type":"changed","what":"links"})"));
    app->runs.release("r", run);  // the next case registers its own run
  }
  // While phone access runs, switching off keeps it as it is.
  std::stop_source phone;
  remote::Live live;
  live.token = phone;
  app->remote.record(std::move(live));
  ::testing::internal::CaptureStderr();
  // The setting is still "1" from the last case and the network lookup still throws, so a new
  // attempt would print its line. Empty output therefore proves that none was made while access
  // was running.
  call("local_only", {{"on", false}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(phone.stop_requested());
  EXPECT_TRUE(app->remote.running());
}

// ---- Methods ----

TEST_F(ChatsTest, ChatViewGathersTheFamilyButOnlyThisChatsOwnRows) {
  auto p = project();
  auto root = chat(p);
  auto role = chat(p, root.id);
  auto& st = app->store;
  // The role's rows are older than the root's, 1 against 5, and yet are expected second. Sorting
  // the gathered rows by rising time would break the view. The artifacts below are set up the same
  // way.
  st.run("INSERT INTO decisions VALUES('d1',?1,'корень',5),('d2',?2,'роль',1)",
         {root.id, role.id});
  st.run("INSERT INTO artifacts VALUES('a1',?1,NULL,'A','l1',5),('a2',?2,NULL,'B','l2',1)",
         {root.id, role.id});
  auto m = st.add_message(root.id, "assistant", "x",
                          {{"c1", "read_file", {{"path", "a"}}}, {"c2", "write_file", {{"path", "b"}}},
                           {"c3", "run_command", {{"command", "ls"}}}},
                          "done", std::nullopt);
  st.add_operation(root.id, m, {"c1", "read_file", {{"path", "a"}}}, "read", "done", "");
  st.add_operation(root.id, m, {"c2", "write_file", {{"path", "b"}}}, "write", "approval", "");
  st.add_operation(root.id, m, {"c3", "run_command", {{"command", "ls"}}}, "external",
                   "approval", "");
  st.add_message(role.id, "user", "роль", {}, "done", std::nullopt);
  st.push_queue(root.id, "потом", {});

  auto view = call("chat", {{"id", root.id}});
  std::vector<std::string> keys;
  // The JSON object gives its keys in sorted order, so the list is compared exactly, and a key
  // added to the view has to be added here.
  for (auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("artifacts", "chat", "decisions", "messages", "offer",
                                "operations", "queue"));
  EXPECT_EQ(view["decisions"], json::parse(R"([{"created":5,"text":"корень"},{"created":1,"text":"роль"}])"));
  EXPECT_EQ(view["artifacts"][0]["title"], "A");
  EXPECT_EQ(view["artifacts"][1]["title"], "B");
  EXPECT_EQ(view["chat"]["id"], root.id);
  EXPECT_EQ(view["messages"].size(), 1u);
  EXPECT_EQ(view["operations"].size(), 3u);
  EXPECT_EQ(view["queue"].size(), 1u);
  // Two operations wait for approval, and the offer belongs to the first of them, the file write,
  // not to the command. The expected label is computed by the same function the application uses,
  // so the next line checks that it is not empty; two empty labels would otherwise match.
  EXPECT_EQ(view["offer"], mode::offer("auto", "write_file", {{"path", "b"}}).label);
  EXPECT_FALSE(view["offer"].get<std::string>().empty());

  // The role chat: same family rows, its own message only, nothing waiting.
  auto of_role = call("chat", {{"id", role.id}});
  EXPECT_EQ(of_role["decisions"], view["decisions"]);
  EXPECT_EQ(of_role["messages"].size(), 1u);
  EXPECT_EQ(of_role["operations"], json::array());
  EXPECT_EQ(of_role["offer"], nullptr);

  EXPECT_THROW(call("chat", {{"id", "missing"}}), Error);
}

TEST_F(ChatsTest, ChatMethodsReadTheirArguments) {
  auto p = project();
  auto parent = chat(p);
  // Without a role: the role "main"; a parent that is not a text is no parent.
  auto made = call("chat_new", {{"project", p.id}, {"parent", 5}, {"brief", "б"}});
  EXPECT_EQ(made["role"], "main");
  EXPECT_EQ(made["parent_id"], nullptr);
  EXPECT_EQ(made["title"], "Новая задача");
  auto role = call("chat_new", {{"project", p.id}, {"parent", parent.id}, {"role", "pm"}});
  EXPECT_EQ(role["title"], "ПМ");

  EXPECT_EQ(call("chats_group", {{"ids", {parent.id}}, {"group", " Г "}}), 1);
  EXPECT_EQ(call("chats_pin", {{"ids", {parent.id}}, {"on", true}}), 1);
  EXPECT_EQ(call("chats_unread", {{"ids", {parent.id, "x"}}, {"on", true}}), 1);
  // Two chats change, the parent and the role chat under it. The restore then also gives 2, since
  // both got the same archive time.
  EXPECT_EQ(call("chats_archive", {{"ids", {parent.id}}, {"on", true}}), 2);
  EXPECT_EQ(call("chats_archive", {{"ids", {parent.id}}, {"on", false}}), 2);
  EXPECT_EQ(call("set_mode", {{"id", parent.id}, {"mode", "plan"}}), nullptr);
  EXPECT_EQ(call("set_harness", {{"id", parent.id}, {"harness", "none"}}), nullptr);
  auto copy = call("chat_fork", {{"id", parent.id}});
  EXPECT_EQ(copy["title"], "Копия: Задача");
  // From here on the role chat is a root of its own. Deleting the former parent would no longer
  // take it along, which is why the deletion below names it separately.
  EXPECT_EQ(call("chat_detach", {{"id", role["id"]}}), nullptr);
  auto stored = app->store.chat(parent.id);
  EXPECT_EQ(stored.group, "Г");
  EXPECT_EQ(stored.mode, "plan");
  EXPECT_EQ(stored.harness, "none");

  // Four chats: parent, the detached role chat, the new top-level chat and the copy.
  EXPECT_EQ(call("chats_delete", {{"ids", {parent.id, role["id"], made["id"], copy["id"],
                                           "missing"}}}),
            4);
  EXPECT_EQ(call("chats_delete", {{"ids", json::array()}}), 0);
  EXPECT_TRUE(app->store.chats().empty());
}

TEST_F(ChatsTest, ProjectMethodsAddExportAndRefuse) {
  std::ofstream(tmp.path / "file.txt") << "x";
  auto fail = [&](std::string_view method, const json& args) {
    // Sends the call by method name, so the argument parsing is tested along with the action and
    // errors come back in the same form as from fails.
    return fails([&] { call(method, args); });
  };
  EXPECT_EQ(fail("project_add", {{"path", (tmp.path / "file.txt").string()}}), "Это не папка");
  EXPECT_EQ(fail("project_add", {{"path", (tmp.path / "gone").string()}}),
            "Папка не найдена: No such file or directory");
  fs::create_directory(tmp.path / "work");
  auto added = call("project_add", {{"path", (tmp.path / "work").string()}});
  EXPECT_EQ(added["name"], "work");
  EXPECT_EQ(added["allowed"], json::array());
  auto c = call("chat_new", {{"project", added["id"]}});
  EXPECT_EQ(fail("chat_export", {{"id", "missing"}, {"path", (tmp.path / "e.md").string()}}),
            "Чат не найден");
  EXPECT_EQ(call("chat_export", {{"id", c["id"]}, {"path", (tmp.path / "e.md").string()}}),
            nullptr);
  EXPECT_EQ(test::slurp(tmp.path / "e.md"), "# Новая задача\n");
  // A text where a list is expected. Just the beginning of the message is compared, the part that
  // names the faulty parameter; what follows it is left open.
  EXPECT_EQ(fail("chats_delete", {{"ids", "one"}}).rfind("Параметр ids: ", 0), 0u);
  // Removing the project also removes the chat made in it above, so the chat list is empty without
  // a separate deletion.
  EXPECT_EQ(call("project_remove", {{"id", added["id"]}}), nullptr);
  EXPECT_TRUE(app->store.projects().empty());
  EXPECT_TRUE(app->store.chats().empty());
}

TEST_F(ChatsTest, ProjectModesAreCheckedAndStored) {
  auto fail = [&](std::string_view method, const json& args) {
    return fails([&] { call(method, args); });
  };
  // No projects: still one announcement.
  EXPECT_EQ(call("mode_everywhere", {{"mode", "plan"}}), nullptr);
  EXPECT_THAT(events.take(), ElementsAre(chats_changed));

  auto a = project("a"), b = project("b");
  // The complete record is sent back with one field altered. Saving needs the complete record: the
  // case below with only a name is refused as a bad parameter and does not fill in the rest.
  json record = a;
  record["mode"] = "Auto";
  EXPECT_EQ(fail("project_save", {{"project", record}}), "Такого режима нет");
  EXPECT_EQ(fail("project_save", {{"project", {{"name", "x"}}}}).rfind("Параметр project: ", 0),
            0u);
  EXPECT_EQ(fail("mode_everywhere", {{"mode", "всё"}}), "Такого режима нет");
  // Read after all three refusals, so none of them stored its mode, not even in part.
  EXPECT_EQ(app->store.project(a.id).mode, "auto");
  EXPECT_TRUE(events.take().empty());

  record["mode"] = "edits";
  record["allowed"] = {"/srv"};
  EXPECT_EQ(call("project_save", {{"project", record}}), nullptr);
  EXPECT_EQ(app->store.project(a.id).mode, "edits");
  EXPECT_THAT(app->store.project(a.id).allowed, ElementsAre("/srv"));
  EXPECT_THAT(events.take(), ElementsAre(chats_changed));

  // Overrides the project that had just been given "edits" of its own. Two projects change, yet
  // one event is sent, the same as with no projects at all.
  EXPECT_EQ(call("mode_everywhere", {{"mode", "full"}}), nullptr);
  EXPECT_EQ(app->store.project(a.id).mode, "full");
  EXPECT_EQ(app->store.project(b.id).mode, "full");
  EXPECT_THAT(events.take(), ElementsAre(chats_changed));
}

TEST_F(ChatsTest, ChatModelAndTextMethods) {
  auto p = project();
  auto c = chat(p);
  add_model("m1");
  auto fail = [&](std::string_view method, const json& args) {
    return fails([&] { call(method, args); });
  };
  // An empty id and an unknown one give the same message, and neither touches the chat's model.
  for (const char* model : {"", "missing"})
    EXPECT_EQ(fail("set_model", {{"model", model}, {"id", c.id}}),
              "Модель не найдена, выберите другую");
  EXPECT_EQ(app->store.chat(c.id).model_id, std::nullopt);
  EXPECT_TRUE(events.take().empty());

  EXPECT_EQ(call("set_model", {{"model", "m1"}, {"id", c.id}}), nullptr);
  EXPECT_EQ(app->store.chat(c.id).model_id, "m1");
  // An unknown chat is not an error here, unlike in set_mode: the call returns null and sends its
  // two events as usual, which makes four for the two calls. chat_text below treats an unknown
  // chat the same way.
  EXPECT_EQ(call("set_model", {{"model", "m1"}, {"id", "missing"}}), nullptr);
  EXPECT_THAT(events.take(), ElementsAre(chats_changed, R"({"type":"changed","what":"usage"})",
                                         chats_changed, R"({"type":"changed","what":"usage"})"));

  EXPECT_EQ(call("chat_text", {{"id", c.id}, {"title", "Новое"}, {"brief", "Б"}}), nullptr);
  EXPECT_EQ(app->store.chat(c.id).title, "Новое");
  EXPECT_EQ(app->store.chat(c.id).brief, "Б");
  EXPECT_EQ(call("chat_text", {{"id", "missing"}}), nullptr);
  EXPECT_THAT(events.take(), ElementsAre(chats_changed, chats_changed));
}

TEST_F(ChatsTest, EveryInterfaceSettingIsStoredAndShown) {
  const char* keys[] = {"side",        "welcome", "notify",        "pup",   "chat_view",
                        "active_chat", "notch",   "notch_monitor", "theme", "model_dirs"};
  for (const char* key : keys) {
    // The value contains its key, so a value stored or shown under the wrong key would be noticed.
    EXPECT_EQ(call("setting", {{"key", key}, {"value", std::string("v-") + key}}), nullptr);
    EXPECT_EQ(app->store.setting(key), std::string("v-") + key);
  }
  auto settings = call("state")["settings"];
  // The size is checked as well as the values: ten keys are written and exactly ten are shown. A
  // new interface setting needs an entry in the list above and a new number here and at the end.
  ASSERT_EQ(settings.size(), 10u);
  for (const char* key : keys) EXPECT_EQ(settings[key], std::string("v-") + key);
  // Names that must be refused: one differs from a valid key only by case, and "remote" is a
  // setting the application itself reads to decide on phone access, so it must not be writable
  // this way.
  for (const char* key : {"Theme", "engine_path", "remote", "gateway", "tabs"})
    EXPECT_EQ(fails([&] { call("setting", {{"key", key}, {"value", "1"}}); }),
              "Такой настройки нет");
  EXPECT_FALSE(app->store.setting("remote"));
  // Ten events for ten accepted values. Neither the refused names nor reading the state adds one.
  EXPECT_EQ(events.take().size(), 10u);
}

}  // namespace
}  // namespace tovo
