// How fast a stop takes effect: the time from request_stop() to the blocked call returning,
// for a model's streamed answer and for a running shell command (plain and caged). The
// goal for both is 200 ms. Each iteration's latency is the manual time; the median and the
// worst case are the counters "median_ms" and "max_ms".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/lib.h"
#include "provider/provider.h"
#include "support.h"
#include "support/model_service.h"
#include "support/procs.h"
#include "support/support.h"
#include "tools/tools_io.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tovo::test::processes_with;
using tovo::tools::Sandbox;

constexpr auto kWait = 5s;  // the longest wait for a call to get going or to end

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Fills the median and the worst case of the iterations' latencies.
void report(benchmark::State& state, std::vector<double> latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  size_t n = latencies.size();
  double median = n % 2 ? latencies[n / 2] : (latencies[n / 2 - 1] + latencies[n / 2]) / 2;
  state.counters["median_ms"] = median;
  state.counters["max_ms"] = latencies.back();
}

// ---- a model's streamed answer ----

// A text delta every 50 ms of an answer that never ends; a stream ends when the client
// leaves or the service closes.
tovo::test::ModelService::Answer endless() {
  auto delta = tovo::test::sse({{"choices", {{{"delta", {{"content", "слово "}}}}}}});
  return {.chunks = {delta}, .hang = true, .ping = delta, .every = 50ms};
}

void BM_StopChat(benchmark::State& state) {
  tovo::test::ModelService service;
  service.answer("/chat/completions", endless());
  std::string base = service.base();
  tovo::Net net;
  tovo::Model model;
  model.protocol = "openai";
  model.auth = "none";
  model.model = "bench";
  std::vector<tovo::Turn> turns{tovo::Turn::user("Привет")};
  std::vector<tovo::ToolDef> tools;
  std::vector<double> latencies;

  for (auto _ : state) {
    std::stop_source stop;
    std::atomic<bool> first{false};
    std::atomic<bool> done{false};
    Clock::time_point returned;
    std::string outcome;  // what the call ended with, read after join
    std::thread call([&] {
      tovo::Query q{net, model, base, "", turns, tools, stop.get_token(), std::nullopt};
      tovo::Reply reply;
      try {
        tovo::provider::chat(q, reply, [&](std::string_view) { first = true; });
        returned = Clock::now();
        outcome = "the endless answer ended";
      } catch (const tovo::Error& e) {
        returned = Clock::now();
        if (e.kind() != tovo::ErrorKind::stopped) outcome = tovo::error_text(e);
      } catch (const std::exception& e) {
        returned = Clock::now();
        outcome = e.what();
      }
      done = true;
    });
    for (auto until = Clock::now() + kWait; !first && !done && Clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    bool streaming = first && !done;
    auto asked = Clock::now();
    stop.request_stop();
    call.join();
    if (!streaming && outcome.empty()) outcome = "no text arrived";
    if (!outcome.empty()) {
      state.SkipWithError(outcome.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(returned - asked).count());
    latencies.push_back(ms(returned - asked));
  }
  report(state, latencies);
}
BENCHMARK(BM_StopChat)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- a running shell command ----

// A git project under a home folder of its own, and a data folder, made once.
struct Fixture : tovo::bench::ProjectFixture {
  Fixture() : ProjectFixture("stop-bench") {}
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void stop_command(benchmark::State& state, const Sandbox& sandbox) {
  auto& f = fixture();
  std::vector<double> latencies;
  int left_at_return = 0;  // iterations where a process was still alive as the call returned
  int round = 0;

  for (auto _ : state) {
    // A fraction unique to this run marks the processes of this iteration alone.
    std::string command = fmt::format("sleep 1000.{}{:03}", getpid(), ++round);
    std::stop_source stop;
    std::atomic<bool> done{false};
    Clock::time_point returned;
    std::string outcome;
    std::thread call([&] {
      try {
        tovo::tools::run_command(f.project, command, sandbox, f.data, stop.get_token());
        returned = Clock::now();
        outcome = "the command ended by itself";
      } catch (const tovo::Error& e) {
        returned = Clock::now();
        if (e.kind() != tovo::ErrorKind::stopped) outcome = tovo::error_text(e);
      }
      done = true;
    });
    bool running = false;
    for (auto until = Clock::now() + kWait; !done && Clock::now() < until;) {
      if (!processes_with(command, "sleep").empty()) {
        running = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (running) std::this_thread::sleep_for(100ms);  // let it settle into its sleep
    auto asked = Clock::now();
    stop.request_stop();
    call.join();
    if (!running && outcome.empty()) outcome = "the command never started";

    state.PauseTiming();
    if (!processes_with(command).empty()) ++left_at_return;
    bool gone = tovo::test::eventually([&] { return processes_with(command).empty(); }, kWait);
    if (!gone) {
      for (pid_t pid : processes_with(command)) ::kill(pid, SIGKILL);
      if (outcome.empty()) outcome = "a process of the command was left running";
    }
    state.ResumeTiming();

    if (!outcome.empty()) {
      state.SkipWithError(outcome.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(returned - asked).count());
    latencies.push_back(ms(returned - asked));
  }
  report(state, latencies);
  state.counters["left_at_return"] = left_at_return;
}

void BM_StopCommandPlain(benchmark::State& s) { stop_command(s, {}); }
void BM_StopCommandWriteCage(benchmark::State& s) { stop_command(s, {Sandbox::Form::caged, "write"}); }

BENCHMARK(BM_StopCommandPlain)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopCommandWriteCage)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
