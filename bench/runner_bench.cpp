// The cost of the sandbox: `true` run through each cage against `true` run plain, in one
// run. The "ratio" counter of each cage is its mean time over the plain run's mean time.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "base/lib.h"
#include "support.h"
#include "tools/tools_io.h"

namespace {

namespace fs = std::filesystem;
using tovo::tools::Sandbox;

// A small git project under a home folder of its own, made once for all cases.
struct Fixture : tovo::bench::ProjectFixture {
  Fixture() : ProjectFixture("runner-bench") {}
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::map<std::string, double>& means() {
  static std::map<std::string, double> m;
  return m;
}

void run(benchmark::State& state, const std::string& name, const Sandbox& sandbox) {
  auto& f = fixture();
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = tovo::tools::run_command(f.project, "true", sandbox, f.data, {});
    if (!r.ok) state.SkipWithError(r.text.c_str());
  }
  double mean = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                static_cast<double>(state.iterations());
  means()[name] = mean;
  if (auto plain = means().find("plain"); plain != means().end() && plain->second > 0)
    state.counters["ratio"] = mean / plain->second;
}

void BM_Plain(benchmark::State& s) { run(s, "plain", {}); }
void BM_LocalOnly(benchmark::State& s) { run(s, "local_only", {Sandbox::Form::local_only, {}}); }
void BM_ReadCage(benchmark::State& s) { run(s, "read", {Sandbox::Form::caged, "read"}); }
void BM_WriteCage(benchmark::State& s) { run(s, "write", {Sandbox::Form::caged, "write"}); }
void BM_NetCage(benchmark::State& s) { run(s, "net", {Sandbox::Form::caged, "net"}); }

// Plain first: every other case divides by its mean.
BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LocalOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadCage)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteCage)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_NetCage)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
