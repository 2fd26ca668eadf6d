// The store: the one SQLite database `tovo-code.db` that keeps every record of the core.
//
// One connection behind one mutex. Every Store function takes the lock for its whole
// duration, so any thread may call any of them; a call blocks its thread for the database
// work (keep it off the GTK thread). The lock is the innermost lock of the core and is not
// re-entrant: code running under Store::with uses the Db it is given and never calls another
// Store function. Errors are tovo::Error carrying the engine's own message, except where a
// function names its own text.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/lib.h"
#include "store/chats.h"
#include "store/config.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tovo {

// One bound parameter: NULL, a 64-bit integer, a real or a text. Texts given as a view or a
// const reference are not copied: the source must outlive the call that binds them (it does
// for a braced list written in the call itself).
class Param {
 public:
  enum class Kind { null, integer, real, text };

  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  template <std::integral T>
  Param(T v) : kind(Kind::integer), integer(static_cast<int64_t>(v)) {}
  Param(double v) : kind(Kind::real), real(v) {}
  Param(const char* v) : kind(Kind::text), view(v) {}
  Param(std::string_view v) : kind(Kind::text), view(v) {}
  Param(const std::string& v) : kind(Kind::text), view(v) {}
  Param(std::string&& v) : kind(Kind::text), owned(std::move(v)), owns(true) {}
  template <class T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(nullptr)) {}
  template <class T>
  Param(std::optional<T>&& v) : Param(v ? Param(std::move(*v)) : Param(nullptr)) {}

  std::string_view text() const { return owns ? std::string_view(owned) : view; }

  Kind kind = Kind::null;
  int64_t integer = 0;
  double real = 0;
  std::string_view view;
  std::string owned;  // a text handed over by value lives here
  bool owns = false;
};

using Params = std::vector<Param>;

// One result row while it is being read. A value that does not fit the asked type (NULL
// for a text, a text for an integer) throws, failing the whole read.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  std::string text(int i) const;
  std::optional<std::string> opt_text(int i) const;
  int64_t int64(int i) const;
  std::optional<int64_t> opt_int64(int i) const;
  double real(int i) const;  // also takes an integer
  std::optional<double> opt_real(int i) const;
  bool flag(int i) const;  // an integer, true when not 0

 private:
  sqlite3_stmt* s_;
};

// Whether a read keeps its prepared statement for next time.
enum class Prepare { cached, fresh };

// The connection as a holder of the store lock sees it. Only ever used under that lock.
class Db {
 public:
  explicit Db(sqlite3* db);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Prepares one statement afresh, binds the parameters by position, runs it to the end and
  // returns the number of rows it changed. Fails when the statement's parameter count is not
  // the number given, or when the text holds more than one statement.
  int64_t run(std::string_view sql, const Params& params = {});

  // The values `reader` makes of the result rows, in the engine's order. The first row the
  // reader fails on fails the call. Cached statements are kept in an LRU of 16.
  template <class F>
  auto all(std::string_view sql, const Params& params, F&& reader,
           Prepare prepare = Prepare::cached) -> std::vector<std::invoke_result_t<F&, const Row&>> {
    std::vector<std::invoke_result_t<F&, const Row&>> out;
    each(sql, params, [&](const Row& row) { out.push_back(reader(row)); }, prepare);
    return out;
  }

  // Calls `f` for each result row.
  void each(std::string_view sql, const Params& params, const std::function<void(const Row&)>& f,
            Prepare prepare = Prepare::cached);

  // Runs a batch of statements without parameters, one after another.
  void exec(std::string_view batch);

  // Runs `f` between "BEGIN DEFERRED" and "COMMIT" and returns its result. When `f` throws,
  // or the commit fails, the transaction is rolled back and the first error passes on.
  template <class F>
  auto transaction(F&& f) -> std::invoke_result_t<F&> {
    Transaction t(*this);
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      t.commit();
    } else {
      auto r = f();
      t.commit();
      return r;
    }
  }

  // True while a transaction is open on the connection.
  bool in_transaction() const;

  sqlite3* raw() const { return db_; }

 private:
  class Transaction {
   public:
    explicit Transaction(Db& db);
    ~Transaction();  // rolls back unless committed
    void commit();

   private:
    Db& db_;
    bool done_ = false;
  };
  struct Cache;
  friend class Store;

  sqlite3* db_;
  std::unique_ptr<Cache> cache_;
};

// Tables whose rows are whole records kept as JSON text in the column `body`.
enum class BodyTable { models, connections, harnesses };

// The chat select; readers append their own condition. The last column is the effective
// mode: the chat's own, else its project's, else "auto", so a chat never reads with an empty
// mode (an empty project mode, possible in a hand-edited file, also falls through to "auto").
inline constexpr std::string_view chat_select =
    "SELECT id,project_id,parent_id,role,title,brief,status,note,model_id,harness,updated,"
    "created,archived,pinned,unread,grp,COALESCE(NULLIF(mode,''),NULLIF((SELECT p.mode FROM "
    "projects p WHERE p.id=chats.project_id),''),'auto') FROM chats";

// The operation select; readers append their own condition (" WHERE state=?1", ...).
inline constexpr std::string_view op_select =
    "SELECT id,chat_id,message_id,call_id,tool,args,effect,state,result,expect,model_name,"
    "updated FROM operations";

// Row readers of the two selects above. Unreadable `args` read as JSON null.
Chat chat_row(const Row& row);
Operation op_row(const Row& row);

class Store {
 public:
  // Opens or creates the database file and brings it to the current layout (tables,
  // indexes, added columns, the one-off mode fix-up). When the file cannot be opened the
  // error is "База задач не открывается: {path}" with the engine's message as its cause.
  static Store open(const std::filesystem::path& path);

  // Movable so that its owner can be built around it; a moved-from Store may only be
  // destroyed or assigned to.
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Takes the lock, hands `f` the connection and passes its result or error through. A
  // transaction that an earlier holder left open is rolled back first, so a failed holder
  // never leaves later writes inside its unfinished unit.
  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F&, Db&> {
    auto hold = lock();
    return f(*hold.second);
  }

  // Db::run / Db::all under one hold of the lock.
  int64_t run(std::string_view sql, const Params& params = {});
  template <class F>
  auto all(std::string_view sql, const Params& params, F&& reader) {
    return with([&](Db& db) { return db.all(sql, params, reader); });
  }

  // The records of one body table in the order of first save, each text read by `read`
  // (the record's strict JSON reader); the first text it fails on fails the whole list.
  template <class F>
  auto bodies(BodyTable table, F&& read) {
    auto texts = all(bodies_sql(table), {}, [](const Row& r) { return r.text(0); });
    std::vector<std::invoke_result_t<F&, std::string_view>> out;
    out.reserve(texts.size());
    for (auto& t : texts) out.push_back(read(std::string_view(t)));
    return out;
  }

  // Settings: absent when the key was never written.
  std::optional<std::string> setting(std::string_view key);
  void set_setting(std::string_view key, std::string_view value);

  // Chats. chat() fails with "Чат не найден"; chats() is newest first.
  Chat chat(std::string_view id);
  std::vector<Chat> chats();
  // The tree the chat belongs to: root first, then breadth first, each set of siblings most
  // recently updated first. Fails with "Чат не найден" when the chat or an ancestor is
  // missing, or when the parent links loop.
  std::vector<Chat> family(std::string_view id);
  // A new chat with default status, note and mode, read back (so with the effective mode).
  Chat add_chat(std::string_view project_id, const std::optional<std::string>& parent_id,
                std::string_view role, std::string_view title, std::string_view brief,
                const std::optional<std::string>& model_id, std::string_view harness);
  // Also sets `updated`, moving the chat to the top of the list.
  void set_status(std::string_view id, std::string_view status, std::string_view note);
  // Leaves `updated` alone.
  void set_chat_text(std::string_view id, std::string_view title, std::string_view brief);
  void set_chat_model(std::string_view id, std::string_view model_id);

  // Projects, oldest first. project() fails with "Проект не найден".
  std::vector<Project> projects();
  Project project(std::string_view id);
  // The project stored for the path: a new one, or the existing one unchanged.
  Project add_project(std::string_view name, std::string_view path);
  // Writes name, allowed folders and mode; the path never changes.
  void save_project(const Project& project);

  // Messages in insertion order.
  std::vector<Message> messages(std::string_view chat_id);
  // Stores a message and moves its chat to the top of the list, as one transaction.
  // `author` is (model name, harness); both columns stay NULL without it. Returns the id.
  std::string add_message(std::string_view chat_id, std::string_view role,
                          std::string_view content, const std::vector<ToolCall>& calls,
                          std::string_view state,
                          const std::optional<std::pair<std::string, std::string>>& author);
  void set_message_files(std::string_view id, const std::vector<Attached>& files);

  // The queue of a busy chat, oldest first.
  std::vector<Queued> queue(std::string_view chat_id);
  void push_queue(std::string_view chat_id, std::string_view text,
                  const std::vector<Attached>& files);
  // 1 when the entry was there, 0 when it was already taken.
  int64_t drop_queue(std::string_view id);

  // Operations. operation() fails with "Действие не найдено".
  Operation add_operation(std::string_view chat_id, std::string_view message_id,
                          const ToolCall& call, std::string_view effect, std::string_view state,
                          std::string_view model_name);
  std::optional<Operation> operation_for(std::string_view message_id, std::string_view call_id);
  Operation operation(std::string_view id);
  std::vector<Operation> operations(std::string_view chat_id);
  // An absent result keeps the stored one.
  void set_operation(std::string_view id, std::string_view state,
                     const std::optional<std::string>& result);
  // Stores the outcome, its artifacts (title, link; a link the chat has is skipped) and an
  // optional decision as one transaction: all of it or, on failure, none of it.
  void finish_operation(const Operation& operation, std::string_view state,
                        std::string_view result,
                        const std::vector<std::pair<std::string, std::string>>& artifacts,
                        const std::optional<std::string>& decision);

  // Creation order.
  std::vector<Artifact> artifacts(std::string_view chat_id);
  std::vector<Decision> decisions(std::string_view chat_id);

  // ---- Configuration: models, connections, harness entries, devices, grants, permits ----
  // (store_config.cpp). Each call is one statement under the lock; a removal is two
  // separate ones, the second run only when the first succeeded, without a transaction.

  // Records kept whole as a JSON body. Saving an id again replaces the body and keeps its
  // first `created`, so the record keeps its place in the list (order of first save).
  void save_model(const Model& model);
  void save_link(const Link& link);
  void save_harness(const harness::Saved& entry);
  // A body that does not read as its record fails the whole list with the reader's error.
  std::vector<Model> models();
  std::vector<Link> links();
  std::vector<harness::Saved> harnesses();
  // "Модель не найдена, выберите другую" for an id no stored model has.
  Model model(std::string_view id);
  // Removes the model, then clears it from every chat that named it.
  void remove_model(std::string_view id);
  void remove_link(std::string_view id);
  // Removes the entry, then moves its chats to the built-in harness "hux".
  void remove_harness(std::string_view id);

  // Paired phones, found by the SHA-256 digest of their token (64 lower-case hex digits).
  // A digest another device already has fails with the engine's UNIQUE error.
  void add_device(std::string_view name, std::string_view hash);
  // Most recently seen first.
  std::vector<Device> devices();
  // The device of a digest, and whether a device is paired, answered from a copy of the
  // devices' digests that this Store keeps as it adds and removes them: they never wait
  // for the lock, since the phone server's loop asks on every request and must go on
  // while a long transaction holds the database.
  std::optional<std::string> device_by(std::string_view hash);
  bool has_device(std::string_view id);
  void seen_device(std::string_view id);
  void remove_device(std::string_view id);

  // Grants: (chat, key) pairs that let a chat's matching actions skip approval.
  bool granted(std::string_view chat_id, std::string_view key);
  void grant(std::string_view chat_id, std::string_view key);
  void clear_grants(std::string_view chat_id);
  // Permits: (project, key) pairs with the time first given; the empty project id holds
  // permits for every project. A second permit for a pair keeps the first time.
  void permit(std::string_view project_id, std::string_view key);
  // Oldest first.
  std::vector<std::string> permits(std::string_view project_id);
  bool permitted(std::string_view project_id, std::string_view key);
  void drop_permit(std::string_view project_id, std::string_view key);

 private:
  struct State;
  explicit Store(std::unique_ptr<State> state);
  std::pair<std::unique_lock<std::mutex>, Db*> lock();
  static std::string bodies_sql(BodyTable table);
  void load_devices();

  // The paired devices' ids by digest, as the table holds them.
  struct Paired {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> ids;  // (digest, id); guarded by mu
  };

  std::unique_ptr<State> state_;
  std::unique_ptr<Paired> paired_ = std::make_unique<Paired>();
};

}  // namespace tovo
