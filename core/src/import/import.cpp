/*
 * Finds conversations of other coding tools under a home folder and sorts them against earlier
 * imports. scan() is the main path: it loads the known and removed keys from the store, gathers
 * one list per tool, leaves out sessions that T3 Code already holds, marks each remaining find
 * with its state, and puts the combined result in app.found. The rest are helpers for that path
 * and for the readers: line-wise reading of large files, time parsing, title picking, the filter
 * for text a person wrote, and read-only opening of a foreign SQLite database. A find's key, the
 * source, a colon and the id there, ties the tools' lists to the store's tables.
 */
#include "import/import.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "app/app.h"
#include "base/lib.h"
#include "base/record.h"
#include "store/store.h"

namespace tovo::imports {

void to_json(nlohmann::json& j, const Found& r) {
  j = nlohmann::json{{"key", r.key},         {"source", r.source},   {"title", r.title},
                     {"folder", r.folder},   {"updated", r.updated}, {"state", r.state},
                     {"archived", r.archived}};
}

// A missing error is written as JSON null, so the key is present in either case; Done does the
// same with `last`.
void to_json(nlohmann::json& j, const Source& r) {
  j = nlohmann::json{{"id", r.id},
                     {"name", r.name},
                     {"total", r.total},
                     {"ready", r.ready},
                     {"in_t3", r.in_t3},
                     {"scripted", r.scripted},
                     {"error", r.error ? nlohmann::json(*r.error) : nlohmann::json()},
                     {"chats", r.chats}};
}

void to_json(nlohmann::json& j, const Done& r) {
  j = nlohmann::json{{"batch", r.batch},   {"added", r.added},   {"updated", r.updated},
                     {"empty", r.empty},   {"failed", r.failed},
                     {"last", r.last ? nlohmann::json(*r.last) : nlohmann::json()}};
}

// The atomic exchange lets just one of two simultaneous callers see false. The refused one throws
// inside the constructor, so its destructor never runs and cannot clear the flag that the running
// job still holds.
Job::Job(App& app) : app_(app) {
  if (app_.importing.exchange(true)) throw Error("Перенос уже идёт");
}

Job::~Job() { app_.importing.store(false); }

std::filesystem::path home() {
  if (const char* set = std::getenv("TOVO_IMPORT_HOME")) return set;
  // Unlike TOVO_IMPORT_HOME, an empty HOME counts as unset and leads on to the password database.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* got = nullptr;
  // getpwuid_r puts the strings that pw points to into this buffer, so pw.pw_dir is valid just
  // while buf lives; the return copies it into a path.
  std::string buf(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &got) == 0 && got && pw.pw_dir &&
      *pw.pw_dir)
    return pw.pw_dir;
  throw Error("Домашняя папка не найдена");
}

// ---- Files from outside -----------------------------------------------------------------

Lines::Lines(int fd, size_t buffer) : fd_(fd), buf_(new char[buffer]), size_(buffer) {}

Lines::~Lines() {
  if (fd_ >= 0) ::close(fd_);
}

// Overwrites the whole buffer, so it may be called only once pos_ has reached end_. False means
// end of file; a read interrupted by a signal is tried again.
bool Lines::fill() {
  for (;;) {
    ssize_t got = ::read(fd_, buf_.get(), size_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error(std::strerror(errno));
    pos_ = 0;
    end_ = static_cast<size_t>(got);
    return got > 0;
  }
}

// A line may span several buffer fills, so its status lives in three flags: `started` once it has
// any byte, `decided` once `keep` has accepted it, `skipping` once it is refused or too long. With
// n = 4 and "abcdefgh" plus a line feed in the buffer, "abcd" is gathered and shown to `keep`; if
// accepted, "efgh" and the line feed follow, if refused, the position already stands after the
// line feed.
Lines::Step Lines::next(size_t n, const std::function<bool(std::string_view)>& keep,
                        std::string& line) {
  line.clear();
  bool started = false;
  bool decided = false;
  bool skipping = false;
  for (;;) {
    if (pos_ == end_ && !fill()) {
      // End of input with nothing read is the real end. Otherwise the file's last line lacks a
      // line feed and is still a line: it is judged here when it was too short to be judged
      // before.
      if (!started) return Step::end;
      if (skipping) return Step::passed;
      if (!decided && !keep(line)) return Step::passed;
      return Step::kept;
    }
    started = true;
    const char* from = buf_.get() + pos_;
    const void* lf = std::memchr(from, '\n', end_ - pos_);
    // The line feed belongs to the piece taken, so the next call starts on the following line.
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - from) + 1 : end_ - pos_;
    pos_ += take;
    if (skipping) {
      if (lf) return Step::passed;
      continue;
    }
    if (!decided) {
      // Gather no more than the head before the line is judged.
      size_t room = n > line.size() ? n - line.size() : 0;
      // A piece that fits the head is just gathered. When the head fills up exactly without a line
      // feed, the judgement waits for the next piece, where room is 0 and `keep` sees the n bytes.
      if (take <= room || decided) {
        line.append(from, take);
      } else {
        line.append(from, room);
        if (!keep(line)) {
          skipping = true;
          line.clear();
          if (lf) return Step::passed;
          continue;
        }
        decided = true;
        line.append(from + room, take - room);
      }
    } else {
      line.append(from, take);
    }
    // Checked after each append, so a line passes the limit by at most one buffer before it is
    // dropped. The rest is then skipped up to its line feed, even though `keep` had accepted the
    // line.
    if (line.size() > max_line) {
      line.clear();
      skipping = true;
      if (lf) return Step::passed;
      continue;
    }
    if (lf) {
      // The whole line was no longer than the head, so `keep` has not seen it yet.
      if (!decided && !keep(line)) {
        line.clear();
        return Step::passed;
      }
      return Step::kept;
    }
  }
}

// ---- Records ----------------------------------------------------------------------------

Found found(std::string_view source, std::string_view id, std::string_view title,
            std::string_view folder, int64_t updated, const std::filesystem::path& path) {
  Found f;
  f.key = fmt::format("{}:{}", source, id);
  f.source = source;
  f.title = title;
  f.folder = folder;
  f.updated = updated;
  // A starting value; mark() later sets the state from the store's records.
  f.state = "new";
  f.path = path;
  return f;
}

std::map<std::string, Known> known(Store& store) {
  std::map<std::string, Known> out;
  store.with([&](Db& db) {
    db.each(
        "SELECT key, chat_id, count, updated, (SELECT COUNT(*) FROM messages m WHERE "
        "m.chat_id=i.chat_id) FROM imports i",
        {}, [&](const Row& r) {
          Known k{r.text(1), r.int64(2), r.int64(3), false};
          // Compares the messages the chat holds now with the number at import: 3 imported and 5
          // present means the chat went on here. A chat without messages counts 0.
          k.continued = r.int64(4) != k.count;
          out[r.text(0)] = std::move(k);
        });
  });
  return out;
}

std::set<std::string> removed(Store& store) {
  std::set<std::string> out;
  store.with([&](Db& db) {
    db.each("SELECT key FROM import_removed", {}, [&](const Row& r) { out.insert(r.text(0)); });
  });
  return out;
}

// The order of the tests is the precedence. A chat continued here stays "continued" even if its
// source is newer too, and an imported key is never "removed", whatever the removal table says.
// Equal times count as "same".
void mark(std::vector<Found>& founds, const std::map<std::string, Known>& known,
          const std::set<std::string>& removed) {
  for (auto& f : founds) {
    auto k = known.find(f.key);
    if (k != known.end())
      f.state = k->second.continued            ? "continued"
                : f.updated > k->second.updated ? "changed"
                                                : "same";
    else
      f.state = removed.contains(f.key) ? "removed" : "new";
  }
}

unsigned default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : std::min(n, 8U);
}

// Depth 0 takes just the files directly in the folder. A folder that cannot be opened or read
// further ends its own loop quietly, and what was found so far stays in `out`.
void walk(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`, which ends the loop: an entry whose kind cannot be read is passed over
    // and the walk goes on.
    std::error_code kind;
    auto st = it->symlink_status(kind);
    if (kind) continue;
    if (std::filesystem::is_directory(st)) {
      if (depth > 0) walk(it->path(), depth - 1, out);
    } else if (std::filesystem::is_regular_file(st) && it->path().extension() == ".jsonl") {
      out.push_back(it->path());
    }
  }
}

// ---- Times and titles --------------------------------------------------------------------

namespace {

// Days from 1970-01-01 to a Gregorian date, counted in years that begin in March, so that the leap
// day comes last and shifts no other month. For 1970-01-01 the year becomes 1969, giving era 4,
// yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years as well: January of year 0 becomes year -1, era -1 and yoe 399,
  // which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// An RFC 3339 date and time with offset, as ms since the epoch.
std::optional<int64_t> rfc3339(std::string_view s) {
  size_t i = 0;
  // Reads exactly n digits and moves `i` only on success.
  auto digits = [&](size_t n) -> std::optional<int64_t> {
    if (i + n > s.size()) return std::nullopt;
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  // Consumes one character if it is among those given.
  auto sep = [&](std::string_view any) {
    if (i < s.size() && any.find(s[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  };
  auto y = digits(4);
  if (!y || !sep("-")) return std::nullopt;
  auto mo = digits(2);
  if (!mo || !sep("-")) return std::nullopt;
  auto d = digits(2);
  if (!d || !sep("Tt ")) return std::nullopt;
  auto h = digits(2);
  if (!h || !sep(":")) return std::nullopt;
  auto mi = digits(2);
  if (!mi || !sep(":")) return std::nullopt;
  auto se = digits(2);
  if (!se) return std::nullopt;
  // The scale runs 100, 10, 1, 0, so digits after the third are read but add nothing: ".1239"
  // gives 123 ms. A dot without a digit is refused.
  int64_t ms = 0;
  if (sep(".")) {
    size_t start = i;
    int64_t scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ms += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (sep("Zz")) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    auto oh = digits(2);
    if (!oh || !sep(":")) return std::nullopt;
    auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // In seconds and signed: "+03:00" gives 10800, which is subtracted below to reach UTC.
    offset = sign * (*oh * 60 + *om) * 60;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // February is allowed 29 days here and the leap year is tested afterwards. The month must be
  // checked before it indexes this table.
  static constexpr unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > month_days[*mo - 1] || *h > 23 || *mi > 59 ||
      *se > 60)
    return std::nullopt;
  bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*mo == 2 && *d == 29 && !leap) return std::nullopt;
  // A leap second is accepted and folded into second 59, so 23:59:60 does not run over into the
  // next day.
  int64_t secs = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) *
                     86400 +
                 *h * 3600 + *mi * 60 + std::min<int64_t>(*se, 59) - offset;
  return secs * 1000 + ms;
}

}  // namespace

// Accepts an RFC 3339 text or a number in seconds or milliseconds. Numbers up to 1e11 are taken as
// seconds: 1700000000 becomes 1700000000000, while 1700000000000 stays as it is. Unreadable text
// and other JSON kinds give 0, the value for an unknown time.
int64_t when(const nlohmann::json& value) {
  if (value.is_string()) return rfc3339(value.get_ref<const std::string&>()).value_or(0);
  double x = value.is_number() ? value.get<double>() : 0;
  if (x <= 1e11) x *= 1000;
  // Out-of-range and not-a-number values get a defined answer instead of an undefined cast.
  if (std::isnan(x)) return 0;
  // The limits lie just inside the int64_t range of about 9.22e18, so the cast below cannot
  // overflow.
  if (x >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (x <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// Milliseconds since the epoch, or 0 when the file cannot be examined. stat follows links, so a
// link gives its target's time.
int64_t mtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Takes the title from the first line that is neither blank, nor the image placeholder, nor begins
// with "<" as tagged text does. Leading "#" and spaces go, so "## Fix it" becomes "Fix it", and
// first_chars caps the length at 60.
std::string name_from(std::string_view text) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? lf : lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty() && line != "[изображение]" && line.front() != '<') {
      while (!line.empty() && (line.front() == '#' || line.front() == ' ')) line.remove_prefix(1);
      auto kept = first_chars(line, 60);
      if (kept.empty()) break;
      return std::string(kept);
    }
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return "Чат без названия";
}

std::unique_ptr<Db> database(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // SQLite takes a C string, which would end at the zero byte and name a different file.
  if (native.find('\0') != std::string::npos) throw Error("путь содержит нулевой байт");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(native.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed.
    // The message is copied first, as its text belongs to the handle.
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    throw Error(message);
  }
  auto db = std::make_unique<Db>(raw);
  // Another program's file: its schema may not run functions with side effects.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (int t = sqlite3_busy_timeout(raw, 5000); t != SQLITE_OK) throw Error(sqlite3_errstr(t));
  return db;
}

// ---- The human prompt rule ----------------------------------------------------------------

std::optional<std::string> human(std::string_view text) {
  // Cuts out the reminder blocks and joins what surrounds them, so
  // "a<system-reminder>x</system-reminder>b" becomes "ab". A block that is never closed takes the
  // rest of the text with it.
  static constexpr std::string_view open = "<system-reminder>", close = "</system-reminder>";
  std::string kept;
  size_t at = 0;
  for (;;) {
    size_t start = text.find(open, at);
    if (start == std::string_view::npos) {
      kept.append(text.substr(at));
      break;
    }
    kept.append(text.substr(at, start - at));
    size_t end = text.find(close, start + open.size());
    if (end == std::string_view::npos) break;
    at = end + close.size();
  }
  std::string_view t = trim(kept);
  if (t.empty()) return std::nullopt;
  static constexpr std::string_view machine[] = {
      "<task-notification", "<command-name",      "<command-message",
      "<local-command",     "<bash-input",        "<bash-stdout",
      "<scheduled-task",    "<environment_context", "<turn_aborted",
      "<user_instructions", "<permissions",       "# AGENTS.md instructions",
      "<INSTRUCTIONS",      "<plugin_info",       "[Request interrupted by user",
      "Caveat: The messages below were generated"};
  // Tested against the trimmed remainder, so a marker after a reminder block still counts, while
  // one in the middle of a sentence does not.
  for (auto m : machine)
    if (t.starts_with(m)) return std::nullopt;
  // When the text wraps the typed question in this tag, just the inside counts; 12 is the length
  // of the opening tag. An empty question means no human text, and a tag without its closing part
  // leaves the text whole.
  size_t q = t.find("<user_query>"), e = t.find("</user_query>");
  if (q != std::string_view::npos && e != std::string_view::npos && q < e) {
    auto inner = trim(t.substr(q + 12, e - q - 12));
    if (inner.empty()) return std::nullopt;
    return std::string(inner);
  }
  return std::string(t);
}

// ---- T3 Code ------------------------------------------------------------------------------

T3Scan scan_t3(const std::filesystem::path& home) {
  T3Scan out;
  auto path = home / ".t3" / "userdata" / "statev2.sqlite";
  std::error_code ec;
  // Only a regular file of its own: a link or a named pipe is not T3 Code's database.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return out;
  try {
    auto db = database(path);
    // Ids of other tools' own sessions that stand behind undeleted T3 Code threads. scan() uses
    // them to avoid offering the same conversation twice. Payloads of an unexpected shape are
    // passed over.
    std::set<std::string> held;
    db->each(
        "SELECT p.payload_json FROM orchestration_v2_projection_provider_threads p JOIN "
        "orchestration_v2_projection_threads t ON t.thread_id=p.thread_id WHERE t.deleted_at "
        "IS NULL",
        {},
        [&](const Row& r) {
          auto v = record::outside(r.text(0));
          if (!v.is_object()) return;
          auto ref = v.find("nativeThreadRef");
          if (ref == v.end() || !ref->is_object()) return;
          auto id = ref->find("nativeId");
          if (id != ref->end() && id->is_string()) held.insert(id->get<std::string>());
        },
        Prepare::fresh);
    std::vector<Found> threads;
    // IS NOT, unlike <>, also keeps threads whose relationship is NULL, so just the subagent ones
    // drop out. The folder is the worktree, else the project's root, else empty; the LEFT JOIN
    // keeps threads that have no project.
    db->each(
        "SELECT t.thread_id, t.title, COALESCE(t.payload_json->>'$.worktreePath', "
        "p.workspace_root, ''), t.updated_at, t.archived_at IS NOT NULL\n"
        "         FROM orchestration_v2_projection_threads t LEFT JOIN projection_projects p "
        "ON p.project_id=t.project_id\n"
        "         WHERE t.deleted_at IS NULL AND "
        "t.payload_json->>'$.lineage.relationshipToParent' IS NOT 'subagent'\n",
        {},
        [&](const Row& r) {
          auto id = r.text(0);
          auto f = found("t3", id, r.text(1), r.text(2), when(nlohmann::json(r.text(3))), path);
          f.archived = r.flag(4);
          threads.push_back(std::move(f));
        },
        Prepare::fresh);
    // Threads with at least one finished user message from a person; the others are not offered.
    std::set<std::string> humans;
    db->each(
        "SELECT thread_id, payload_json->>'$.text', "
        "json_array_length(payload_json,'$.attachments') FROM "
        "orchestration_v2_projection_messages WHERE role='user' AND streaming=0",
        {},
        [&](const Row& r) {
          auto id = r.text(0);
          if (humans.contains(id)) return;
          auto text = r.opt_text(1);
          auto files = r.opt_int64(2);
          // A message with files but blank or missing text counts as human. One whose text is
          // machine-made does not, even with files attached.
          if ((text && human(*text)) ||
              (files && *files > 0 && (!text || trim(*text).empty())))
            humans.insert(std::move(id));
        },
        Prepare::fresh);
    for (auto& f : threads) {
      std::string_view id = f.key;
      // Drops "t3:" to get back the thread id that `humans` holds.
      id.remove_prefix(3);
      if (humans.contains(std::string(id))) out.chats.push_back(std::move(f));
    }
    out.held = std::move(held);
  } catch (const std::exception& e) {
    // Chats may already have been added when an exception comes, so both lists are emptied: an
    // error never arrives with half a result, and an empty `held` hides no other tool's chats.
    out.chats.clear();
    out.held.clear();
    out.error = fmt::format("База T3 Code не читается: {}", error_text(e));
  }
  return out;
}

// ---- The scan road ------------------------------------------------------------------------

std::vector<Source> scan(App& app, const std::filesystem::path& home) {
  auto kn = known(app.store);
  auto rm = removed(app.store);
  unsigned threads = app.hooks.imports.threads;
  auto t3 = scan_t3(home);
  auto claude = scan_claude(home, threads);
  // The order must match `table` below, as one index picks both the list and its name.
  std::vector<Found> lists[] = {std::move(t3.chats), std::move(claude.first),
                                scan_codex(home, threads), scan_kimi(home, threads),
                                scan_cursor(home, threads)};
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"t3", "T3 Code"}, {"claude", "Claude Code"}, {"codex", "Codex"},
      {"kimi", "Kimi Code"}, {"cursor", "Cursor"}};
  std::vector<Source> listed;
  std::vector<Found> cache;
  for (size_t s = 0; s < 5; ++s) {
    Source src;
    src.id = table[s].first;
    src.name = table[s].second;
    auto& list = lists[s];
    // T3 Code's own threads are not tested against the sessions it holds; the other four lists
    // are.
    if (src.id != "t3") {
      // A conversation imported earlier stays listed under its own tool even if T3 Code holds it
      // too, so its state can still be shown. Otherwise the id after the colon decides:
      // "codex:abc" is left out when T3 Code holds "abc".
      auto held = [&](const Found& f) {
        if (kn.contains(f.key)) return false;
        size_t colon = f.key.find(':');
        std::string id = colon == std::string::npos ? "" : f.key.substr(colon + 1);
        return t3.held.contains(id);
      };
      // Moves the held ones behind `left` without disturbing either group's order; they must be
      // counted before they are erased.
      auto left = std::stable_partition(list.begin(), list.end(),
                                        [&](const Found& f) { return !held(f); });
      src.in_t3 = static_cast<uint64_t>(list.end() - left);
      list.erase(left, list.end());
    }
    // Must come before the copy into `cache` and the count of ready ones, as both rely on the
    // state.
    mark(list, kn, rm);
    std::stable_sort(list.begin(), list.end(),
                     [](const Found& a, const Found& b) { return a.updated > b.updated; });
    // Copied while `list` is still filled; the move into src.chats further down empties it.
    cache.insert(cache.end(), list.begin(), list.end());
    src.total = list.size();
    src.ready = static_cast<uint64_t>(std::count_if(list.begin(), list.end(), [](const Found& f) {
      return f.state == "new" || f.state == "changed";
    }));
    src.scripted = src.id == "claude" ? claude.second : 0;
    if (src.id == "t3") src.error = t3.error;
    // A tool with nothing to show is left out of the answer. T3 Code still appears when its
    // database could not be read, so that the error is seen.
    if (src.in_t3 > 0 || src.total > 0 || src.error) {
      src.chats = std::move(list);
      listed.push_back(std::move(src));
    }
  }
  // Replaced once, after all tools are done: if anything above throws, the finds of the previous
  // scan remain.
  app.found.with([&](auto& f) { f = std::move(cache); });
  return listed;
}

}  // namespace tovo::imports
