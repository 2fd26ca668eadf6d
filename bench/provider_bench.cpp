// Cost of reading a streamed model answer: many small text deltas, as a fast local model
// sends them. The per-delta figure must stay flat as the answer grows (the text is
// appended, never re-joined per delta), so each benchmark runs at two sizes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "provider/provider.h"
#include "support/model_service.h"

namespace {

using namespace tovo;

// An OpenAI-style answer made of `n` deltas of a few characters, in 16 KiB chunks.
test::ModelService::Answer answer(int n) {
  test::Streamed deltas;
  for (int i = 0; i < n; ++i) deltas.pieces.push_back(fmt::format("слово{} ", i % 10));
  std::string body;
  for (const auto& e : test::openai_stream(deltas)) body += e;
  test::ModelService::Answer a{.gap = std::chrono::milliseconds(0)};
  for (size_t at = 0; at < body.size(); at += 16 * 1024) a.chunks.push_back(body.substr(at, 16 * 1024));
  return a;
}

// The address of a local model service that replays the answer of `n` deltas.
std::string base_for(int n) {
  static test::ModelService service;
  static std::set<int> made;
  if (made.insert(n).second) service.answer(fmt::format("/{}/chat/completions", n), answer(n));
  return fmt::format("{}/{}", service.base(), n);
}

// One whole streamed call through the HTTP client, the event reader and the parser.
void BM_ChatStream(benchmark::State& state) {
  const int n = int(state.range(0));
  Net net;
  Model model;
  model.protocol = "openai";
  model.model = "bench";
  std::vector<Turn> turns{Turn::user("Привет")};
  std::vector<ToolDef> tools;
  std::string base = base_for(n);
  size_t pieces = 0;
  for (auto _ : state) {
    Query q{net, model, base, "", turns, tools, {}, std::nullopt};
    Reply reply;
    provider::chat(q, reply, [&](std::string_view) { ++pieces; });
    benchmark::DoNotOptimize(reply.text.data());
  }
  state.counters["per_delta"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
  state.counters["pieces"] = double(pieces) / double(state.iterations());
}
BENCHMARK(BM_ChatStream)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parser alone: one event's data per delta, already split.
void BM_EventParse(benchmark::State& state) {
  const int n = int(state.range(0));
  std::vector<std::string> events;
  for (int i = 0; i < n; ++i)
    events.push_back(fmt::format("{{\"choices\":[{{\"delta\":{{\"content\":\"слово{} \"}}}}]}}", i % 10));
  provider::OnText ignore = [](std::string_view) {};
  for (auto _ : state) {
    Reply reply;
    provider::Partials partials;
    for (const auto& e : events) provider::event(false, e, reply, partials, ignore);
    benchmark::DoNotOptimize(reply.text.data());
  }
  state.counters["per_delta"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}
BENCHMARK(BM_EventParse)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
