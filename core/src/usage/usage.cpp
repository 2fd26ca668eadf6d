/*
 * Stores usage rows and quota readings and turns them into the totals the interfaces show.
 * record() adds a request once, under its receipt, and save_quotas() keeps the latest reading of
 * each window. sum() is the base of the reading side: periods_now() runs it over three ranges and
 * adds the lines up with add(), while notch() runs it over the last five hours and joins the
 * result with quotas(). Times are epoch milliseconds, and calendar() supplies the local day
 * boundaries.
 */
#include "usage/usage.h"

#include <algorithm>
#include <ctime>

#include "base/lib.h"
#include "store/store.h"

namespace tovo::usage {

namespace {

template <class Json>
void write(Json& j, const Quota& q) {
  // Starting from a fresh object discards whatever j held, so callers that add fields must do so
  // afterwards.
  j = Json::object();
  j["window"] = q.window;
  j["label"] = q.label;
  j["seconds"] = q.seconds ? Json(*q.seconds) : Json(nullptr);
  j["used"] = q.used;
  j["resets_at"] = q.resets_at ? Json(*q.resets_at) : Json(nullptr);
}

}  // namespace

void to_json(nlohmann::json& j, const Quota& q) { write(j, q); }
void to_json(nlohmann::ordered_json& j, const Quota& q) { write(j, q); }

}  // namespace tovo::usage

// ---- Usage rows and quota windows in the store ---------------------------------------

namespace tovo::usage {

bool record(Store& store, const Model& model, const Usage& usage) {
  return store.with([&](Db& db) { return record(db, model, usage); });
}

bool record(Db& db, const Model& model, const Usage& usage) {
  // An empty id is treated as a missing one; otherwise such requests of an account would share the
  // receipt "account|" and only the first would count.
  std::string receipt =
      usage.id && !usage.id->empty() ? model.account + "|" + *usage.id : model.account + "|local-" + new_id();
  std::optional<double> cost;
  std::optional<std::string> currency;
  // Prices are per million tokens: at 3 in and 15 out, 2000 input and 1000 output tokens cost
  // (6000 + 15000) / 1000000 = 0.021. Cost and currency are set together or both stay null, and
  // sum() counts the null ones as uncosted.
  if (usage.input && usage.output && model.price_in && model.price_out) {
    cost = (*model.price_in * static_cast<double>(*usage.input) +
            *model.price_out * static_cast<double>(*usage.output)) /
           1000000;
    currency = model.currency.value_or("USD");
  }
  auto changed = db.run("INSERT OR IGNORE INTO usage VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
                        {std::move(receipt), model.id, model.name, model.account, usage.source, usage.input,
                         usage.output, cost, std::move(currency), Model::local(model) ? 1 : 0, usage.at});
  // OR IGNORE leaves the table unchanged for a receipt already stored, so zero changed rows means
  // a repeat.
  return changed > 0;
}

void save_quotas(Store& store, std::string_view account, const std::vector<Quota>& quotas,
                 int64_t at) {
  if (quotas.empty()) return;
  store.with([&](Db& db) {
    // The upsert's WHERE also lets a reading with an equal stamp replace the stored one. Windows
    // missing from this list keep their old rows.
    for (const auto& q : quotas)
      db.run("INSERT INTO quotas VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(account,window) DO "
             "UPDATE SET\n                 label=excluded.label, seconds=excluded.seconds, "
             "used=excluded.used, resets_at=excluded.resets_at, "
             "fetched_at=excluded.fetched_at\n                 WHERE excluded.fetched_at >= "
             "quotas.fetched_at",
             {account, q.window, q.label, q.seconds, q.used, q.resets_at, at});
  });
}

void to_json(nlohmann::json& j, const QuotaView& v) {
  // Has to run first, because it resets j to an object with only the quota's fields.
  to_json(j, v.quota);
  j["fetched_at"] = v.fetched_at;
  j["stale"] = v.stale;
  j["expired"] = v.expired;
  j["shared"] = v.shared;
}

std::vector<QuotaView> quotas(Store& store, std::string_view account, int64_t now) {
  size_t holders = 0;
  for (const auto& m : store.models()) holders += m.account == account;
  bool shared = holders > 1;
  // "seconds IS NULL" is 0 for known lengths and 1 for the others, which puts windows without a
  // length last.
  return store.all(
      "SELECT window,label,seconds,used,resets_at,fetched_at FROM quotas WHERE account=?1 "
      "ORDER BY seconds IS NULL, seconds",
      {account}, [&](const Row& r) {
        QuotaView v;
        v.quota = Quota{r.text(0), r.text(1), r.opt_int64(2), r.real(3), r.opt_int64(4)};
        v.fetched_at = r.int64(5);
        // A reading exactly 600000 ms old is not yet stale, whereas a window counts as expired
        // from the very instant of resets_at. Without resets_at it never expires.
        v.stale = now - v.fetched_at > 600000;
        v.expired = v.quota.resets_at && now >= *v.quota.resets_at;
        v.shared = shared;
        return v;
      });
}

}  // namespace tovo::usage

// ---- Periods and totals ------------------------------------------------------------------

namespace tovo::usage {

void to_json(nlohmann::json& j, const Line& l) {
  j = nlohmann::json{{"model", l.model},       {"account", l.account}, {"local", l.local},
                     {"requests", l.requests}, {"input", l.input},     {"output", l.output},
                     {"unknown", l.unknown},   {"cost", l.cost},       {"uncosted", l.uncosted}};
}

void to_json(nlohmann::json& j, const Period& p) {
  j = nlohmann::json{{"key", p.key},        {"label", p.label}, {"from", p.from},
                     {"to", p.to},          {"rolling", p.rolling}, {"total", p.total},
                     {"models", p.models},  {"since", p.since ? nlohmann::json(*p.since) : nlohmann::json()}};
}

void add(Line& total, const Line& line) {
  total.requests += line.requests;
  total.input += line.input;
  total.output += line.output;
  total.unknown += line.unknown;
  total.uncosted += line.uncosted;
  // A currency new to the total starts from zero; amounts in different currencies are never mixed.
  for (const auto& [currency, amount] : line.cost) total.cost[currency] += amount;
}

// The query also groups by model id and currency, so one model can come back as several rows,
// which are merged here. Three requests costed in USD and two without a cost arrive as two rows
// and become one line with 5 requests, a USD amount and uncosted 2.
std::vector<Line> sum(Store& store, int64_t from, int64_t to) {
  auto rows = store.all(sum_query, {from, to}, [](const Row& r) {
    Line l{r.text(0), r.text(1), r.flag(2), r.int64(3), r.int64(4), r.int64(5), r.int64(6),
           {}, r.int64(9)};
    auto cost = r.opt_real(7);
    auto currency = r.opt_text(8);
    if (cost && currency) l.cost[*currency] = *cost;
    return l;
  });
  std::vector<Line> lines;
  for (const auto& row : rows) {
    auto same = std::find_if(lines.begin(), lines.end(), [&](const Line& l) {
      return l.model == row.model && l.account == row.account && l.local == row.local;
    });
    if (same == lines.end()) lines.push_back(row);
    else add(*same, row);
  }
  // Being stable, the sort keeps lines with equal token counts in the order the query gave them.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return a.input + a.output > b.input + b.output;
  });
  return lines;
}

int64_t calendar(int year, int month, int day) {
  for (int hour = 0; hour < 4; ++hour) {
    std::optional<std::time_t> best;
    // An hour repeated by a clock change is two instants, one per DST flag; trying both and
    // keeping the smaller picks the first.
    for (int dst : {1, 0}) {
      std::tm tm{};
      tm.tm_year = year - 1900;
      tm.tm_mon = month - 1;
      tm.tm_mday = day;
      tm.tm_hour = hour;
      tm.tm_isdst = dst;
      std::time_t t = std::mktime(&tm);
      if (t == -1) continue;
      std::tm back{};
      localtime_r(&t, &back);
      // mktime shifts a local time that does not exist instead of failing, so the result is read
      // back and compared. If clocks jump from 00:00 to 01:00, hour 0 fails this test and the day
      // begins at hour 1.
      bool exists = back.tm_year == year - 1900 && back.tm_mon == month - 1 &&
                    back.tm_mday == day && back.tm_hour == hour && back.tm_min == 0;
      if (exists && (!best || t < *best)) best = t;
    }
    if (best) return static_cast<int64_t>(*best) * 1000;
  }
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  return static_cast<int64_t>(timegm(&utc)) * 1000;
}

std::vector<Period> periods_now(Store& store) { return periods_now(store, now_ms()); }

std::vector<Period> periods_now(Store& store, int64_t now) {
  std::time_t secs = static_cast<std::time_t>(now / 1000);
  std::tm today{};
  localtime_r(&secs, &today);
  // tm_wday counts from Sunday as 0, so Monday gives 0, Wednesday 2 and Sunday 6.
  int since_monday = (today.tm_wday + 6) % 7;
  // Day arithmetic through timegm on a UTC calendar, which normalises overflowing days.
  auto shifted = [&](int days) {
    std::tm d{};
    d.tm_year = today.tm_year;
    d.tm_mon = today.tm_mon;
    // May fall outside the month: 2 March minus 3 is day -1, which timegm turns into 27 February
    // in a common year.
    d.tm_mday = today.tm_mday + days;
    d.tm_hour = 12;
    std::time_t t = timegm(&d);
    std::tm out{};
    gmtime_r(&t, &out);
    return calendar(out.tm_year + 1900, out.tm_mon + 1, out.tm_mday);
  };
  int64_t week_from = shifted(-since_monday);
  // Next Monday, the exclusive end. Both ends go through calendar() rather than adding seven times
  // 24 hours, so a week with a clock change keeps its true length.
  int64_t week_to = shifted(7 - since_monday);
  int year = today.tm_year + 1900, month = today.tm_mon + 1;
  int64_t month_from = calendar(year, month, 1);
  int64_t month_to = month == 12 ? calendar(year + 1, 1, 1) : calendar(year, month + 1, 1);
  // MIN without GROUP BY returns one row even for an empty table, so front() is valid and since is
  // then none.
  auto since = store.all("SELECT MIN(at) FROM usage", {},
                         [](const Row& r) { return r.opt_int64(0); })
                   .front();
  struct Spec {
    const char* key;
    const char* label;
    int64_t from, to;
    bool rolling;
  } specs[] = {{"5h", "5 часов", now - 18000000, now, true},
               {"week", "Неделя", week_from, week_to, false},
               {"month", "Месяц", month_from, month_to, false}};
  std::vector<Period> out;
  for (const auto& s : specs) {
    Line total;
    total.model = "Итого";
    Period p{s.key, s.label, s.from, s.to, s.rolling, std::move(total), {}, since};
    // sum() excludes its upper bound; the extra millisecond lets a request stamped exactly now
    // count in the rolling period, while the reported end stays now.
    p.models = sum(store, s.from, s.rolling ? s.to + 1 : s.to);
    for (const auto& l : p.models) add(p.total, l);
    out.push_back(std::move(p));
  }
  return out;
}

void to_json(nlohmann::json& j, const Notch& n) {
  j = nlohmann::json{{"model", n.model ? nlohmann::json(*n.model) : nlohmann::json()},
                     {"local", n.local},
                     {"running", n.running},
                     {"quota", n.quota ? nlohmann::json(*n.quota) : nlohmann::json()},
                     {"quotas", n.quotas},
                     {"five", n.five},
                     {"others", n.others},
                     {"updated", n.updated}};
}

Notch notch(Store& store, const std::optional<Model>& model, bool running,
            std::vector<std::string> others) {
  return notch(store, model, running, std::move(others), now_ms());
}

Notch notch(Store& store, const std::optional<Model>& model, bool running,
            std::vector<std::string> others, int64_t now) {
  Notch n;
  bool local = model && Model::local(*model);
  // A local model gets no quota windows, so quota stays none for it too.
  if (model && !local) n.quotas = quotas(store, model->account, now);
  auto lines = sum(store, now - 18000000, now + 1);
  if (model) {
    // sum() separates lines by local flag, so more than one may match; add() joins them. Only
    // counts and costs are copied, so five keeps an empty model name and is all zeros when nothing
    // matches.
    for (const auto& l : lines)
      if (l.model == model->name && l.account == model->account) add(n.five, l);
    n.model = model->name;
  }
  n.local = local;
  // 18000 seconds is five hours. The match is by length, not by window name, and the first one
  // wins.
  for (const auto& q : n.quotas)
    if (q.quota.seconds == 18000) {
      n.quota = q;
      break;
    }
  n.running = running;
  n.others = std::move(others);
  n.updated = now;
  return n;
}

}  // namespace tovo::usage
