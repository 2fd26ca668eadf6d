// The database file, its layout and the access rules every store operation follows.
#include "store/store.h"

#include <list>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tovo {

namespace {

// Every table and index, in the order a new file gets them. Column order matters: some
// inserts go by position. Columns that came later are added by the migrations below, after
// all columns here. Each statement is "IF NOT EXISTS", so an existing file is left alone.
constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
    "path TEXT NOT NULL UNIQUE, allowed TEXT NOT NULL DEFAULT '[]', "
    "ask_writes INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS chats (id TEXT PRIMARY KEY, "
    "project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE, "
    "parent_id TEXT REFERENCES chats(id) ON DELETE CASCADE, role TEXT NOT NULL, "
    "title TEXT NOT NULL, brief TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'idle', "
    "note TEXT NOT NULL DEFAULT '', model_id TEXT, harness TEXT NOT NULL DEFAULT 'hux', "
    "created INTEGER NOT NULL, updated INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
    "id TEXT NOT NULL UNIQUE, chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE, "
    "role TEXT NOT NULL, content TEXT NOT NULL, calls TEXT NOT NULL DEFAULT '[]', "
    "model_name TEXT, harness TEXT, state TEXT NOT NULL DEFAULT 'done', "
    "created INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS operations (id TEXT PRIMARY KEY, "
    "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE, message_id TEXT NOT NULL, "
    "call_id TEXT NOT NULL, tool TEXT NOT NULL, args TEXT NOT NULL, effect TEXT NOT NULL, "
    "state TEXT NOT NULL, result TEXT NOT NULL DEFAULT '', expect TEXT, model_name TEXT, "
    "created INTEGER NOT NULL, updated INTEGER NOT NULL, UNIQUE(message_id, call_id));\n"
    "CREATE TABLE IF NOT EXISTS decisions (id TEXT PRIMARY KEY, "
    "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE, text TEXT NOT NULL, "
    "created INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS artifacts (id TEXT PRIMARY KEY, "
    "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE, op_id TEXT, "
    "title TEXT NOT NULL, link TEXT NOT NULL, created INTEGER NOT NULL, "
    "UNIQUE(chat_id, link));\n"
    "CREATE TABLE IF NOT EXISTS grants ("
    "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE, tool TEXT NOT NULL, "
    "PRIMARY KEY(chat_id, tool));\n"
    "CREATE TABLE IF NOT EXISTS permits (project_id TEXT NOT NULL, key TEXT NOT NULL, "
    "created INTEGER NOT NULL, PRIMARY KEY(project_id, key));\n"
    "CREATE TABLE IF NOT EXISTS models (id TEXT PRIMARY KEY, body TEXT NOT NULL, "
    "created INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS connections (id TEXT PRIMARY KEY, body TEXT NOT NULL, "
    "created INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS imports (key TEXT PRIMARY KEY, "
    "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE, source TEXT NOT NULL, "
    "count INTEGER NOT NULL, batch TEXT NOT NULL, updated INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS queue (id TEXT PRIMARY KEY, "
    "chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE, text TEXT NOT NULL, "
    "files TEXT NOT NULL DEFAULT '[]', created INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS import_removed (key TEXT PRIMARY KEY);\n"
    "CREATE TABLE IF NOT EXISTS harnesses (id TEXT PRIMARY KEY, body TEXT NOT NULL, "
    "created INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
    "hash TEXT NOT NULL UNIQUE, created INTEGER NOT NULL, seen INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS usage (receipt TEXT PRIMARY KEY, model_id TEXT NOT NULL, "
    "model_name TEXT NOT NULL, account TEXT NOT NULL, source TEXT NOT NULL, input INTEGER, "
    "output INTEGER, cost REAL, currency TEXT, local INTEGER NOT NULL, at INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS usage_at ON usage(at);\n"
    "CREATE INDEX IF NOT EXISTS messages_chat ON messages(chat_id, seq);\n"
    "CREATE INDEX IF NOT EXISTS operations_chat ON operations(chat_id);\n"
    "CREATE INDEX IF NOT EXISTS decisions_chat ON decisions(chat_id);\n"
    "CREATE INDEX IF NOT EXISTS chats_parent ON chats(parent_id);\n"
    "CREATE INDEX IF NOT EXISTS chats_project ON chats(project_id);\n"
    "CREATE INDEX IF NOT EXISTS imports_chat ON imports(chat_id);\n"
    "CREATE TABLE IF NOT EXISTS quotas (account TEXT NOT NULL, window TEXT NOT NULL, "
    "label TEXT NOT NULL, seconds INTEGER, used REAL NOT NULL, resets_at INTEGER, "
    "fetched_at INTEGER NOT NULL, PRIMARY KEY(account, window));\n";

// Columns added after the first layout, in the order they came.
struct Migration {
  const char* table;
  const char* column;
  const char* declaration;
  const char* follow_up;  // run right after the column was added, or nullptr
};

constexpr Migration migrations[] = {
    {"projects", "mode", "TEXT NOT NULL DEFAULT 'auto'",
     "UPDATE projects SET mode='ask' WHERE ask_writes=1"},
    {"chats", "mode", "TEXT NOT NULL DEFAULT ''", nullptr},
    {"messages", "files", "TEXT NOT NULL DEFAULT '[]'", nullptr},
    {"chats", "archived", "INTEGER", nullptr},
    {"chats", "pinned", "INTEGER", nullptr},
    {"chats", "unread", "INTEGER NOT NULL DEFAULT 0", nullptr},
    {"chats", "grp", "TEXT", nullptr},
};

constexpr size_t cache_size = 16;

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// A prepared statement in use: bound on the way in, reset and unbound on the way out,
// whatever happens in between, so a failed reader never leaves a read open.
class Use {
 public:
  Use(sqlite3* db, std::shared_ptr<sqlite3_stmt> stmt, const Params& params)
      : db_(db), stmt_(std::move(stmt)) {
    auto* s = stmt_.get();
    int want = sqlite3_bind_parameter_count(s);
    if (want != static_cast<int>(params.size()))
      throw Error(fmt::format("Запросу нужно параметров: {}, передано: {}", want, params.size()));
    for (int i = 0; i < want; ++i) check(bind(s, i + 1, params[i]));
  }
  ~Use() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // True while there is a row to read.
  bool step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Error(sqlite3_errmsg(db_));
  }
  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  static int bind(sqlite3_stmt* s, int at, const Param& p) {
    switch (p.kind) {
      case Param::Kind::integer: return sqlite3_bind_int64(s, at, p.integer);
      case Param::Kind::real: return sqlite3_bind_double(s, at, p.real);
      case Param::Kind::text: {
        // An empty view may have no data pointer, which the engine would bind as NULL.
        auto t = p.text();
        return sqlite3_bind_text64(s, at, t.data() ? t.data() : "", t.size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
      }
      case Param::Kind::null: break;
    }
    return sqlite3_bind_null(s, at);
  }
  void check(int rc) const {
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  std::shared_ptr<sqlite3_stmt> stmt_;
};

// Prepares exactly one statement; text after it (other than spaces and ';') is refused.
std::shared_ptr<sqlite3_stmt> prepare(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &s, &tail) !=
      SQLITE_OK)
    throw Error(sqlite3_errmsg(db));
  std::shared_ptr<sqlite3_stmt> stmt(s, sqlite3_finalize);
  if (!stmt) throw Error("Пустой запрос");
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos)
    throw Error("В запросе больше одного оператора");
  return stmt;
}

}  // namespace

// ---- rows

namespace {

[[noreturn]] void misfit(sqlite3_stmt* s, int i, const char* want) {
  const char* name = sqlite3_column_name(s, i);
  throw Error(fmt::format("Столбец {} ({}): ожидался тип {}, в базе {}", i, name ? name : "?",
                          want, type_name(sqlite3_column_type(s, i))));
}

void in_range(sqlite3_stmt* s, int i) {
  if (i < 0 || i >= sqlite3_column_count(s))
    throw Error(fmt::format("Нет столбца с номером {}", i));
}

}  // namespace

std::string Row::text(int i) const {
  in_range(s_, i);
  if (sqlite3_column_type(s_, i) != SQLITE_TEXT) misfit(s_, i, "Text");
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i)));
}

std::optional<std::string> Row::opt_text(int i) const {
  in_range(s_, i);
  if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
  return text(i);
}

int64_t Row::int64(int i) const {
  in_range(s_, i);
  if (sqlite3_column_type(s_, i) != SQLITE_INTEGER) misfit(s_, i, "Integer");
  return sqlite3_column_int64(s_, i);
}

std::optional<int64_t> Row::opt_int64(int i) const {
  in_range(s_, i);
  if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
  return int64(i);
}

double Row::real(int i) const {
  in_range(s_, i);
  int t = sqlite3_column_type(s_, i);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) misfit(s_, i, "Real");
  return sqlite3_column_double(s_, i);
}

std::optional<double> Row::opt_real(int i) const {
  in_range(s_, i);
  if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
  return real(i);
}

bool Row::flag(int i) const { return int64(i) != 0; }

// ---- the connection

// Prepared statements kept by SQL text, least recently used dropped first. A statement
// still in use when it is dropped lives on until that use ends (shared ownership).
struct Db::Cache {
  std::list<std::pair<std::string, std::shared_ptr<sqlite3_stmt>>> order;  // newest first
  std::unordered_map<std::string_view, decltype(order)::iterator> by_sql;

  std::shared_ptr<sqlite3_stmt> get(sqlite3* db, std::string_view sql) {
    if (auto it = by_sql.find(sql); it != by_sql.end()) {
      order.splice(order.begin(), order, it->second);
      auto& stmt = it->second->second;
      // Already in use further up this very call chain: give this use its own statement.
      if (stmt.use_count() > 1) return prepare(db, sql, 0);
      return stmt;
    }
    auto stmt = prepare(db, sql, SQLITE_PREPARE_PERSISTENT);
    order.emplace_front(std::string(sql), stmt);
    by_sql.emplace(order.front().first, order.begin());
    if (order.size() > cache_size) {
      by_sql.erase(order.back().first);
      order.pop_back();
    }
    return stmt;
  }
};

Db::Db(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

Db::~Db() {
  cache_.reset();  // statements go before the connection
  sqlite3_close_v2(db_);
}

int64_t Db::run(std::string_view sql, const Params& params) {
  Use use(db_, prepare(db_, sql, 0), params);
  while (use.step()) {
  }
  return sqlite3_changes64(db_);
}

void Db::each(std::string_view sql, const Params& params,
              const std::function<void(const Row&)>& f, Prepare how) {
  Use use(db_, how == Prepare::cached ? cache_->get(db_, sql) : prepare(db_, sql, 0), params);
  Row row(use.get());
  while (use.step()) f(row);
}

void Db::exec(std::string_view batch) {
  std::string text(batch);  // sqlite3_exec needs the terminating zero
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string m = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw Error(m);
  }
}

bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Db::Transaction::Transaction(Db& db) : db_(db) { db_.exec("BEGIN DEFERRED"); }

Db::Transaction::~Transaction() {
  if (done_ || !db_.in_transaction()) return;
  // A failed rollback leaves nothing better to do; the next lock holder tries again.
  sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Db::Transaction::commit() {
  done_ = true;
  try {
    db_.exec("COMMIT");
  } catch (...) {
    // The commit's own error is the one to report; the rollback's is of no interest.
    if (db_.in_transaction()) sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// ---- the store

struct Store::State {
  std::mutex mu;
  Db db;  // guarded by mu
  explicit State(sqlite3* raw) : db(raw) {}
};

Store::Store(std::unique_ptr<State> state) : state_(std::move(state)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

namespace {

void migrate(Db& db) {
  for (const auto& m : migrations) {
    auto found = db.all("SELECT 1 FROM pragma_table_info(?1) WHERE name=?2", {m.table, m.column},
                        [](const Row&) { return true; }, Prepare::fresh);
    if (!found.empty()) continue;
    db.run(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", m.table, m.column, m.declaration));
    if (m.follow_up) db.run(m.follow_up);
  }
}

// Work modes were renamed once: what used to be "edits" is now "auto". Runs only on files
// that have not had it yet.
void fix_modes(Db& db) {
  auto done = db.all("SELECT 1 FROM settings WHERE key='mode_auto'", {},
                     [](const Row&) { return true; }, Prepare::fresh);
  if (done.empty())
    db.exec(
        "UPDATE projects SET mode='auto' WHERE mode='edits'; "
        "INSERT INTO settings VALUES('mode_auto','1')");
}

}  // namespace

Store Store::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  auto context = [&] { return fmt::format("База задач не открывается: {}", lossy(native)); };
  if (auto at = native.find('\0'); at != std::string::npos)
    throw Error(context(), fmt::format("путь содержит нулевой байт (позиция {})", at));

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(native.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    throw Error(context(), message);
  }
  // From here the state owns the connection and closes it on any failure.
  auto state = std::make_unique<State>(raw);
  Db& db = state->db;
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  db.all("PRAGMA journal_mode=WAL", {}, [](const Row&) { return 0; }, Prepare::fresh);
  db.exec("PRAGMA synchronous=FULL");
  db.exec("PRAGMA foreign_keys=ON");
  db.exec(schema);
  migrate(db);
  fix_modes(db);
  Store store(std::move(state));
  store.load_devices();
  return store;
}

std::pair<std::unique_lock<std::mutex>, Db*> Store::lock() {
  std::unique_lock hold(state_->mu);
  Db& db = state_->db;
  // An earlier holder that failed between BEGIN and the end of its unit must not leave it
  // open: later single writes would silently join it, and the next BEGIN would fail.
  if (db.in_transaction()) sqlite3_exec(db.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  return {std::move(hold), &db};
}

int64_t Store::run(std::string_view sql, const Params& params) {
  return with([&](Db& db) { return db.run(sql, params); });
}

std::string Store::bodies_sql(BodyTable table) {
  const char* name = table == BodyTable::models        ? "models"
                     : table == BodyTable::connections ? "connections"
                                                       : "harnesses";
  return fmt::format("SELECT body FROM {} ORDER BY created, rowid", name);
}

std::optional<std::string> Store::setting(std::string_view key) {
  auto rows = with([&](Db& db) {
    return db.all("SELECT value FROM settings WHERE key=?1", {key},
                  [](const Row& r) { return r.text(0); }, Prepare::fresh);
  });
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void Store::set_setting(std::string_view key, std::string_view value) {
  run("INSERT INTO settings VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      {key, value});
}

}  // namespace tovo
