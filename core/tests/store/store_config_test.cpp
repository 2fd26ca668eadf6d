// The configuration tables in a real database file: settings, models, connections, harness
// entries, devices, grants and permits; and which models run on this computer.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/store.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;

// Each test works on its own database in a fresh folder named with new_id(), so two tests never
// meet in one file. The store sits in an optional because it can be opened only once the folder
// exists and must be closed at a chosen moment.
class StoreConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("store_config_test_" + new_id());
    fs::create_directories(dir);
    store.emplace(Store::open(dir / "tovo-code.db"));
  }
  // The store is closed before its folder goes, so the database is not deleted under an open
  // connection. The error_code form of remove_all keeps a failed cleanup from throwing out of the
  // teardown.
  void TearDown() override {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One text column of a query.
  std::vector<std::string> texts(std::string_view sql) {
    return store->all(sql, {}, [](const Row& r) { return r.text(0); });
  }

  // Makes a project for every chat. The path needs a fresh id because projects are unique by path.
  // The harness is just a name here: tests also pass one that has no saved entry.
  Chat chat_with(const std::optional<std::string>& model_id, std::string_view harness) {
    auto project = store->add_project("p", "/p/" + new_id());
    return store->add_chat(project.id, std::nullopt, "", "t", "", model_id, harness);
  }

  static Model model_named(std::string id, std::string name) {
    Model m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.kind = "cloud";
    m.base_url = "https://api.example.com/v1";
    return m;
  }

  // Waits until the clock has moved, so two writes get different times.
  static void tick() {
    // Times are kept in milliseconds, so two quick writes could tie and an order by time would
    // prove nothing. The short sleep keeps the wait to about one step of the clock.
    auto start = now_ms();
    while (now_ms() == start) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  fs::path dir;
  std::optional<Store> store;
};

TEST_F(StoreConfigTest, SettingNeverWrittenIsAbsentAndEmptyIsEmpty) {
  // Absent and empty are different answers: nullopt means no row, while "" is a value somebody
  // stored.
  EXPECT_EQ(store->setting("theme"), std::nullopt);
  store->set_setting("theme", "");
  EXPECT_EQ(store->setting("theme"), std::optional<std::string>(""));
  store->set_setting("theme", "dark");
  EXPECT_EQ(store->setting("theme"), std::optional<std::string>("dark"));
}

TEST_F(StoreConfigTest, SavingAgainKeepsOneRowTheNewBodyAndTheFirstPlace) {
  store->save_model(model_named("a", "first"));
  tick();
  store->save_model(model_named("b", "other"));
  // The first creation time is noted before the second save. The clock moves in between, so a save
  // that renewed the time would show up in the comparison below.
  auto created = texts("SELECT CAST(created AS TEXT) FROM models WHERE id='a'");
  tick();
  store->save_model(model_named("a", "second"));

  auto models = store->models();
  ASSERT_EQ(models.size(), 2u);
  // "a" was saved last but keeps the first place, because the order follows the first save and not
  // the latest one.
  EXPECT_EQ(models[0].id, "a");
  EXPECT_EQ(models[0].name, "second");
  EXPECT_EQ(models[1].id, "b");
  EXPECT_EQ(texts("SELECT CAST(created AS TEXT) FROM models WHERE id='a'"), created);
  EXPECT_EQ(store->model("a").name, "second");
  try {
    store->model("gone");
    FAIL() << "an unknown model was found";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Модель не найдена, выберите другую");
  }

  // The same pattern for the other two body tables.
  store->save_link(Link{"l", "one", "http", "http://127.0.0.1:1/mcp", "", true, ""});
  // Same id with the other fields all changed: a single row with the new values means the body was
  // replaced as a whole, not merged.
  store->save_link(Link{"l", "two", "stdio", "", "server", false, "h"});
  auto links = store->links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].name, "two");
  EXPECT_EQ(links[0].command, "server");
  EXPECT_FALSE(links[0].enabled);

  // There is no clock wait between these saves, so h1 must come before h2 even when both get the
  // same creation time.
  store->save_harness({"h1", "Mine", "/h/1", "be brief"});
  store->save_harness({"h2", "Yours", "/h/2", ""});
  store->save_harness({"h1", "Mine again", "/h/1", "be briefer"});
  auto entries = store->harnesses();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "Mine again");
  EXPECT_EQ(entries[0].instructions, "be briefer");
  EXPECT_EQ(entries[1].id, "h2");

  // The body is the record's stored form, whole.
  EXPECT_EQ(texts("SELECT body FROM harnesses WHERE id='h2'"),
            std::vector<std::string>{harness::stored_saved({"h2", "Yours", "/h/2", ""})});
}

TEST_F(StoreConfigTest, OneUnreadableBodyFailsTheWholeList) {
  store->save_model(model_named("good", "g"));
  store->save_link(Link{"good", "g", "http", "", "", true, ""});
  store->save_harness({"good", "g", "", ""});
  struct Case {
    const char* table;
    const char* body;
  };
  // Three ways to be unreadable: null where a string belongs, text that is not JSON, and a number
  // where a string belongs. Plain SQL puts them in, past the save methods.
  for (auto c : {Case{"models", "{\"id\":\"bad\",\"name\":null}"}, Case{"connections", "not json"},
                 Case{"harnesses", "{\"id\":\"bad\",\"name\":5}"}}) {
    // A table name cannot be a bound parameter in SQL, so it is formatted into the text; the body
    // and the time are bound.
    store->run(fmt::format("INSERT INTO {} VALUES('bad',?1,?2)", c.table), {c.body, now_ms()});
  }
  EXPECT_THROW(store->models(), Error);
  EXPECT_THROW(store->model("good"), Error);  // the list as a whole, not just the bad row
  EXPECT_THROW(store->links(), Error);
  EXPECT_THROW(store->harnesses(), Error);

  // Keys a record does not know are skipped, so a body of a newer layout still reads.
  store->run("DELETE FROM models WHERE id='bad'");
  // This body also lacks the name and the remaining fields, so missing keys must be accepted as
  // well as unknown ones. The count of two is "good" plus "new".
  store->run("INSERT INTO models VALUES('new','{\"id\":\"new\",\"later\":[1]}',?1)", {now_ms()});
  EXPECT_EQ(store->models().size(), 2u);
}

TEST_F(StoreConfigTest, RemovingAModelClearsItFromItsChats) {
  store->save_model(model_named("m", "m"));
  store->save_model(model_named("k", "k"));
  auto used = chat_with("m", "hux");
  auto other = chat_with("k", "hux");
  store->remove_model("m");
  EXPECT_EQ(store->models().size(), 1u);
  // The chat's model_id column has no foreign key, so nothing in the database clears it:
  // remove_model has to do it, or the chat would keep pointing at a model that is gone.
  EXPECT_EQ(store->chat(used.id).model_id, std::nullopt);
  EXPECT_EQ(store->chat(other.id).model_id, std::optional<std::string>("k"));
  store->remove_model("never there");  // changes nothing and succeeds
  EXPECT_EQ(store->models().size(), 1u);
}

TEST_F(StoreConfigTest, RemovingAHarnessEntryMovesItsChatsToHux) {
  store->save_harness({"mine", "Mine", "/h", ""});
  auto moved = chat_with(std::nullopt, "mine");
  // "other" has no saved entry at all. Such a chat must stay as it is, since only chats naming the
  // removed entry move.
  auto kept = chat_with(std::nullopt, "other");
  store->remove_harness("mine");
  EXPECT_TRUE(store->harnesses().empty());
  EXPECT_EQ(store->chat(moved.id).harness, "hux");
  EXPECT_EQ(store->chat(kept.id).harness, "other");

  store->save_link(Link{"l", "l", "http", "", "", true, ""});
  store->remove_link("l");
  // Removing the same id twice shows that an id already gone is no error.
  store->remove_link("l");
  EXPECT_TRUE(store->links().empty());
}

TEST_F(StoreConfigTest, ModelLocal) {
  struct Case {
    const char* kind;
    const char* base_url;
    bool local;
  };
  // The kind can settle the answer: "file" is local even with a public address, and "account" is
  // not. For "server" the host must be loopback: 127.x.x.x, [::1], or localhost in either case. A
  // private network address, a name that merely begins with localhost, and an address without a
  // scheme do not count.
  const Case cases[] = {
      {"server", "http://127.0.0.1:8080/v1", true},
      {"server", "http://127.0.0.1:1", true},
      {"server", "http://127.0.0.1/v1", true},
      {"server", "http://127.3.4.5:11434", true},
      {"server", "http://LOCALHOST:11434/v1", true},
      {"server", "http://[::1]:8080", true},
      {"cloud", "https://api.openai.com/v1", false},
      {"server", "http://192.168.1.10:8080", false},
      {"server", "http://localhost.example.com", false},
      {"server", "", false},
      {"server", "not a url", false},
      {"server", "127.0.0.1:8080", false},
      {"file", "", true},
      {"file", "https://api.openai.com/v1", true},
      {"account", "", false},
  };
  for (const auto& c : cases) {
    Model m;
    m.kind = c.kind;
    m.base_url = c.base_url;
    EXPECT_EQ(Model::local(m), c.local) << c.kind << " " << c.base_url;
  }
}

TEST_F(StoreConfigTest, DevicesByDigestAndLastSeenFirst) {
  const std::string first(64, 'a'), second(64, 'b');
  store->add_device("Phone", first);
  tick();
  store->add_device("Tablet", second);

  // device_by turns a digest into the device's id, which the other device calls take. The id is 32
  // characters long, so it cannot be confused with the 64-character digest.
  auto a = store->device_by(first), b = store->device_by(second);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(store->device_by(std::string(64, 'c')), std::nullopt);
  EXPECT_TRUE(store->has_device(*a));
  EXPECT_FALSE(store->has_device("nope"));

  auto list = store->devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Tablet");  // the newer one until the other makes a request
  EXPECT_EQ(list[0].created, list[0].seen);
  // Without this wait the new "seen" time could equal the creation time or the Tablet's time, and
  // both the order and the strict comparison below would be left to chance.
  tick();
  store->seen_device(*a);
  list = store->devices();
  EXPECT_EQ(list[0].id, *a);
  EXPECT_EQ(list[0].name, "Phone");
  EXPECT_GT(list[0].seen, list[0].created);

  store->remove_device(*b);
  store->remove_device("nope");
  // Marking an unknown device as seen must not create it; the count of one below covers this too.
  store->seen_device("nope");
  EXPECT_EQ(store->devices().size(), 1u);
}

TEST_F(StoreConfigTest, DuplicateDigestIsRefusedAndNothingStored) {
  const std::string digest(64, 'd');
  store->add_device("Phone", digest);
  try {
    store->add_device("Other phone", digest);
    FAIL() << "a second device got the same digest";
  } catch (const Error& e) {
    // The engine's own text reaches the caller: the uniqueness of the digest is kept by the
    // table's constraint.
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: devices.hash");
  }
  auto list = store->devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Phone");
}

TEST_F(StoreConfigTest, GrantsBelongToOneChat) {
  auto chat = chat_with(std::nullopt, "hux");
  auto other = chat_with(std::nullopt, "hux");
  EXPECT_FALSE(store->granted(chat.id, "shell:ls"));
  store->grant(chat.id, "shell:ls");
  // The pair of chat and tool is the table's primary key, so a plain second insert would fail.
  // Granting again has to be accepted quietly.
  store->grant(chat.id, "shell:ls");
  store->grant(chat.id, "write");
  EXPECT_TRUE(store->granted(chat.id, "shell:ls"));
  EXPECT_FALSE(store->granted(other.id, "shell:ls"));
  store->clear_grants(chat.id);
  EXPECT_FALSE(store->granted(chat.id, "shell:ls"));
  EXPECT_FALSE(store->granted(chat.id, "write"));
}

TEST_F(StoreConfigTest, PermitsKeepTheirFirstTimeAndListOldestFirst) {
  store->permit("p", "b");
  auto first = texts("SELECT CAST(created AS TEXT) FROM permits WHERE key='b'");
  tick();
  store->permit("p", "a");
  tick();
  // Permitting "b" again must not renew its time. If it did, the list below would be a, b; sorting
  // by key would give the same wrong order.
  store->permit("p", "b");
  EXPECT_EQ(texts("SELECT CAST(created AS TEXT) FROM permits WHERE key='b'"), first);
  EXPECT_EQ(store->permits("p"), (std::vector<std::string>{"b", "a"}));

  store->permit("", "site:example.com");  // every project's
  // The empty project id is a scope of its own. permitted() looks only at the id it is given, so
  // asking for "p" does not find a permit stored under "".
  EXPECT_TRUE(store->permitted("", "site:example.com"));
  EXPECT_FALSE(store->permitted("p", "site:example.com"));
  EXPECT_TRUE(store->permitted("p", "a"));
  EXPECT_EQ(store->permits("q"), std::vector<std::string>{});

  store->drop_permit("p", "b");
  store->drop_permit("p", "never");
  EXPECT_EQ(store->permits("p"), std::vector<std::string>{"a"});
  EXPECT_FALSE(store->permitted("p", "b"));
}

}  // namespace
}  // namespace tovo
