// The MCP client against real MCP servers (server-everything over stdio and streamable HTTP,
// server-filesystem over stdio), a scripted stdio server (mcp_peer) for the protocol edges
// real servers do not show, and in-process HTTP servers on 127.0.0.1.
#include "mcp/calls.h"
#include "mcp/mcp.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app.h"
#include "base/net.h"
#include "base/proc.h"
#include "store/config.h"
#include "store/secrets.h"
#include "support/app.h"
#include "support/everything.h"
#include "support/loopback.h"
#include "support/procs.h"
#include "support/support.h"

namespace tovo::mcp {
namespace {

using test::Failure;
using test::failure;
using test::StopLater;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::TempDir;

// Limits that are not what a test is about: a start-up that a loaded machine slows down
// still connects, and no call waits for its limit.
const Limits quick{60s, test::kLong};

// The path is quoted so that a space in it does not split the command. The marker goes last as a
// plain extra word, which leaves it in the server's command line, where running_with can find it.
std::string peer(std::string_view mode, std::string_view marker = "") {
  return fmt::format("'{}' {} {}", TOVO_MCP_PEER, mode, marker);
}

fs::path servers() { return TOVO_MCP_SERVERS; }

// Whether a process whose command line holds the marker runs.
bool running_with(const std::string& marker) { return !test::processes_with(marker).empty(); }



// An exception from f would skip the measurement, so callers that expect an error catch it inside
// the callable they pass in.
template <class F>
double seconds_of(F f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Rendering of tool results -----------------------------------------------------------

TEST(McpRender, ResultTextTable) {
  // Each content item becomes one piece of text, the pieces are joined by newlines and the whole
  // is trimmed. An item without a usable type gives an empty piece: between "a" and "b" it leaves
  // the blank line in "a\n\nb", while around "mid" the trimming removes it. structuredContent is
  // used only when that text is blank and the value is not null, and its keys come out sorted
  // because nlohmann::json orders them. isError counts only as the JSON value true, so the text
  // "true" is no error.
  struct Case {
    const char* result;
    std::string text;
    bool is_error;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"hello"},{"type":"image","data":"AA=="}]})",
       "hello\n[image: содержимое не передано в чат]", false},
      {R"({"content":[],"structuredContent":{"b":1,"a":[2]}})", R"({"a":[2],"b":1})", false},
      {R"({"content":[{"type":"text","text":"  \n "}]})", "", false},
      {R"({"content":[{"type":"text","text":" \n"}],"structuredContent":null})", "", false},
      {R"({"content":[{"text":"x"},{"type":"text","text":"mid"},{"type":7}]})", "mid", false},
      {R"({"content":[{"type":"text","text":"a"},{"text":"x"},{"type":"text","text":"b"}]})", "a\n\nb",
       false},
      {R"({"content":[{"type":"text","text":"bad"}],"isError":true})", "bad", true},
      {R"({"content":[{"type":"text","text":"bad"}],"isError":"true"})", "bad", false},
      {R"({"content":[{"type":"resource_link","uri":"file:///a.txt","name":"a"}]})", "file:///a.txt",
       false},
      {R"({"content":[{"type":"text","text":7},{"type":"audio"}]})", "[audio: содержимое не передано в чат]",
       false},
      {R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"x":1}})", "t", false},
      {R"({"content":"not a list"})", "", false},
      {R"(null)", "", false},
  };
  for (auto& c : cases) {
    auto answer = render(json::parse(c.result));
    EXPECT_EQ(answer.text, c.text) << c.result;
    EXPECT_EQ(answer.is_error, c.is_error) << c.result;
  }
}

// ---- The scripted stdio server -----------------------------------------------------------

TEST(McpStdio, HandshakeListsEveryPageAndWritesCompactLines) {
  Net net;
  auto client = Client::stdio(peer("normal"), net, {}, quick);
  EXPECT_EQ(client->server, "peer");
  // An ASSERT, since the indexing below would run past a shorter list. The three tools come from
  // two pages: the transcript below holds a second tools/list carrying the cursor "p2".
  ASSERT_EQ(client->tools.size(), 3u);
  auto& echo = client->tools[0];
  EXPECT_EQ(echo.name, "echo");
  EXPECT_EQ(echo.description, "Echoes");
  EXPECT_EQ(echo.schema, json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})"));
  EXPECT_TRUE(echo.read_only);
  EXPECT_TRUE(echo.closed);
  auto& lines = client->tools[1];
  EXPECT_EQ(lines.name, "lines");
  EXPECT_EQ(lines.description, "");
  EXPECT_EQ(lines.schema, json::parse(R"({"type":"object"})"));
  EXPECT_FALSE(lines.read_only);  // "readOnlyHint": "true" is a text, not a yes
  EXPECT_FALSE(lines.closed);
  EXPECT_EQ(client->tools[2].name, "slow");
  EXPECT_TRUE(client->tools[2].schema.is_null());  // an explicit null schema is kept

  // The server logged to its output, sent a ping and a notification and a megabyte to its
  // standard error: the connection goes on regardless.
  auto answer = client->call("lines", json::object());
  EXPECT_FALSE(answer.is_error);
  // The tool returns the input lines the server has received so far, so this pins the exact bytes:
  // one message per line, no spaces, keys in sorted order. Ids count up from 1 across requests,
  // and the notification has none and uses none up. A change of the client's version, protocol
  // date or message order has to be repeated here.
  EXPECT_EQ(answer.text,
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"tovo-code","version":"0.2.0"},"protocolVersion":"2025-06-18"}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
            "\n"
            R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"
            "\n"
            R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"p2"}})"
            "\n"
            R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"lines"}})");
  EXPECT_EQ(client->call("echo", {{"text", "привет"}}).text, "привет");
}

TEST(McpStdio, AnswersWithErrorsAndWithoutResult) {
  Net net;
  auto client = Client::stdio(peer("normal"), net, {}, quick);
  // A Failure holds the message and the `lost` flag, which tells a request that may have taken
  // effect without a usable answer from one whose outcome is known. When the callable returns
  // without throwing, failure() gives {"ok", false}.
  struct Case {
    const char* tool;
    Failure expected;
  } cases[] = {
      {"error", {"boom", false}},  // an "error" wins over a "result" beside it
      {"error_null", {"Сервер вернул ошибку без пояснения", false}},
      {"error_text", {"Сервер вернул ошибку без пояснения", false}},
      {"empty", {"ok", false}},
  };
  for (auto& c : cases)
    EXPECT_EQ(failure([&] { client->call(c.tool, json::object()); }), c.expected) << c.tool;
  // For an answer with neither result nor error, call() yields an empty text, while the
  // lower-level request() hands back a null JSON value.
  EXPECT_EQ(client->call("empty", json::object()).text, "");
  EXPECT_EQ(failure([&] { client->request("tools/call", {{"name", "empty"}}); }), (Failure{"ok", false}));
  EXPECT_TRUE(client->request("tools/call", {{"name", "empty"}}).is_null());
}

TEST(McpStdio, HandshakeOutcomes) {
  Net net;
  // A server that does not name itself still connects and gets the fallback name.
  EXPECT_EQ(Client::stdio(peer("noinfo"), net, {}, quick)->server, "MCP");
  EXPECT_EQ(failure([&] { Client::stdio(peer("listerror"), net, {}, quick); }), (Failure{"no tools", false}));
  // Gone before or after reading "initialize": nothing more is sent once its output has
  // ended, or the write fails, or the answer never comes.
  auto gone = failure([&] { Client::stdio(peer("exit"), net, {}, quick); });
  // Which outcome occurs depends on how far the process got before it ended, so the test accepts
  // the three. Only the middle one is lost: there the request went out and the end of the output
  // came in place of an answer. "Broken pipe" means the write came back with EPIPE instead of
  // SIGPIPE ending the test process.
  EXPECT_TRUE(gone == (Failure{"Программа подключения закрылась", false}) ||
              gone == (Failure{"Программа подключения закрылась, не ответив", true}) ||
              gone == (Failure{"Программа подключения закрылась: Broken pipe", false}))
      << gone;
  // The message names the program without its quotes and without its arguments, so the command was
  // already split when the start failed. The system's reason reaches the caller as text.
  EXPECT_EQ(failure([&] { Client::stdio("'/nonexistent/server' --stdio", net, {}, quick); }).text,
            "Не запускается программа подключения: /nonexistent/server: No such file or directory");
  // Both commands below are rejected while being split into words, before there is a process to
  // start.
  EXPECT_EQ(failure([&] { Client::stdio("npx \"unclosed", net, {}, quick); }),
            (Failure{"В команде не закрыта кавычка", false}));
  EXPECT_EQ(failure([&] { Client::stdio(" \t ", net, {}, quick); }),
            (Failure{"Команда подключения не указана", false}));

  // Net(true) is local-only mode. A child process could open connections of its own, which Net
  // would not see, so even a harmless stdio server is refused there.
  Net local(true);
  EXPECT_EQ(failure([&] { Client::stdio(peer("normal"), local, {}, quick); }),
            (Failure{"Включён режим «Только на этом ПК»: программа подключения не запущена, она "
                     "могла бы выйти в сеть",
                     false}));
}

TEST(McpStdio, SilentServerTimesOutAndIsKilled) {
  Net net;
  // A fresh id in the command line picks out this one server among the peers that other tests may
  // be running at the same time.
  auto marker = new_id();
  Failure f;
  double took = seconds_of([&] {
    // The first limit covers the handshake and the second a tool call, so the one second here is
    // the limit that runs out.
    f = failure([&] { Client::stdio(peer("silent", marker), net, {}, Limits{1s, 60s}); });
  });
  // Not lost, although "initialize" was sent: no tool had been called yet.
  EXPECT_EQ(f, (Failure{"Сервер не ответил за 1 секунд", false}));
  EXPECT_LT(took, 60);
  // Checked at once, with no polling, so the failed connect must have ended its process before the
  // error reaches the caller.
  EXPECT_FALSE(running_with(marker));

  // A stop ends the handshake as a stop: nothing was called.
  StopLater stop(200ms);
  // Both limits are long here, which leaves the stop as the thing that ends the handshake.
  took = seconds_of([&] {
    try {
      Client::stdio(peer("silent", marker), net, stop.source.get_token(), Limits{test::kLong, test::kLong});
      // Without this line a successful connect would leave the try block quietly and the test
      // would pass.
      ADD_FAILURE() << "connected";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::stopped);
    }
  });
  EXPECT_LT(took, 60);
  EXPECT_FALSE(running_with(marker));
}

TEST(McpStdio, DroppingTheLastHolderKillsTheServer) {
  Net net;
  auto marker = new_id();
  auto client = Client::stdio(peer("normal", marker), net, {}, quick);
  // Shows that the marker does find the live process. Otherwise the check after the reset would
  // hold even for a server left running.
  EXPECT_TRUE(running_with(marker));
  // Releases the only reference. The check follows without a wait, so destroying the client has to
  // end the process before it returns.
  client.reset();
  EXPECT_FALSE(running_with(marker));
}

TEST(McpStdio, ServerThatDiesMidCall) {
  Net net;
  auto client = Client::stdio(peer("normal"), net, {}, quick);
  // The request had been sent when the process ended, so its effect is unknown and the failure is
  // lost. The next call finds the connection closed and sends nothing, so that one is not lost,
  // and usable() tells a holder to connect anew.
  EXPECT_EQ(failure([&] { client->call("die", json::object()); }),
            (Failure{"Программа подключения закрылась, не ответив", true}));
  EXPECT_EQ(failure([&] { client->call("echo", json::object()); }),
            (Failure{"Программа подключения закрылась", false}));
  EXPECT_FALSE(client->usable());
}

TEST(McpStdio, StopAndTimeLimitOfACall) {
  Net net;
  // A generous handshake limit with a short call limit: the peer connects normally, and then only
  // the calls run out of time.
  auto client = Client::stdio(peer("normal"), net, {}, Limits{60s, 1s});
  // The answer never comes, or comes with its id as a text and so never matches.
  for (auto tool : {"slow", "string_id"})
    EXPECT_EQ(failure([&] { client->call(tool, json::object()); }),
              (Failure{"Инструмент не ответил за 1 секунд", true}))
        << tool;

  auto patient = Client::stdio(peer("normal"), net, {}, quick);
  TempDir dir("tovo-mcp-slow");
  auto mark = dir.path / "arrived";
  // The stop waits for the file whose path the call passes as "mark", so it falls after the server
  // has taken the request. A fixed delay could fire before the call was sent on a slow machine,
  // and the expected outcome would then be a different one.
  StopLater stop([&] { return std::filesystem::exists(mark); });
  Failure f;
  double took = seconds_of([&] {
    f = failure([&] {
      patient->call("slow", json{{"mark", mark.string()}}, stop.source.get_token());
    });
  });
  EXPECT_EQ(f, (Failure{"Остановлено во время выполнения", true}));
  EXPECT_LT(took, 60);
  // The abandoned request leaves the connection usable.
  EXPECT_EQ(patient->call("echo", {{"text", "still"}}).text, "still");
}

TEST(McpStdio, ConcurrentCallsGetTheirOwnAnswers) {
  Net net;
  auto client = Client::stdio(peer("normal"), net, {}, quick);
  // The server answers the two "pair" calls newest first, each with its own id.
  std::string first, second;
  {
    // The closing brace of this block joins both threads, so the two strings are complete before
    // they are compared.
    std::jthread a([&] { first = client->call("pair", json::object()).text; });
    std::jthread b([&] { second = client->call("pair", json::object()).text; });
  }
  EXPECT_NE(first, second);
  // The handshake used ids 1 to 3 (initialize and two pages of tools), so the two calls carry 4
  // and 5, and each answer's text is the id of its request. Which thread gets which id is open, so
  // both orders pass. The echo loop below ties answers to their callers.
  EXPECT_TRUE((first == "4" && second == "5") || (first == "5" && second == "4")) << first << second;

  std::vector<std::jthread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 25; ++k) {
        // Thread and round make each text unique, for example "3-17-" followed by 3000 letters, so
        // an answer that is swapped, cut or mixed with another does not compare equal.
        auto text = fmt::format("{}-{}-{}", t, k, std::string(3000, 'x'));
        if (client->call("echo", {{"text", text}}).text == text) ++right;
      }
    });
  // Destroying the jthreads joins them, so the counter is final when it is read: 8 threads times
  // 25 rounds make 200.
  threads.clear();
  EXPECT_EQ(right.load(), 200);
}

// ---- Real servers over stdio ------------------------------------------------------------

TEST(McpReal, EverythingServerOverStdio) {
  Net net;
  auto bin = servers() / ".bin" / "mcp-server-everything";
  auto client = Client::stdio(fmt::format("'{}' stdio", bin.string()), net, {}, quick);
  EXPECT_FALSE(client->server.empty());
  // Looked up by name, because the order of the list is the server's own affair.
  auto echo = std::find_if(client->tools.begin(), client->tools.end(), [](auto& t) { return t.name == "echo"; });
  ASSERT_NE(echo, client->tools.end());
  EXPECT_TRUE(echo->read_only);
  EXPECT_TRUE(echo->closed);
  EXPECT_EQ(echo->schema.value("type", ""), "object");

  EXPECT_EQ(client->call("echo", {{"message", "привет"}}).text, "Echo: привет");
  // Three content items in one answer, text, image and text, with the placeholder standing where
  // the image was.
  EXPECT_EQ(client->call("get-tiny-image", json::object()).text,
            "Here's the image you requested:\n[image: содержимое не передано в чат]\nThe image above "
            "is the MCP logo.");
  auto wrong = client->call("echo", {{"message", 5}});  // the server's own validation
  EXPECT_TRUE(wrong.is_error || wrong.text.empty()) << wrong.text;
  // An unknown tool may come back as a protocol error or as a result marked as an error. Both are
  // definite answers, so the check is on `lost` alone.
  EXPECT_FALSE(failure([&] { client->call("no-such-tool", json::object()); }).lost);
}

TEST(McpReal, FilesystemServerOverStdio) {
  Net net;
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // server starts.
  std::ofstream(dir.path / "note.txt") << "hello from the note";
  auto bin = servers() / ".bin" / "mcp-server-filesystem";
  // The directory argument is the area the server may work in. The read of /etc/hostname below
  // relies on that.
  auto client = Client::stdio(fmt::format("'{}' '{}'", bin.string(), dir.path.string()), net, {}, quick);
  // Returns a pointer into client->tools, or null when the name is absent. That is why both names
  // are asserted before they are dereferenced.
  auto find = [&](std::string_view name) {
    auto it = std::find_if(client->tools.begin(), client->tools.end(), [&](auto& t) { return t.name == name; });
    return it == client->tools.end() ? nullptr : &*it;
  };
  ASSERT_NE(find("read_text_file"), nullptr);
  ASSERT_NE(find("write_file"), nullptr);
  EXPECT_TRUE(find("read_text_file")->read_only);
  EXPECT_FALSE(find("write_file")->read_only);

  auto path = (dir.path / "note.txt").string();
  EXPECT_EQ(client->call("read_text_file", {{"path", path}}).text, "hello from the note");
  auto written = client->call("write_file", {{"path", (dir.path / "new.txt").string()}, {"content", "x"}});
  EXPECT_FALSE(written.is_error) << written.text;
  EXPECT_TRUE(fs::exists(dir.path / "new.txt"));
  // The refusal arrives as an ordinary answer marked as an error, not as an exception: the request
  // itself went through.
  auto outside = client->call("read_text_file", {{"path", "/etc/hostname"}});
  EXPECT_TRUE(outside.is_error) << outside.text;
}

// ---- HTTP ----------------------------------------------------------------------------------

// A scripted streamable-HTTP server on 127.0.0.1. Every POST is recorded; `reply` answers
// it (by default a plain MCP server with one tool).
class Peer {
 public:
  using Reply = std::function<void(const json& message, const httplib::Request&, httplib::Response&)>;

  // A script claims a message by setting a status. One that returns without doing so leaves the
  // message to standard(), so scripts need to handle only the messages they care about. Scripts
  // run on the server's threads, so state they share with the test has to be atomic or locked.
  explicit Peer(Reply reply = {})
      : reply_(std::move(reply)), loop_([this](httplib::Server& server) {
          server.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
            // With exceptions switched off, a malformed body parses to a discarded value instead
            // of throwing inside the handler.
            auto message = json::parse(req.body, nullptr, false);
            {
              // The request is recorded before the script runs, so seen() already shows it while
              // the script is still blocking. The lock ends with this block, so a waiting script
              // does not hold up other requests or seen().
              std::lock_guard lock(mu_);
              seen_.push_back(req);
            }
            if (reply_) reply_(message, req, res);
            if (res.status == -1) standard(message, res);  // the script left this one alone
          });
        }) {}

  std::string url() const { return loop_.url("/mcp"); }
  int port() const { return loop_.port(); }
  // Returns a copy, so a test can go through it while further requests are being recorded.
  std::vector<httplib::Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // A well-behaved server: JSON answers, a session id, 202 for notifications.
  static void standard(const json& message, httplib::Response& res) {
    res.status = 200;
    // A message without an id is a notification and gets no body. A body that did not parse ends
    // here too, since contains() is false for a non-object. Everything below may therefore rely on
    // the id, which operator[] on a const json requires to exist.
    if (!message.contains("id")) {
      res.status = 202;
      return;
    }
    // Methods not named below are answered with an empty object.
    json result = json::object();
    auto method = message.value("method", "");
    if (method == "initialize") {
      result = {{"serverInfo", {{"name", "web"}}}, {"protocolVersion", "2025-06-18"}};
      // The session id is handed out only with the first answer. Requests are not checked for it
      // here; the tests look at the recorded headers instead.
      res.set_header("mcp-session-id", "s1");
    } else if (method == "tools/list") {
      // The extra pair of braces makes an array holding one tool. With one pair fewer,
      // nlohmann::json would build an object in its place.
      result = {{"tools", {{{"name", "t"}, {"annotations", {{"openWorldHint", false}}}}}}};
    } else if (method == "tools/call") {
      result = {{"content", {{{"type", "text"}, {"text", "done"}}}}};
    }
    res.set_content(json{{"id", message["id"]}, {"jsonrpc", "2.0"}, {"result", result}}.dump(),
                     "application/json");
  }

 private:
  Reply reply_;
  std::mutex mu_;
  std::vector<httplib::Request> seen_;  // guarded by mu_
  test::Loopback loop_;                 // last: its handlers use everything above
};

// Builds an event stream body. The blank line is what ends an event: with two events and
// close_last false, the first ends in "\n\n" and the second in a single "\n". dump() writes no
// line breaks, so each message fits on one data line.
std::string sse(const std::vector<json>& events, bool close_last = true) {
  std::string out;
  for (size_t k = 0; k < events.size(); ++k) {
    out += ": comment\nevent: message\ndata: " + events[k].dump() + "\n";
    if (k + 1 < events.size() || close_last) out += "\n";
  }
  return out;
}

// Only the id is taken from the message, so a made-up {"id": 77} gives an answer that belongs to
// no request of the client.
json result_of(const json& message, const json& result) {
  return {{"id", message["id"]}, {"jsonrpc", "2.0"}, {"result", result}};
}

TEST(McpHttp, HeadersSessionAndEventStreams) {
  Peer peer([](const json& m, const httplib::Request&, httplib::Response& res) {
    if (m.value("method", "") == "tools/list") {
      // A notification and a request of the server first, an answer to another id, then the
      // answer itself as the last event without its closing blank line.
      res.status = 200;
      // The ping carries the very id the client is waiting for, so a matching id is not enough: a
      // message with a method is not an answer. The content type also has a charset parameter,
      // which must not hide that this is a stream.
      res.set_content(sse({{{"jsonrpc", "2.0"}, {"method", "notifications/message"}},
                           {{"jsonrpc", "2.0"}, {"id", m["id"]}, {"method", "ping"}},
                           result_of(json{{"id", 77}}, json::object()),
                           result_of(m, {{"tools", {{{"name", "a"}}, {{"name", "b"}}}}})},
                          false),
                      "text/event-stream; charset=utf-8");
    }
  });
  auto net = std::make_shared<Net>();
  auto client = Client::http("sekret", net, peer.url(), {}, quick);
  EXPECT_EQ(client->server, "web");
  // The names "a" and "b" exist only in the last event, while standard() would have listed one
  // tool, "t". Finding both shows that the unclosed event was read.
  ASSERT_EQ(client->tools.size(), 2u);
  EXPECT_EQ(client->tools[1].name, "b");
  EXPECT_EQ(client->call("t", {{"k", 1}}).text, "done");

  auto seen = peer.seen();
  // The handshake makes three requests, initialize, the notification and one tools/list, and the
  // call is the fourth. That order gives the indexes below their meaning.
  ASSERT_EQ(seen.size(), 4u);
  for (auto& req : seen) {
    EXPECT_EQ(req.get_header_value("accept"), "application/json, text/event-stream");
    EXPECT_EQ(req.get_header_value("mcp-protocol-version"), "2025-06-18");
    EXPECT_EQ(req.get_header_value("content-type"), "application/json");
    EXPECT_EQ(req.get_header_value("authorization"), "Bearer sekret");
  }
  // The id is not known until the first answer has arrived, and from then on it goes with each
  // message, the notification included.
  EXPECT_FALSE(seen[0].has_header("mcp-session-id"));
  for (size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[k].get_header_value("mcp-session-id"), "s1");
  EXPECT_EQ(seen[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Id 3 here, against 4 in the stdio transcript, because this list has a single page and so takes
  // one request less.
  EXPECT_EQ(seen[3].body,
            R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"k":1},"name":"t"}})");

  // Without a token no authorization header at all.
  Peer plain;
  Client::http(std::nullopt, net, plain.url(), {}, quick);
  for (auto& req : plain.seen()) EXPECT_FALSE(req.has_header("authorization"));
}

TEST(McpHttp, FailuresAndTheirClass) {
  // The tool's name says how the server answers.
  Peer peer([](const json& m, const httplib::Request&, httplib::Response& res) {
    // Leaves the handshake to standard(), so the client connects before the failures begin.
    if (m.value("method", "") != "tools/call") return;
    auto how = m["params"].value("name", "");
    if (how == "not_json") {
      res.status = 200;
      res.set_content("<html>", "application/json");
    } else if (how == "empty_202") {
      res.status = 202;
      res.set_header("x-done", "1");
    } else if (how == "stream_without_answer") {
      res.status = 200;
      res.set_content(sse({{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}}}), "text/event-stream");
    } else if (how == "capital_stream") {
      // A content type in capitals is not taken for an event stream, so the body is read as plain
      // JSON and does not parse.
      res.status = 200;
      res.set_content(sse({result_of(m, {{"content", json::array()}})}), "TEXT/EVENT-STREAM");
    } else if (how == "rpc_error") {
      res.status = 200;
      res.set_content(json{{"id", m["id"]}, {"error", {{"code", 1}, {"message", "нет такого"}}}}.dump(),
                      "application/json");
    } else {
      // Any other name is a status number, so "302" answers with code 302. A new word needs its
      // own branch above, because std::stoi throws on it.
      res.status = std::stoi(how);
      res.set_header("x-done", "1");
    }
  });
  auto net = std::make_shared<Net>();
  auto client = Client::http(std::nullopt, net, peer.url(), {}, quick);
  // Codes 302 to 404 and an error object are definite refusals, so they are not lost. After a 5xx
  // code, an unreadable body or a stream that ends early, the tool may have run, so those are. The
  // 302 is reported and not followed.
  struct Case {
    const char* how;
    Failure expected;
  } cases[] = {
      {"302", {"Сервер ответил кодом 302", false}},
      {"400", {"Сервер ответил кодом 400", false}},
      {"401", {"Сервер не принял ключ или требует входа через браузер (код 401)", false}},
      {"403", {"Сервер не принял ключ или требует входа через браузер (код 403)", false}},
      {"404", {"По этому адресу нет MCP-сервера либо сеанс закончился (код 404)", false}},
      {"500", {"Сервер ответил сбоем 500", true}},
      {"503", {"Сервер ответил сбоем 503", true}},
      {"not_json", {"Ответ сервера не разобран", true}},
      {"empty_202", {"Ответ сервера не разобран", true}},
      {"capital_stream", {"Ответ сервера не разобран", true}},
      {"stream_without_answer", {"Связь с сервером прервалась до ответа", true}},
      {"rpc_error", {"нет такого", false}},
  };
  // One client goes through the whole table, so a failed call must also leave it fit for the next
  // one.
  for (auto& c : cases)
    EXPECT_EQ(failure([&] { client->call(c.how, json::object()); }), c.expected) << c.how;
}

TEST(McpHttp, RefusedNotificationFailsTheHandshake) {
  Peer peer([](const json& m, const httplib::Request&, httplib::Response& res) {
    if (!m.contains("id")) res.status = 401;
  });
  EXPECT_EQ(failure([&] { Client::http("old", std::make_shared<Net>(), peer.url(), {}, quick); }),
            (Failure{"Сервер не принял ключ или требует входа через браузер (код 401)", false}));
  // The two are "initialize" and the refused notification.
  EXPECT_EQ(peer.seen().size(), 2u);  // no tool listing after the refusal
}

TEST(McpHttp, SessionIdKeptFromEveryAnswer) {
  std::atomic<int> calls{0};
  Peer peer([&](const json& m, const httplib::Request&, httplib::Response& res) {
    if (m.value("method", "") != "tools/call") return;
    // Three calls are made: the first is answered with 404 and a new id, the second and third with
    // an id that must be ignored.
    int n = ++calls;
    if (n == 1) {
      res.status = 404;  // the session ended; the new id still counts
      res.set_header("mcp-session-id", "s2");
    } else {
      res.status = 200;
      // The hex escape ends after 01 because "v" is not a hex digit, so the value holds a single
      // control character.
      res.set_header("mcp-session-id", "bad\x01value");  // not printable: not kept
      res.set_content(result_of(m, json::object()).dump(), "application/json");
    }
  });
  auto client = Client::http(std::nullopt, std::make_shared<Net>(), peer.url(), {}, quick);
  EXPECT_EQ(failure([&] { client->call("x", json::object()); }).text,
            "По этому адресу нет MCP-сервера либо сеанс закончился (код 404)");
  client->call("x", json::object());
  client->call("x", json::object());
  auto seen = peer.seen();
  // Indexes 0 to 2 are the handshake and 3 to 5 the calls. The first call still sends s1, the
  // second sends s2 taken from the 404, and the third sends s2 again because the unprintable value
  // did not replace it.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[3].get_header_value("mcp-session-id"), "s1");
  EXPECT_EQ(seen[4].get_header_value("mcp-session-id"), "s2");
  EXPECT_EQ(seen[5].get_header_value("mcp-session-id"), "s2");
}

TEST(McpHttp, RefusedAddressesAndUnreachableServers) {
  auto net = std::make_shared<Net>();
  int port;
  { Peer gone; port = gone.port(); }
  // The peer has just been destroyed, so its port is known but has no listener. Nothing was sent,
  // so the failure is not lost.
  EXPECT_EQ(failure([&] { Client::http(std::nullopt, net, fmt::format("http://127.0.0.1:{}/mcp", port), {}, quick); }),
            (Failure{"Сервер недоступен: нет соединения с адресом", false}));
  EXPECT_EQ(failure([&] { Client::http(std::nullopt, net, "ftp://127.0.0.1/mcp", {}, quick); }).text,
            "Поддерживаются только адреса http и https: ftp://127.0.0.1/mcp");
  auto local = std::make_shared<Net>(true);
  // The refusal comes before a request is made, and the message gives the host alone, not the
  // whole address.
  EXPECT_EQ(failure([&] { Client::http(std::nullopt, local, "http://example.com/mcp", {}, quick); }).text,
            "Включён режим «Только на этом ПК»: запрос к example.com не отправлен");
  // Loopback servers stay reachable in local-only mode; a switch holds for the next message.
  Peer peer;
  auto client = Client::http(std::nullopt, local, peer.url(), {}, quick);
  EXPECT_EQ(client->call("t", json::object()).text, "done");
}

TEST(McpHttp, StopAndTimeLimitOfASlowAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> arrived{false};
  Peer peer([&](const json& m, const httplib::Request&, httplib::Response&) {
    if (m.value("method", "") != "tools/call") return;
    // Set before the wait begins, so the stop fires while the server is holding the call.
    arrived = true;
    std::unique_lock lock(mu);
    // The wait has an upper bound, so the handler ends even if it is never released. It sets no
    // status, so standard() then writes an answer, which the client has already given up on.
    cv.wait_for(lock, test::kPrompt, [&] { return release; });
  });
  auto client = Client::http(std::nullopt, std::make_shared<Net>(), peer.url(), {}, quick);
  StopLater stop([&] { return arrived.load(); });
  Failure f;
  double took = seconds_of([&] { f = failure([&] { client->call("t", json::object(), stop.source.get_token()); }); });
  EXPECT_EQ(f, (Failure{"Остановлено во время выполнения", true}));
  EXPECT_LT(took, 60);

  // The handler of the stopped call may still be waiting, so this client's handshake depends on
  // the server handling requests in parallel.
  auto impatient = Client::http(std::nullopt, std::make_shared<Net>(), peer.url(), {}, Limits{60s, 1s});
  took = seconds_of([&] { f = failure([&] { impatient->call("t", json::object()); }); });
  EXPECT_EQ(f, (Failure{"Инструмент не ответил за 1 секунд", true}));
  EXPECT_LT(took, 60);
  {
    // Changing the flag under the mutex keeps a handler from missing the wake-up between its check
    // and its sleep. This has to happen before the peer is destroyed, which would otherwise wait
    // out the blocked handlers. The peer is declared after the mutex and the condition, so it goes
    // first and they outlive its handlers.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

// A minimal HTTP/1.1 server on a local socket: answers each POST as the standard peer does,
// then lets the script change the answer. It records each request's head as it came.
class SocketPeer {
 public:
  using Script = std::function<void(const json& message, httplib::Response&)>;
  explicit SocketPeer(fs::path path, Script script = {}) : path_(std::move(path)), script_(std::move(script)) {
    // SOCK_CLOEXEC keeps the descriptor out of server programs the process may start.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array, 108 bytes on Linux, so the socket has to sit under a short
    // path. snprintf keeps the terminating zero within it.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("socket peer");
    // Started last, once the socket is listening, so a client can connect as soon as the
    // constructor returns. Connections are served one at a time, each for a single request.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  // The order matters. The stop request ends the loop if the thread is busy in serve(), and the
  // shutdown wakes it if it is blocked in accept4(). The descriptor is closed only after the join,
  // so its number cannot be reused while the thread still holds it.
  ~SocketPeer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      // A request may arrive in several reads, so the search is repeated on the collected bytes
      // until the blank line after the head is there.
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto head = in.substr(0, end);
        size_t length = 0;
        auto at = head.find("Content-Length: ");
        if (at == std::string::npos) at = head.find("content-length: ");
        // 16 is the length of "Content-Length: ", the same in both spellings. Without such a
        // header the body counts as empty.
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        // The 4 is the blank line itself, "\r\n\r\n". With a head of 100 bytes and a body of 50,
        // the request is complete at 154 bytes.
        if (in.size() >= end + 4 + length) {
          {
            // Recorded before the answer is written, so a test that has its answer also finds the
            // head in heads().
            std::lock_guard lock(mu_);
            heads_.push_back(head);
          }
          httplib::Response res;
          auto message = json::parse(in.substr(end + 4, length), nullptr, false);
          // The reverse of Peer: the standard answer is filled in first and the script then edits
          // it, so a script can change one header and keep the rest.
          Peer::standard(message, res);
          if (script_) script_(message, res);
          std::string headers;
          for (auto& [name, value] : res.headers) headers += fmt::format("{}: {}\r\n", name, value);
          // The length is computed after the script has run, so it fits an edited body.
          // "Connection: close" makes the client open a new connection for its next message, as
          // the accept loop expects.
          auto out = fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                 res.status, headers, res.body.size(), res.body);
          (void)!::write(c, out.data(), out.size());
          return;
        }
      }
      auto n = ::read(c, buf, sizeof buf);
      // The client closed the connection or the read failed before the request was complete, so it
      // is dropped unrecorded.
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  fs::path path_;
  Script script_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::jthread thread_;
};

TEST(McpHttp, LocalSocketTransport) {
  TempDir dir;
  SocketPeer peer(dir.path / "mcp.sock");
  // Net(true) is local-only mode, and a local socket stays allowed in it, unlike a stdio program.
  auto client = Client::socket((dir.path / "mcp.sock").string(), "ct", std::make_shared<Net>(true), {}, quick);
  EXPECT_EQ(client->server, "web");
  EXPECT_EQ(client->call("t", json::object()).text, "done");
  auto heads = peer.heads();
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_TRUE(heads[0].starts_with("POST /mcp HTTP/1.1")) << heads[0];
  // A socket path has no host name, so a fixed one fills the header HTTP/1.1 demands. These
  // searches are case-sensitive and so also pin the spelling of the header names.
  EXPECT_NE(heads[0].find("Host: localhost"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("authorization: Bearer ct"), std::string::npos) << heads[0];
  EXPECT_NE(heads[3].find("mcp-session-id: s1"), std::string::npos) << heads[3];
}

TEST(McpHttp, EmptySessionIdIsSentBackEmpty) {
  TempDir dir;
  SocketPeer peer(dir.path / "mcp.sock", [](const json& m, httplib::Response& res) {
    if (m.value("method", "") == "initialize") {
      // httplib keeps headers in a multimap, so without the erase the empty value would stand
      // beside "s1" instead of replacing it.
      res.headers.erase("mcp-session-id");
      res.headers.emplace("mcp-session-id", "");
    }
  });
  auto client = Client::socket((dir.path / "mcp.sock").string(), std::nullopt, std::make_shared<Net>(), {}, quick);
  auto heads = peer.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0].find("mcp-session-id"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("authorization"), std::string::npos) << heads[0];
  // An empty id is not the same as no id: the header is sent, with nothing after the colon. The
  // head is stored without its final line break, so this match also needs another header to
  // follow.
  EXPECT_NE(heads[2].find("\r\nmcp-session-id:\r\n"), std::string::npos) << heads[2];
}

// The real server over streamable HTTP: its answers come as event streams, and it refuses
// every message after "initialize" that lacks its session id.
TEST(McpReal, EverythingServerOverStreamableHttp) {
  test::EverythingHttp server(servers());
  auto client = Client::http(std::nullopt, std::make_shared<Net>(), server.url(), {}, quick);
  // The tools are listed after "initialize", so a list that is not empty shows that the session id
  // was sent back.
  EXPECT_FALSE(client->tools.empty());
  EXPECT_EQ(client->call("echo", {{"message", "по сети"}}).text, "Echo: по сети");
  EXPECT_EQ(client->call("get-sum", {{"a", 2}, {"b", 3}}).is_error, false);
}

// ---- Saved connections, the pool and companion applications ------------------------------

TEST(McpLinks, PoolReusesAndForgetsClients) {
  test::AppFixture fixture("tovo-mcp");
  auto& app = fixture.open();
  // By position, the link's id, name, kind, address and command; a stdio link leaves the address
  // empty and an HTTP link leaves the command empty.
  Link link{"l1", "peer", "stdio", "", peer("normal"), true, ""};
  auto first = app->connect(link);
  auto again = app->connect(link);
  // Compares the pointers, so it is the same client and not merely an equal one.
  EXPECT_EQ(first, again);  // no second handshake: the same connection
  app->clients.forget(first);
  auto fresh = app->connect(link);
  EXPECT_NE(fresh, first);
  // forget() goes by the client itself and not by its link. A caller whose connection broke
  // earlier therefore cannot throw out the newer one that has replaced it.
  app->clients.forget(first);  // a client no longer pooled changes nothing
  EXPECT_EQ(app->connect(link), fresh);

  Link broken{"l2", "broken", "stdio", "", "\"", true, ""};
  EXPECT_EQ(failure([&] { app->connect(broken); }).text, "В команде не закрыта кавычка");
  // A failed connect leaves no entry behind, so a corrected link is not held back by the earlier
  // failure.
  EXPECT_FALSE(app->clients.holds("l2"));

  app->set_local_only(true);
  // Switching the mode empties the pool at once. Otherwise the next connect would hand out the
  // program that is already running and skip the refusal.
  EXPECT_EQ(app->clients.size(), 0u);
  EXPECT_EQ(failure([&] { app->connect(link); }).text,
            "Включён режим «Только на этом ПК»: программа подключения не запущена, она могла бы "
            "выйти в сеть");
  app->shutdown();
}

TEST(McpLinks, HttpLinksOfAnyOtherKindCarryTheirToken) {
  test::AppFixture fixture("tovo-mcp");
  // The token is stored under "link:" followed by the link's id, so it belongs to the link with id
  // "web" used below.
  fixture.secrets.set("link:web", "tok");
  auto& app = fixture.open();
  Peer peer;
  for (auto kind : {"http", "HTTP", "other"}) {
    // The three links share one id, so without this the second and third would get the pooled
    // client and never try their own kind.
    app->clients.drop_all();
    Link link{"web", "web", kind, peer.url(), "", true, ""};
    EXPECT_EQ(app->connect(link)->server, "web") << kind;
  }
  for (auto& req : peer.seen()) EXPECT_EQ(req.get_header_value("authorization"), "Bearer tok");
  Peer plain;
  Link untokened{"none", "none", "http", plain.url(), "", true, ""};
  app->connect(untokened);
  // No secret was stored for the id "none", and the token of the other link must not turn up here.
  for (auto& req : plain.seen()) EXPECT_FALSE(req.has_header("authorization"));
  app->shutdown();
}

TEST(McpLinks, CompanionsFromDiscoveryFiles) {
  TempDir dir;
  // The temporary stream is closed when the statement ends, so each file is complete before
  // companions() reads the directory.
  auto write = [&](const std::string& name, const json& value) { std::ofstream(dir.path / name) << value.dump(); };
  // The test's own process id stands for a running application, which leaves a file's name or
  // contents as the reason it is passed over.
  uint32_t me = static_cast<uint32_t>(::getpid());
  write("mcp.json", {{"pid", me}, {"httpPort", 7000}, {"version", "1"}, {"startedAt", "2026-01-01"}, {"clientToken", "a"}});
  write("mcp-b.json", {{"pid", me}, {"httpPort", 7001}, {"version", "1"}, {"startedAt", "2026-03-01"}, {"authRequired", true}});
  write("mcp-c.json", {{"pid", me}, {"httpPort", 7600}, {"version", "1"}, {"startedAt", "2025-01-01"}});
  write("mcp-dead.json", {{"pid", 4194305}, {"httpPort", 7002}, {"version", "1"}});  // above pid_max
  write("mcp.json.bak", {{"pid", me}, {"httpPort", 7003}, {"version", "1"}});
  write("xmcp-1.json", {{"pid", me}, {"httpPort", 7004}, {"version", "1"}});
  write("mcp-bad.json", {{"pid", me}, {"httpPort", "7005"}, {"version", "1"}});
  write("mcp-noversion.json", {{"pid", me}, {"httpPort", 7006}});
  ::setenv("TOVO_DISCOVERY_DIR", dir.path.c_str(), 1);
  auto found = companions();
  ::unsetenv("TOVO_DISCOVERY_DIR");
  // Five of the eight files are left out: one for a process that does not exist, two for their
  // names (a .bak ending and a wrong beginning), one for a port given as text and one for a
  // missing version.
  ASSERT_EQ(found.size(), 3u);
  // Port 7600 comes first in spite of the oldest start date. The other two follow with the newer
  // start first, March before January, even though the March one is not ready.
  EXPECT_EQ(found[0].port, 7600);
  EXPECT_TRUE(found[0].ready);  // no token, but none required
  EXPECT_EQ(found[1].port, 7001);
  // It requires authorization but its file holds no token, so it is listed and yet cannot be
  // connected to.
  EXPECT_FALSE(found[1].ready);
  EXPECT_EQ(found[2].port, 7000);
  EXPECT_EQ(found[2].token, "a");
}

TEST(McpLinks, CompanionConnection) {
  auto net = std::make_shared<Net>();
  EXPECT_EQ(failure([&] { connect_companion({}, net); }).text, "Tovo не запущена. Откройте её и повторите");
  // A default Companion is not ready, which is reported differently from an empty list.
  Companion waiting;
  EXPECT_EQ(failure([&] { connect_companion({waiting}, net); }).text,
            "Эта версия Tovo не выдаёт токен для клиентов. Обновите Tovo");
  Companion closed;
  closed.ready = true;
  // Ready, but with neither port nor socket. Its message wins over that of the waiting one, so the
  // advice concerns the application closest to working.
  EXPECT_EQ(failure([&] { connect_companion({waiting, closed}, net); }).text,
            "Tovo запущена без доступа для других программ. Включите MCP в её настройках");

  Peer peer;
  Companion on_port;
  on_port.ready = true;
  on_port.port = static_cast<uint16_t>(peer.port());
  on_port.token = "ct";
  // The companion that is not ready is passed over although it comes first in the list.
  EXPECT_EQ(connect_companion({waiting, on_port}, net)->server, "web");
  EXPECT_EQ(peer.seen().at(0).get_header_value("authorization"), "Bearer ct");

  TempDir dir;
  SocketPeer socket_peer(dir.path / "s.sock");
  Companion on_socket;
  on_socket.ready = true;
  on_socket.socket = (dir.path / "s.sock").string();
  EXPECT_EQ(connect_companion({on_socket}, net)->server, "web");
  // Three requests are the handshake alone: connecting calls no tool.
  EXPECT_EQ(socket_peer.heads().size(), 3u);
}

}  // namespace
}  // namespace tovo::mcp
