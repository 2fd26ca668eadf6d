// MCP servers that attack the client: answers that never end (an HTTP body, an event of a
// stream, a line of a program's output) and a program that stops reading its input while a
// message is being written to it. The client must end each with its error, keep its memory
// bounded, and never glue two messages together.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app.h"
#include "base/net.h"
#include "mcp/calls.h"
#include "mcp/mcp.h"
#include "store/config.h"
#include "support/app.h"
#include "support/loopback.h"
#include "support/support.h"

namespace tovo::mcp {
namespace {

using test::Failure;
using test::failure;
using test::StopLater;

using nlohmann::json;
using namespace std::chrono_literals;

// Limits that are not what a test is about: a start-up that a loaded machine slows down
// still connects, and no call waits for its limit.
const Limits quick{60s, test::kLong};

// What a hostile server sends before it gives up on its own: far more than any bound of
// the client, so a client without one would hold it all.
constexpr size_t endless = size_t{1} << 30;
// The peak memory a hostile answer may add: generous for the bounded reads (and a
// sanitizer's bookkeeping), far below what reading the endless answer whole would take.
constexpr size_t peak_bound = size_t{384} << 20;

std::string peer(std::string_view mode) { return fmt::format("'{}' {}", TOVO_MCP_PEER, mode); }


// The failure of one step and how much the peak memory grew during it.
std::pair<Failure, size_t> watched(const std::function<void()>& step) {
  size_t before = test::reset_peak_memory();
  auto f = failure(step);
  return {f, test::peak_growth(before)};
}

// An MCP server over streamable HTTP whose tool calls never end: "body" answers with a JSON
// body, "event" with an event stream whose first event has no end.
class HostileHttp {
 public:
  HostileHttp() {
    loop_.server().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
      auto message = json::parse(req.body, nullptr, false);
      if (!message.is_object() || !message.contains("id")) {
        res.status = 202;
        return;
      }
      auto id = message["id"];
      std::string method = message.value("method", "");
      if (method == "tools/call") {
        std::string tool = message["params"].value("name", "");
        auto head = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"content":[{{"type":"text","text":")", id.dump());
        std::string filler(1 << 20, 'x');
        if (tool == "body") test::endless_body(res, "application/json", head, filler, endless);
        else test::endless_body(res, "text/event-stream", "data: " + head, filler, endless);
        return;
      }
      json result = json::object();
      if (method == "initialize")
        result = {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}, {"serverInfo", {{"name", "hostile"}}}};
      else if (method == "tools/list")
        result = {{"tools", {{{"name", "body"}}, {{"name", "event"}}}}};
      res.set_content(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump(), "application/json");
    });
  }
  std::string url() const { return loop_.url("/mcp"); }

 private:
  test::Loopback loop_;
};

TEST(HostileMcp, EndlessAnswersEndWithTheirErrorAndBoundedMemory) {
  HostileHttp web;
  auto http = Client::http(std::nullopt, std::make_shared<Net>(), web.url(), {}, quick);
  Net net;
  auto stdio = Client::stdio(peer("normal"), net, {}, quick);
  struct Case {
    const char* what;
    std::shared_ptr<Client> client;
    const char* tool;
    json args;
    Failure expected;
  } cases[] = {
      {"endless JSON body", http, "body", json::object(), {"Ответ сервера не разобран", true}},
      {"endless event", http, "event", json::object(), {"Связь с сервером прервалась до ответа", true}},
      {"endless line, then the end", stdio, "flood", {{"mib", endless >> 20}}, {"Программа подключения закрылась, не ответив", true}},
  };
  for (auto& c : cases) {
    auto [f, grew] = watched([&] { c.client->call(c.tool, c.args); });
    EXPECT_EQ(f, c.expected) << c.what;
    EXPECT_LT(grew, peak_bound) << c.what;
  }
  // The core goes on: the HTTP server's connection still serves calls.
  EXPECT_EQ(http->tools.size(), 2u);
  EXPECT_EQ(failure([&] { Client::http(std::nullopt, std::make_shared<Net>(), web.url(), {}, quick); }),
            (Failure{"ok", false}));
}

TEST(HostileMcp, OverLongLineIsDroppedAndTheCallGoesOn) {
  // Dropped like any line that is not JSON: the answer after it still arrives.
  Net net;
  auto client = Client::stdio(peer("normal"), net, {}, quick);
  size_t before = test::reset_peak_memory();
  EXPECT_EQ(client->call("flood", {{"mib", 400}, {"then", "answer"}}).text, "after");
  EXPECT_LT(test::peak_growth(before), peak_bound);
  EXPECT_EQ(client->call("echo", {{"text", "дальше"}}).text, "дальше");
}


TEST(HostileMcp, StopDuringBlockedWriteEndsTheConnection) {
  test::AppFixture fixture("tovo-mcp");
  auto& app = fixture.open();
  Link link{"deaf", "deaf", "stdio", "", peer("deaf"), true, ""};
  auto client = app->connect(link);
  ASSERT_TRUE(client->usable());

  // The server reads no more: a message far larger than the pipe blocks half-written until
  // the stop. On a slow machine the stop may come before the first byte went out, which
  // leaves the connection clean: then it is tried again with a later stop.
  json big = {{"text", std::string(4 << 20, 'y')}};
  for (auto after : {1s, 3s, 10s, 60s}) {
    StopLater stop(after);
    EXPECT_EQ(failure([&] { client->call("echo", big, stop.source.get_token()); }),
              (Failure{"Остановлено во время выполнения", true}));
    if (!client->usable()) break;
  }

  // Half a message sits in the pipe: nothing more goes out on this connection, and the
  // next call fails at once instead of being glued to it and waiting for the time limit.
  EXPECT_FALSE(client->usable());
  EXPECT_EQ(failure([&] { client->call("echo", {{"text", "x"}}); }),
            (Failure{"Программа подключения закрылась", false}));
  EXPECT_EQ(failure([&] { client->request("tools/list", json::object()); }),
            (Failure{"Программа подключения закрылась", false}));

  // The pool connects anew on the next use.
  auto fresh = app->connect(link);
  EXPECT_NE(fresh, client);
  EXPECT_TRUE(fresh->usable());
  EXPECT_EQ(app->connect(link), fresh);
  app->shutdown();
}

TEST(HostileMcp, StopBeforeAnyByteLeavesTheConnectionUsable) {
  // A stop while waiting for the answer (the whole message went out) spoils nothing.
  Net net;
  auto client = Client::stdio(peer("normal"), net, {}, quick);
  StopLater stop(200ms);
  EXPECT_EQ(failure([&] { client->call("slow", json::object(), stop.source.get_token()); }),
            (Failure{"Остановлено во время выполнения", true}));
  EXPECT_TRUE(client->usable());
  EXPECT_EQ(client->call("echo", {{"text", "ещё"}}).text, "ещё");
}

}  // namespace
}  // namespace tovo::mcp
