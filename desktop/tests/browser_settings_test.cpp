// The in-app browser's saved settings when the store cannot read them: the failure is
// reported and the stored value stays as it was.
#include <sqlite3.h>

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "browser.h"
#include "core_link.h"
#include "support/support.h"

namespace tovo::desktop {
namespace {

// A value the store holds as a blob: the settings reader refuses it as a failed read.
constexpr const char* unreadable = "X'5b5d'";
constexpr const char* unreadable_text = "Столбец 0 (value): ожидался тип Text, в базе Blob";

class BrowserSettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The core stays open for the life of the process, as in the program.
    open_core(dir.path, [](const CoreEvent&) {});
    // The test thread plays the GTK thread, so webview steps run in place.
    g_main_context_acquire(g_main_context_default());
  }

  // Runs one statement on the program's database through a connection of its own.
  static void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / "tovo-code.db").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // The stored value's type and text, as "type text".
  static std::string stored(const std::string& key) {
    sqlite3* db = nullptr;
    std::string out = "missing";
    if (sqlite3_open((dir.path / "tovo-code.db").c_str(), &db) != SQLITE_OK) return out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT typeof(value), CAST(value AS TEXT) FROM settings WHERE key=?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) == SQLITE_ROW)
      out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + " " +
            reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }

  static inline test::TempDir dir{"tovo-browser"};
};

// The saved tabs: a failed read stops the start (no empty list is saved over them later).
TEST_F(BrowserSettings, UnreadableTabsStopTheStartAndStayStored) {
  sql(fmt::format("INSERT OR REPLACE INTO settings VALUES('tabs', {})", unreadable));
  EXPECT_EQ(test::outcome([] { browser::create(dir.path); }), unreadable_text);
  EXPECT_EQ(stored("tabs"), "blob []");

  // A readable list starts as before.
  sql("UPDATE settings SET value='[[\"https://example.com/\",\"Пример\"]]' WHERE key='tabs'");
  browser::create(dir.path);
  EXPECT_EQ(browser::act("state", nlohmann::json::object()).dump(),
            R"({"active":1,"tabs":[{"id":1,"loading":false,"title":"Пример","url":"https://example.com/"}]})");
}

// The profile: a failed read fails the tab's webview and no new profile replaces the old one
// (which would lose every cookie and sign-in).
TEST_F(BrowserSettings, UnreadableProfileFailsTheTabAndStaysStored) {
  sql("DELETE FROM settings WHERE key='tabs'");
  browser::create(dir.path);
  sql(fmt::format("INSERT OR REPLACE INTO settings VALUES('browser_profile', {})", unreadable));
  EXPECT_EQ(test::outcome([] { browser::act("open", {{"url", ""}}); }), unreadable_text);
  EXPECT_EQ(stored("browser_profile"), "blob []");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "browser"));
}

}  // namespace
}  // namespace tovo::desktop
