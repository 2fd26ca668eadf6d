// What the gateway adds to a streamed answer: the same answers (one event every 20 ms)
// are read straight from the model service and through the gateway, in one run. Prints the
// ratio of the times to the first chunk and the median delay the gateway adds to each event.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/net.h"
#include "serve/gateway.h"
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
  fx.app->gateway.stop(fx.data);
  double d = median(first_direct), g = median(first_gateway);
  std::printf("%s\n", fmt::format("time to first chunk: straight {:.2f} ms, through the gateway {:.2f} ms, ratio {:.2f}",
                                  d, g, g / d)
                          .c_str());
  std::printf("%s\n", fmt::format("added delay per event (median of {} events, one every 20 ms): {:.2f} ms",
                                  added.size(), median(added))
                          .c_str());
  return 0;
}
