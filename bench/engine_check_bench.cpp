// The memory check of a model file whose header carries a 256,000-token vocabulary (its
// token texts, scores and types: the bulk of a real header), against reading the file's
// first 1 MiB, in one run. Counters: "x_read" is the check's mean time over the read's,
// "peak_kib" the growth of the process's peak memory during the case.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/engine.h"
#include "support/gguf_writer.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace tovo;

struct Model {
  test::TempDir tmp{"engine-check-bench"};
  fs::path path = tmp.path / "model.gguf";
  Model() {
    test::Gguf g;
    g.start(3, 9);
    g.pair_text("general.architecture", "llama");
    g.pair_text("general.name", "Bench");
    g.pair_u32("llama.context_length", 131072);
    g.pair_u32("llama.block_count", 32);
    g.pair_u32("llama.embedding_length", 4096);
    g.pair_u32("llama.attention.head_count", 32);
    g.pair_strings("tokenizer.ggml.tokens", 256'000);
    g.pair_array(6, 256'000, 4, "tokenizer.ggml.scores");
    g.pair_array(5, 256'000, 4, "tokenizer.ggml.token_type");
    auto bytes = g.bytes();
    bytes.append(8 << 20, '\0');  // tensor data the check never reads
    test::write(path, bytes);
  }
};

Model& model() {
  static Model m;
  return m;
}

double& read_mean() {
  static double mean = 0;
  return mean;
}

void ReadFirstMiB(benchmark::State& state) {
  std::vector<char> buf(1 << 20);
  auto before = test::reset_peak_memory();
  for (auto _ : state) {
    int fd = ::open(model().path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (got < buf.size()) {
      auto n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["peak_kib"] = double(test::peak_growth(before)) / 1024;
}

void Check(benchmark::State& state) {
  engine::Memory plenty{1ull << 40, 1ull << 40};
  auto before = test::reset_peak_memory();
  for (auto _ : state) benchmark::DoNotOptimize(engine::check(model().path, plenty));
  state.counters["peak_kib"] = double(test::peak_growth(before)) / 1024;
}

// The mean of each case is kept so the second can be given as a ratio of the first.
class Ratio : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> out = runs;
    for (auto& r : out) {
      double mean = r.GetAdjustedRealTime();
      if (r.benchmark_name().find("ReadFirstMiB") != std::string::npos) read_mean() = mean;
      if (r.benchmark_name().find("Check") != std::string::npos && read_mean() > 0)
        r.counters["x_read"] = mean / read_mean();
    }
    ConsoleReporter::ReportRuns(out);
  }
};

}  // namespace

BENCHMARK(ReadFirstMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(Check)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  model();
  Ratio reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
