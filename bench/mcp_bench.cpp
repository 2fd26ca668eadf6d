// Cost of one MCP tool call over a program's standard streams, against the official
// TypeScript SDK client on the same server (server-everything's "echo", started the same
// way): small calls, and calls whose argument and answer are 64 KiB. Each size reports our
// median per call ("median_us"), the SDK client's ("sdk_median_us", measured by a node
// script in the same run) and ours over the SDK's ("ratio"). The goal is a ratio of at most
// 1 at every size. Needs `npm ci` in tests/mcp.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/memory.h"
#include "base/net.h"
#include "base/proc.h"
#include "mcp/mcp.h"

namespace {

using namespace tovo;
using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 50;

std::string server_script() {
  return std::string(TOVO_MCP_SERVERS) + "/@modelcontextprotocol/server-everything/dist/index.js";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The SDK client's median per call for messages of `size` bytes, measured once per size.
double sdk_median_us(size_t size, int count) {
  static std::map<size_t, double> measured;
  if (auto it = measured.find(size); it != measured.end()) return it->second;
  proc::Options o;
  o.argv = {"node", TOVO_MCP_SDK_SCRIPT, std::string(TOVO_MCP_SERVERS) + "/@modelcontextprotocol/sdk",
            server_script(), std::to_string(size), std::to_string(count), std::to_string(kWarmup)};
  auto r = proc::run(o);
  if (!r.exit.success()) throw Error("SDK client failed: " + r.err);
  return measured[size] = std::strtod(r.out.c_str(), nullptr);
}

// Our client: one "echo" call per iteration on one connection.
void BM_McpStdioEcho(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  keep_freed_memory();  // as the application does when it opens
  Net net;
  auto client = mcp::Client::stdio(fmt::format("node '{}' stdio", server_script()), net);
  nlohmann::json args = {{"message", std::string(size, 'x')}};
  std::string expected = "Echo: " + std::string(size, 'x');
  for (int i = 0; i < kWarmup; ++i) client->call("echo", args);
  std::vector<double> times;
  for (auto _ : state) {
    auto start = Clock::now();
    auto answer = client->call("echo", args);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (answer.text != expected) state.SkipWithError("wrong echo");
  }
  double ours = median(times);
  double sdk = sdk_median_us(size, static_cast<int>(times.size()));
  state.counters["median_us"] = ours;
  state.counters["sdk_median_us"] = sdk;
  state.counters["ratio"] = ours / sdk;
}
BENCHMARK(BM_McpStdioEcho)->Arg(16)->Arg(64 * 1024)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
