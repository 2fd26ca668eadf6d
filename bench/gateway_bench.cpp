// What the gateway adds to a streamed answer: the same answers (one event every 20 ms)
// are read straight from the model service and through the gateway, in one run. Prints the
// ratio of the times to the first chunk and the median delay the gateway adds to each event.
//
// Then the two servers' quiet times (medians), and their own clients under a swarm: 1,500 connections from 127.0.0.2 to
// .250, each sending one byte of a head, one more every half second, and each one the
// server closes opened again at once. Prints how long a paired phone's `state` and a
// gateway client's model list take, from the swarm's start and in rounds after, without
// and with descriptor limits of 1,024; the server's threads and descriptors at most; and
// the server's processor time per connection it took in (the process's, less the client's
// and the counting's). The bar: answered within 2 s from the start.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/net.h"
#include "serve/gateway.h"
#include "serve/remote.h"
#include "serve/swarm.h"
#include "support/app.h"
#include "support/model_service.h"

namespace {

using namespace tovo;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int events = 25;
constexpr int rounds = 8;

test::ModelService::Answer answer() {
  test::ModelService::Answer a{.gap = 20ms};
  for (int i = 0; i < events; ++i)
    a.chunks.push_back("data: " + json{{"choices", json::array({{{"delta", {{"content", "слово "}}}}})}}.dump() + "\n\n");
  a.chunks.push_back("data: [DONE]\n\n");
  return a;
}

// When each event arrived, counted from the moment the request was sent.
std::vector<double> arrivals(const std::string& url, const std::string& token) {
  Net net;
  auto http = net.client(url);
  Request r{"POST", {{"content-type", "application/json"}}, json{{"model", "Бенч"}, {"stream", true}}.dump()};
  if (!token.empty()) r.headers.emplace_back("authorization", "Bearer " + token);
  std::vector<double> at;
  Sse sse;
  auto t0 = std::chrono::steady_clock::now();
  http.send(r, Sink{{}, [&](std::string_view piece) {
                      for (size_t i = sse.push(piece).size(); i > 0; --i)
                        at.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
                      return true;
                    }});
  return at;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Processor time of the process, or of the calling thread, in ms.
double cpu_ms(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) * 1000 + double(ts.tv_nsec) / 1e6;
}

// One request of a server's own client, waiting at most `left`: whether it was answered.
using Probe = std::function<bool(std::chrono::milliseconds left)>;

// The median time of 101 requests on a quiet server, in ms.
double quiet(const Probe& probe) {
  std::vector<double> times;
  for (int i = 0; i < 101; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!probe(10s)) return -1;
    times.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  }
  return median(times);
}

// Waits up to 20 s for the servers to let go of an earlier swarm's connections: down to
// `idle` descriptors.
void settle(size_t idle) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (test::descriptors() > idle && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
}

void swarmed(const std::string& name, int port, const Probe& probe, bool low_descriptors, size_t idle) {
  using Clock = std::chrono::steady_clock;
  settle(idle);
  test::Swarm::Plan plan{.count = 1500, .ip = "127.0.0.1", .port = port, .heads = {"G"}, .life = 4s};
  for (int i = 2; i <= 250; ++i) plan.sources.push_back(fmt::format("127.0.0.{}", i));
  size_t fds_before = test::descriptors(), threads_before = test::threads();
  std::atomic<bool> done{false};
  std::atomic<size_t> fds{fds_before}, threads{threads_before + 1};
  // The server's processor time is the process's less the counter's and the client's.
  std::atomic<double> counting{0};
  std::thread counter([&] {
    while (!done) {
      fds = std::max<size_t>(fds, test::descriptors());
      threads = std::max<size_t>(threads, test::threads());
      std::this_thread::sleep_for(20ms);
    }
    counting = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
  });
  double cpu0 = cpu_ms(), client0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
  auto start = Clock::now();
  std::optional<test::Swarm::Tally> tally;
  double first = -1, slowest = 0;
  int rounds = 0, unanswered = 0;
  {
    test::Swarm swarm(plan);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    if (low_descriptors) {
      rlimit low{1024, 1024};
      setrlimit(RLIMIT_NOFILE, &low);
    }
    while (Clock::now() < start + 60s)
      if (probe(60s)) {
        first = Ms(Clock::now() - start).count();
        break;
      }
    auto end = Clock::now() + plan.life;
    while (first >= 0 && Clock::now() < end) {
      ++rounds;
      auto t0 = Clock::now();
      bool answered = false;
      while (!answered && Clock::now() < t0 + 2s)
        answered = probe(std::chrono::duration_cast<std::chrono::milliseconds>(t0 + 2s - Clock::now()));
      if (!answered) ++unanswered;
      slowest = std::max(slowest, Ms(Clock::now() - t0).count());
      std::this_thread::sleep_for(200ms);
    }
    swarm.in_place();
    tally = swarm.wait();
    if (low_descriptors) setrlimit(RLIMIT_NOFILE, &old);  // raising the hard limit again takes root
  }
  double client = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - client0;
  done = true;
  counter.join();
  double cpu = cpu_ms() - cpu0 - client - counting;
  long conns = 0;
  if (tally) conns = tally->closed[0] + tally->open;
  std::printf("%s\n", fmt::format("{}{}: first answer {:.0f} ms from the swarm's start, {} rounds after ({} "
                                  "unanswered in 2 s), slowest {:.0f} ms; at most {} threads and {} descriptors "
                                  "more than the {} and {} before; {} connections taken in, {:.1f} µs of processor "
                                  "time each",
                                  name, low_descriptors ? " (descriptor limits 1,024)" : "", first, rounds,
                                  unanswered, slowest, threads - threads_before - 1, fds - fds_before,
                                  threads_before, fds_before, conns,
                                  conns > 0 ? cpu * 1000 / double(conns) : 0.0)
                          .c_str());
}

}  // namespace

int main() {
  test::ModelService service;
  service.script([](const test::ModelService::Request&) { return answer(); });
  test::AppFixture fx("tovo-gateway-bench");
  fx.open();
  Model m;
  m.id = "bench";
  m.name = "Бенч";
  m.kind = "server";
  m.protocol = "openai";
  m.auth = "none";
  m.base_url = service.base() + "/v1";
  m.model = "bench";
  m.account = "bench";
  fx.app->store.save_model(m);
  auto info = gateway::start(*fx.app, 0);

  std::vector<double> first_direct, first_gateway, added;
  for (int i = 0; i < rounds; ++i) {
    auto direct = arrivals(service.base() + "/v1/chat/completions", "");
    auto through = arrivals(info.base_url + "/chat/completions", info.token);
    if (direct.size() != through.size() || direct.empty()) {
      std::fprintf(stderr, "events lost: %zu straight, %zu through the gateway\n", direct.size(), through.size());
      return 1;
    }
    first_direct.push_back(direct[0]);
    first_gateway.push_back(through[0]);
    for (size_t k = 0; k < direct.size(); ++k) added.push_back(through[k] - direct[k]);
  }
  double d = median(first_direct), g = median(first_gateway);
  std::printf("%s\n", fmt::format("time to first chunk: straight {:.2f} ms, through the gateway {:.2f} ms, ratio {:.2f}",
                                  d, g, g / d)
                          .c_str());
  std::printf("%s\n", fmt::format("added delay per event (median of {} events, one every 20 ms): {:.2f} ms",
                                  added.size(), median(added))
                          .c_str());

  int gateway_port = std::stoi(info.base_url.substr(info.base_url.rfind(':') + 1));
  Probe models = [&](std::chrono::milliseconds left) {
    auto r = test::within("127.0.0.1", gateway_port, left).Get("/v1/models", {{"Authorization", "Bearer " + info.token}});
    return r && r->status == 200;
  };

  remote::open(fx.app, "127.0.0.1", 0);
  int phone_port = *fx.app->remote.port();
  auto url = remote::info(*fx.app, true).url;
  auto paired = httplib::Client("127.0.0.1", phone_port)
                    .Post("/pair", json{{"code", url.substr(url.find("#pair=") + 6)}}.dump(), "application/json");
  if (!paired || paired->status != 200) {
    std::fprintf(stderr, "the phone was not paired\n");
    return 1;
  }
  std::string key = json::parse(paired->body)["ok"];
  Probe state = [&](std::chrono::milliseconds left) {
    auto r = test::within("127.0.0.1", phone_port, left).Post("/call/state", {{"Authorization", "Bearer " + key}}, "{}", "application/json");
    return r && r->status == 200;
  };
  std::printf("%s\n", fmt::format("without a swarm: the phone's state {:.2f} ms, the gateway's model list {:.2f} ms "
                                  "(medians of 101)",
                                  quiet(state), quiet(models))
                          .c_str());
  size_t idle = test::descriptors() + 2;
  for (bool low : {false, true}) {
    swarmed("the gateway's model list", gateway_port, models, low, idle);
    swarmed("the phone's state", phone_port, state, low, idle);
  }
  fx.app->remote.stop();
  fx.app->gateway.stop(fx.data);
  return 0;
}
