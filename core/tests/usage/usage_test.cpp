// Usage rows, quota windows, period totals and the notch summary over a real store file,
// with rows stamped at chosen instants; the application-level summary and the model methods
// through the command interface.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "provider/provider.h"
#include "store/store.h"
#include "support/app.h"
#include "support/events.h"
#include "support/support.h"
#include "usage/usage.h"

namespace tovo {
namespace {

using nlohmann::json;
using test::TempDir;
using test::Zone;

// Epoch ms of a UTC date and time.
int64_t utc(int year, int month, int day, int hour = 0, int minute = 0) {
  // Years count from 1900 and months from 0, so May 2024 becomes 124 and 4. timegm ignores the
  // local time zone, where mktime would use it, so these expected values hold even while a test
  // has another zone set. The cast comes before the multiplication to keep it in 64 bits.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

// A priced cloud model of the account, under its own name when one is given.
Model cloud(std::string id, std::string account, std::string name = "") {
  // Without a name of its own the model keeps the helper's, "GPT " followed by the id, which later
  // tests rely on, as in "GPT d".
  auto m = test::cloud_model(std::move(id), std::move(account));
  if (!name.empty()) m.name = std::move(name);
  return m;
}

// The store is declared after the folder it lives in. Destruction runs in reverse, so the database
// is closed before its folder is removed.
struct UsageStore : ::testing::Test {
  TempDir tmp{"tovo-usage"};
  Store store = Store::open(tmp.path / "tovo.db");

  // The optional fields keep a stored NULL apart from a zero, a difference the cost tests depend
  // on.
  struct RowSeen {
    std::string receipt;
    std::optional<int64_t> input, output;
    std::optional<double> cost;
    std::optional<std::string> currency;
    bool local;
  };
  std::vector<RowSeen> rows() {
    // Ordering by rowid returns rows as they were booked, so an index in a test means the nth row
    // added. The numbers in the reader below follow this column list and have to change with it.
    return store.all("SELECT receipt,input,output,cost,currency,local FROM usage ORDER BY rowid", {},
                     [](const Row& r) {
                       return RowSeen{r.text(0), r.opt_int64(1), r.opt_int64(2), r.opt_real(3),
                                      r.opt_text(4), r.flag(5)};
                     });
  }
  // A usage row of the model at the instant, with the given counts.
  void at(const Model& m, int64_t when, std::optional<int64_t> input = 100,
          std::optional<int64_t> output = 10) {
    // The missing reply id gives each call a row of its own, so equal counts at one instant do not
    // collapse. A failed ASSERT leaves only this helper; the calling test is marked failed but
    // runs on.
    ASSERT_TRUE(usage::record(store, m, {input, output, "chat", std::nullopt, when}));
  }
};

// ---- Records -------------------------------------------------------------------------------

TEST_F(UsageStore, ReceiptCountsAReplyIdOnceAndEveryIdlessCallAsItsOwnRow) {
  auto m = cloud("m1", "codex");
  // The braces hold, in order, the input count, the output count, the kind of call, the reply id
  // and the instant in milliseconds.
  EXPECT_TRUE(usage::record(store, m, {1000, 500, "chat", "resp_1", 5}));
  // The second booking changes nothing of the first row.
  EXPECT_FALSE(usage::record(store, m, {7, 7, "check", "resp_1", 9}));
  EXPECT_TRUE(usage::record(store, m, {1, 1, "chat", std::nullopt, 5}));
  // An empty id must be treated like a missing one. Taken literally it would give the receipt
  // "codex|", and a second such call would be lost as a duplicate.
  EXPECT_TRUE(usage::record(store, m, {1, 1, "chat", "", 5}));
  auto nameless = m;
  nameless.account = "";
  EXPECT_TRUE(usage::record(store, nameless, {1, 1, "tovo", std::nullopt, 5}));

  auto seen = rows();
  // Five bookings give four rows, because the repeated resp_1 adds none.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].receipt, "codex|resp_1");
  EXPECT_EQ(seen[0].input, 1000);
  // The bar is escaped because it means "or" in a regular expression. regex_match needs the whole
  // receipt to fit, so the generated part is exactly 32 lower-case hex digits.
  const std::regex idless("codex\\|local-[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(seen[1].receipt, idless)) << seen[1].receipt;
  EXPECT_TRUE(std::regex_match(seen[2].receipt, idless)) << seen[2].receipt;
  EXPECT_NE(seen[1].receipt, seen[2].receipt);
  // An empty account still leaves its separator, so the receipt begins with the bar.
  EXPECT_TRUE(std::regex_match(seen[3].receipt, std::regex("\\|local-[0-9a-f]{32}")))
      << seen[3].receipt;
}

TEST_F(UsageStore, CostNeedsBothCountsAndBothPrices) {
  struct Case {
    const char* what;
    std::optional<int64_t> input, output;
    std::optional<double> price_in, price_out;
    std::optional<std::string> currency;
    std::optional<double> cost;
    std::optional<std::string> stored_currency;
  } cases[] = {
      {"all known, no currency", 1000, 500, 3, 15, std::nullopt, 0.0105, "USD"},
      {"own currency", 1000, 500, 3, 15, "EUR", 0.0105, "EUR"},
      {"no output count", 1000, std::nullopt, 3, 15, std::nullopt, std::nullopt, std::nullopt},
      {"no input count", std::nullopt, 500, 3, 15, "EUR", std::nullopt, std::nullopt},
      {"no output price", 1000, 500, 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"no input price", 1000, 500, std::nullopt, 15, std::nullopt, std::nullopt, std::nullopt},
  };
  // Prices are per million tokens: 1000 × 3 / 1,000,000 is 0.003 and 500 × 15 / 1,000,000 is
  // 0.0075, together 0.0105. The currency is stored only along with a cost, so the row without an
  // input count loses its EUR.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty table, since the check below expects exactly one row.
    store.run("DELETE FROM usage");
    auto m = cloud("m1", "codex");
    m.price_in = c.price_in;
    m.price_out = c.price_out;
    m.currency = c.currency;
    ASSERT_TRUE(usage::record(store, m, {c.input, c.output, "chat", std::nullopt, 1}));
    auto seen = rows();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].input, c.input);
    EXPECT_EQ(seen[0].output, c.output);
    if (c.cost) {
      ASSERT_TRUE(seen[0].cost);
      // The cost is a sum of floating-point products, so it is compared with a tolerance of a few
      // units in the last place.
      EXPECT_DOUBLE_EQ(*seen[0].cost, *c.cost);
    } else {
      EXPECT_FALSE(seen[0].cost);
    }
    EXPECT_EQ(seen[0].currency, c.stored_currency);
  }
}

// A model is local in two ways here: by its kind "file", or by a loopback address in its base URL
// while the kind stays that of a cloud model.
TEST_F(UsageStore, LocalModelsAreMarkedAndPricedLikeAnyOther) {
  auto file = cloud("f", "me");
  file.kind = "file";
  file.base_url = "";
  auto loopback = cloud("l", "me");
  loopback.base_url = "http://127.0.0.1:11434/v1";
  usage::record(store, file, {1000, 500, "chat", std::nullopt, 1});
  usage::record(store, loopback, {1000, 500, "chat", std::nullopt, 1});
  usage::record(store, cloud("c", "me"), {1000, 500, "chat", std::nullopt, 1});
  auto seen = rows();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].local);
  EXPECT_TRUE(seen[1].local);
  EXPECT_FALSE(seen[2].local);
  // Being local does not make a row free: all three have the same counts and prices and so the
  // same cost.
  for (const auto& r : seen) EXPECT_EQ(r.cost, 0.0105);
}

// ---- Quota windows ---------------------------------------------------------------------------

TEST_F(UsageStore, OlderReadingIsDroppedAndOneOfTheSameInstantReplaces) {
  // The list items hold the window key, the label, the length in seconds (5 × 3600 = 18000), the
  // amount used and the reset instant. The last argument is when the reading was taken.
  usage::save_quotas(store, "codex", {{"5h", "5 часов", 18000, 20, std::nullopt}}, 2000);
  usage::save_quotas(store, "codex", {{"5h", "5 часов", 18000, 10, std::nullopt}}, 1000);
  auto kept = usage::quotas(store, "codex", 2000);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].quota.used, 20);
  EXPECT_EQ(kept[0].fetched_at, 2000);

  // The time equals that of the stored reading, so this one wins. The key "5h" picks the window to
  // overwrite, and the label, the used amount and the reset time all change with it.
  usage::save_quotas(store, "codex", {{"5h", "Пять часов", 18000, 30, 9000}}, 2000);
  kept = usage::quotas(store, "codex", 2000);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].quota.used, 30);
  EXPECT_EQ(kept[0].quota.label, "Пять часов");
  EXPECT_EQ(kept[0].quota.resets_at, 9000);

  // An empty reading neither deletes the stored windows nor makes them look fresher: the time
  // stays 2000 although 3000 was passed.
  usage::save_quotas(store, "codex", {}, 3000);
  EXPECT_EQ(usage::quotas(store, "codex", 3000)[0].fetched_at, 2000);
  EXPECT_TRUE(usage::quotas(store, "nobody", 3000).empty());
}

TEST_F(UsageStore, WindowsAreOrderedByLengthAndFlaggedAgainstNow) {
  const int64_t now = 10'000'000;
  // Stored in another order than they are listed.
  usage::save_quotas(store, "codex",
                     {{"tokens", "Токены", std::nullopt, 1, std::nullopt},
                      {"7d", "7 дней", 604800, 2, now + 1}},
                     now - 600001);
  // This save names one window and leaves the other two in place, each with its own reading time.
  usage::save_quotas(store, "codex", {{"5h", "5 часов", 18000, 3, now}}, now - 600000);
  auto views = usage::quotas(store, "codex", now);
  ASSERT_EQ(views.size(), 3u);
  // A reading 600,000 ms old, ten minutes, is still fresh and one a millisecond older is stale. A
  // window has expired once its reset time is reached: now counts, now + 1 does not, and a window
  // without a reset time does not expire. The window without a length sorts last.
  struct Expect {
    const char* window;
    bool stale, expired;
  } expect[] = {{"5h", false, true}, {"7d", true, false}, {"tokens", true, false}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expect[i].window);
    EXPECT_EQ(views[i].quota.window, expect[i].window);
    EXPECT_EQ(views[i].stale, expect[i].stale);
    EXPECT_EQ(views[i].expired, expect[i].expired);
  }
  // The dump has its keys in alphabetical order and writes the used amount as a double, hence 1.0.
  // The time is 10,000,000 − 600,001 = 9,399,999.
  json j = views[2];
  EXPECT_EQ(j.dump(),
            R"({"expired":false,"fetched_at":9399999,"label":"Токены","resets_at":null,)"
            R"("seconds":null,"shared":false,"stale":true,"used":1.0,"window":"tokens"})");
}

TEST_F(UsageStore, WindowsAreSharedWhenTwoStoredModelsHaveTheAccount) {
  usage::save_quotas(store, "claude", {{"5h", "5 часов", 18000, 3, std::nullopt}}, 1);
  // The lambda reads the windows afresh at each call, so it sees the models saved in between. The
  // quota reading itself is not touched again.
  auto shared = [&] { return usage::quotas(store, "claude", 1).at(0).shared; };
  EXPECT_FALSE(shared());  // no stored model
  store.save_model(cloud("a", "claude"));
  EXPECT_FALSE(shared());
  store.save_model(cloud("b", "claude"));
  EXPECT_TRUE(shared());
}

// ---- Periods and totals ------------------------------------------------------------------------

TEST_F(UsageStore, EmptyTableGivesThreeZeroPeriodsWithoutSince) {
  // The week and month bounds follow the local time zone. Setting it to UTC lets them be written
  // as plain UTC dates.
  Zone zone("UTC0");
  const int64_t now = utc(2024, 5, 15, 12);  // a Wednesday
  auto periods = usage::periods_now(store, now);
  ASSERT_EQ(periods.size(), 3u);
  struct Expect {
    const char* key;
    const char* label;
    int64_t from, to;
    bool rolling;
  } expect[] = {{"5h", "5 часов", now - 18000000, now, true},
                {"week", "Неделя", utc(2024, 5, 13), utc(2024, 5, 20), false},
                {"month", "Месяц", utc(2024, 5, 1), utc(2024, 6, 1), false}};
  // The rolling period ends at now and starts 18,000,000 ms, five hours, earlier. The calendar
  // ones run to the start of the next week or month, which lies in the future.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expect[i].key);
    json p = periods[i];
    EXPECT_EQ(p["key"], expect[i].key);
    EXPECT_EQ(p["label"], expect[i].label);
    EXPECT_EQ(p["from"], expect[i].from);
    EXPECT_EQ(p["to"], expect[i].to);
    EXPECT_EQ(p["rolling"], expect[i].rolling);
    EXPECT_EQ(p["models"], json::array());
    EXPECT_EQ(p["since"], nullptr);
    // The whole object is compared, so a missing or an extra key fails too. With nothing booked
    // the cost is an empty object, not a zero in some currency.
    EXPECT_EQ(p["total"], (json{{"model", "Итого"}, {"account", ""}, {"local", false},
                                {"requests", 0}, {"input", 0}, {"output", 0}, {"unknown", 0},
                                {"cost", json::object()}, {"uncosted", 0}}));
  }
}

TEST_F(UsageStore, LinesMergeCurrenciesKeepLocalApartAndCountUnknowns) {
  const int64_t now = utc(2024, 5, 15, 12);
  // The three cloud rows share name and account and differ in currency or in a missing count,
  // which must not split the line. The local row differs from them in its address and gets a line
  // of its own.
  auto usd = cloud("m1", "codex", "GPT");
  auto eur = usd;
  eur.currency = "EUR";
  at(usd, now - 1000, 1000, 500);
  at(eur, now - 2000, 1000, 500);
  at(usd, now - 3000, 7, std::nullopt);
  auto local = usd;
  local.base_url = "http://localhost:1234/v1";
  at(local, now - 4000, 1, 1);

  auto lines = usage::sum(store, now - 10000, now);
  ASSERT_EQ(lines.size(), 2u);
  const auto& cloud_line = lines[0];
  EXPECT_EQ(cloud_line.model, "GPT");
  EXPECT_FALSE(cloud_line.local);
  // The input is 1000 + 1000 + 7 = 2007. The row without an output count adds its 7 all the same,
  // nothing to the output, and one each to unknown and uncosted.
  EXPECT_EQ(cloud_line.requests, 3);
  EXPECT_EQ(cloud_line.input, 2007);
  EXPECT_EQ(cloud_line.output, 1000);
  EXPECT_EQ(cloud_line.unknown, 1);
  EXPECT_EQ(cloud_line.uncosted, 1);
  ASSERT_EQ(cloud_line.cost.size(), 2u);
  // The costs are kept per currency and never added across them. The map is ordered by currency
  // code, so EUR comes before USD.
  EXPECT_EQ(cloud_line.cost.begin()->first, "EUR");
  EXPECT_DOUBLE_EQ(cloud_line.cost.at("USD"), 0.0105);
  EXPECT_EQ(json(cloud_line)["cost"].dump(), R"({"EUR":0.0105,"USD":0.0105})");
  EXPECT_TRUE(lines[1].local);
  EXPECT_EQ(lines[1].requests, 1);

  // The since of every period is the first row ever.
  auto periods = usage::periods_now(store, now);
  for (const auto& p : periods) EXPECT_EQ(p.since, now - 4000);
  // No time zone is set in this test, so counts are checked for the rolling period alone, which
  // does not depend on one.
  EXPECT_EQ(periods[0].total.requests, 4);
  EXPECT_EQ(periods[0].total.model, "Итого");
  EXPECT_EQ(periods[0].total.cost.size(), 2u);
}

TEST_F(UsageStore, EqualTotalsKeepTheQueryOrderBehindLargerOnes) {
  const int64_t now = 1'000'000'000;
  // These three lines tie at 10 tokens, while d has 55 and has to move to the front.
  for (const char* id : {"a", "b", "c"}) at(cloud(id, "x"), now - 10, 5, 5);
  at(cloud("d", "x"), now - 10, 50, 5);
  // The order of the tied names is read from the query itself, so the test does not assume how
  // SQLite returns them. It does require that the later sort by total is stable.
  auto raw = store.all(std::string(usage::sum_query), {now - 100, now},
                       [](const Row& r) { return r.text(0); });
  ASSERT_EQ(raw.size(), 4u);
  std::vector<std::string> expected{"GPT d"};
  for (const auto& name : raw)
    if (name != "GPT d") expected.push_back(name);
  std::vector<std::string> got;
  for (const auto& l : usage::sum(store, now - 100, now)) got.push_back(l.model);
  EXPECT_EQ(got, expected);
}

TEST_F(UsageStore, PeriodBoundsIncludeNowAndExcludeTheNextWeek) {
  Zone zone("MSK-3");  // local midnight is 21:00 UTC of the day before
  // In a POSIX zone string the sign is reversed: "MSK-3" is three hours ahead of UTC, so 09:00 UTC
  // is noon.
  const int64_t now = utc(2024, 5, 15, 9);  // Wednesday, 12:00 local
  const int64_t monday = utc(2024, 5, 12, 21);
  const int64_t next_monday = utc(2024, 5, 19, 21);
  auto m = cloud("m", "x");
  // The rows sit on the edges of the week: the present, its first instant, the first instant of
  // the next week and the last millisecond of the Sunday before.
  at(m, now);
  at(m, monday);
  at(m, next_monday);
  at(m, monday - 1);
  auto periods = usage::periods_now(store, now);
  EXPECT_EQ(periods[0].total.requests, 1);  // the row at now
  EXPECT_EQ(periods[1].from, monday);
  EXPECT_EQ(periods[1].to, next_monday);
  EXPECT_EQ(periods[1].total.requests, 2);  // now and the start of this Monday
  EXPECT_EQ(periods[2].from, utc(2024, 4, 30, 21));
  // All four rows fall in May local time. The one at next Monday is later than now and still
  // counts, because a calendar period runs to its own end and is not cut off at now.
  EXPECT_EQ(periods[2].total.requests, 4);

  // On a Monday the week starts that day; on the 1st the month starts that day.
  auto first = usage::periods_now(store, utc(2024, 7, 1, 5));  // Monday 1 July, 08:00 local
  EXPECT_EQ(first[1].from, utc(2024, 6, 30, 21));
  EXPECT_EQ(first[2].from, utc(2024, 6, 30, 21));
  EXPECT_EQ(first[2].to, utc(2024, 7, 31, 21));
  // December's month ends with the next year's January.
  EXPECT_EQ(usage::periods_now(store, utc(2024, 12, 10))[2].to, utc(2024, 12, 31, 21));
}

TEST_F(UsageStore, DaysBeginAtTheirFirstLocalInstantAcrossDaylightSaving) {
  // Standard time UTC−3, summer time UTC−2 from the first Sunday of October at 00:00 to the
  // fourth Sunday of March at 01:00.
  Zone zone("AAA3BBB,M10.1.0/0,M3.4.0/1");
  struct Case {
    const char* what;
    int year, month, day;
    int64_t start;
  } cases[] = {
      {"midnight skipped: 01:00 summer time", 2023, 10, 1, utc(2023, 10, 1, 3)},
      {"midnight twice: the earlier", 2024, 3, 24, utc(2024, 3, 24, 2)},
      {"a standard-time day", 2023, 7, 3, utc(2023, 7, 3, 3)},
      {"a summer-time day", 2024, 1, 8, utc(2024, 1, 8, 2)},
  };
  // On 1 October the clock jumps from 00:00 to 01:00, so the day begins at 03:00 UTC. On 24 March
  // it goes back from 01:00 to 00:00, so midnight falls at 02:00 and again at 03:00 UTC, and the
  // first one counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(usage::calendar(c.year, c.month, c.day), c.start);
  }
  // The month holding the skipped midnight starts at that day's 01:00.
  auto periods = usage::periods_now(store, utc(2023, 10, 15, 15));
  // The month began on the day of the change, at 03:00 UTC. 15 October is a Sunday, so its week
  // began on Monday the 9th, already in summer time, where midnight is 02:00 UTC.
  EXPECT_EQ(periods[2].from, utc(2023, 10, 1, 3));
  EXPECT_EQ(periods[1].from, utc(2023, 10, 9, 2));
}

TEST_F(UsageStore, RangeQueryUsesTheTimeIndex) {
  // EXPLAIN QUERY PLAN does not run the query, so the bounds 0 and 1 are mere fillers. Column 3 of
  // its rows holds the readable description of the step.
  auto plan = store.all("EXPLAIN QUERY PLAN " + std::string(usage::sum_query), {0, 1},
                        [](const Row& r) { return r.text(3); });
  std::string all;
  for (const auto& step : plan) all += step + "\n";
  // SQLite writes > and < in a plan for >= and <= as well. The text therefore proves that both
  // bounds narrow the index search, not whether they are inclusive.
  EXPECT_THAT(all, ::testing::HasSubstr("USING INDEX usage_at (at>? AND at<?)")) << all;
}

// ---- Notch summary ---------------------------------------------------------------------------------

TEST_F(UsageStore, NotchWithoutModelHasNothingOfItsOwn) {
  const int64_t now = 50'000'000;
  // A row and a quota window are stored first, so the empty summary below comes from the missing
  // model and not from an empty store.
  at(cloud("m", "codex"), now);
  usage::save_quotas(store, "codex", {{"5h", "5 часов", 18000, 3, std::nullopt}}, now);
  auto n = usage::notch(store, std::nullopt, false, {"A", "A"}, now);
  json j = n;
  EXPECT_EQ(j["model"], nullptr);
  EXPECT_EQ(j["local"], false);
  EXPECT_EQ(j["quota"], nullptr);
  EXPECT_EQ(j["quotas"], json::array());
  EXPECT_EQ(j["five"]["requests"], 0);
  // The names of the other chats are passed through as given, repeats included.
  EXPECT_EQ(j["others"], json::array({"A", "A"}));
  EXPECT_EQ(j["updated"], now);
}

TEST_F(UsageStore, NotchSumsThisModelsLastFiveHoursUnderItsCurrentName) {
  const int64_t now = 50'000'000;
  auto m = cloud("m", "codex", "GPT");
  auto renamed = m;
  renamed.name = "GPT old";
  auto same_name_local = m;
  same_name_local.base_url = "http://127.0.0.1:8080/v1";
  at(m, now, 100, 10);                     // exactly now
  at(m, now - 18000000, 1000, 100);        // the window's first instant
  at(m, now - 18000001, 5, 5);             // before the window
  at(renamed, now - 10, 7, 7);             // under the old name
  at(same_name_local, now - 10, 1, 1);     // local flag differs: still this model's
  at(cloud("other", "codex", "Other"), now - 10, 9, 9);
  usage::save_quotas(store, "codex",
                     {{"7d", "7 дней", 604800, 2, std::nullopt},
                      {"primary", "Пять часов", 18000, 40, std::nullopt}},
                     now);
  auto n = usage::notch(store, m, true, {}, now);
  EXPECT_EQ(n.model, "GPT");
  EXPECT_TRUE(n.running);
  // Three rows count: the one at now, the one exactly five hours back and the local one, giving
  // 100 + 1000 + 1 = 1101. Rows are matched by name, so those booked under the old name are left
  // out although the model id is the same.
  EXPECT_EQ(n.five.requests, 3);
  EXPECT_EQ(n.five.input, 1101);
  // The five-hour line belongs to the model as a whole, so its name and account stay blank and its
  // local flag stays false even with a local row in the sum.
  EXPECT_EQ(n.five.model, "");
  EXPECT_EQ(n.five.account, "");
  EXPECT_FALSE(n.five.local);
  ASSERT_TRUE(n.quota);
  EXPECT_EQ(n.quota->quota.window, "primary");  // found by its length, not its key
  EXPECT_EQ(n.quotas.size(), 2u);
}

TEST_F(UsageStore, NotchQuotaNeedsAFiveHourWindowAndANonLocalModel) {
  const int64_t now = 50'000'000;
  usage::save_quotas(store, "acc",
                     {{"tokens", "Токены", std::nullopt, 1, std::nullopt},
                      {"7d", "7 дней", 604800, 2, std::nullopt}},
                     now);
  auto m = cloud("m", "acc");
  auto n = usage::notch(store, m, false, {}, now);
  // Neither window is 18,000 seconds long, so there is no main quota, yet the list still carries
  // both, with the one of known length first.
  EXPECT_FALSE(n.quota);
  ASSERT_EQ(n.quotas.size(), 2u);
  EXPECT_EQ(n.quotas[0].quota.window, "7d");

  // The account now has a five-hour window, so its absence from the next summary can only come
  // from the model being local.
  usage::save_quotas(store, "acc", {{"5h", "5 часов", 18000, 1, std::nullopt}}, now);
  auto local = m;
  local.kind = "file";
  at(local, now - 1);
  auto l = usage::notch(store, local, false, {}, now);
  EXPECT_TRUE(l.local);
  EXPECT_FALSE(l.quota);
  EXPECT_TRUE(l.quotas.empty());
  // A local model loses its quotas but not its own usage: the row booked just before is counted.
  EXPECT_EQ(l.five.requests, 1);
}

// ---- Through the application and the command interface --------------------------------------------

struct UsageApp : ::testing::Test, test::AppFixture {
  UsageApp() : AppFixture("tovo-usage-app") {}
  // GoogleTest runs this before the test body, so each test starts with an open application.
  void SetUp() override { open(); }

  Chat add_chat(const std::optional<std::string>& model) {
    // The project is made on the first call and shared by the chats added later in the same test.
    if (!project) project = app->store.add_project("p", (tmp.path / "p").string()).id;
    auto chat =
        app->store.add_chat(*project, std::nullopt, "main", "Задача", "", std::nullopt, "hux");
    // A chat without a model keeps an empty link, which the notch test needs for a running chat
    // that has no name to show.
    if (model) app->store.set_chat_model(chat.id, *model);
    return chat;
  }
  std::optional<std::string> project;
};

TEST_F(UsageApp, NotchNamesTheModelsOfTheOtherRunningChats) {
  app->store.save_model(cloud("m1", "codex"));
  app->store.save_model(cloud("m2", "claude"));
  auto a = add_chat("m1");
  auto b = add_chat("m2");
  auto c = add_chat("m2");
  auto idle = add_chat("m1");
  auto bare = add_chat(std::nullopt);
  const std::vector<std::pair<std::string, std::string>> runs{
      {"ra", a.id}, {"rb", b.id}, {"rc", c.id}, {"rd", bare.id}};
  // Claiming a run is what makes a chat count as running. The idle chat gets none, and the bare
  // one runs but adds no name to the others, having no model.
  for (const auto& [run, chat] : runs) ASSERT_TRUE(app->runs.claim(run, chat, {}));

  struct Case {
    const char* what;
    std::optional<std::string> chat;
    json model;
    bool running;
    std::vector<std::string> others;
  } cases[] = {
      {"no chat: every running chat's model", std::nullopt, nullptr, false,
       {"GPT m1", "GPT m2", "GPT m2"}},
      {"a running chat leaves its own model out", a.id, "GPT m1", true, {"GPT m2", "GPT m2"}},
      {"the same model in two other chats is named twice", idle.id, "GPT m1", false,
       {"GPT m1", "GPT m2", "GPT m2"}},
      {"an unknown chat is no error", std::string("missing"), nullptr, false,
       {"GPT m1", "GPT m2", "GPT m2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto n = app->notch(c.chat);
    // The comparison goes through JSON, so an absent model can be expected as null in the same
    // column as the names.
    EXPECT_EQ(json(n)["model"], c.model);
    EXPECT_EQ(n.running, c.running);
    // Collected in the order of the running list, whose own order is not ours to fix.
    EXPECT_THAT(n.others, ::testing::UnorderedElementsAreArray(c.others));
  }
  // Without a chat argument the method takes the chat the page last opened.
  call("setting", {{"key", "active_chat"}, {"value", b.id}});
  // The chat with run rb is now the active one and its run is left out. Another running chat has
  // the same model, so "GPT m2" still appears once among the others.
  auto active = call("notch");
  EXPECT_EQ(active["model"], "GPT m2");
  EXPECT_EQ(active["running"], true);
  EXPECT_THAT(active["others"].get<std::vector<std::string>>(),
              ::testing::UnorderedElementsAre("GPT m1", "GPT m2"));
  // A chat given in the call takes precedence over the stored active one.
  EXPECT_EQ(call("notch", {{"chat", a.id}})["model"], "GPT m1");
}

TEST_F(UsageApp, RefusedReplyKeepsItsQuotasButAddsNoRow) {
  auto m = cloud("m1", "codex");
  app->store.save_model(m);
  // The reply is not marked as accepted, and that alone decides whether a row is booked; it has
  // counts and an id like a good one.
  Reply refused;
  refused.input = 10;
  refused.output = 10;
  refused.id = "resp_9";
  refused.quotas = {{"5h", "5 часов", 18000, 99, std::nullopt}};
  app->account(m, refused, "chat", now_ms());
  EXPECT_EQ(app->store.all("SELECT COUNT(*) FROM usage", {}, [](const Row& r) { return r.int64(0); })[0], 0);
  // The result is grouped by account: the outer list has one entry for codex, with its windows in
  // an inner list.
  auto windows = call("usage")["quotas"];
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["quotas"][0]["used"], 99);

  refused.accepted = true;
  // The same reply id is booked now, so the refused attempt did not use up its receipt.
  app->account(m, refused, "chat", now_ms());
  EXPECT_EQ(call("usage")["periods"][0]["total"]["requests"], 1);
}

TEST_F(UsageApp, RemovalAnnouncesTheDeletedModelEvenWhenItsKeyStays) {
  // The system keyring refuses a key name that is not UTF-8 before it is asked at all, so
  // the key removal fails after the row is gone.
  app.reset();
  // The keyring is swapped between closing the application and opening it again, so that the new
  // one starts with the system's.
  secrets = Secrets();
  open();
  // The byte 0xFF cannot occur in valid UTF-8, so the name is refused on a machine with or without
  // a working keyring.
  const std::string id = "m\xff";
  app->store.save_model(cloud(id, "codex"));
  auto chat = add_chat(id);
  // Events caused by the set-up are dropped, so the count at the end covers the removal alone.
  seen.take();
  EXPECT_EQ(test::outcome([&] { call("model_remove", {{"id", id}}); }),
            "Системное хранилище ключей недоступно: имя ключа не в кодировке UTF-8");
  EXPECT_TRUE(app->store.models().empty());
  // The chat outlives its model, and its link is cleared so that it does not point at a deleted
  // row.
  EXPECT_EQ(app->store.chat(chat.id).model_id, std::nullopt);
  auto changed = test::of_type(seen.take(), "changed");
  // The call reports an error, yet the page must still learn that the list changed, and it is told
  // exactly once.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["what"], "models");
}

}  // namespace
}  // namespace tovo
