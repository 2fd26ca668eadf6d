// Cost of reading a streamed model answer: many small text deltas, as a fast local model
// sends them. The per-delta figure must stay flat as the answer grows (the text is
// appended, never re-joined per delta), so each benchmark runs at two sizes.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "provider/provider.h"

namespace {

using namespace tovo;

// The event-stream body of an OpenAI-style answer made of `n` deltas of a few characters.
std::string answer(int n) {
  std::string body;
  body.reserve(size_t(n) * 64);
  for (int i = 0; i < n; ++i)
    body += fmt::format("data: {{\"choices\":[{{\"delta\":{{\"content\":\"слово{} \"}}}}]}}\n\n", i % 10);
  body += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  return body;
}

// A local model service replaying prepared answers, in 16 KiB chunks.
class Service {
 public:
  Service() {
    server_.Post(R"(/(\d+)/chat/completions)", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = std::make_shared<std::string>(answer(std::stoi(req.matches[1])));
      res.set_chunked_content_provider("text/event-stream", [body](size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        size_t n = std::min<size_t>(16 * 1024, body->size() - offset);
        return sink.write(body->data() + offset, n);
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Service() {
    server_.stop();
    thread_.join();
  }
  std::string base(int n) const { return fmt::format("http://127.0.0.1:{}/{}", port_, n); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// One whole streamed call through the HTTP client, the event reader and the parser.
void BM_ChatStream(benchmark::State& state) {
  static Service service;
  const int n = int(state.range(0));
  Net net;
  Model model;
  model.protocol = "openai";
  model.model = "bench";
  std::vector<Turn> turns{Turn::user("Привет")};
  std::vector<ToolDef> tools;
  std::string base = service.base(n);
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
