// Peers that answer with what no honest peer sends: JSON nested far past any real use in
// every place where outside JSON is read (an MCP server over stdio and HTTP, a model's
// stream in both wire forms and its tool-call arguments, a model list), and a cloud model
// at a plain-http address that must never see the typed key. Each peer is a small scripted
// server on 127.0.0.1 (or the scripted stdio MCP server); the core must answer with the
// error text it gives for broken input, keep running and stay within its memory.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/net.h"
#include "base/record.h"
#include "mcp/mcp.h"
#include "provider/provider.h"
#include "store/chats.h"
#include "support/loopback.h"
#include "support/model_service.h"
#include "support/support.h"

namespace tovo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Answer = test::ModelService::Answer;

constexpr size_t levels = 100000;

// Arrays nested `n` deep, as text: building it as a value would overflow the test's stack.
std::string deep(size_t n = levels) { return std::string(n, '[') + std::string(n, ']'); }

// One server-sent event carrying the text.
std::string event_of(const std::string& text) { return "data: " + text + "\n\n"; }

// The process's peak resident memory so far, in kilobytes.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// What a call threw, as the user reads it; "ok" when it did not throw.
std::string failure(const std::function<void()>& f) { return test::outcome(f); }

// A streamable-HTTP MCP server: the handshake in order, then the tool list and the tool
// call as the test sets them (raw JSON texts), either as a JSON body or as an event stream.
class McpPeer {
 public:
  std::string list = R"({"tools":[{"name":"deep"}]})";
  std::string call = R"({"content":[]})";
  bool stream = false;

  McpPeer() {
    loop_.server().Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      auto m = json::parse(req.body, nullptr, false);
      if (!m.is_object() || !m.contains("id")) {
        res.status = 202;
        return;
      }
      auto method = m.value("method", "");
      std::string result = method == "initialize"
                               ? R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                                 R"("serverInfo":{"name":"deep","version":"1"}})"
                           : method == "tools/list" ? list
                                                    : call;
      auto text = R"({"jsonrpc":"2.0","id":)" + m["id"].dump() + R"(,"result":)" + result + "}";
      if (stream) res.set_content(event_of(text), "text/event-stream");
      else res.set_content(text, "application/json");
    });
  }
  std::string url() const { return loop_.url("/mcp"); }

 private:
  test::Loopback loop_;
};

std::string stdio_peer(std::string_view mode) { return fmt::format("'{}' {}", TOVO_MCP_PEER, mode); }

// One streamed chat against the service; its error text.
std::string chat(const std::string& protocol, const test::ModelService& service, Reply& reply) {
  Net net;
  Model model;
  model.protocol = protocol;
  model.auth = "none";
  model.model = "m";
  std::vector<Turn> turns{Turn::user("Привет")};
  std::vector<ToolDef> tools;
  auto base = service.base();
  Query q{net, model, base, "Система", turns, tools, {}, std::nullopt};
  return failure([&] { provider::chat(q, reply, {}); });
}

// ---- Nesting ----------------------------------------------------------------------------

TEST(HostilePeers, DeepJsonIsInputThatDoesNotParse) {
  const auto before = peak_kb();
  const auto nested = deep();
  Net net;
  auto shared = std::make_shared<Net>();

  McpPeer json_list, stream_list, json_call, stream_call;
  json_list.list = R"({"tools":[{"name":"deep","inputSchema":)" + nested + "}]}";
  stream_list.list = json_list.list;
  stream_list.stream = true;
  json_call.call = R"({"structuredContent":)" + nested + "}";
  stream_call.call = json_call.call;
  stream_call.stream = true;

  test::ModelService openai, anthropic, models;
  openai.then({.chunks = {event_of(R"({"choices":[{"delta":{"content":)" + nested + "}}]}")}});
  anthropic.then(
      {.chunks = {event_of(R"({"type":"message_start","message":{"id":"m1"}})"),
                  event_of(R"({"type":"content_block_delta","index":0,"delta":{"text":)" + nested + "}}")}});
  models.answer("/models", {.chunks = {R"({"data":)" + nested + "}"}});

  struct Row {
    const char* name;
    std::function<std::string()> run;
    const char* text;
  } rows[] = {
      {"MCP inputSchema over stdio",
       [&] { return failure([&] { mcp::Client::stdio(stdio_peer("deep"), net, {}, mcp::Limits{1s, 60s}); }); },
       // A line that does not parse is skipped, so the list never comes.
       "Сервер не ответил за 1 секунд"},
      {"MCP inputSchema over HTTP",
       [&] { return failure([&] { mcp::Client::http(std::nullopt, shared, json_list.url(), {}, {}); }); },
       "Ответ сервера не разобран"},
      {"MCP inputSchema in an event stream",
       [&] { return failure([&] { mcp::Client::http(std::nullopt, shared, stream_list.url(), {}, {}); }); },
       "Связь с сервером прервалась до ответа"},
      {"MCP structuredContent over stdio",
       [&] {
         auto client = mcp::Client::stdio(stdio_peer("normal"), net, {}, mcp::Limits{60s, 1s});
         return failure([&] { client->call("deep", json::object()); });
       },
       "Инструмент не ответил за 1 секунд"},
      {"MCP structuredContent over HTTP",
       [&] {
         auto client = mcp::Client::http(std::nullopt, shared, json_call.url(), {}, {});
         return failure([&] { client->call("deep", json::object()); });
       },
       "Ответ сервера не разобран"},
      {"MCP structuredContent in an event stream",
       [&] {
         auto client = mcp::Client::http(std::nullopt, shared, stream_call.url(), {}, {});
         return failure([&] { client->call("deep", json::object()); });
       },
       "Связь с сервером прервалась до ответа"},
      // An event that does not parse is skipped; the stream then ends without its end.
      {"OpenAI-style stream event",
       [&] {
         Reply reply;
         return chat("openai", openai, reply);
       },
       "Ответ оборвался: провайдер закрыл соединение раньше конца"},
      {"Anthropic-style stream event",
       [&] {
         Reply reply;
         return chat("anthropic", anthropic, reply);
       },
       "Ответ оборвался: провайдер закрыл соединение раньше конца"},
      {"model list",
       [&] {
         Model m;
         m.kind = "server";
         m.protocol = "openai";
         m.auth = "none";
         m.base_url = models.base();
         return failure([&] { provider::list_models(net, m, ""); });
       },
       "По этому адресу отвечает не API моделей"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.run(), row.text);
  }
  // Nothing of the nesting was built: the peak grew by far less than a tree of it would take.
  EXPECT_LT(peak_kb() - before, 256 * 1024);
}

TEST(HostilePeers, DeepToolCallArgumentsAreBrokenArgumentsThatStillStore) {
  // The arguments are kept inside the stored list of calls; they may nest as far as that
  // list still reads back within the bound, and no further.
  const size_t kept = record::max_depth - 2;
  struct Row {
    size_t depth;
    bool broken;
  } rows[] = {{levels, true}, {kept + 1, true}, {kept, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.depth);
    auto arguments = deep(row.depth);
    test::ModelService service;
    service.then({.chunks = test::openai_stream({.calls = {{"c1", "read_file", arguments}}})});
    Reply reply;
    ASSERT_EQ(chat("openai", service, reply), "ok");
    ASSERT_EQ(reply.calls.size(), 1u);
    const auto& args = reply.calls[0].args;
    if (row.broken) {
      EXPECT_EQ(args, json({{"__broken", arguments}}));
    } else {
      EXPECT_TRUE(args.is_array());
    }
    // What the chat keeps of the answer reads back as it was written.
    EXPECT_EQ(read_calls(stored_calls(reply.calls))[0].args, args);
  }
}

// ---- The key in the clear ---------------------------------------------------------------

// A name of this machine that is not a loopback name but leads to 127.0.0.1, or "".
std::string remote_name_of_this_machine() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  std::string host = name;
  Url url = Net().check("http://" + host + "/");
  if (is_loopback(url)) return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return "";
  bool local = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) == INADDR_LOOPBACK;
  ::freeaddrinfo(found);
  return local ? host : "";
}

TEST(HostilePeers, CloudModelListNeverSendsTheKeyInTheClear) {
  auto host = remote_name_of_this_machine();
  if (host.empty()) GTEST_SKIP() << "this machine has no name that leads to 127.0.0.1";
  test::ModelService service;
  service.answer("/models", {.chunks = {R"({"data":[{"id":"m1"}]})"}});
  Net net;
  Model m;
  m.protocol = "openai";
  m.auth = "bearer";
  m.base_url = fmt::format("http://{}:{}", host, service.port());

  m.kind = "cloud";
  EXPECT_EQ(failure([&] { provider::list_models(net, m, "sk-secret"); }),
            "Облачный адрес должен начинаться с https: иначе ключ уйдёт открытым текстом");
  EXPECT_TRUE(service.seen().empty());

  // A model server at the same address may take its key over plain http.
  m.kind = "server";
  EXPECT_EQ(provider::list_models(net, m, "sk-secret\n"), std::vector<std::string>{"m1"});
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-secret");  // the key is trimmed
}

TEST(HostilePeers, AKeyNoHeaderCanCarryFailsWithItsOwnError) {
  test::ModelService service;
  Net net;
  Model m;
  m.kind = "server";
  m.protocol = "openai";
  m.auth = "bearer";
  m.base_url = service.base();
  EXPECT_EQ(failure([&] { provider::list_models(net, m, "sk\nsecret"); }),
            "Недопустимый заголовок запроса: Authorization");
  EXPECT_TRUE(service.seen().empty());
}

}  // namespace
}  // namespace tovo
