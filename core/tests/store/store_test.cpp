/*
 * Runs Store against real database files and checks the result from outside, through a second
 * SQLite connection that sees just what was committed. The fixture opens the store on first use,
 * so a test can prepare an old or damaged file beforehand, and closing it makes the next use go
 * through opening and migration again. The tests cover the layout and its upgrade, writes that
 * must happen whole or not at all, recovery after a failing callback, cascades, reading order,
 * damaged data and use from many threads. Expected errors are compared as text, so a changed
 * message counts as a changed behavior.
 */
#include "store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tovo {
namespace {

namespace fs = std::filesystem;

// Each test gets its own data folder; a second, plain connection looks at the file the way
// another process would, so it sees only what was committed.
class StoreTest : public ::testing::Test {
 protected:
  // Only the folder is made here. The database file appears with the first store() or poke(),
  // which lets a test put its own file at this path first.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("store_test_" + new_id());
    fs::create_directories(dir);
    path = dir / "tovo-code.db";
  }
  // The store may still be open at this point; it closes when the fixture is destroyed. That works
  // because a file can be unlinked while it is open on the systems that have the headers and the
  // /proc folder used here.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Rows of a query on a separate connection, each as "a|b|c" with NULL spelled out.
  std::vector<std::string> peek(const std::string& sql) {
    sqlite3* db = nullptr;
    // Opened without the CREATE flag, so looking at a database that is not there fails instead of
    // leaving an empty file behind for a later open to find.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          if (i) row += "|";
          // SQLite returns a null pointer for SQL NULL, and appending that to a string would be
          // undefined behavior. A stored text "NULL" looks the same in the output, so fixtures
          // should avoid it.
          auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
          row += t ? t : "NULL";
        }
        out.push_back(row);
      }
    }
    // Finalizing comes before closing, since sqlite3_close refuses while a statement is alive.
    // After a failed prepare the statement is null, which finalize accepts.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }
  // The marker for no rows keeps a missing row apart from a row holding an empty text.
  std::string one(const std::string& sql) {
    auto rows = peek(sql);
    return rows.empty() ? "(none)" : rows.front();
  }

  // Runs a batch on a separate connection (fixtures, damage).
  void poke(const std::string& sql) {
    sqlite3* db = nullptr;
    // The CREATE flag lets a test build a whole file from scratch before the store has opened it.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr),
              SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The message is copied before SQLite frees its buffer, and the connection is closed before
    // the assertion, because a failing ASSERT returns from the function at once and would leak
    // both.
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  // Every row of every table, for "nothing changed" checks.
  std::string dump() {
    // Tables come in name order, so two dumps compare as plain text. SQLite's own sqlite_sequence
    // is listed as well, which means that even the counter behind messages.seq has to stay
    // unchanged.
    std::string out;
    for (auto& t : peek("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"))
      for (auto& r : peek("SELECT * FROM " + t)) out += t + ": " + r + "\n";
    return out;
  }

  // The first call opens the file and later calls reuse it. The reference is good until close().
  // The check is not guarded by a lock, so threads may call this only after one call has already
  // opened the store.
  Store& store() {
    if (!store_) store_.emplace(Store::open(path));
    return *store_;
  }
  // The next store() opens the file anew, with everything that opening does.
  void close() { store_.reset(); }

  // A chat with role "main", harness "hux" and no model. Tests that need other values change the
  // row with SQL afterwards.
  Chat chat(const std::string& project_id, std::optional<std::string> parent = std::nullopt,
            const std::string& title = "t") {
    return store().add_chat(project_id, parent, "main", title, "", std::nullopt, "hux");
  }

  fs::path dir;
  fs::path path;
  std::optional<Store> store_;
};

// Turns a failure into text that can be compared. A call that unexpectedly succeeds gives "(no
// error)", so it fails the comparison instead of passing unnoticed.
std::string errors_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "(no error)";
}

// ---- the file: layout, migrations, fix-up, open failures

struct Table {
  // One table of the expected layout. The list also holds table constraints, such as
  // UNIQUE(chat_id, link), since they stand in the CREATE statement in the same way as columns.
  std::string name;
  std::vector<std::string> columns;
};

// The layout a new file must have, column declarations as the batch writes them, migrated
// columns after the rest.
const std::vector<Table> layout = {
    {"settings", {"key TEXT PRIMARY KEY", "value TEXT NOT NULL"}},
    {"projects",
     {"id TEXT PRIMARY KEY", "name TEXT NOT NULL", "path TEXT NOT NULL UNIQUE",
      "allowed TEXT NOT NULL DEFAULT '[]'", "ask_writes INTEGER NOT NULL DEFAULT 0",
      "created INTEGER NOT NULL", "mode TEXT NOT NULL DEFAULT 'auto'"}},
    {"chats",
     {"id TEXT PRIMARY KEY", "project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE",
      "parent_id TEXT REFERENCES chats(id) ON DELETE CASCADE", "role TEXT NOT NULL",
      "title TEXT NOT NULL", "brief TEXT NOT NULL DEFAULT ''",
      "status TEXT NOT NULL DEFAULT 'idle'", "note TEXT NOT NULL DEFAULT ''", "model_id TEXT",
      "harness TEXT NOT NULL DEFAULT 'hux'", "created INTEGER NOT NULL",
      "updated INTEGER NOT NULL", "mode TEXT NOT NULL DEFAULT ''", "archived INTEGER",
      "pinned INTEGER", "unread INTEGER NOT NULL DEFAULT 0", "grp TEXT"}},
    {"messages",
     {"seq INTEGER PRIMARY KEY AUTOINCREMENT", "id TEXT NOT NULL UNIQUE",
      "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE", "role TEXT NOT NULL",
      "content TEXT NOT NULL", "calls TEXT NOT NULL DEFAULT '[]'", "model_name TEXT",
      "harness TEXT", "state TEXT NOT NULL DEFAULT 'done'", "created INTEGER NOT NULL",
      "files TEXT NOT NULL DEFAULT '[]'"}},
    {"operations",
     {"id TEXT PRIMARY KEY", "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE",
      "message_id TEXT NOT NULL", "call_id TEXT NOT NULL", "tool TEXT NOT NULL",
      "args TEXT NOT NULL", "effect TEXT NOT NULL", "state TEXT NOT NULL",
      "result TEXT NOT NULL DEFAULT ''", "expect TEXT", "model_name TEXT",
      "created INTEGER NOT NULL", "updated INTEGER NOT NULL", "UNIQUE(message_id, call_id)"}},
    {"decisions",
     {"id TEXT PRIMARY KEY", "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE",
      "text TEXT NOT NULL", "created INTEGER NOT NULL"}},
    {"artifacts",
     {"id TEXT PRIMARY KEY", "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE",
      "op_id TEXT", "title TEXT NOT NULL", "link TEXT NOT NULL", "created INTEGER NOT NULL",
      "UNIQUE(chat_id, link)"}},
    {"grants",
     {"chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE", "tool TEXT NOT NULL",
      "PRIMARY KEY(chat_id, tool)"}},
    {"permits",
     {"project_id TEXT NOT NULL", "key TEXT NOT NULL", "created INTEGER NOT NULL",
      "PRIMARY KEY(project_id, key)"}},
    {"models", {"id TEXT PRIMARY KEY", "body TEXT NOT NULL", "created INTEGER NOT NULL"}},
    {"connections", {"id TEXT PRIMARY KEY", "body TEXT NOT NULL", "created INTEGER NOT NULL"}},
    {"imports",
     {"key TEXT PRIMARY KEY", "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE",
      "source TEXT NOT NULL", "count INTEGER NOT NULL", "batch TEXT NOT NULL",
      "updated INTEGER NOT NULL"}},
    {"queue",
     {"id TEXT PRIMARY KEY", "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE",
      "text TEXT NOT NULL", "files TEXT NOT NULL DEFAULT '[]'", "created INTEGER NOT NULL"}},
    {"import_removed", {"key TEXT PRIMARY KEY"}},
    {"harnesses", {"id TEXT PRIMARY KEY", "body TEXT NOT NULL", "created INTEGER NOT NULL"}},
    {"devices",
     {"id TEXT PRIMARY KEY", "name TEXT NOT NULL", "hash TEXT NOT NULL UNIQUE",
      "created INTEGER NOT NULL", "seen INTEGER NOT NULL"}},
    {"usage",
     {"receipt TEXT PRIMARY KEY", "model_id TEXT NOT NULL", "model_name TEXT NOT NULL",
      "account TEXT NOT NULL", "source TEXT NOT NULL", "input INTEGER", "output INTEGER",
      "cost REAL", "currency TEXT", "local INTEGER NOT NULL", "at INTEGER NOT NULL"}},
    {"quotas",
     {"account TEXT NOT NULL", "window TEXT NOT NULL", "label TEXT NOT NULL", "seconds INTEGER",
      "used REAL NOT NULL", "resets_at INTEGER", "fetched_at INTEGER NOT NULL",
      "PRIMARY KEY(account, window)"}},
};

// Already in the "name|sql" form that peek() gives for schema_query, so these can be compared
// without further work.
const std::vector<std::string> indexes = {
    "usage_at|CREATE INDEX usage_at ON usage(at)",
    "messages_chat|CREATE INDEX messages_chat ON messages(chat_id, seq)",
    "operations_chat|CREATE INDEX operations_chat ON operations(chat_id)",
    "decisions_chat|CREATE INDEX decisions_chat ON decisions(chat_id)",
    "chats_parent|CREATE INDEX chats_parent ON chats(parent_id)",
    "chats_project|CREATE INDEX chats_project ON chats(project_id)",
    "imports_chat|CREATE INDEX imports_chat ON imports(chat_id)",
};

// Builds the rows schema_query should return for a new file. The settings table, for instance,
// becomes "settings|CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)". The match
// is exact, down to spaces and commas.
std::vector<std::string> expected_schema() {
  std::vector<std::string> out;
  for (const auto& t : layout) {
    // The order is that of creation: the indexes come after usage and before quotas, the last
    // table. A new table placed elsewhere in the batch has to take the same place in the layout
    // list.
    if (t.name == "quotas") out.insert(out.end(), indexes.begin(), indexes.end());
    std::string sql = "CREATE TABLE " + t.name + " (";
    for (size_t i = 0; i < t.columns.size(); ++i) sql += (i ? ", " : "") + t.columns[i];
    out.push_back(t.name + "|" + sql + ")");
  }
  return out;
}

// The filter drops SQLite's own entries, such as sqlite_sequence and the automatic indexes behind
// UNIQUE. Sorting by rowid gives the order in which things were created.
constexpr const char* schema_query =
    "SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid";

TEST_F(StoreTest, NewFileGetsEveryTableIndexAndColumnInOrder) {
  store();
  EXPECT_EQ(peek(schema_query), expected_schema());
  // WAL mode is recorded in the file itself, so a separate connection can see it.
  EXPECT_EQ(one("PRAGMA journal_mode"), "wal");
  // This marker says that the mode fix-up is done. A new file has it from the start, so a later
  // opening leaves the modes chosen since then alone.
  EXPECT_EQ(one("SELECT value FROM settings WHERE key='mode_auto'"), "1");
  EXPECT_EQ(peek("SELECT name FROM pragma_table_info('quotas')"),
            (std::vector<std::string>{"account", "window", "label", "seconds", "used",
                                      "resets_at", "fetched_at"}));
  // These two settings belong to a connection and not to the file. They must be asked on the
  // store's own connection through with(); peek() would report those of its own.
  auto pragmas = store().with([](Db& db) {
    return db.all("SELECT foreign_keys, synchronous FROM pragma_foreign_keys, pragma_synchronous",
                  {}, [](const Row& r) { return fmt::format("{} {}", r.int64(0), r.int64(1)); });
  });
  EXPECT_EQ(pragmas, std::vector<std::string>{"1 2"});  // on, FULL
}

TEST_F(StoreTest, ReopeningChangesNothing) {
  auto p = store().add_project("p", "/p");
  // "edits" is the value that the mode fix-up rewrites to "auto", so a fix-up that wrongly ran
  // again on reopening would show in the dump.
  store().run("UPDATE projects SET mode='edits' WHERE id=?1", {p.id});
  close();
  auto schema = peek(schema_query);
  auto rows = dump();
  store();
  close();
  EXPECT_EQ(peek(schema_query), schema);
  EXPECT_EQ(dump(), rows);
}

// A file from before work modes: projects with the ask_writes switch and no mode; chats and
// messages without the columns added since.
constexpr const char* legacy =
    "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL UNIQUE, "
    "allowed TEXT NOT NULL DEFAULT '[]', ask_writes INTEGER NOT NULL DEFAULT 0, "
    "created INTEGER NOT NULL);"
    "CREATE TABLE chats (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id) "
    "ON DELETE CASCADE, parent_id TEXT REFERENCES chats(id) ON DELETE CASCADE, role TEXT NOT "
    "NULL, title TEXT NOT NULL, brief TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT "
    "'idle', note TEXT NOT NULL DEFAULT '', model_id TEXT, harness TEXT NOT NULL DEFAULT 'hux', "
    "created INTEGER NOT NULL, updated INTEGER NOT NULL);"
    "CREATE TABLE messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
    "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE, role TEXT NOT NULL, content "
    "TEXT NOT NULL, calls TEXT NOT NULL DEFAULT '[]', model_name TEXT, harness TEXT, state TEXT "
    "NOT NULL DEFAULT 'done', created INTEGER NOT NULL);"
    "INSERT INTO projects VALUES('asked','a','/a','[]',1,1),('free','f','/f','[]',0,2);"
    "INSERT INTO chats(id,project_id,role,title,created,updated) VALUES('c','asked','main','t',1,1);"
    "INSERT INTO messages(id,chat_id,role,content,created) VALUES('m','c','user','hi',1);";

TEST_F(StoreTest, OlderFileIsBroughtForwardOnce) {
  // The old file must exist before the first store() call, because the upgrade happens while
  // opening.
  poke(legacy);
  auto chat = store().chat("c");
  // Same tables, columns in the same order; only the creation order differs.
  auto have = peek(schema_query), want = expected_schema();
  // The old file already had projects, chats and messages, so the remaining tables were created
  // after them and the order differs from a new file. The texts can still be equal: ALTER TABLE
  // adds a column at the end of the stored CREATE statement, which is why the layout lists
  // migrated columns last.
  std::sort(have.begin(), have.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(have, want);
  EXPECT_EQ(chat.mode, "ask");  // inherited from the project that asked before writes
  EXPECT_FALSE(chat.archived || chat.pinned || chat.group || chat.unread);
  auto messages = store().messages("c");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content, "hi");
  EXPECT_EQ(one("SELECT files FROM messages"), "[]");
  // The old switch decides the mode: ask_writes 1 becomes "ask" and 0 becomes "auto".
  EXPECT_EQ(peek("SELECT id, mode FROM projects ORDER BY created"),
            (std::vector<std::string>{"asked|ask", "free|auto"}));
  EXPECT_EQ(one("SELECT value FROM settings WHERE key='mode_auto'"), "1");

  // A later "edits" is the user's own choice and stays.
  store().run("UPDATE projects SET mode='edits' WHERE id='free'");
  // Closing here makes the next store() go through opening again, this time with the marker
  // present, so "edits" must survive.
  close();
  store();
  EXPECT_EQ(store().project("free").mode, "edits");
}

TEST_F(StoreTest, ModeFixUpRunsOnlyWhereItNeverRan) {
  struct Case {
    const char* name;
    bool fixed_before;
    const char* mode_after;
  } cases[] = {{"never fixed", false, "auto"}, {"fixed before", true, "edits"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases run inside one test, so the folder is replaced by hand to give each its own file.
    // This is possible because the test uses local Store objects and leaves the fixture's store
    // closed.
    TearDown();
    SetUp();
    {
      // The inner scope ends this store before the next open, so the second one finds a closed
      // file, as after a restart.
      auto s = Store::open(path);
      s.add_project("p", "/p");
      s.run("UPDATE projects SET mode='edits'");
      // Deleting the marker imitates a file that the fix-up has never reached. Without it "edits"
      // turns into "auto"; with it "edits" stays.
      if (!c.fixed_before) s.run("DELETE FROM settings WHERE key='mode_auto'");
    }
    auto s = Store::open(path);
    EXPECT_EQ(s.projects().at(0).mode, c.mode_after);
  }
}

TEST_F(StoreTest, OpenFailures) {
  // SQLite creates a missing file but not a missing folder, so this open is bound to fail.
  auto missing = dir / "missing" / "tovo-code.db";
  EXPECT_EQ(errors_of([&] { Store::open(missing); }),
            "База задач не открывается: " + missing.string() + ": unable to open database file");
  // The same failure through what() has the path but not the engine's reason. error_text() adds
  // that reason after a colon, as compared above.
  try {
    Store::open(missing);
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "База задач не открывается: " + missing.string());
  }

  // A C string ends at the zero byte, so an engine handed this path as it is would open a database
  // named "a". The open has to fail instead. The check with rfind at position 0 means "starts
  // with", because only the beginning of the message is fixed here.
  std::string zero = (dir / "a").string() + std::string(1, '\0') + "b";
  EXPECT_EQ(errors_of([&] { Store::open(fs::path(zero)); }).rfind(
                "База задач не открывается: " + (dir / "a").string(), 0),
            0u);

  // A file that opens but is not a database fails later, with the engine's text alone.
  std::ofstream(path) << std::string(4096, 'x');
  // SQLite does not read the header when it opens a file, but at the first statement that needs
  // it. The failure therefore comes after the open step and has no path in front.
  EXPECT_EQ(errors_of([&] { Store::open(path); }), "file is not a database");
}

TEST_F(StoreTest, DatabaseDescriptorsAreCloseOnExec) {
  // A write makes sure that the log file exists and is open before the descriptors are counted.
  store().set_setting("k", "v");
  int seen = 0;
  // Linux lists the open descriptors of a process here as links to their targets. A link that
  // cannot be read is skipped, since a descriptor may close while the list is walked.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    // Comparing the beginning of the path also finds the log and shared memory files, whose names
    // are the database name plus a suffix.
    if (ec || target.string().rfind(path.string(), 0) != 0) continue;
    int fd = std::stoi(e.path().filename().string());
    // Without this flag a program started from this process would inherit the open database files.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    ++seen;
  }
  EXPECT_GE(seen, 2);  // the file and its log
}

// ---- transaction units and failed holders

TEST_F(StoreTest, AddingAMessageIsAllOrNothing) {
  // The triggers fail in ways that leave SQLite in different states. ABORT undoes the one
  // statement and leaves the transaction open. ROLLBACK ends the transaction itself, so there is
  // nothing left to roll back. FAIL keeps the changes the statement has already made. In each case
  // the caller must see the same clean result and the trigger's own text.
  struct Case {
    const char* name;
    const char* trigger;
  } cases[] = {
      {"insert refused", "BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'отказ'); END"},
      {"chat update refused", "BEFORE UPDATE ON chats BEGIN SELECT RAISE(ABORT, 'отказ'); END"},
      {"chat update fails the whole unit",
       "BEFORE UPDATE ON chats BEGIN SELECT RAISE(ROLLBACK, 'отказ'); END"},
      {"chat update fails after the insert",
       "AFTER UPDATE ON chats BEGIN SELECT RAISE(FAIL, 'отказ'); END"},
  };
  auto p = store().add_project("p", "/p");
  auto c = chat(p.id);
  // A known old time: adding a message moves the chat's "updated" to now, so finding 5 afterwards
  // proves that this step was undone too.
  store().run("UPDATE chats SET updated=5 WHERE id=?1", {c.id});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    store().run(std::string("CREATE TRIGGER refuse ") + k.trigger);
    EXPECT_EQ(errors_of([&] { store().add_message(c.id, "user", "hi", {}, "done", {}); }),
              "отказ");
    // Counted on the other connection, so it shows what is in the file and not what an unfinished
    // transaction would see.
    EXPECT_EQ(one("SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(store().chat(c.id).updated, 5);
    // The unit is closed: a single write after it is committed at once.
    store().set_setting("after", k.name);
    // If the failed unit had left its transaction open, this write would be part of it and
    // invisible from the second connection.
    EXPECT_EQ(one("SELECT value FROM settings WHERE key='after'"), k.name);
    // The trigger has the same name in each case, so it has to go before the next one is created.
    // It would also refuse the final, successful message.
    store().run("DROP TRIGGER refuse");
  }
  store().add_message(c.id, "user", "hi", {}, "done", {});
  EXPECT_EQ(one("SELECT count(*) FROM messages"), "1");
}

TEST_F(StoreTest, FinishingAnOperationIsAllOrNothing) {
  auto p = store().add_project("p", "/p");
  auto c = chat(p.id);
  auto m = store().add_message(c.id, "assistant", "", {{"k1", "write", {{"path", "a"}}}}, "done",
                               std::pair<std::string, std::string>{"m", "hux"});
  auto op = store().add_operation(c.id, m, {"k1", "write", {{"path", "a"}}}, "write", "running",
                                  "m");
  // Refusing the decision must take back the other parts of the same call as well: the operation's
  // new state and result, and the artifact.
  store().run(
      "CREATE TRIGGER refuse BEFORE INSERT ON decisions BEGIN SELECT RAISE(ABORT, 'нет'); END");
  EXPECT_EQ(errors_of([&] {
              store().finish_operation(op, "done", "записано", {{"a", "/p/a"}}, "решение");
            }),
            "нет");
  auto kept = store().operation(op.id);
  // The state is still "running" and the result empty, as add_operation left them.
  EXPECT_EQ(kept.state + "|" + kept.result, "running|");
  EXPECT_TRUE(store().artifacts(c.id).empty());
  store().set_setting("after", "1");
  EXPECT_EQ(one("SELECT value FROM settings WHERE key='after'"), "1");

  store().run("DROP TRIGGER refuse");
  // Both artifacts have the same link. Links are unique within a chat, so the second is dropped
  // without an error and the first title stays.
  store().finish_operation(op, "done", "записано", {{"a", "/p/a"}, {"a again", "/p/a"}},
                           "решение");
  auto op2 = store().add_operation(c.id, m, {"k2", "write", {}}, "write", "running", "m");
  // A later operation giving the same link under the title "b" does not replace the entry either.
  // With nullopt no decision is written, so the list below still has one.
  store().finish_operation(op2, "done", "", {{"b", "/p/a"}}, std::nullopt);
  auto arts = store().artifacts(c.id);
  ASSERT_EQ(arts.size(), 1u);
  EXPECT_EQ(arts[0].title + " " + arts[0].link, "a /p/a");
  auto decisions = store().decisions(c.id);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].text, "решение");
  EXPECT_EQ(store().operation(op.id).state + "|" + store().operation(op.id).result,
            "done|записано");
}

TEST_F(StoreTest, FailedHolderLeavesTheConnectionUsable) {
  struct Case {
    const char* name;
    std::function<void(Db&)> holder;
  } cases[] = {
      {"throws inside its own BEGIN",
       [](Db& db) {
         // A holder may start a transaction by itself and then throw before ending it. with() has
         // to close that transaction, or the following writes would land in it and "lost" would
         // remain.
         db.run("BEGIN");
         db.run("INSERT INTO settings VALUES('lost','1')");
         throw Error("сбой");
       }},
      {"throws inside a transaction",
       [](Db& db) {
         db.transaction([&] {
           db.run("INSERT INTO settings VALUES('lost','1')");
           throw Error("сбой");
         });
       }},
      {"throws while reading",
       [](Db& db) {
         // These two rows are written outside a transaction and stay. The throw comes from the row
         // callback while the SELECT still has rows to give, so the unfinished statement must be
         // reset before the connection is used again.
         db.run("INSERT INTO settings VALUES('read1','1'),('read2','2')");
         db.all("SELECT key FROM settings", {}, [](const Row&) -> int { throw Error("сбой"); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errors_of([&] { store().with(c.holder); }), "сбой");
    // An ordinary write right after the failure; reading it from the second connection shows that
    // it was committed and not caught in a leftover transaction.
    store().set_setting("after", c.name);
    EXPECT_EQ(one("SELECT value FROM settings WHERE key='after'"), c.name);
    EXPECT_EQ(one("SELECT count(*) FROM settings WHERE key='lost'"), "0");
    // Removes the rows of the reading case, and at the same time shows that a transaction can be
    // started and committed after the failure.
    store().with([](Db& db) { db.transaction([&] { db.run("DELETE FROM settings WHERE key LIKE 'read%'"); }); });
  }
}

TEST_F(StoreTest, GenericEntriesCheckWhatTheyAreGiven) {
  store().set_setting("a", "1");
  // SQLite treats a parameter that was not bound as NULL, so without this check a forgotten value
  // would turn into NULL instead of being reported.
  EXPECT_EQ(errors_of([&] { store().run("UPDATE settings SET value=?2 WHERE key=?1", {"a"}); }),
            "Запросу нужно параметров: 2, передано: 1");
  // Preparing a statement compiles only the first one in the text, so the DELETE would be dropped
  // silently. Refusing the whole text makes that visible.
  EXPECT_EQ(errors_of([&] {
              store().run("UPDATE settings SET value='2'; DELETE FROM settings");
            }),
            "В запросе больше одного оператора");
  // The value is still "1": the checks come before anything runs, so not even the first of the two
  // statements took effect.
  EXPECT_EQ(store().setting("a"), "1");
  EXPECT_EQ(store().setting("never"), std::nullopt);
  // A default string_view has a null data pointer, and SQLite binds a null text pointer as NULL,
  // which the NOT NULL column would refuse. It has to be stored as an empty text.
  store().set_setting("a", std::string_view());
  EXPECT_EQ(store().setting("a"), "");

  // More distinct reads than the cache keeps, twice over, and one nested in itself.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 40; ++i)
      EXPECT_EQ(store().all(fmt::format("SELECT {} + ?1", i), {1},
                            [](const Row& r) { return r.int64(0); }),
                std::vector<int64_t>{i + 1});
  // The inner query has the same text as the outer one, which is still being read. Sharing one
  // cached statement would reset the outer query, so the inner call needs a statement of its own.
  // The result is 2 * 3 = 6.
  auto nested = store().with([](Db& db) {
    return db.all("SELECT ?1", {2}, [&](const Row& r) {
      return r.int64(0) * db.all("SELECT ?1", {3}, [](const Row& q) { return q.int64(0); })[0];
    });
  });
  EXPECT_EQ(nested, std::vector<int64_t>{6});
}

TEST_F(StoreTest, BodiesComeInOrderOfFirstSaveAndFailWhole) {
  // "c" has the earliest time and comes first. "b" and "a" share the time 5 and keep the order of
  // insertion rather than of their ids, which gives 0, 2, 1.
  store().run("INSERT INTO models VALUES('b','{\"n\":2}',5),('a','{\"n\":1}',5),"
              "('c','{\"n\":0}',1)");
  store().run("INSERT INTO connections VALUES('x','{\"n\":9}',1)");
  auto read = [](std::string_view text) {
    auto v = nlohmann::json::parse(text);  // a strict reader: throws on bad text
    return v.at("n").get<int>();
  };
  EXPECT_EQ(store().bodies(BodyTable::models, read), (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(store().bodies(BodyTable::connections, read), std::vector<int>{9});
  EXPECT_TRUE(store().bodies(BodyTable::harnesses, read).empty());
  store().run("INSERT INTO models VALUES('bad','{',9)");
  // The error thrown by the reading function comes through to the caller. One bad row fails the
  // list, and no partial result is returned.
  EXPECT_NE(errors_of([&] { store().bodies(BodyTable::models, read); }).find("parse error"),
            std::string::npos);
}

// ---- deletion cascades

TEST_F(StoreTest, DeletingChatsAndProjectsTakesEverythingBelow) {
  // One tree three levels deep and a separate chat in the same project, so the first deletion has
  // something to take and something to spare.
  auto p = store().add_project("p", "/p");
  auto root = chat(p.id);
  auto child = chat(p.id, root.id);
  auto grandchild = chat(p.id, child.id);
  auto other = chat(p.id);
  // Each chat gets one row in each dependent table, so a count below equals the number of chats
  // left.
  for (const auto& c : {root, child, grandchild, other}) {
    auto m = store().add_message(c.id, "assistant", "x", {}, "done", {});
    auto op = store().add_operation(c.id, m, {"k", "read", {}}, "read", "running", "m");
    store().finish_operation(op, "done", "ok", {{"a", "/a"}}, "d");
    store().push_queue(c.id, "later", {});
    store().run("INSERT INTO grants VALUES(?1,'read')", {c.id});
    store().run("INSERT INTO imports VALUES(?1,?2,'codex',1,'b',1)", {"key" + c.id, c.id});
  }
  store().run("INSERT INTO permits VALUES(?1,'shell',1)", {p.id});
  // All counts in one string, so a failure shows at once which table kept or lost rows.
  auto counts = [&] {
    std::string out;
    for (auto t : {"chats", "messages", "operations", "decisions", "artifacts", "grants", "queue",
                   "imports", "permits"})
      out += fmt::format("{}={} ", t, one(fmt::format("SELECT count(*) FROM {}", t)));
    return out;
  };
  // Deleting the root removes its child and grandchild through parent_id, and their rows through
  // chat_id. Of four chats one remains. This depends on foreign keys being switched on for the
  // store's connection.
  store().run("DELETE FROM chats WHERE id=?1", {root.id});
  EXPECT_EQ(counts(),
            "chats=1 messages=1 operations=1 decisions=1 artifacts=1 grants=1 queue=1 "
            "imports=1 permits=1 ");
  EXPECT_EQ(store().chats().at(0).id, other.id);
  store().run("DELETE FROM projects WHERE id=?1", {p.id});
  // Deleting the project takes the last chat with everything under it. The permit stays, since
  // permits.project_id has no foreign key; code that deletes projects must not count on the
  // database to clear it.
  EXPECT_EQ(counts(),
            "chats=0 messages=0 operations=0 decisions=0 artifacts=0 grants=0 queue=0 "
            "imports=0 permits=1 ");
}

// ---- chats and projects

TEST_F(StoreTest, FamilyIsRootThenBreadthFirstNewestSiblingFirst) {
  auto p = store().add_project("p", "/p");
  auto root = chat(p.id, std::nullopt, "R");
  auto x = chat(p.id, root.id, "X");
  auto y = chat(p.id, root.id, "Y");
  auto x1 = chat(p.id, x.id, "X1");
  auto y1 = chat(p.id, y.id, "Y1");
  auto alone = chat(p.id, std::nullopt, "A");
  int64_t t = 100;
  // The times are given in this order: X1 101, R 102, X 103, Y1 104, Y 105, A 106. Y is newer than
  // X and so comes first among the children, and Y1 comes before X1 on the next level.
  for (const auto& c : {x1, root, x, y1, y, alone})  // Y updated after X
    store().run("UPDATE chats SET updated=?2 WHERE id=?1", {c.id, ++t});
  auto titles = [&](const Chat& c) {
    std::string out;
    for (const auto& f : store().family(c.id)) out += f.title + " ";
    return out;
  };
  // Whichever member is asked for, the answer is the whole family starting at the root, not just
  // the part below that member.
  for (const auto& c : {root, x, y, x1, y1}) EXPECT_EQ(titles(c), "R Y X Y1 X1 ") << c.title;
  EXPECT_EQ(titles(alone), "A ");
  EXPECT_EQ(errors_of([&] { store().family("nobody"); }), "Чат не найден");
}

TEST_F(StoreTest, FamilyOfDamagedParentLinksFailsInsteadOfLooping) {
  auto p = store().add_project("p", "/p");
  auto a = chat(p.id);
  auto b = chat(p.id, a.id);
  auto self = chat(p.id);
  // The two chats become each other's parent, and below one becomes its own. The foreign key
  // accepts both, since the parents exist, but climbing to a root would never end. The lookup has
  // to give up with an error.
  store().run("UPDATE chats SET parent_id=?2 WHERE id=?1", {a.id, b.id});
  store().run("UPDATE chats SET parent_id=id WHERE id=?1", {self.id});
  for (const auto& c : {a, b, self})
    EXPECT_EQ(errors_of([&] { store().family(c.id); }), "Чат не найден");
  // A missing ancestor, which only a file written without foreign keys can hold.
  auto orphan = chat(p.id);
  // The foreign key switch belongs to the connection, so turning it off here does not affect the
  // store. The store itself could not write this row.
  poke("PRAGMA foreign_keys=OFF; UPDATE chats SET parent_id='gone' WHERE id='" + orphan.id + "'");
  EXPECT_EQ(errors_of([&] { store().family(orphan.id); }), "Чат не найден");
}

TEST_F(StoreTest, ChatsReadWithTheirEffectiveMode) {
  auto p = store().add_project("p", "/p");
  auto fresh = chat(p.id);
  // The defaults of a new chat: idle, no note, read, not archived, pinned or grouped. Its mode is
  // already the effective one, "auto" from the project, and both times are equal.
  EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", fresh.status, fresh.note, fresh.unread,
                        fresh.archived.has_value(), fresh.pinned.has_value(),
                        fresh.group.has_value(), fresh.mode, fresh.created == fresh.updated),
            "idle||false|false|false|false|auto|true");

  struct Case {
    const char* name;
    const char* chat_mode;
    const char* project_mode;
    const char* effective;
  } cases[] = {{"own mode", "plan", "ask", "plan"},
               {"project's mode", "", "ask", "ask"},
               {"neither", "", "", "auto"}};
  // The chat's own mode wins if it is not empty, then the project's, then "auto". So "plan" over
  // "ask" gives "plan", and two empty values give "auto".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store().run("UPDATE chats SET mode=?2 WHERE id=?1", {fresh.id, c.chat_mode});
    store().run("UPDATE projects SET mode=?2 WHERE id=?1", {p.id, c.project_mode});
    EXPECT_EQ(store().chat(fresh.id).mode, c.effective);
    // family() must resolve the mode in the same way as chat(), or one chat would show different
    // modes depending on how it was read.
    EXPECT_EQ(store().family(fresh.id).at(0).mode, c.effective);
  }
}

TEST_F(StoreTest, ChatWritesAndTheListOrder) {
  auto p = store().add_project("p", "/p");
  auto a = chat(p.id, std::nullopt, "a");
  auto b = chat(p.id, std::nullopt, "b");
  // Fixed, distant times put b above a, so any move in the list must come from the calls below and
  // not from the clock.
  store().run("UPDATE chats SET updated=1 WHERE id=?1", {a.id});
  store().run("UPDATE chats SET updated=2 WHERE id=?1", {b.id});
  auto order = [&] {
    std::string out;
    for (const auto& c : store().chats()) out += c.title;
    return out;
  };
  store().set_chat_text(a.id, "a2", "brief");
  // Changing the title and the brief does not touch "updated", so the chat stays in its place. A
  // status change does, and moves it to the top.
  EXPECT_EQ(order(), "ba2");
  store().set_status(a.id, "pause", "why");
  EXPECT_EQ(order(), "a2b");
  store().set_chat_model(b.id, "model");
  auto ra = store().chat(a.id);
  EXPECT_EQ(ra.title + "|" + ra.brief + "|" + ra.status + "|" + ra.note, "a2|brief|pause|why");
  EXPECT_EQ(store().chat(b.id).model_id, "model");

  // Both a missing project and a missing parent are refused by the foreign keys, and no chat is
  // left behind, as the count shows.
  EXPECT_EQ(errors_of([&] { chat("nope"); }), "FOREIGN KEY constraint failed");
  EXPECT_EQ(errors_of([&] { chat(p.id, "nope"); }), "FOREIGN KEY constraint failed");
  EXPECT_EQ(store().chats().size(), 2u);
}

TEST_F(StoreTest, ProjectsAreOnePerFolder) {
  auto first = store().add_project("first", "/same");
  // The folder identifies a project. Adding it again returns the existing one, and the new name is
  // ignored.
  auto again = store().add_project("second", "/same");
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.name, "first");
  EXPECT_EQ(first.mode, "auto");
  EXPECT_TRUE(first.allowed.empty());
  store().add_project("other", "/other");
  ASSERT_EQ(store().projects().size(), 2u);
  EXPECT_EQ(store().projects()[0].id, first.id);  // oldest first

  first.name = "renamed";
  // save_project does not write the path: the stored one stays "/same", while the name, the
  // allowed list and the mode change.
  first.path = "/ignored";
  first.allowed = {"/x", "/y"};
  first.mode = "plan";
  store().save_project(first);
  auto saved = store().project(first.id);
  EXPECT_EQ(fmt::format("{}|{}|{}|{}", saved.name, saved.path, fmt::join(saved.allowed, ","),
                        saved.mode),
            "renamed|/same|/x,/y|plan");
  // The allowed list is stored as compact JSON text in one column.
  EXPECT_EQ(one("SELECT allowed FROM projects WHERE id='" + first.id + "'"), R"(["/x","/y"])");
}

// ---- messages, queue, operations

TEST_F(StoreTest, MessagesKeepTheirOrderAndFields) {
  auto p = store().add_project("p", "/p");
  auto c = chat(p.id);
  auto other = chat(p.id);
  // Older than the other chat, which is older than anything written now: a chat made in the
  // same millisecond as the message would tie with it, and ties go to the newer row.
  store().run("UPDATE chats SET updated=1 WHERE id=?1", {c.id});
  store().run("UPDATE chats SET updated=2 WHERE id=?1", {other.id});
  auto user = store().add_message(c.id, "user", "вопрос", {}, "done", std::nullopt);
  EXPECT_EQ(store().chats().at(0).id, c.id);  // moved to the top without a status change
  // The pair is the model name and the harness. Without it, as for the user's message above, both
  // columns stay NULL rather than empty.
  auto answer = store().add_message(c.id, "assistant", "ответ",
                                    {{"call1", "read", {{"path", "a"}, {"z", 1}}}}, "stopped",
                                    std::pair<std::string, std::string>{"model", "hux"});
  // Files are attached after the message exists, by its id. The first message gets them here,
  // although another has been added since.
  store().set_message_files(user, {{"f.png", "f.png", "image", 3}});
  // A message in another chat, which must not turn up in the list read below.
  store().add_message(other.id, "user", "elsewhere", {}, "done", std::nullopt);

  EXPECT_EQ(peek("SELECT calls, model_name, harness FROM messages WHERE chat_id='" + c.id +
                 "' ORDER BY seq"),
            (std::vector<std::string>{R"([]|NULL|NULL)",
                                      R"([{"id":"call1","name":"read","args":{"path":"a","z":1}}]|model|hux)"}));
  auto ms = store().messages(c.id);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].id, user);
  EXPECT_EQ(ms[0].files.at(0).kind, "image");
  EXPECT_EQ(ms[1].id, answer);
  EXPECT_EQ(ms[1].state, "stopped");
  EXPECT_EQ(ms[1].calls.at(0).args["path"], "a");
  EXPECT_EQ(ms[1].model_name, "model");
  EXPECT_EQ(ms[1].harness, "hux");
}

TEST_F(StoreTest, QueueAndOperations) {
  auto p = store().add_project("p", "/p");
  auto c = chat(p.id);
  store().push_queue(c.id, "first", {});
  store().push_queue(c.id, "second", {{"a.txt", "a.txt", "text", 1}});
  auto q = store().queue(c.id);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].text + q[1].text + q[1].files.at(0).name, "firstseconda.txt");
  // drop_queue returns how many rows it removed. A caller can therefore tell the first removal, 1,
  // from a repeat on an entry that is already gone, 0.
  EXPECT_EQ(store().drop_queue(q[0].id), 1);
  EXPECT_EQ(store().drop_queue(q[0].id), 0);

  // Many operations within one millisecond still come back in insertion order.
  std::vector<std::string> made;
  // These operations can share a creation time, so sorting by time alone would leave their order
  // open.
  for (int i = 0; i < 30; ++i)
    made.push_back(store()
                       .add_operation(c.id, "m", {fmt::format("k{}", i), "shell", {{"i", i}}},
                                      "external", "approval", "model")
                       .id);
  std::vector<std::string> read;
  for (const auto& o : store().operations(c.id)) read.push_back(o.id);
  EXPECT_EQ(read, made);

  // Finds an operation by message and call id together. "k3" was made with i = 3, which shows in
  // the arguments.
  auto op = store().operation_for("m", "k3");
  ASSERT_TRUE(op);
  EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}|{}", op->tool, op->args.dump(), op->effect, op->state,
                        op->expect.has_value(), op->model_name.value_or("-")),
            R"(shell|{"i":3}|external|approval|false|model)");
  EXPECT_FALSE(store().operation_for("m", "nope"));
  // One call of a message can have only one operation. Recording it again is an error and does not
  // replace the first one.
  EXPECT_EQ(errors_of([&] { store().add_operation(c.id, "m", {"k3", "x", {}}, "read", "done", ""); }),
            "UNIQUE constraint failed: operations.message_id, operations.call_id");

  store().set_operation(op->id, "done", std::string("вывод"));
  // With nullopt the state changes and the stored result stays. An empty string is a value and
  // does clear it, as the last step shows.
  store().set_operation(op->id, "failed", std::nullopt);
  EXPECT_EQ(store().operation(op->id).result, "вывод");
  store().set_operation(op->id, "done", std::string(""));
  EXPECT_EQ(store().operation(op->id).result, "");
}

TEST_F(StoreTest, UnknownIds) {
  auto p = store().add_project("p", "/p");
  auto c = chat(p.id);
  struct Failing {
    const char* name;
    std::function<void()> call;
    const char* error;
  } failing[] = {
      {"chat", [&] { store().chat("x"); }, "Чат не найден"},
      {"project", [&] { store().project("x"); }, "Проект не найден"},
      {"operation", [&] { store().operation("x"); }, "Действие не найдено"},
      {"message to no chat", [&] { store().add_message("x", "user", "t", {}, "done", {}); },
       "FOREIGN KEY constraint failed"},
      {"queue to no chat", [&] { store().push_queue("x", "t", {}); },
       "FOREIGN KEY constraint failed"},
      {"operation to no chat",
       [&] { store().add_operation("x", "m", {"k", "read", {}}, "read", "done", ""); },
       "FOREIGN KEY constraint failed"},
  };
  // The dump is taken once. The failing calls and then the calls that succeed without effect are
  // both compared with it.
  std::string before = dump();
  for (const auto& f : failing) EXPECT_EQ(errors_of(f.call), f.error) << f.name;
  EXPECT_EQ(dump(), before);

  // Writes to an id that is not there change nothing and succeed.
  store().set_status("x", "done", "");
  store().set_chat_text("x", "t", "b");
  store().set_chat_model("x", "m");
  store().save_project({"x", "n", "/n", {}, "plan"});
  store().set_operation("x", "done", std::string("r"));
  store().set_message_files("x", {});
  EXPECT_EQ(store().drop_queue("x"), 0);
  // The chat id is real and only the operation is unknown, so a foreign key cannot be what stops
  // the write. The call has to succeed and change nothing.
  Operation ghost;
  ghost.id = "x";
  ghost.chat_id = c.id;
  store().finish_operation(ghost, "done", "r", {}, std::nullopt);
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(store().messages("x").empty() && store().queue("x").empty() &&
              store().operations("x").empty() && store().artifacts("x").empty() &&
              store().decisions("x").empty());
}

TEST_F(StoreTest, UnreadableStoredJsonReadsAsEmpty) {
  auto p = store().add_project("p", "/p");
  auto good = store().add_project("q", "/q");
  auto c = chat(p.id);
  auto m = store().add_message(c.id, "assistant", "text", {}, "done", {});
  store().push_queue(c.id, "later", {});
  auto op = store().add_operation(c.id, m, {"k", "read", {{"a", 1}}}, "read", "done", "");
  // Valid JSON of the wrong shape: an array with a number where paths belong. The good project
  // next to it shows that one bad list does not affect another row.
  store().run("UPDATE projects SET allowed='[1]' WHERE id=?1", {p.id});
  store().run("UPDATE projects SET allowed='[\"/ok\"]' WHERE id=?1", {good.id});
  // One column is no JSON at all, the other is an object where an array is expected. Both read as
  // empty lists while the message text remains available.
  store().run("UPDATE messages SET calls='not json', files='{}'");
  store().run("UPDATE queue SET files='[{\"id\":1}]'");
  store().run("UPDATE operations SET args='{'");

  EXPECT_TRUE(store().project(p.id).allowed.empty());
  EXPECT_EQ(store().project(good.id).allowed, std::vector<std::string>{"/ok"});
  auto msg = store().messages(c.id).at(0);
  EXPECT_TRUE(msg.calls.empty() && msg.files.empty());
  EXPECT_EQ(msg.content, "text");
  EXPECT_TRUE(store().queue(c.id).at(0).files.empty());
  // Unreadable arguments come back as a JSON null, not as an empty object, so code that uses them
  // must be ready for null.
  EXPECT_TRUE(store().operation(op.id).args.is_null());

  // Any other misfit fails the whole read.
  store().run("UPDATE chats SET updated='soon' WHERE id=?1", {c.id});
  // SQLite keeps a text that is not a number even in an INTEGER column, so the wrong type can
  // really be stored. Here the read fails and names the column, unlike the JSON columns above,
  // which fall back to empty.
  EXPECT_EQ(errors_of([&] { store().chats(); }),
            "Столбец 10 (updated): ожидался тип Integer, в базе Text");
}

// ---- many threads

TEST_F(StoreTest, ManyThreadsShareTheStore) {
  auto p = store().add_project("p", "/p");
  constexpr int threads = 8, rounds = 40;
  std::vector<std::string> chats;
  // The chats are made before the threads start, which also opens the store while there is only
  // one thread. The vector does not change afterwards, so the threads can read it without a lock.
  for (int t = 0; t < threads; ++t) chats.push_back(chat(p.id).id);
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      try {
        const auto& id = chats[t];
        for (int i = 0; i < rounds; ++i) {
          // The call id "k" can repeat in each round because it needs to be unique only within one
          // message, and the message is new.
          auto m = store().add_message(id, "assistant", "x", {{"k", "read", {}}}, "done", {});
          auto op = store().add_operation(id, m, {"k", "read", {}}, "read", "running", "");
          // The links run from "/0" to "/39" and differ within a chat, so none is dropped as a
          // duplicate and the artifact count below can be exact.
          store().finish_operation(op, "done", "ok", {{"a", fmt::format("/{}", i)}}, "d");
          store().push_queue(id, "q", {});
          // Only this thread uses this chat's queue, so its first entry is the one just pushed,
          // and the queue ends up empty.
          store().drop_queue(store().queue(id).at(0).id);
          store().set_status(id, "work", "");
          store().family(id);
          store().set_setting(fmt::format("t{}", t), std::to_string(i));
          // A holder that fails midway must not disturb the others.
          try {
            store().with([&](Db& db) {
              // The rollback of this transaction must undo only its own insert. If calls from
              // other threads could slip into it, their rows would vanish and the totals below
              // would be too low.
              db.transaction([&] {
                db.run("INSERT INTO settings VALUES('lost','1')");
                throw Error("сбой");
              });
            });
          } catch (const Error&) {
          }
        }
      } catch (const std::exception& e) {
        // An exception leaving a thread function would end the whole process, so it is recorded as
        // a test failure here.
        ADD_FAILURE() << error_text(e);
        ++failures;
      }
    });
  // The counts are read after all threads have finished; before that they would still be moving.
  for (auto& t : pool) t.join();
  EXPECT_EQ(failures, 0);
  // 8 threads with 40 rounds each give 320 messages, finished operations and artifacts. A lower
  // number means a lost write, a higher one a repeated write.
  auto total = threads * rounds;
  EXPECT_EQ(one("SELECT count(*) FROM messages"), std::to_string(total));
  EXPECT_EQ(one("SELECT count(*) FROM operations WHERE state='done'"), std::to_string(total));
  EXPECT_EQ(one("SELECT count(*) FROM artifacts"), std::to_string(total));
  EXPECT_EQ(one("SELECT count(*) FROM queue"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM settings WHERE key='lost'"), "0");
  // Each thread wrote its own setting in order, so the value left is that of the last round, 39.
  for (int t = 0; t < threads; ++t)
    EXPECT_EQ(store().setting(fmt::format("t{}", t)), std::to_string(rounds - 1));
}

}  // namespace
}  // namespace tovo
