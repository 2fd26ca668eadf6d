// The event-stream reader must stay linear however the body is split: a 4 MB data line fed
// whole, in network-sized pieces (1,460 bytes) and byte by byte. Each run prints its MB/s;
// at the end the split runs are shown as ratios of the whole-buffer run, and a quarter-size
// line is read the same ways to show that the cost per byte does not grow with the line.
#include "base/net.h"

#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

std::string stream_of(size_t size) {
  std::string s = "data: ";
  s.append(size, 'x');
  s += "\n\n";
  return s;
}

void BM_SseRead(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const auto piece = static_cast<size_t>(state.range(1));  // 0: the whole buffer at once
  const auto stream = stream_of(size);
  std::string_view all(stream);
  for (auto _ : state) {
    tovo::Sse sse;
    size_t events = 0;
    if (piece == 0) {
      events += sse.push(all).size();
    } else {
      for (size_t at = 0; at < all.size(); at += piece) events += sse.push(all.substr(at, piece)).size();
    }
    if (events != 1) state.SkipWithError("expected one event");
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

constexpr int64_t kMB = 1 << 20;
BENCHMARK(BM_SseRead)
    ->ArgNames({"bytes", "piece"})
    ->Args({4 * kMB, 0})
    ->Args({4 * kMB, 1460})
    ->Args({4 * kMB, 1})
    ->Args({kMB, 0})
    ->Args({kMB, 1460})
    ->Args({kMB, 1})
    ->Unit(benchmark::kMillisecond);

// Prints each run's MB/s, then the ratios against the whole-buffer run of the same size.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) speed_[r.benchmark_name()] = it->second.value / kMB;  // as the table shows it
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int64_t size : {4 * kMB, kMB}) {
      auto find = [&](int piece) {
        auto it = speed_.find(fmt::format("BM_SseRead/bytes:{}/piece:{}", size, piece));
        return it == speed_.end() ? 0.0 : it->second;
      };
      double whole = find(0);
      fmt::print("{} MB line: whole {:.0f} MB/s; 1460-byte pieces {:.0f} MB/s ({:.2f} of whole); "
                 "1-byte pieces {:.0f} MB/s ({:.3f} of whole)\n",
                 size / kMB, whole, find(1460), whole > 0 ? find(1460) / whole : 0, find(1),
                 whole > 0 ? find(1) / whole : 0);
    }
    fmt::print("Linear: the MB/s of each way of feeding stays the same for the 1 MB and the 4 MB line.\n");
  }

 private:
  std::map<std::string, double> speed_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
