// Cost of the usage summaries over a long history: the notch summary and the three periods
// over 100,000 usage rows spread evenly over 90 days, read from a store with its time index
// and, as the baseline of the same run, from a copy whose index was dropped. Prints the
// ratios at the end.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "store/store.h"
#include "support.h"
#include "usage/usage.h"

namespace {

namespace fs = std::filesystem;
using tovo::Store;

constexpr int rows = 100'000;
constexpr int64_t span = 90LL * 24 * 3600 * 1000;
constexpr int64_t now = 1'750'000'000'000;  // a fixed present, so both stores see the same rows
std::map<std::string, double> rates;         // calls per second, by name

tovo::Model model(int i) {
  tovo::Model m;
  m.id = fmt::format("m{}", i);
  m.name = fmt::format("Модель {}", i);
  m.kind = "cloud";
  m.base_url = "https://api.example.com/v1";
  m.account = i % 2 ? "codex" : "claude";
  return m;
}

// A store filled with the rows of ten models, with or without the index on the time.
struct Filled {
  fs::path dir = fs::temp_directory_path() / ("usage_bench_" + tovo::new_id());
  Store store = (fs::create_directories(dir), Store::open(dir / "tovo-code.db"));

  explicit Filled(bool indexed) {
    store.with([&](tovo::Db& db) {
      db.transaction([&] {
        for (int i = 0; i < rows; ++i) {
          auto m = model(i % 10);
          db.run("INSERT INTO usage VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
                 {fmt::format("{}|r{}", m.account, i), m.id, m.name, m.account, "chat",
                  int64_t{1000 + i % 500}, int64_t{200 + i % 50}, 0.001 * (i % 7), "USD", 0,
                  now - span + span / rows * i});
        }
      });
    });
    tovo::usage::save_quotas(store, "claude", {{"5h", "5 часов", 18000, 40, now + 1000}}, now);
    if (!indexed) store.run("DROP INDEX usage_at");
  }
  ~Filled() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

template <class F>
void timed(benchmark::State& state, const std::string& name, F&& f) {
  rates[name] = std::max(rates[name], 1 / tovo::bench::best_time(state, f));
}

void notch(benchmark::State& state, bool indexed) {
  Filled f(indexed);
  auto m = model(0);
  timed(state, indexed ? "notch, index" : "notch, no index",
        [&] { benchmark::DoNotOptimize(tovo::usage::notch(f.store, m, true, {"Модель 1"}, now)); });
}

void periods(benchmark::State& state, bool indexed) {
  Filled f(indexed);
  timed(state, indexed ? "periods, index" : "periods, no index",
        [&] { benchmark::DoNotOptimize(tovo::usage::periods_now(f.store, now)); });
}

}  // namespace

int main(int argc, char** argv) {
  for (bool indexed : {true, false}) {
    const char* with = indexed ? "index" : "no_index";
    benchmark::RegisterBenchmark(fmt::format("notch/{}", with).c_str(),
                                 [indexed](benchmark::State& s) { notch(s, indexed); })
        ->Iterations(20)
        ->Repetitions(3)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("periods_now/{}", with).c_str(),
                                 [indexed](benchmark::State& s) { periods(s, indexed); })
        ->Iterations(20)
        ->Repetitions(3)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%d usage rows over 90 days; best of the iterations, calls per second:\n", rows);
  for (const auto& [name, rate] : rates) std::printf("  %-20s %12.0f\n", name.c_str(), rate);
  auto ratio = [](const char* a, const char* b) {
    if (rates.count(a) && rates.count(b))
      std::printf("  %-20s / %-20s = %.2f\n", a, b, rates[a] / rates[b]);
  };
  std::printf("ratios (how many times faster with the index):\n");
  ratio("notch, index", "notch, no index");
  ratio("periods, index", "periods, no index");
  return 0;
}
