// Usage book-keeping records. Here only the rate-limit reading that the model layer
// produces; storing and showing readings lives with the rest of usage accounting.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/config.h"

namespace tovo {
class Db;
class Store;
}

namespace tovo::usage {

// One rate-limit window reading of a provider or an account.
struct Quota {
  std::string window;                // "5h", "7d", "tokens" or "{minutes}m"
  std::string label;                 // title shown for the window, e.g. "5 часов"
  std::optional<int64_t> seconds;    // window length; none for a token allowance
  double used = 0;                   // percent of the allowance used, 0 to 100
  std::optional<int64_t> resets_at;  // epoch milliseconds
};

// JSON object {window, label, seconds, used, resets_at}; absent optionals are null.
// The sorted form lists keys in ascending order, the ordered form in field order.
void to_json(nlohmann::json& j, const Quota& q);
void to_json(nlohmann::ordered_json& j, const Quota& q);

// ---- Usage rows and quota windows in the store ---------------------------------------
// Each call takes the store lock for its statements only; safe from any thread, blocks on
// the database.

// One accepted model request as its caller saw it.
struct Usage {
  std::optional<int64_t> input;
  std::optional<int64_t> output;
  std::string source;             // "chat", "check" or "tovo"
  std::optional<std::string> id;  // the provider's response id
  int64_t at = 0;                 // time of the request, ms
};

// Counts the request once: the receipt is "{account}|{response id}", or, without an id,
// "{account}|local-{new id}". The cost is (price_in × input + price_out × output) / 1e6
// when all four are known, in the model's currency (else "USD"); otherwise no cost. True
// when a row was added, false when the receipt was counted already.
bool record(Store& store, const Model& model, const Usage& usage);
// The same on the database of a caller that holds the store (many rows in one transaction).
bool record(Db& db, const Model& model, const Usage& usage);

// Keeps the latest reading of each window of the account, stamped `at`: an older reading
// never replaces a newer one. Stops at the first store error (earlier ones stay written).
void save_quotas(Store& store, std::string_view account, const std::vector<Quota>& quotas,
                 int64_t at);

// A stored window as the interfaces see it.
struct QuotaView {
  Quota quota;
  int64_t fetched_at = 0;
  bool stale = false;    // fetched more than 600000 ms before now
  bool expired = false;  // the window has reset since
  bool shared = false;   // more than one stored model has this account
};
// JSON {window, label, seconds, used, resets_at, fetched_at, stale, expired, shared}.
void to_json(nlohmann::json& j, const QuotaView& v);

// The stored windows of the account, known lengths first (shortest first), then the rest.
std::vector<QuotaView> quotas(Store& store, std::string_view account, int64_t now);

// Usage totals of one model and account (a period's total: model "Итого", no account).
struct Line {
  std::string model;
  std::string account;
  bool local = false;
  int64_t requests = 0;
  int64_t input = 0;
  int64_t output = 0;
  int64_t unknown = 0;                 // rows without the input or the output count
  std::map<std::string, double> cost;  // by currency
  int64_t uncosted = 0;
};
// One period: "5h" (rolling), "week" (from Monday), "month" (from the 1st), local time.
struct Period {
  std::string key;
  std::string label;
  int64_t from = 0;
  int64_t to = 0;
  bool rolling = false;
  Line total;
  std::vector<Line> models;
  std::optional<int64_t> since;  // the earliest usage row of all
};
void to_json(nlohmann::json& j, const Line& l);
void to_json(nlohmann::json& j, const Period& p);

// The grouped range query of `sum` (?1 from, ?2 to); the index usage_at serves its range.
inline constexpr std::string_view sum_query =
    "SELECT model_name,account,local,COUNT(*),COALESCE(SUM(input),0),COALESCE(SUM(output),0),\n"
    "                    SUM(input IS NULL OR output IS NULL),SUM(cost),currency,SUM(cost IS NULL)\n"
    "             FROM usage WHERE at>=?1 AND at<?2 GROUP BY model_id,model_name,account,local,currency";

// Totals of the rows with from <= at < to, one line per model name, account and local
// flag, most tokens first.
std::vector<Line> sum(Store& store, int64_t from, int64_t to);
// Adds the counts and costs of `line` into `total`.
void add(Line& total, const Line& line);
// The three periods of now, in the order "5h", "week", "month". The form with `now` (ms)
// takes that instant as the present.
std::vector<Period> periods_now(Store& store);
std::vector<Period> periods_now(Store& store, int64_t now);
// The notch summary of a chat: its model, whether it runs, the account's windows (the
// five-hour one singled out), this model's last five hours, the other running models.
struct Notch {
  std::optional<std::string> model;
  bool local = false;
  bool running = false;
  std::optional<QuotaView> quota;
  std::vector<QuotaView> quotas;
  Line five;
  std::vector<std::string> others;
  int64_t updated = 0;
};
void to_json(nlohmann::json& j, const Notch& n);

// The form with `now` (ms) takes that instant as the present.
Notch notch(Store& store, const std::optional<Model>& model, bool running,
            std::vector<std::string> others);
Notch notch(Store& store, const std::optional<Model>& model, bool running,
            std::vector<std::string> others, int64_t now);

// The instant (ms) at which the local day year-month-day begins: the first of 00:00, 01:00,
// 02:00, 03:00 that exists (the earlier when twice), else 00:00 UTC.
int64_t calendar(int year, int month, int day);

}  // namespace tovo::usage
