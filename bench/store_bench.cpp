// Cost of the store's per-step write path: adding messages through the add-message unit and
// reading them back, against plain SQLite doing the same rows. Prints the ratios at the end.
//
// Baselines: "raw, one transaction" is the floor (all rows, one commit); "raw, commit each"
// pays one durable commit per row like the store does, so its ratio to the store is the
// store's own overhead and the other ratio shows what the per-message commit costs. The raw
// read fills the same records without looking at the JSON columns.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "store/store.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using tovo::Store;

constexpr int count = 10'000;
std::map<std::string, double> rates;  // messages per second, by name

// A fresh data folder with one project and one chat, removed afterwards.
struct Folder {
  fs::path dir = fs::temp_directory_path() / ("store_bench_" + tovo::new_id());
  Store store = (fs::create_directories(dir), Store::open(dir / "tovo-code.db"));
  std::string chat = [this] {
    auto p = store.add_project("p", dir.string());
    return store.add_chat(p.id, std::nullopt, "main", "t", "", std::nullopt, "hux").id;
  }();
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string content(int i) { return fmt::format("сообщение номер {} с обычным текстом ответа", i); }

// Times `f` once per iteration and records the best rate under `name`.
template <class F>
void timed(benchmark::State& state, const std::string& name, F&& f) {
  rates[name] = std::max(rates[name], count / tovo::bench::best_time(state, f));
  state.SetItemsProcessed(state.iterations() * count);
}

void store_add(benchmark::State& state) {
  Folder f;
  timed(state, "store add", [&] {
    for (int i = 0; i < count; ++i) f.store.add_message(f.chat, "user", content(i), {}, "done", {});
  });
}

void store_read(benchmark::State& state) {
  Folder f;
  for (int i = 0; i < count; ++i) f.store.add_message(f.chat, "user", content(i), {}, "done", {});
  timed(state, "store read", [&] { benchmark::DoNotOptimize(f.store.messages(f.chat)); });
}

// The same insert and chat update as the store's unit, through the bare C interface.
void raw_insert(Store& store, const std::string& chat, bool commit_each) {
  store.with([&](tovo::Db& db) {
    sqlite3* h = db.raw();
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* touch = nullptr;
    sqlite3_prepare_v2(h,
                       "INSERT INTO messages(id,chat_id,role,content,calls,model_name,harness,"
                       "state,created) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(h, "UPDATE chats SET updated=?2 WHERE id=?1", -1, &touch, nullptr);
    if (!commit_each) sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
      if (commit_each) sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
      auto id = tovo::new_id();
      auto text = content(i);
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, chat.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, "user", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, text.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 5, "[]", -1, SQLITE_STATIC);
      sqlite3_bind_null(insert, 6);
      sqlite3_bind_null(insert, 7);
      sqlite3_bind_text(insert, 8, "done", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 9, tovo::now_ms());
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
      sqlite3_bind_text(touch, 1, chat.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(touch, 2, tovo::now_ms());
      if (sqlite3_step(touch) != SQLITE_DONE) std::abort();
      sqlite3_reset(touch);
      if (commit_each) sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (!commit_each) sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_finalize(touch);
  });
}

void raw_one_transaction(benchmark::State& state) {
  Folder f;
  timed(state, "raw add, one transaction", [&] { raw_insert(f.store, f.chat, false); });
}

void raw_commit_each(benchmark::State& state) {
  Folder f;
  timed(state, "raw add, commit each", [&] { raw_insert(f.store, f.chat, true); });
}

void raw_read(benchmark::State& state) {
  Folder f;
  raw_insert(f.store, f.chat, false);
  timed(state, "raw read", [&] {
    f.store.with([&](tovo::Db& db) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db.raw(),
                         "SELECT id,role,content,calls,model_name,harness,state,created,files "
                         "FROM messages WHERE chat_id=?1 ORDER BY seq",
                         -1, &s, nullptr);
      sqlite3_bind_text(s, 1, f.chat.c_str(), -1, SQLITE_STATIC);
      auto text = [&](int c) {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
        return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, c)));
      };
      std::vector<tovo::Message> out;
      while (sqlite3_step(s) == SQLITE_ROW) {
        tovo::Message m;
        m.id = text(0);
        m.role = text(1);
        m.content = text(2);
        m.state = text(6);
        m.created = sqlite3_column_int64(s, 7);
        out.push_back(std::move(m));
      }
      sqlite3_finalize(s);
      benchmark::DoNotOptimize(out);
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  struct Entry {
    const char* name;
    void (*fn)(benchmark::State&);
  } entries[] = {{"store_add", store_add},
                 {"raw_commit_each", raw_commit_each},
                 {"raw_one_transaction", raw_one_transaction},
                 {"store_read", store_read},
                 {"raw_read", raw_read}};
  for (auto [name, fn] : entries)
    benchmark::RegisterBenchmark(name, fn)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%d messages; best of the repetitions, messages per second:\n", count);
  for (const auto& [name, rate] : rates) std::printf("  %-26s %12.0f\n", name.c_str(), rate);
  auto ratio = [](const char* a, const char* b) {
    if (rates.count(a) && rates.count(b))
      std::printf("  %-26s / %-26s = %.2f\n", a, b, rates[a] / rates[b]);
  };
  std::printf("ratios:\n");
  ratio("store add", "raw add, commit each");
  ratio("store add", "raw add, one transaction");
  ratio("store read", "raw read");
  return 0;
}
