// Cost of the project file search over a repository of 100,000 tracked paths, against
// `git ls-files | grep -i` in the same run. Both pay git's listing; what the search adds
// (lower-casing, the filter, ranking only the kept paths) must stay linear, so the ratio
// stays near 1 whatever the query. Prints the ratios at the end.
//
// The paths are entered into git's index directly (one shared empty blob), so the folder
// holds no files and git still lists all of them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/lib.h"
#include "import/git.h"
#include "support.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

constexpr int count = 100'000;
std::map<std::string, double> seconds;  // best time by name

struct Repo {
  tovo::test::TempDir tmp{"files_bench"};
  tovo::Project project;
  Repo() {
    project.id = "p";
    project.path = tmp.path.string();
    std::string index;
    const char* words[] = {"Main", "view", "Store", "chat", "Панель", "util", "model", "Test"};
    for (int i = 0; i < count; ++i)
      index += fmt::format("100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\tsrc/{}/{}_{}/{}{}.cpp\n", words[i % 8],
                           words[(i / 8) % 8], i % 97, words[(i / 64) % 8], i);
    tovo::test::write(tmp.path / "index.txt", index);
    auto cmd = fmt::format(
        "cd '{}' && git init -q . && git hash-object -w --stdin </dev/null >/dev/null && "
        "git update-index --index-info < index.txt && rm index.txt",
        tmp.path.string());
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
};

Repo& repo() {
  static Repo r;
  return r;
}

template <class F>
void timed(benchmark::State& state, const std::string& name, F&& f) {
  double s = tovo::bench::best_time(state, f);
  if (!seconds.count(name) || s < seconds[name]) seconds[name] = s;
}

void ours(benchmark::State& state, const char* query, const char* name) {
  timed(state, name, [&] { benchmark::DoNotOptimize(tovo::git::find_files(repo().project, query)); });
}

void grep(benchmark::State& state, const char* pipeline, const char* name) {
  auto cmd = fmt::format("cd '{}' && git ls-files {} | wc -l > /dev/null", repo().project.path, pipeline);
  timed(state, name, [&] {
    if (std::system(cmd.c_str()) != 0) std::abort();
  });
}

}  // namespace

int main(int argc, char** argv) {
  repo();
  auto add = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  add("find_files one word", [](benchmark::State& s) { ours(s, "store", "ours, one word"); });
  add("grep one word", [](benchmark::State& s) { grep(s, "| LC_ALL=C.UTF-8 grep -i store", "grep, one word"); });
  add("find_files two words", [](benchmark::State& s) { ours(s, "main  панель", "ours, two words"); });
  add("grep two words", [](benchmark::State& s) { grep(s, "| LC_ALL=C.UTF-8 grep -i main | LC_ALL=C.UTF-8 grep -i панель", "grep, two words"); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%d tracked paths; best of the repetitions, milliseconds:\n", count);
  for (const auto& [name, s] : seconds) std::printf("  %-20s %10.1f\n", name.c_str(), s * 1000);
  auto ratio = [](const char* a, const char* b) {
    if (seconds.count(a) && seconds.count(b))
      std::printf("  %-20s / %-20s = %.2f\n", a, b, seconds[a] / seconds[b]);
  };
  std::printf("ratios (time):\n");
  ratio("ours, one word", "grep, one word");
  ratio("ours, two words", "grep, two words");
  return 0;
}
