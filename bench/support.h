// Helpers shared by the benchmarks.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/lib.h"
#include "store/chats.h"
#include "support/support.h"

namespace tovo::bench {

// A small git project under a home folder of its own (HOME points there), and a data
// folder, in a temporary folder removed at the end.
struct ProjectFixture {
  test::TempDir tmp;
  Project project;
  std::filesystem::path data;

  explicit ProjectFixture(const std::string& stem) : tmp(stem), data(tmp.path / "data") {
    std::filesystem::create_directories(data);
    test::write(tmp.path / "home/proj/src/main.c", "int main(){}\n");
    std::string init = "git init -q " + (tmp.path / "home/proj").string();
    if (std::system(init.c_str()) != 0) std::abort();
    setenv("HOME", (tmp.path / "home").c_str(), 1);
    project.path = (tmp.path / "home/proj").string();
  }
};

// Times `f` once per iteration of the benchmark as that iteration's manual time; the
// shortest of the times, in seconds.
template <class F>
double best_time(benchmark::State& state, F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    best = std::min(best, s);
  }
  return best;
}

}  // namespace tovo::bench
