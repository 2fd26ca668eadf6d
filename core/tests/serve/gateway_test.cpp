#include "serve/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "base/net.h"
#include "base/proc.h"
#include "base/version.h"
#include "serve/gateway_routes.h"
#include "serve/peers.h"
#include "support/app.h"
#include "support/loopback.h"
#include "support/model_service.h"

namespace tovo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string ev(const json& data) { return "data: " + data.dump() + "\n\n"; }

json chunk(const json& delta, const json& finish = nullptr) {
  return {{"id", "r2"},
          {"object", "chat.completion.chunk"},
          {"created", 1},
          {"model", "gpt-up"},
          {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

json completion(const std::string& id, const json& usage) {
  json c = {{"id", id},
            {"object", "chat.completion"},
            {"created", 1},
            {"model", "gpt-up"},
            {"choices",
             json::array({{{"index", 0},
                           {"message",
                            {{"role", "assistant"},
                             {"content", "Привет"},
                             {"tool_calls",
                              json::array({{{"id", "c1"},
                                            {"type", "function"},
                                            {"function", {{"name", "f"}, {"arguments", "{\"a\":1}"}}}}})}}},
                           {"finish_reason", "tool_calls"}}})}};
  if (!usage.is_null()) c["usage"] = usage;
  return c;
}

ModelService::Answer plain_json(const json& body, int status = 200) {
  return {.status = status, .chunks = {body.dump()}, .type = "application/json"};
}

// A streamed answer: text in two pieces (one event split across two writes), a tool call in
// three deltas, and a usage chunk before the done marker.
ModelService::Answer streamed_answer() {
  std::string second = ev(chunk({{"content", "вет"}}));
  return {.chunks = {ev(chunk({{"role", "assistant"}, {"content", "При"}})), second.substr(0, 9),
                     second.substr(9),
                     ev(chunk({{"tool_calls",
                                json::array({{{"index", 0},
                                              {"id", "c1"},
                                              {"type", "function"},
                                              {"function", {{"name", "f"}, {"arguments", ""}}}}})}})),
                     ev(chunk({{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", "{\"a\":"}}}}})}})),
                     ev(chunk({{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", "1}"}}}}})}})),
                     ev(chunk(json::object(), "tool_calls")),
                     ev({{"id", "r2"},
                         {"object", "chat.completion.chunk"},
                         {"created", 1},
                         {"model", "gpt-up"},
                         {"choices", json::array()},
                         {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}}),
                     "data: [DONE]\n\n"}};
}

Model model(std::string id, std::string name, std::string base, std::string kind = "cloud",
            std::string protocol = "openai") {
  Model m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.kind = std::move(kind);
  m.protocol = std::move(protocol);
  m.auth = "bearer";
  m.base_url = std::move(base);
  m.model = "gpt-up";
  m.account = "acc";
  return m;
}

struct GatewayTest : ::testing::Test, AppFixture {
  GatewayTest() : AppFixture("tovo-gateway") {}

  void SetUp() override {
    open();
    // The base ends in "//": the target is the same as without them.
    save(model("m1", "Облако", svc.base() + "/v1//"), "sk-up");
    info = gateway::start(*app, 0);
    port = std::stoi(info.base_url.substr(info.base_url.rfind(':') + 1));
  }

  void save(const Model& m, std::optional<std::string> key = {}) {
    app->store.save_model(m);
    if (key) secrets.set("model:" + m.id, *key);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    c.set_write_timeout(60, 0);  // the oversized body takes a while on a loaded machine
    return c;
  }
  httplib::Headers bearer() { return {{"Authorization", "Bearer " + info.token}}; }

  httplib::Result post(const json& body) {
    return client().Post("/v1/chat/completions", bearer(), body.dump(), "application/json");
  }

  // A streamed request whose body pieces go to `piece` (false: the caller leaves); whether
  // the body ended properly.
  bool stream(const std::function<bool(std::string_view)>& piece) {
    Net net;
    auto http = net.client(info.base_url + "/chat/completions");
    tovo::Request r{"POST", {{"authorization", "Bearer " + info.token}, {"content-type", "application/json"}},
                    json{{"model", "Облако"}, {"stream", true}}.dump()};
    bool left = false;
    try {
      http.send(r, Sink{{}, [&](std::string_view p) { return (left = !piece(p)) ? false : true; }});
    } catch (const std::exception&) {
      return false;
    }
    return !left;
  }

  // The OpenAI client in node, run through the plan's steps.
  json node(const json& steps) {
    proc::Options o;
    o.argv = {"node", std::string(TOVO_SOURCE_DIR) + "/tests/gateway/client.mjs"};
    o.input = json{{"baseURL", info.base_url}, {"apiKey", info.token}, {"steps", steps}}.dump();
    o.time_limit = 120s;
    auto r = proc::run(o);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  std::vector<std::string> rows() {
    return app->store.with([](Db& db) {
      return db.all("SELECT receipt, source, input, output FROM usage ORDER BY at, rowid", {}, [](const Row& r) {
        auto n = [](std::optional<int64_t> v) { return v ? std::to_string(*v) : "NULL"; };
        return fmt::format("{} {} {} {}", r.text(0), r.text(1), n(r.opt_int64(2)), n(r.opt_int64(3)));
      });
    });
  }
  // The sieges of peers that would starve the gateway (below).
  void sieges(bool thousands);
  size_t usage_events() {
    std::lock_guard lock(seen.mu);
    return std::count(seen.all.begin(), seen.all.end(), json{{"type", "changed"}, {"what", "usage"}});
  }

  ModelService svc;
  gateway::Info info;
  int port = 0;
};

TEST_F(GatewayTest, OpenAiClientListsCallsAndStreams) {
  save(model("a1", "Антропик", svc.base(), "cloud", "anthropic"));
  save(model("c1", "Claude", svc.base(), "account", "claude"));
  save(model("x1", "Codex", svc.base(), "account", "codex"));
  save(model("m2", "Второй", svc.base() + "/v1"));
  svc.then(plain_json(completion("r1", {{"prompt_tokens", 3}, {"completion_tokens", 2}})));
  svc.then(streamed_answer());
  json body = {{"model", "Облако"}, {"messages", json::array({{{"role", "user"}, {"content", "Привет"}}})}};
  auto out = node(json::array({{{"do", "models"}}, {{"do", "create"}, {"body", body}}, {{"do", "stream"}, {"body", body}}}));
  ASSERT_EQ(out.size(), 3u) << out.dump();

  EXPECT_EQ(out[0], json::array({"Облако", "Второй"}));
  auto message = out[1]["choices"][0]["message"];
  EXPECT_EQ(message["content"], "Привет") << out[1].dump();
  EXPECT_EQ(message["tool_calls"][0]["function"]["name"], "f");

  auto chunks = out[2]["chunks"];
  ASSERT_EQ(chunks.size(), 7u) << out[2].dump();
  std::string text, args;
  for (const auto& c : chunks) {
    if (c["choices"].empty()) continue;
    const auto& d = c["choices"][0]["delta"];
    if (d.contains("content")) text += d["content"].get<std::string>();
    if (d.contains("tool_calls")) args += d["tool_calls"][0]["function"].value("arguments", "");
  }
  EXPECT_EQ(text, "Привет");
  EXPECT_EQ(chunks[2]["choices"][0]["delta"]["tool_calls"][0]["function"]["name"], "f");
  EXPECT_EQ(args, "{\"a\":1}");
  EXPECT_EQ(chunks.back()["usage"]["prompt_tokens"], 10);

  auto seen_requests = svc.seen();
  ASSERT_EQ(seen_requests.size(), 2u);
  for (const auto& r : seen_requests) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.json["model"], "gpt-up");
    EXPECT_EQ(r.body, r.json.dump()) << "keys leave sorted, compact";
    EXPECT_EQ(r.header("authorization"), "Bearer sk-up");
    for (const auto& [k, v] : r.headers) {
      EXPECT_FALSE(k.starts_with("x-stainless") || k.starts_with("X-Stainless")) << k;
      EXPECT_EQ(v.find(info.token), std::string::npos) << k;
    }
  }
  EXPECT_FALSE(seen_requests[0].json.contains("stream_options"));
  EXPECT_EQ(seen_requests[1].json["stream_options"], json({{"include_usage", true}}));
  EXPECT_TRUE(eventually([&] { return rows().size() == 2; }));
  EXPECT_EQ(rows(), (std::vector<std::string>{"acc|r1 tovo 3 2", "acc|r2 tovo 10 5"}));
}

TEST_F(GatewayTest, GuardAdmitsOnlyThePageOriginAndTheToken) {
  struct Case {
    const char* what;
    const char* method;
    std::optional<std::string> origin;
    std::optional<std::string> auth;
    int status;
    bool cors;
  };
  std::string good = "Bearer " + info.token;
  Case cases[] = {
      {"token", "GET", {}, good, 200, false},
      {"lower-case prefix", "GET", {}, "bearer " + info.token, 401, false},
      {"no token", "GET", {}, {}, 401, false},
      {"wrong token", "GET", {}, "Bearer x", 401, false},
      {"other page with token", "GET", "http://127.0.0.1:5173", good, 403, false},
      {"other page, OPTIONS", "OPTIONS", "http://127.0.0.1:5173", good, 403, false},
      // httplib drops header lines with an empty value: an empty Origin arrives as none.
      {"empty origin", "GET", "", good, 200, false},
      {"page, OPTIONS", "OPTIONS", "tovo://localhost", {}, 204, true},
      {"OPTIONS without origin", "OPTIONS", {}, {}, 204, false},
      {"page, wrong token", "GET", "tovo://localhost", "Bearer x", 401, true},
      {"page, token", "GET", "tovo://localhost", good, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // libcurl sends an empty header value as it is.
    tovo::Request q{c.method, {}, ""};
    if (c.origin) q.headers.emplace_back("Origin", *c.origin);
    if (c.auth) q.headers.emplace_back("Authorization", *c.auth);
    Net net;
    auto r = std::make_optional(net.client(info.base_url + "/models").fetch(q));
    EXPECT_EQ(r->status, c.status);
    std::string body;
    if (c.status == 401) body = R"({"error":{"message":"Неверный токен Tovo Code","type":"tovo_code"}})";
    if (c.status == 403) body = R"({"error":{"message":"Обращение с этого адреса запрещено","type":"tovo_code"}})";
    if (c.status == 200) body = R"({"data":[{"id":"Облако","object":"model","owned_by":"tovo-code"}],"object":"list"})";
    EXPECT_EQ(r->body, body);
    EXPECT_EQ(r->header("access-control-allow-origin").has_value(), c.cors);
    if (c.cors) {
      EXPECT_EQ(r->header("access-control-allow-origin"), "tovo://localhost");
      EXPECT_EQ(r->header("vary"), "Origin");
      EXPECT_EQ(r->header("access-control-allow-headers"), "authorization, content-type");
      EXPECT_EQ(r->header("access-control-allow-methods"), "GET, POST, OPTIONS");
    }
  }
}

TEST_F(GatewayTest, OffersOpenAiModelsByDisplayName) {
  ModelService other;
  save(model("far", "Далёкий", "https://api.example.invalid/v1"));
  save(model("f1", "Файл", "", "file"));
  save(model("d1", "Двойник", svc.base() + "/v1"));
  auto second = model("d2", "Двойник", other.base() + "/v1");
  second.model = "second";
  save(second);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& m : gateway::shared(*app)) out.push_back(m.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Облако", "Далёкий", "Файл", "Двойник", "Двойник"}));
  app->net->set_local_only(true);
  EXPECT_EQ(names(), (std::vector<std::string>{"Облако", "Файл", "Двойник", "Двойник"}));
  app->net->set_local_only(false);

  auto r = post({{"model", "Двойник"}});
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(svc.seen().size(), 1u);
  EXPECT_TRUE(other.seen().empty());
  for (const char* name : {"облако", "Антропик-нет", ""}) {
    r = post({{"model", name}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(json::parse(r->body)["error"]["message"], "Такой модели в Tovo Code нет");
  }
}

TEST_F(GatewayTest, RewritesOnlyModelAndUsageOption) {
  svc.then(plain_json(completion("r5", {{"prompt_tokens", 4}, {"completion_tokens", 1}})));
  auto r = post({{"model", "Облако"}, {"stream", "true"}, {"temperature", 0.25}, {"n", 1}});
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  svc.then(streamed_answer());
  r = post({{"model", "Облако"}, {"stream", true}, {"stream_options", {{"include_usage", false}, {"x", 1}}}});
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  auto seen_requests = svc.seen();
  ASSERT_EQ(seen_requests.size(), 2u);
  EXPECT_EQ(seen_requests[0].body, R"({"model":"gpt-up","n":1,"stream":"true","temperature":0.25})");
  EXPECT_EQ(seen_requests[1].json["stream_options"], json({{"include_usage", true}, {"x", 1}}));
  EXPECT_EQ(seen_requests[1].path, "/v1/chat/completions");
  EXPECT_TRUE(eventually([&] { return rows().size() == 2; }));
  EXPECT_EQ(rows()[0], "acc|r5 tovo 4 1") << "a string \"true\" is metered as a plain body";

  for (const auto& body : {std::string("{"), std::string("[1]"), std::string(100'000, '[') + std::string(100'000, ']'),
                           json{{"model", "Облако"}, {"stream", true}, {"stream_options", 1}}.dump()}) {
    r = client().Post("/v1/chat/completions", bearer(), body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body.substr(0, 40);
    EXPECT_EQ(json::parse(r->body)["error"]["message"], "Тело запроса не разобрано");
  }
}

TEST_F(GatewayTest, ErrorsReachTheClient) {
  int closed;
  {
    Loopback gone;
    closed = gone.port();
  }
  save(model("z1", "Закрыт", fmt::format("http://127.0.0.1:{}/v1", closed)));
  save(model("f1", "Файл", "", "file"));
  std::string engine_error;
  try {
    app->endpoint(app->store.model("f1"), {});
  } catch (const std::exception& e) {
    engine_error = error_text(e);
  }
  svc.then({.status = 429,
            .headers = {{"retry-after", "7"},
                        {"x-ratelimit-limit-tokens", "1000"},
                        {"x-ratelimit-remaining-tokens", "0"},
                        {"x-ratelimit-reset-tokens", "7s"}},
            .chunks = {R"({"error":{"message":"slow"}})"},
            .type = "application/json"});
  svc.then({.status = 302, .headers = {{"location", "http://elsewhere/"}}, .chunks = {"moved"}, .type = "text/plain"});
  svc.then({.status = 201, .chunks = {completion("r6", nullptr).dump()}, .type = ""});
  auto ask = [](const char* name) {
    return json{{"do", "create"}, {"body", {{"model", name}, {"messages", json::array({{{"role", "user"}, {"content", "x"}}})}}}};
  };
  auto out = node(json::array({ask("Закрыт"), ask("Облако"), ask("Облако"), ask("Файл"), ask("Облако")}));
  ASSERT_EQ(out.size(), 5u) << out.dump();
  EXPECT_EQ(out[0]["status"], 502);
  EXPECT_EQ(out[0]["error"]["message"], "Модель недоступна: нет соединения с адресом");
  EXPECT_EQ(out[1]["status"], 429);
  EXPECT_NE(out[1]["error"]["message"].get<std::string>().find("Достигнут лимит провайдера. Повторить можно через 7 с."),
            std::string::npos);
  EXPECT_EQ(out[2]["status"], 302);
  // Node 18's fetch drops the connection of every redirect answer once its head is read, so on
  // a busy machine that client reports "terminated" instead of the body: the wire check below
  // reads the body itself.
  if (out[2]["message"] != "302 terminated") {
    EXPECT_EQ(out[2]["error"]["type"], "tovo_code") << out[2].dump();
  }
  EXPECT_EQ(out[3]["status"], 503);
  EXPECT_FALSE(engine_error.empty());
  EXPECT_EQ(out[3]["error"]["message"], engine_error);
  ASSERT_TRUE(out[4].is_string()) << "no content type: the client gives the text" << out[4].dump();
  EXPECT_EQ(json::parse(out[4].get<std::string>())["id"], "r6");
  auto quotas = app->store.all("SELECT window FROM quotas WHERE account='acc'", {}, [](const Row& r) { return r.text(0); });
  EXPECT_FALSE(quotas.empty()) << "the refused answer's readings are stored";

  // What the client's own wire shows: no location, no content type, the plain 413.
  svc.then({.status = 302, .headers = {{"location", "http://elsewhere/"}}, .chunks = {"moved"}});
  auto r = post({{"model", "Облако"}});
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 302);
  EXPECT_FALSE(r->has_header("location"));
  EXPECT_EQ(json::parse(r->body, nullptr, false)["error"]["type"], "tovo_code") << r->body;
  svc.then({.status = 201, .chunks = {"{}"}, .type = ""});
  r = post({{"model", "Облако"}});
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 201);
  EXPECT_FALSE(r->has_header("Content-Type"));
  EXPECT_EQ(r->body, "{}");
  auto c = client();
  r = test::post_spaces(c, "/v1/chat/completions", bearer(), gateway::body_limit + 1, "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
}

// ---- Hostile peers ----

TEST_F(GatewayTest, BodyPastTheLimitIsRefusedHoweverItIsFramed) {
  auto head = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\n",
      port, info.token);
  // Twice the limit, the most that is read and dropped so that a client that sends it whole
  // gets its answer: the memory a whole body would take is plain beside the limit's.
  const std::string body(2 * gateway::body_limit, ' ');
  for (auto framing : {Framing::chunked, Framing::length}) {
    SCOPED_TRACE(framing == Framing::chunked ? "chunked" : "with its length");
    size_t before = reset_peak_memory();
    auto answer = send_body(port, head, framing, body, 1 << 20);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 413"));
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nFailed to buffer the request body: length limit exceeded"));
    // The limit was held, with the copies a growing buffer leaves behind it (the address
    // sanitizer keeps freed blocks a while), never the whole body. The thread sanitizer's
    // shadow memory grows with every byte touched, so its build only reports the figure.
    size_t grown = peak_growth(before);
    std::printf("peak memory grew by %zu MiB\n", grown >> 20);
#ifndef __SANITIZE_THREAD__
    EXPECT_LT(grown, 3 * gateway::body_limit);
#endif
  }
}

TEST_F(GatewayTest, CompressedBodyIsTakenAsSent) {
  // 200 KiB that would inflate to 200 MiB of spaces: the route reads the bytes as sent.
  proc::Options o;
  o.argv = {"bash", "-c", "head -c 209715200 /dev/zero | tr '\\0' ' ' | gzip -1"};
  o.time_limit = 120s;
  auto gz = proc::run(o);
  ASSERT_EQ(gz.exit.code, 0) << gz.err;
  size_t before = reset_peak_memory();
  auto r = client().Post("/v1/chat/completions", {{"Authorization", "Bearer " + info.token}, {"Content-Encoding", "gzip"}},
                         gz.out, "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["error"]["message"], "Тело запроса не разобрано");
  EXPECT_LT(peak_growth(before), size_t(32) << 20);
}

TEST_F(GatewayTest, HeadPastItsBoundEndsTheConnection) {
  // One header line without end: the server stops reading it long before it would be whole.
  Raw raw(port);
  EXPECT_FALSE(raw.send("GET /v1/models HTTP/1.1\r\nX-Pad: " + std::string(64 << 20, 'x')));
  auto r = client().Get("/v1/models", bearer());
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  // A head well within the bound is read whole, with a body after it; one past it is refused.
  for (auto [kib, status] : {std::pair{24, 200}, std::pair{40, 431}}) {
    auto headers = bearer();
    headers.emplace("X-Pad", std::string(kib * 1024, 'x'));
    r = client().Get("/v1/models", headers);
    ASSERT_TRUE(r) << kib << " KiB: " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, status) << kib << " KiB";
    if (status != 200) continue;
    r = client().Post("/v1/chat/completions", headers, R"({"model":"absent","messages":[]})" + std::string(1 << 20, ' '),
                      "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(json::parse(r->body)["error"]["message"], "Такой модели в Tovo Code нет");
  }
}

TEST_F(GatewayTest, AHeadThatFramesItsBodyTwoWaysIsRefusedAndItsConnectionEnds) {
  auto head = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\n",
      port, info.token);
  auto body = json{{"model", "Облако"}}.dump();
  auto hidden = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      port, info.token, body.size(), body);
  for (const auto& shape : two_way_framings()) refused_as_one(port, head, shape, hidden);
  EXPECT_TRUE(svc.seen().empty()) << "the model was asked";
}

TEST_F(GatewayTest, ABodyIsCutAtItsDeadlineHoweverItsBytesArePaced) {
  // One byte every 4.5 s: each comes before the connection's silence limit, none extends
  // the body's ten seconds.
  Raw raw(port);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(raw.send(fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n",
      port, info.token)));
  bool closed = false;
  for (int i = 0; i < 5 && !closed; ++i)
    if (!(closed = raw.closed_within(4500ms))) raw.send("{");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(closed);
  EXPECT_GE(took, 9500ms);
  // A cut made only when a byte comes would fall on the third, at 13.5 s; the sweeper cuts
  // within a tenth of a second of the deadline, and the rest is room for a loaded machine
  // (seen: 10.9 s under the thread sanitizer at a load of 48).
  EXPECT_LT(took, 12500ms);
}

TEST_F(GatewayTest, SlowPeersNeitherHoldUpAClientNorOutlastTheHeadDeadline) {
  SlowPeers slow(100, port, endless_head("/v1/models", fmt::format("127.0.0.1:{}", port)));
  auto r = client().Get("/v1/models", bearer());
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(slow.all_closed_within(30s));
  EXPECT_TRUE(slow.sending()) << "the peers were cut off, not done";
}

// Local peers that would starve the gateway: a client with the token gets its model list
// throughout, and the gateway's connections stay within its caps. The rows of a thousand
// peers and more, or else the others.
void GatewayTest::sieges(bool thousands) {
  const ServeLimits small{.per_address = 8, .total = 24, .body_time = 1500ms};
  auto from = [](int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(fmt::format("127.0.0.{}", first + i));
    return out;
  };
  // A body without the token, a body with it, a head without end and a head's first byte,
  // each followed by a byte every few tenths of a second.
  enum Head { no_token, with_token, endless, one_byte };
  auto head = [&](Head h) {
    auto start = fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port);
    auto body = "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
    switch (h) {
      case no_token:
        return start + body;
      case with_token:
        return start + "Authorization: Bearer " + info.token + "\r\n" + body;
      case endless:
        return fmt::format("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pad: ", port);
      default:
        return std::string("G");
    }
  };
  struct Row {
    const char* name;
    ServeLimits limits;
    bool low_descriptors;
    std::vector<std::string> sources;
    int count;
    std::vector<Head> heads;
    size_t held;               // the connections the caps let the gateway hold
    std::vector<long> closed;  // by head, at least
    // Between a peer's bytes, and its rounds; whether one the gateway closed comes again.
    std::chrono::milliseconds every = 400ms;
    bool reopen = true;
    std::chrono::milliseconds life = 4s;  // of the client's rounds, once the peers are in place
    // The client's first answer is counted from the swarm's start (see SiegeRow).
    bool from_start = false;
  };
  // A row's margin over the connections the caps let the gateway hold: those shut down to
  // make room and not yet closed (at most a quarter over the cap in all), the client's own
  // connection and what the test itself opens (its probe, the descriptor count's directory).
  auto margin = [](const ServeLimits& l) { return l.total / 4 + 16; };
  const Row rows[] = {
      // Each is answered at its head and closed, every round.
      {"slow bodies from an unpaired peer", small, false, from(2, 2), 12, {no_token}, small.total, {12}},
      // The token lets a body in, not past its deadline.
      {"slow bodies from a peer with the token", small, false, from(2, 2), 12, {with_token}, small.total, {12}},
      // Two thirds of them make room for the others, every round. Those shut down to make
      // room hold their descriptors until the loop closes them, which a loaded machine delays:
      // the library's bound in all is what holds the descriptors then.
      {"more connections than the per-address cap from one address", small, false, from(2, 1), 24, {endless},
       small.total, {16}},
      {"more than the global cap from several addresses", small, false, from(2, 6), 48, {endless}, small.total, {24}},
      // More peers than the descriptors a desktop session gives, at the real caps, each
      // holding on with a byte every two seconds.
      {"slow bodies with the soft and hard descriptor limits at 1,024", gateway::peer_limits, true, from(2, 10), 1100,
       {no_token, endless}, gateway::peer_limits.total, {550, 550 - 256}, 2s, false, 6s},
      // Far more peers than the caps, each coming back at once when closed: the client is
      // answered from the swarm's start, and no peer costs the gateway a thread.
      {"a swarm of one-byte heads from 249 addresses that comes back at once", gateway::peer_limits, false,
       from(2, 249), 1500, {one_byte}, gateway::peer_limits.total, {1000}, 500ms, true, 4s, true},
      {"the same with the soft and hard descriptor limits at 1,024", gateway::peer_limits, true, from(2, 249), 1500,
       {one_byte}, gateway::peer_limits.total, {1000}, 500ms, true, 4s, true},
  };
  size_t idle = descriptors();
  for (const auto& row : rows) {
    if ((row.count >= 1000) != thousands) continue;
    app->gateway.stop(app->dir);
    ASSERT_TRUE(settles(idle + 2)) << row.name << ": " << descriptors() << " descriptors, " << idle << " before";
    app->gateway.limits = row.limits;
    info = gateway::start(*app, 0);
    port = std::stoi(info.base_url.substr(info.base_url.rfind(':') + 1));
    SiegeRow siege{row.name, {row.sources, row.count, "127.0.0.1", port, {}, row.every, row.life, row.reopen}, row.low_descriptors,
                   row.held + margin(row.limits), row.closed, row.from_start};
    for (auto h : row.heads) siege.plan.heads.push_back(head(h));
    withstands(siege, [&](std::chrono::milliseconds left) {
      auto r = within("127.0.0.1", port, left).Get("/v1/models", bearer());
      return r && r->status == 200;
    });
  }
}

TEST_F(GatewayTest, PeersCannotStarveAClientWithTheToken) { sieges(false); }

// The same with more peers than the descriptors a desktop session gives: run in the address
// build only, for a thread-sanitized server takes seconds over what the others take in tenths.
TEST_F(GatewayTest, ThousandsOfPeersCannotStarveAClientWithTheToken) { sieges(true); }

TEST_F(GatewayTest, MeterCountsEachReplyOnce) {
  // The same response id twice is one row; a stream without usage leaves NULL counts.
  svc.then(plain_json(completion("r7", {{"prompt_tokens", 1}, {"completion_tokens", 1}})));
  svc.then(plain_json(completion("r7", {{"prompt_tokens", 1}, {"completion_tokens", 1}})));
  svc.then({.chunks = {ev(chunk({{"content", "a"}})), "data: [DONE]\n\n"}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(post({{"model", "Облако"}, {"stream", i == 2}}));
  EXPECT_TRUE(eventually([&] { return usage_events() == 3; }));
  EXPECT_EQ(rows(), (std::vector<std::string>{"acc|r7 tovo 1 1", "acc|r2 tovo NULL NULL"}));

  // Counts: the last readable one wins, a fractional one is ignored.
  gateway::Meter m(*app, app->store.model("m1"), true, 1);
  m.see("data: {\"id\":\"q\",\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n");
  EXPECT_FALSE(m.prompt()) << "the event is not complete yet";
  m.see("\ndata: {\"usage\":{\"prompt_tokens\":12.5,\"completion_tokens\":null}}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(m.prompt(), 10);
  EXPECT_EQ(m.completion(), 5);
  EXPECT_EQ(m.id(), "q");
}

TEST_F(GatewayTest, AbandonedStreamsStillLeaveTheirRow) {
  struct Case {
    const char* what;
    ModelService::Answer answer;
    bool leave;  // the client goes after the first chunk
  };
  Case cases[] = {
      {"client leaves", {.chunks = {ev(chunk({{"content", "a"}}))}, .hang = true}, true},
      {"upstream dies", {.chunks = {ev({{"id", "r8"}, {"choices", json::array()}})}, .cut = true}, false},
  };
  size_t events = usage_events();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = rows().size();
    svc.then(c.answer);
    std::string got;
    EXPECT_FALSE(stream([&](std::string_view p) {
      got.append(p);
      return !c.leave;
    })) << "the body does not end properly";
    EXPECT_NE(got.find("data: "), std::string::npos);
    EXPECT_TRUE(eventually([&] { return rows().size() == before + 1; }));
    // The page is told (at least once: the count of events is not what this is about).
    EXPECT_TRUE(eventually([&] { return usage_events() > events; }));
    events = usage_events();
  }
}

// Programs that start a streamed completion and leave after a second, again and again,
// while the model says nothing: what each held is let go, so another program is answered
// throughout and the descriptors stay within the bound the gateway's caps are made for.
// Its probes time the gateway, not the machine: the suite runs it with nothing beside it.
TEST_F(GatewayTest, ClientsLeavingStreamsOfASilentModelHoldNothingUp) {
  SilentModel silent(ev(chunk({{"role", "assistant"}, {"content", "a"}})));
  save(model("m2", "Молчун", silent.base()), "sk-up");
  auto body = json{{"model", "Молчун"}, {"stream", true}}.dump();
  auto request = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: "
      "127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      port, info.token, body.size(), body);
  Leavers leavers({{"127.0.0.1"}, 120, "127.0.0.1", port, request, 1s});
  std::this_thread::sleep_for(1500ms);  // the first ones have left
  auto rounds = rounds_of(10s, [&](std::chrono::milliseconds left) {
    auto r = within("127.0.0.1", port, left).Get("/v1/models", bearer());
    return r && r->status == 200;
  });
  auto tally = leavers.wait();
  ASSERT_TRUE(tally) << "the clients failed";
  report_rounds(rounds, *tally);
  EXPECT_EQ(rounds.late, 0) << "of " << rounds.probes;
  EXPECT_LT(rounds.most_descriptors, 1024u);
  // The clients came back round after round and none was refused for what earlier ones
  // held. (On a busy machine a stream may begin only after its client left: such are not
  // counted as begun.)
  EXPECT_GE(tally->ok, 120 * 2);
  EXPECT_EQ(tally->other, 0);
}

TEST_F(GatewayTest, LinkFileAnnouncesTheRunningGateway) {
  fs::path link = data / "link.json";
  std::string text = slurp(link);
  struct stat st {};
  ASSERT_EQ(stat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(text.back(), '\n');
  json j = json::parse(text);
  EXPECT_EQ(text, j.dump(2)) << "two-space form, keys in order";
  EXPECT_EQ(j["baseUrl"], info.base_url);
  EXPECT_EQ(j["clientToken"], info.token);
  EXPECT_EQ(j["httpPort"], port);
  EXPECT_EQ(j["pid"], getpid());
  EXPECT_EQ(j["version"], tovo::version);
  EXPECT_TRUE(std::regex_match(j["startedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << j["startedAt"];
  EXPECT_TRUE(std::regex_match(info.token, std::regex("[0-9a-f]{64}")));

  // A second start changes nothing.
  auto again = gateway::start(*app, 0);
  EXPECT_EQ(again.base_url, info.base_url);
  EXPECT_EQ(slurp(link), text);

  // A link planted while stopped is replaced, its target left alone; the token stays.
  app->gateway.stop(data);
  EXPECT_FALSE(fs::exists(link));
  EXPECT_EQ(call("state")["gateway"], nullptr);
  write(tmp.path / "target", "keep");
  fs::create_symlink(tmp.path / "target", link);
  auto restarted = gateway::start(*app, 0);
  EXPECT_EQ(restarted.token, info.token);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(slurp(tmp.path / "target"), "keep");
  EXPECT_EQ(json::parse(slurp(link))["clientToken"], info.token);
  EXPECT_EQ(call("state")["gateway"]["token"], info.token);
}

TEST_F(GatewayTest, ParallelStreamsCompleteAndStopEndsOpenOnes) {
  svc.script([](const ModelService::Request&) {
    ModelService::Answer a = streamed_answer();
    a.gap = 5ms;
    return a;
  });
  size_t before = usage_events();
  std::vector<std::thread> threads;
  std::atomic<int> complete{0};
  std::mutex mu;
  std::string faults;  // guarded by mu: how the others ended
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      auto r = post({{"model", "Облако"}, {"stream", true}});
      if (r && r->status == 200 && r->body.ends_with("data: [DONE]\n\n")) {
        ++complete;
        return;
      }
      std::lock_guard lock(mu);
      auto tail = [](const std::string& body) { return body.substr(body.size() - std::min<size_t>(body.size(), 80)); };
      faults += r ? "status " + std::to_string(r->status) + ", body ending " + tail(r->body)
                  : "no answer: " + httplib::to_string(r.error());
      faults += "\n";
    });
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(complete, 20) << faults;
  EXPECT_TRUE(eventually([&] { return rows().size() == 1; })) << "one response id";
  // A reply is metered when the server lets go of it, which may come after the client has
  // read its end: every one of the twenty announces itself before the next part counts.
  EXPECT_TRUE(eventually([&] { return usage_events() == before + 20; }));

  // Streams held open upstream: the stop ends them, and each leaves its row.
  svc.forget();
  svc.script([](const ModelService::Request&) {
    return ModelService::Answer{.chunks = {ev(chunk({{"content", "a"}}))}, .hang = true};
  });
  size_t events = usage_events();
  std::atomic<int> started{0};
  for (int i = 0; i < 5; ++i)
    threads.emplace_back([&] {
      bool first = true;
      stream([&](std::string_view) {
        if (std::exchange(first, false)) ++started;
        return true;
      });
    });
  ASSERT_TRUE(eventually([&] { return started >= 5; }));
  auto t0 = std::chrono::steady_clock::now();
  app->gateway.stop(data);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(usage_events(), events + 5) << "rows are written before stop returns";
  for (auto& t : threads) t.join();
}

// Programs that keep their connections and ask again as soon as they are answered: a stop
// neither waits for them to pause nor leaves a request they send meanwhile held when the
// server ends (the library aborts the program on a connection left waiting).
TEST_F(GatewayTest, StopEndsWhileKeptConnectionsGoOnAsking) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> askers;
    for (int k = 0; k < 8; ++k)
      askers.emplace_back([&, port = port, auth = bearer()] {
        httplib::Client c("127.0.0.1", port);
        c.set_keep_alive(true);
        c.set_read_timeout(10, 0);
        while (!done)
          if (auto r = c.Get("/v1/models", auth); r && r->status == 200) ++answered;
      });
    bool asking = eventually([&] { return answered >= 40; });
    // The stopped server's loop ends when the next one starts, its clients still asking.
    auto t0 = std::chrono::steady_clock::now();
    app->gateway.stop(data);
    info = gateway::start(*app, 0);
    auto took = std::chrono::steady_clock::now() - t0;
    done = true;
    for (auto& t : askers) t.join();
    ASSERT_TRUE(asking);
    EXPECT_LT(took, 5s);
    port = std::stoi(info.base_url.substr(info.base_url.rfind(':') + 1));
  }
}

// The command method on the product's own port; another program holding it is reported.
TEST_F(GatewayTest, MethodStartsOnItsPortAndReportsItTaken) {
  app->gateway.stop(data);
  auto on = call("gateway", {{"on", true}});
  EXPECT_EQ(on["baseUrl"], "http://127.0.0.1:7640/v1");
  EXPECT_EQ(json::parse(slurp(data / "link.json"))["httpPort"], 7640);
  EXPECT_EQ(app->store.setting("gateway"), "1");
  EXPECT_EQ(call("gateway", {{"on", false}}), nullptr);
  EXPECT_EQ(app->store.setting("gateway"), "0");

  // Another program's listener, bound as the gateway binds: connections of the tests before
  // that still wait out their close on the port do not count as taking it.
  Loopback taken({}, 7640);
  ASSERT_EQ(taken.port(), 7640);
  try {
    call("gateway", {{"on", true}});
    ADD_FAILURE() << "started on a taken port";
  } catch (const std::exception& e) {
    EXPECT_EQ(error_text(e), "Порт 7640 занят другой программой");
  }
  taken.stop();
  EXPECT_EQ(app->store.setting("gateway"), "0");
  EXPECT_EQ(call("state")["gateway"], nullptr);
}

}  // namespace
}  // namespace tovo::test
