/*
 * Tests the network layer from the address check up to event streams. Net first parses and admits
 * a URL, refusing hosts that are not loopback in local-only mode; a client made from it then sends
 * requests, and a Sink receives the head and body as they arrive. HttpTest runs a loopback server
 * whose handlers share a mutex, a condition and a closing flag with the test. OneAnswer replaces
 * that server where the exact bytes on the wire matter. The last part feeds Sse with text cut at
 * different places and compares the events.
 */
#include "base/net.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/loopback.h"
#include "support/support.h"

namespace tovo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Admission ------------------------------------------------------------------------

std::string refusal(const Net& net, const std::string& url) {
  // Turns the outcome into text, empty when admitted, so one comparison covers both acceptance and
  // the exact refusal.
  try {
    net.check(url);
    return "";
  } catch (const Error& e) {
    return error_text(e);
  }
}

TEST(NetCheck, HostsInBothModes) {
  struct Case {
    const char* url;
    const char* host;  // as normalised
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1/", "127.0.0.1", true},
      {"http://127.0.0.5:8080/v1", "127.0.0.5", true},
      {"http://127.1/", "127.0.0.1", true},  // short IPv4 forms are normalised first
      {"http://0x7f.0.0.1/", "127.0.0.1", true},
      {"https://127.255.255.254/", "127.255.255.254", true},
      {"http://[::1]:8080/", "[::1]", true},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]", true},
      {"http://localhost/", "localhost", true},
      {"http://LOCALHOST/", "localhost", true},
      {"https://LocalHost:1/x?y#z", "localhost", true},
      {"  http://127.0.0.1/ \n", "127.0.0.1", true},
      {"http://a.localhost/", "a.localhost", false},
      {"http://localhost./", "localhost.", false},
      {"http://localhost.invalid/", "localhost.invalid", false},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:127.0.0.1]", false},
      {"http://[::2]/", "[::2]", false},
      {"http://128.0.0.1/", "128.0.0.1", false},
      {"http://192.168.1.10/", "192.168.1.10", false},
      {"http://127.0.0.1@example.invalid/", "example.invalid", false},  // user info, not host
      {"http://127.0.0.1:80@example.invalid/", "example.invalid", false},
      {"http://example.invalid#@127.0.0.1/", "example.invalid", false},
      {"https://Example.INVALID/Path", "example.invalid", false},
  };
  Net open(false), local(true);
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = open.check(c.url);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(is_loopback(url), c.loopback);
    auto expected = c.loopback ? std::string()
                               : fmt::format("Включён режим «Только на этом ПК»: запрос к {} не отправлен", c.host);
    // The message names the normalised host, not what was typed: Example.INVALID is reported as
    // example.invalid.
    EXPECT_EQ(refusal(local, c.url), expected);
  }
}

TEST(NetCheck, RefusedInBothModes) {
  struct Case {
    const char* url;
    const char* text;  // the whole error text, or only its sentence when `cause` is set
    bool cause;        // the parser's own message follows
  };
  const Case cases[] = {
      {"ftp://10.0.0.1/", "Поддерживаются только адреса http и https: ftp://10.0.0.1/", false},
      {"ftp://127.0.0.1/", "Поддерживаются только адреса http и https: ftp://127.0.0.1/", false},
      {"file:///etc/passwd", "Поддерживаются только адреса http и https: file:///etc/passwd", false},
      {"mailto:a@example.invalid", "Поддерживаются только адреса http и https: mailto:a@example.invalid", false},
      {"ws://localhost/", "Поддерживаются только адреса http и https: ws://localhost/", false},
      {"localhost:8080", "Поддерживаются только адреса http и https: localhost:8080", false},
      {"127.0.0.1:8080", "Адрес не разобран: 127.0.0.1:8080", true},
      {"не адрес", "Адрес не разобран: не адрес", true},
      {"example.invalid/path", "Адрес не разобран: example.invalid/path", true},
      {"https://", "Адрес не разобран: https://", true},
      {"http://exa mple.invalid/", "Адрес не разобран: http://exa mple.invalid/", true},
  };
  // The same sentence is expected in both modes, so an ftp address outside this machine is refused
  // for its scheme and not for the local-only switch.
  for (bool local_only : {false, true}) {
    Net net(local_only);
    for (auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} local_only={}", c.url, local_only));
      try {
        net.check(c.url);
        ADD_FAILURE() << "admitted";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), c.text);
        // Must be an ASSERT, because the lines below follow the cause pointer.
        ASSERT_EQ(e.cause() != nullptr, c.cause);
        if (c.cause) {
          EXPECT_STRNE(e.cause()->what(), "");
          EXPECT_EQ(error_text(e), fmt::format("{}: {}", c.text, e.cause()->what()));
        }
      }
    }
  }
}

TEST(NetCheck, ParsedUrlIsNormalised) {
  Net net;
  auto url = net.check("HTTP://LocalHost:8080/v1/Models?a=B");
  // Scheme and host are lowered, while the path and the query keep their case, where it can matter
  // to the server.
  EXPECT_EQ(url.text(), "http://localhost:8080/v1/Models?a=B");
  EXPECT_EQ(url.scheme(), "http");
  EXPECT_EQ(url.port(), 8080);
  EXPECT_EQ(net.check("https://api.example.invalid").port(), 443);
  auto copy = url;
  EXPECT_EQ(copy.text(), url.text());
}

TEST(NetCheck, SwitchHoldsForLaterChecks) {
  Net net;
  EXPECT_FALSE(net.local_only());
  EXPECT_NO_THROW(net.check("http://192.168.1.10/"));
  net.set_local_only(true);
  EXPECT_TRUE(net.local_only());
  EXPECT_THROW(net.check("http://192.168.1.10/"), Error);
  // Building a client opens no connection, so no server is needed on this port; only the address
  // check can throw here.
  EXPECT_NO_THROW(net.client("http://127.0.0.1:9/"));
  EXPECT_THROW(net.client("http://192.168.1.10/"), Error);
  net.set_local_only(false);
  EXPECT_NO_THROW(net.check("http://192.168.1.10/"));
}

// ---- HTTP against a local server ----------------------------------------------------

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is still zero, which asks the system to pick a free port. getsockname then
  // tells which one it was, and closing the socket leaves the port without a listener.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    // Only the first call for a name saves its value. A second call would otherwise record the
    // test's own setting and restore that.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // The text is copied because the pointer from getenv may go stale once the variable is
      // changed. No value means the variable was absent, and the destructor then removes it again.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class HttpTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a server that did not start.
  void SetUp() override { ASSERT_GT(port_, 0); }
  void TearDown() override {
    {
      // The flag is set under the lock, and waiters are woken before the server is stopped. A
      // handler sitting in wait_for then returns at once instead of holding its thread until its
      // limit runs out.
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    loop_.stop();
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // Blocks a server handler until the test ends or `pred` holds; false on time-out.
  bool wait_for(std::function<bool()> pred, std::chrono::seconds limit = test::kPrompt) {
    std::unique_lock lock(mu_);
    // The condition is evaluated with mu_ held, so it may read guarded fields but must not lock
    // mu_ itself. Closing wins: the result is false then even if the condition holds.
    return cv_.wait_for(lock, limit, [&] { return closing_ || pred(); }) && !closing_;
  }
  void notify() { cv_.notify_all(); }
  bool closing() {
    std::lock_guard lock(mu_);
    return closing_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;  // guarded by mu_
  test::Loopback loop_;   // after what its handlers use
  // This reference and the port below are taken from loop_, and members are built in the order
  // they are declared, so both must stay after it.
  httplib::Server& server_ = loop_.server();
  const int port_ = loop_.port();
};

TEST_F(HttpTest, RedirectReachesCallerUnfollowed) {
  std::atomic<int> target_hits{0};
  server_.Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/to");
    res.set_content("moved", "text/plain");
  });
  server_.Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("target", "text/plain");
  });
  Net net;
  auto http = net.client(url("/from"));
  auto r = http.fetch({});
  EXPECT_EQ(r.status, 302);
  // The server sent "Location"; asking in lower case shows that header names are matched without
  // regard to case.
  EXPECT_EQ(r.header("location"), "/to");
  EXPECT_EQ(r.body, "moved");
  EXPECT_EQ(target_hits, 0);
}

TEST_F(HttpTest, LoopbackBypassesProxies) {
  server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  auto proxy = fmt::format("http://127.0.0.1:{}", closed_port());
  EnvGuard env;
  // These point at a port where nobody listens, so a request that did go through the proxy would
  // fail instead of answering "direct".
  for (auto name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, proxy.c_str());
  // Cleared so that an exemption set on the machine cannot be what lets loopback requests through.
  for (auto name : {"no_proxy", "NO_PROXY"}) env.set(name, nullptr);
  Net net;
  for (auto host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = net.client(fmt::format("http://{}:{}/", host, port_)).fetch({});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "direct");
  }
  // The proxy variables are in force for any other host: the request goes to the (closed)
  // proxy instead of looking the name up.
  try {
    net.client("http://tovo.invalid/").fetch({});
    ADD_FAILURE() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), NetFailure::connect);
    // The error must mention the proxy's port, the part after the last colon, which shows where
    // the connection was tried.
    EXPECT_THAT(e.what(), testing::HasSubstr(proxy.substr(proxy.rfind(':') + 1))) << e.what();
  }
}

TEST_F(HttpTest, StopEndsSlowBodyAtOnce) {
  server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
      // Ends the endless body when the test is over; otherwise the server thread would go on
      // ticking.
      if (closing()) return false;
      std::this_thread::sleep_for(50ms);
      return sink.write(": tick\n", 7);
    });
  });
  // Both limits are long, so a quick end can come only from the stop token and not from a
  // time-out.
  Net net(false, {.connect = test::kLong, .silence = test::kLong});
  auto http = net.client(url("/slow"));
  std::stop_source stop;
  std::atomic<bool> body_seen{false};
  Sink sink{{}, [&](std::string_view) {
              body_seen = true;
              return true;
            }};
  // Waits for the first piece before stopping, so the stop lands in the middle of the body and not
  // during connecting.
  std::thread stopper([&] {
    while (!body_seen) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  try {
    http.send({}, sink, stop.get_token());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::stopped);
    EXPECT_STREQ(e.what(), "Остановлено");
  }
  stopper.join();
  EXPECT_LT(Clock::now() - start, test::kPrompt);
}

TEST_F(HttpTest, SilenceLongerThanLimitTimesOut) {
  server_.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
    // The offset is the number of body bytes already sent. The first call sees 0 and sends the
    // nine bytes of one event; the next sees 9 and goes quiet.
    res.set_chunked_content_provider("text/event-stream", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("data: a\n\n", 9);
      wait_for([] { return false; });  // silent until the test ends
      return false;
    });
  });
  // Long enough for the first event to arrive on a busy machine, where the thread checker
  // slows the server too; the silence after it is endless.
  Net net(false, {.connect = test::kLong, .silence = 10s});
  std::string got;
  Sink sink{{}, [&](std::string_view piece) {
              got += piece;
              return true;
            }};
  auto start = Clock::now();
  try {
    net.client(url("/silent")).send({}, sink);
    ADD_FAILURE() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), NetFailure::timeout) << e.what();
  }
  // A time-out does not take back what the sink has already received.
  EXPECT_EQ(got, "data: a\n\n");
  EXPECT_LT(Clock::now() - start, test::kPrompt);
}

TEST_F(HttpTest, ClosedPortFailsToConnect) {
  Net net;
  try {
    net.client(fmt::format("http://127.0.0.1:{}/", closed_port())).fetch({});
    ADD_FAILURE() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), NetFailure::connect) << e.what();
  }
}

TEST_F(HttpTest, HeadArrivesBeforeBody) {
  bool head_seen = false;  // guarded by mu_
  server_.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Quota", "42");
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      // The body is held back until the client has seen the head.
      wait_for([&] { return head_seen; });
      sink.write("body", 4);
      sink.done();
      return true;
    });
  });
  Net net;
  std::vector<std::string> order;
  Sink sink{[&](const Response& head) {
              order.push_back(fmt::format("head {} {}", head.status, head.header("x-quota").value_or("-")));
              {
                // The handler reads head_seen on a server thread under the same lock. Setting it
                // before the notify means a woken handler finds it true.
                std::lock_guard lock(mu_);
                head_seen = true;
              }
              notify();
              return true;
            },
            [&](std::string_view piece) {
              order.push_back(std::string(piece));
              return true;
            }};
  auto r = net.client(url("/stream")).send({}, sink);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header("X-QUOTA"), "42");
  EXPECT_THAT(order, testing::ElementsAre("head 201 42", "body"));
}

TEST_F(HttpTest, RequestCarriesMethodHeadersAndBody) {
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    // Sends back what reached the server, with brackets that make an empty header or body visible
    // in the answer.
    res.set_content(fmt::format("{} {} [{}] [{}] [{}]", req.method, req.path, req.get_header_value("Authorization"),
                                req.get_header_value("X-Empty"), req.body),
                    "text/plain");
  };
  server_.Post("/echo", echo);
  server_.Put("/echo", echo);
  server_.Delete("/echo", echo);
  server_.Get("/echo", echo);
  Net net;
  auto http = net.client(url("/echo"));
  struct Case {
    Request request;
    const char* answer;
  };
  const Case cases[] = {
      {{"POST", {{"Authorization", "Bearer k"}}, R"({"a":1})"}, R"(POST /echo [Bearer k] [] [{"a":1}])"},
      {{"POST", {}, ""}, "POST /echo [] [] []"},
      {{"PUT", {{"X-Empty", ""}}, "x"}, "PUT /echo [] [] [x]"},
      {{"DELETE", {}, ""}, "DELETE /echo [] [] []"},
      {{"GET", {}, ""}, "GET /echo [] [] []"},
  };
  for (auto& c : cases) {  // one client, several requests in a row
    SCOPED_TRACE(c.answer);
    auto r = http.fetch(c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
  }
  // A line break inside a value would start a header of its own, and a blank in a header name or a
  // method would change how the line is read. Each of these three is refused with an Error.
  EXPECT_THROW(http.fetch({"GET", {{"X-Bad", "a\r\nX-Injected: 1"}}, ""}), Error);
  EXPECT_THROW(http.fetch({"GET", {{"Bad Name", "a"}}, ""}), Error);
  EXPECT_THROW(http.fetch({"GET /x", {}, ""}), Error);
}

TEST_F(HttpTest, BodyLimitAndEarlyEndAreNotErrors) {
  std::string big(100'000, 'x');
  server_.Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  Net net;
  auto http = net.client(url("/big"));
  struct Case {
    size_t limit;
    size_t size;
    bool truncated;
  };
  // A body of exactly the limit is not truncated; only a longer one is. A limit of 0 still gives
  // the status, with an empty body marked as truncated.
  for (auto c : {Case{10, 10, true}, Case{0, 0, true}, Case{100'000, 100'000, false}, Case{SIZE_MAX, 100'000, false}}) {
    SCOPED_TRACE(c.limit);
    auto r = http.fetch({}, {}, c.limit);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), c.size);
    EXPECT_EQ(r.truncated, c.truncated);
  }
  size_t pieces = 0;
  // The first piece makes the count 1, and 1 < 1 is false, so the sink asks to end at once. The
  // call still returns normally with the status.
  auto r = http.send({}, {{}, [&](std::string_view) { return ++pieces < 1; }});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(pieces, 1u);
  r = http.send({}, {[](const Response&) { return false; }, [&](std::string_view) { return ++pieces > 0; }});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(pieces, 1u);  // the body was never asked for
}

TEST_F(HttpTest, SinkExceptionLeavesTheCall) {
  server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  Net net;
  auto http = net.client(url("/"));
  // The sink's exception comes out with its own type, not wrapped in an Error, so a caller can
  // catch what it threw.
  EXPECT_THROW(http.send({}, {{}, [](std::string_view) -> bool { throw std::logic_error("sink"); }}), std::logic_error);
  EXPECT_THROW(http.send({}, {[](const Response&) -> bool { throw Error("head"); }, {}}), Error);
  EXPECT_EQ(http.fetch({}).body, "x");  // the client stays usable
}

// Descriptors open in this process (the listing's own excluded).
std::set<int> open_fds() {
  std::set<int> fds;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(e.path().filename()));
  // The loop's directory iterator had a descriptor of its own that is listed but closed by now, so
  // fcntl fails on it and it is dropped.
  std::erase_if(fds, [](int fd) { return fcntl(fd, F_GETFD) < 0; });
  return fds;
}

TEST_F(HttpTest, DescriptorsAreCloseOnExec) {
  server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  auto before = open_fds();
  // The Net is a temporary that is gone after this line, so the client has to work without it.
  auto http = Net().client(url("/"));
  std::vector<std::string> inherited;
  auto check = [&] {
    for (int fd : open_fds()) {
      if (before.count(fd)) continue;
      sockaddr_in self{};
      socklen_t len = sizeof self;
      // The server lives in the same process, and its sockets are not under test. They are told
      // apart by their local port: the client's end has port_ as its peer, not as its own.
      bool server_side = getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
                         self.sin_family == AF_INET && ntohs(self.sin_port) == port_;
      if (!server_side && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
        inherited.push_back(std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd)).string());
    }
  };
  check();  // the client's own (libcurl's wake-up sockets)
  http.send({}, {[&](const Response&) {
                   check();  // and the connection
                   return true;
                 },
                 {}});
  EXPECT_THAT(inherited, testing::IsEmpty());
}

// Model calls, MCP connections and probes build clients on many threads at once, while
// other clients close their sockets.
TEST_F(HttpTest, ClientsAreBuiltOnManyThreadsAtOnce) {
  server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // The client is destroyed at the end of each round, so sockets close on one thread while
        // others are being set up. Four threads of 20 rounds make the 80 answers expected below.
        auto http = Net().client(url("/"));
        http.send({}, {[&](const Response& r) {
                         if (r.status == 200) ++answered;
                         return true;
                       },
                       {}});
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, 80);
}

TEST_F(HttpTest, StoppedBeforeStartSendsNothing) {
  std::atomic<int> hits{0};
  server_.Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  std::stop_source stop;
  stop.request_stop();
  try {
    Net().client(url("/")).fetch({}, stop.get_token());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::stopped);
  }
  // The error kind alone would not show whether a request had gone out first; the server's count
  // does.
  EXPECT_EQ(hits, 0);
}

// A one-shot HTTP server on a local socket: answers the first request with a fixed text.
// A server on a local socket that reads one request and writes `answer` in one piece, then
// closes the connection.
struct OneAnswer {
  explicit OneAnswer(std::string answer) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // Listening begins before the thread starts, so a client may connect as soon as the
    // constructor returns, even if accept has not been reached. The outcome is kept in bound for
    // the test to assert.
    bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
    server = std::thread([this, answer = std::move(answer)] {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      // Reads up to the blank line that ends the request head, however many reads it takes. A
      // client that closes early or a failed read ends the loop too.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, n);
      }
      (void)!write(c, answer.data(), answer.size());
      close(c);
    });
  }
  ~OneAnswer() {
    // On Linux this wakes an accept that no client has answered, so the thread can end. The
    // descriptor is closed only after the join, so its number cannot be reused while the thread
    // still needs it.
    shutdown(fd, SHUT_RDWR);
    if (server.joinable()) server.join();
    close(fd);
  }

  // A folder of its own, not one named by the process: each test runs in a process
  // namespace of its own, so process numbers repeat from test to test.
  test::TempDir dir{"tovo-net"};
  // Built from dir, so it must be declared after it. Both are ready when the constructor body
  // binds the socket.
  std::string path = (dir.path / "s").string();
  int fd = -1;
  bool bound = false;
  std::string request;  // read on the server's thread: look after the client is done
  std::thread server;
};

TEST(HttpSocket, ClientSpeaksOverLocalSocket) {
  OneAnswer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ASSERT_TRUE(peer.bound);
  Net net(true);
  // The socket path decides where the connection goes; the URL supplies only the request path and
  // the Host header, and as a localhost address it passes the local-only check.
  auto r = net.socket_client(peer.path, "http://localhost/mcp").fetch({});
  // The request text is filled on the server's thread, so it may be read only after this join. The
  // destructor checks joinable for that reason.
  peer.server.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_THAT(peer.request, testing::StartsWith("GET /mcp HTTP/1.1\r\n"));
  EXPECT_THAT(peer.request, testing::HasSubstr("Host: localhost\r\n"));
}

// The head, a piece of the body and the end of the connection arrive together: the head
// still stands, and the body ends with the failure after what came.
TEST(HttpStream, BodyCutRightAfterTheHead) {
  // One chunk of five bytes is sent, but not the zero-length chunk that marks a proper end, so the
  // closing connection counts as a cut and not as the end of the body.
  OneAnswer peer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  ASSERT_TRUE(peer.bound);
  Net net(true);
  Stream stream(net.socket_client(peer.path, "http://localhost/v1"), Request{"GET", {}, ""}, {});
  EXPECT_EQ(stream.head().status, 200);
  std::string got;
  // The piece that arrived is handed over before the error is thrown, so a caller keeps the text
  // received so far.
  EXPECT_THROW(stream.rest([&](std::string_view piece) {
    got.append(piece);
    return true;
  }),
               Error);
  EXPECT_EQ(got, "hello");
}

// ---- Server-sent events -------------------------------------------------------------

struct Read {
  // Holds what push returned as complete events; last is what finish found left over, or no value.
  std::vector<std::string> events;
  std::optional<std::string> last;
};

Read read_in_pieces(const std::vector<std::string>& pieces) {
  // One reader takes all the pieces, because an unfinished line, or half a character, has to carry
  // over from one push to the next.
  Sse sse;
  Read r;
  for (auto& p : pieces)
    for (auto& e : sse.push(p)) r.events.push_back(e);
  r.last = sse.finish();
  return r;
}

TEST(Sse, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> events;
    std::optional<std::string> last;
  };
  // Only one blank after the colon is dropped, so "data:  two" keeps its second. An empty data
  // line alone makes no event, but between a and b it yields "a\n\nb". A character cut short
  // before other text becomes one mark, while the five bytes of ED A0 80 C0 AF become five.
  const Case cases[] = {
      {"event ends at the empty line", {"data: a\n", "\ndata: b\n\n"}, {"a", "b"}, {}},
      {"data lines join with line feeds", {"data: x\ndata: y\n\n"}, {"x\ny"}, {}},
      {"one leading blank dropped", {"data:  two\ndata:none\n\n"}, {" two\nnone"}, {}},
      {"empty value makes no event", {"data:\n\n"}, {}, {}},
      {"empty value after data keeps its line", {"data: a\ndata:\ndata: b\n\n"}, {"a\n\nb"}, {}},
      {"CRLF like LF", {"data: a\r\n\r\ndata: b\r\n\r\n"}, {"a", "b"}, {}},
      {"other fields ignored", {": c\nevent: e\nid: 1\nretry: 5\nfoo: x\ndata: d\n\n"}, {"d"}, {}},
      {"field names are exact", {"Data: x\ndata : y\n DATA: z\n\n"}, {}, {}},
      {"event without data", {"event: ping\n\ndata: a\n\n"}, {"a"}, {}},
      {"line without feed waits", {"data: a"}, {}, "a"},
      {"data without empty line", {"data: a\n"}, {}, "a"},
      {"ended by an empty line", {"data: a\n\n"}, {"a"}, {}},
      {"carriage returns alone do not split", {"data: a\rdata: b\r\r"}, {}, "a\rdata: b"},
      {"character split across pushes", {"data: \xD0", "\xB4\n\n"}, {"\xD0\xB4"}, {}},
      {"invalid UTF-8 replaced",
       {"data: a\xFF" "b\xE2\x82" "c\xF0\x9F\x98\n\n"},
       {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD"},
       {}},
      {"surrogates and overlongs replaced", {"data: \xED\xA0\x80\xC0\xAF\n\n"},
       {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_in_pieces(c.pieces);
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(r.last, c.last);
  }
}

TEST(Sse, SameEventsWhateverTheSplit) {
  const std::string stream =
      ": comment\r\n"
      "event: start\r\n"
      "data: {\"a\":1}\r\n"
      "\r\n"
      "event: ping\n"
      "\n"
      "data: first\n"
      "data:  second\r\n"
      "id: 7\n"
      "\n"
      "data: привет\n"
      "\n"
      "data: tail";
  // The ping block has no data and so is missing here. The last line has no line feed and comes
  // from finish instead.
  const std::vector<std::string> events = {"{\"a\":1}", "first\n second", "привет"};
  for (size_t i = 0; i <= stream.size(); ++i) {
    // j starts at i, so empty pieces are tried as well. Some cuts fall between a carriage return
    // and its line feed, or inside a two-byte Cyrillic letter.
    for (size_t j = i; j <= stream.size(); ++j) {
      SCOPED_TRACE(fmt::format("split at {} and {}", i, j));
      auto r = read_in_pieces({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)});
      // An ASSERT stops at the first bad split, whose trace names both positions, instead of
      // reporting thousands.
      ASSERT_EQ(r.events, events);
      ASSERT_EQ(r.last, "tail");
    }
  }
  // One byte per push is the finest split, which the three-piece loop cannot produce.
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  auto r = read_in_pieces(bytes);
  EXPECT_EQ(r.events, events);
  EXPECT_EQ(r.last, "tail");
}

TEST(Sse, ReaderStartsAfreshAfterFinish) {
  Sse sse;
  // No empty line has come and the second line is still open, so both wait in the reader until
  // finish joins them.
  sse.push("data: a\ndata: b");
  EXPECT_EQ(sse.finish(), "a\nb");
  EXPECT_EQ(sse.finish(), std::nullopt);
  // The earlier a and b must not leak into this event.
  EXPECT_THAT(sse.push("data: c\n\n"), testing::ElementsAre("c"));
}

}  // namespace
}  // namespace tovo
