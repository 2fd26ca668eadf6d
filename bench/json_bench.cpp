// Outside JSON is read with a nesting bound; the bound must cost next to nothing against
// nlohmann's own parse (goal: at most 1.1 times its time). Two inputs of about 1 MB each: a
// provider's stream, read as thousands of small event texts, and one MCP tool list with
// nested schemas, read whole. At the end each bounded run is shown as a ratio of the plain
// run of the same input.
#include "base/record.h"

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr size_t kMB = 1 << 20;

// OpenAI-style stream events, each the data text of one event, about 1 MB in all.
std::vector<std::string> stream_events() {
  std::vector<std::string> out;
  size_t total = 0;
  for (int i = 0; total < kMB; ++i) {
    json e = {{"id", "chatcmpl-123"},
              {"object", "chat.completion.chunk"},
              {"model", "test-model"},
              {"choices", {{{"index", 0},
                            {"delta", {{"content", fmt::format("кусок ответа номер {} ", i)}}},
                            {"finish_reason", nullptr}}}}};
    out.push_back(e.dump());
    total += out.back().size();
  }
  return out;
}

// An MCP "tools/list" answer of about 1 MB: tools with nested input schemas.
std::vector<std::string> tool_list() {
  json tools = json::array();
  std::string text;
  for (int i = 0; text.size() < kMB; ++i) {
    json schema = {{"type", "object"},
                   {"properties",
                    {{"path", {{"type", "string"}, {"description", "Путь к файлу в проекте"}}},
                     {"options",
                      {{"type", "object"},
                       {"properties",
                        {{"depth", {{"type", "integer"}, {"minimum", 0}}},
                         {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}}}}},
                   {"required", {"path"}}};
    tools.push_back({{"name", fmt::format("tool_{}", i)},
                     {"description", "Делает одно действие над файлом проекта и отвечает текстом"},
                     {"inputSchema", schema}});
    if (i % 64 == 0) text = json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"tools", tools}}}}).dump();
  }
  return {json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"tools", tools}}}}).dump()};
}

const std::vector<std::string>& input(int64_t which) {
  static const auto stream = stream_events();
  static const auto list = tool_list();
  return which == 0 ? stream : list;
}

void run(benchmark::State& state, bool bounded) {
  const auto& texts = input(state.range(0));
  size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto v = bounded ? tovo::record::outside(t) : json::parse(t, nullptr, false);
      if (v.is_discarded()) state.SkipWithError("not parsed");
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_JsonPlain(benchmark::State& state) { run(state, false); }
void BM_JsonBounded(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_JsonPlain)->ArgName("input")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonBounded)->ArgName("input")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Prints the table, then the bounded parse's time as a ratio of the plain parse's.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (auto& r : runs) time_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* names[] = {"1 MB provider stream", "1 MB tool list"};
    for (int which : {0, 1}) {
      double plain = time_[fmt::format("BM_JsonPlain/input:{}", which)];
      double bounded = time_[fmt::format("BM_JsonBounded/input:{}", which)];
      fmt::print("{}: bounded/plain = {:.3f} (goal <= 1.1)\n", names[which],
                 plain > 0 ? bounded / plain : 0);
    }
  }

 private:
  std::map<std::string, double> time_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
