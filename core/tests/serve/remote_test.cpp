/*
 * Exercises the phone server over loopback, mostly with real HTTP requests and in places by
 * calling its helpers directly. The fixture opens an app, sets the server's seams and starts it on
 * a free port; a pairing link yields a one-time code, `/pair` trades the code for a key, and calls
 * and event streams then send that key as a bearer token. Settings in the seams are put in place
 * before the server starts, so a test that changes them stops and opens it again. Each new start
 * may take another port, and `port` and `host` must then be read again, because the guard checks
 * the port inside the Host header.
 */
#include "serve/remote.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/lib.h"
#include "tools/tools_io.h"
#include "serve/peers.h"
#include "support/app.h"
#include "support/loopback.h"

namespace tovo::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The guard's whole body, compared byte for byte. A forged Host and a request that ends after the
// server was stopped get the same text.
constexpr std::string_view nowhere = R"({"error":"Отсюда доступа нет"})";
constexpr std::string_view unpaired = "Телефон не подключён к этому компьютеру";
// One text for a code that was replayed, malformed, expired or used up, so the answer does not
// tell these cases apart.
constexpr std::string_view stale =
    "Код уже использован или устарел. Откройте на компьютере «Открыть на телефоне» и наведите "
    "камеру ещё раз";
// Headers expected on answers from past the guard, errors such as 401, 404 and 413 included. The
// guard's own 403 carries none of them, which lets a test see who refused a request.
const char* security[] = {"Content-Security-Policy", "X-Content-Type-Options", "Referrer-Policy",
                          "Cache-Control"};

struct RemoteTest : ::testing::Test, AppFixture {
  RemoteTest() : AppFixture("tovo-remote") {}

  void SetUp() override {
    // `open` comes first because the seams below are reached through `app`.
    open();
    auto& seams = app->remote.seams;
    // The clock adds `skew` at each reading, so a test can age a code by minutes without waiting
    // or restarting.
    seams.now = [this] { return now_ms() + skew.load(); };
    // A short keep-alive makes an idle event stream send something soon, which the stream tests
    // wait for. Tests that need a quiet stream or a real phone's timing restart with another
    // value.
    seams.alive = 300ms;
    // A fixed name makes the guard's accepted Host, the page's policy and the ping's `X-Name`
    // predictable: `My-Mac` becomes `my-mac.local`.
    seams.host = [] { return std::string("My-Mac"); };
    // Port 0 lets the system pick a free port, so the real one has to be read back before `host`
    // is built.
    remote::open(app, "127.0.0.1", 0);
    port = *app->remote.port();
    host = fmt::format("127.0.0.1:{}", port);
  }
  void TearDown() override { app->remote.stop(); }

  // A new client, and so a new connection, at each use: requests from several threads share
  // nothing, and one that the server closes does not affect the next.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c;
  }
  std::string code(bool fresh = false) {
    auto url = remote::info(*app, fresh).url;
    return url.substr(url.find("#pair=") + 6);
  }
  httplib::Result pair(const json& body, httplib::Headers headers = {}) {
    return client().Post("/pair", headers, body.dump(), "application/json");
  }
  // A paired phone's key.
  std::string paired() {
    // A fresh code each time, since a code pairs one device only. Calling this twice therefore
    // leaves two devices with different keys.
    auto r = pair({{"code", code(true)}});
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body)["ok"];
  }
  // The server's answer as it came. A refused method is still a 200 with an `error` in its body,
  // while a bad key is a 401, so callers check both.
  httplib::Result call(const std::string& method, const json& args, const std::string& key) {
    return client().Post("/call/" + method, {{"Authorization", "Bearer " + key}}, args.dump(),
                         "application/json");
  }

  // Starts the server again, with the keep-alive interval given (a real phone's by default).
  void restart(std::chrono::milliseconds alive = remote::Seams{}.alive) {
    // The stop is needed: opening a server that is already running changes nothing, and the new
    // interval would not be taken up.
    app->remote.stop();
    app->remote.seams.alive = alive;
    remote::open(app, "127.0.0.1", 0);
    port = *app->remote.port();
    host = fmt::format("127.0.0.1:{}", port);
  }
  // Whether a paired phone's `state` is answered within two seconds.
  bool state_within_2s(const std::string& key) {
    // The time is checked as well as the client's own limit, so an answer that trickles in past
    // two seconds counts as late. Parsing without exceptions turns a body that is not JSON into a
    // value without `ok`, which gives false instead of ending the test.
    auto start = std::chrono::steady_clock::now();
    auto r = within("127.0.0.1", port, 2s).Post("/call/state", {{"Authorization", "Bearer " + key}}, "{}", "application/json");
    return r && r->status == 200 && json::parse(r->body, nullptr, false).contains("ok") &&
           std::chrono::steady_clock::now() - start <= 2s;
  }
  // A complete head with its blank line, ready for a raw socket that can be dropped at any moment.
  std::string events_head(const std::string& key) {
    return fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n", host, key);
  }

  // Milliseconds added to the server's clock. Atomic, because the server may read the clock on its
  // own threads while the test changes it.
  std::atomic<int64_t> skew{0};
  int port = 0;
  std::string host;
};

// ---- The guard ----

TEST_F(RemoteTest, GuardRefusesForgedRequestsWithoutTheSecurityHeaders) {
  auto p = std::to_string(port);
  // An empty `origin` sends no Origin header. The port must be present and written exactly, so a
  // leading zero is refused. Case is ignored in the computer's own name and in an Origin, but
  // `LOCALHOST` is refused where `localhost` passes. The last row ends in 404, not 403: it got
  // past the guard and found no page.
  struct Case {
    std::string path, host, origin;
    int status;
  } cases[] = {
      {"/ping", "evil.example:" + p, "", 403},
      {"/ping", "127.0.0.1", "", 403},
      {"/ping", "127.0.0.1:" + std::to_string(port + 1), "", 403},
      {"/ping", "127.0.0.1:0" + p, "", 403},
      {"/ping", "LOCALHOST:" + p, "", 403},
      {"/ping", "localhost:" + p, "", 200},
      {"/ping", "MY-MAC.local:" + p, "", 200},
      {"/ping", "[::1]:" + p, "", 403},
      // The page at the LAN address asks the name: any Origin on the ping only.
      {"/ping", "my-mac.local:" + p, "http://127.0.0.1:" + p, 200},
      {"/events", "my-mac.local:" + p, "http://127.0.0.1:" + p, 403},
      {"/index.html", "127.0.0.1:" + p, "http://evil.example", 403},
      {"/index.html", "127.0.0.1:" + p, "HTTP://127.0.0.1:" + p, 404},
  };
  for (const auto& c : cases) {
    httplib::Headers h{{"Host", c.host}};
    if (!c.origin.empty()) h.emplace("Origin", c.origin);
    auto r = client().Get(c.path, h);
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.host << " " << c.origin;
    // Checked both ways: the headers must be there on a 200 or 404 and must be missing on a 403.
    for (auto name : security) EXPECT_EQ(r->has_header(name), c.status != 403) << c.host << name;
    if (c.status == 403) {
      EXPECT_EQ(r->body, nowhere);
    }
  }
  // A foreign Origin on the pairing route.
  auto r = pair({{"code", code()}}, {{"Origin", "http://evil.example"}});
  // The code was a valid one, so the 403 and the empty device list together show that the Origin
  // alone stopped the pairing.
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(remote::info(*app, false).devices.size(), 0u);
}

TEST_F(RemoteTest, GuardRefusesAForgedHostBeforeReadingAHugeBody) {
  Raw raw(port);
  // Only the head is sent, announcing 30 MiB that do not follow. An answer can then come only from
  // a server that judges the Host before it waits for the body.
  raw.send("POST /pair HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: 31457280\r\n\r\n");
  auto answer = raw.read(10s);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(answer, ::testing::HasSubstr(std::string(nowhere)));
  EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr("Content-Security-Policy")));
}

TEST_F(RemoteTest, AddressesAndNamesThatCountAsLocal) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {{"10.1.2.3", true},      {"127.0.0.1", true},    {"169.254.1.1", true},
               {"172.16.0.1", true},    {"172.31.255.1", true}, {"172.32.0.1", false},
               {"192.168.1.5", true},   {"203.0.113.9", false}, {"8.8.8.8", false},
               {"::1", true},           {"fd00::1", true},      {"fe80::1", true},
               {"2001:db8::1", false},  {"::ffff:192.168.1.5", true},
               {"::ffff:203.0.113.9", false}, {"[::1]", false}, {"192.168.01.5", false}};
  for (const auto& c : cases) EXPECT_EQ(remote::local_address(c.ip), c.local) << c.ip;

  EXPECT_EQ(remote::local_name("My-Mac"), "my-mac.local");
  // A space, an apostrophe, a letter outside ASCII or an empty name gives an empty result instead
  // of a repaired name.
  for (auto bad : {"My Mac", "Joe's", "Мак", ""}) EXPECT_EQ(remote::local_name(bad), "") << bad;
}

TEST_F(RemoteTest, LanAddressIsChosenByInterfaceRank) {
  using List = std::vector<std::pair<std::string, std::string>>;
  // Rank decides, not the order of the list: `en0` wins when listed after `en1`, and `docker0`
  // loses though it comes first. A low-ranked interface such as `awdl0` is still taken when it
  // stands alone. Tunnels, `veth1` and `br-1a` are not taken even then, nor are link-local or
  // public addresses on `en0` and `en1`.
  struct Case {
    List list;
    std::string want;  // "" = no home network
  } cases[] = {
      {{{"en0", "192.168.1.5"}, {"bridge100", "192.168.64.1"}}, "192.168.1.5"},
      {{{"en1", "10.0.0.7"}, {"en0", "192.168.1.5"}}, "192.168.1.5"},
      {{{"docker0", "172.17.0.1"}, {"wlp2s0", "192.168.1.9"}}, "192.168.1.9"},
      {{{"eth5", "192.168.77.5"}, {"docker0", "172.17.0.1"}, {"lo", "127.0.0.1"}}, "192.168.77.5"},
      {{{"awdl0", "172.20.1.1"}}, "172.20.1.1"},
      {{{"utun3", "10.8.0.2"}}, ""},
      {{{"tailscale0", "10.8.0.2"}, {"veth1", "10.9.0.1"}, {"br-1a", "172.18.0.1"}}, ""},
      {{{"en0", "169.254.10.1"}, {"en1", "203.0.113.9"}}, ""},
  };
  for (const auto& c : cases) {
    if (c.want.empty()) {
      // With no usable address `choose` throws, so returning at all is the failure here.
      try {
        remote::choose(c.list);
        ADD_FAILURE() << c.list.front().first;
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Компьютер не подключён к домашней сети. Подключите его к тому же Wi\u2011Fi, "
                  "что и телефон");
      }
    } else {
      EXPECT_EQ(remote::choose(c.list), c.want);
    }
  }
}

// ---- The server ----

TEST_F(RemoteTest, StartingAgainChangesNothingAndAStopRefusesOpenConnections) {
  // Port 0 would give a second server a port of its own, so the unchanged port shows that the
  // running one was kept.
  remote::open(app, "127.0.0.1", 0);
  EXPECT_EQ(app->remote.port(), port);

  // A connection kept alive, whose next request has begun before the stop and ends after it.
  Raw raw(port);
  // The head lacks its closing blank line, so a request stays unfinished until that line is sent.
  // This is what lets the second request straddle the stop.
  std::string head = "GET /ping HTTP/1.1\r\nHost: " + host + "\r\n";
  raw.send(head + "\r\n");
  // Head and body may arrive in separate pieces. Reading stops at the ping's text and not at the
  // connection's end, because the same connection carries the next request.
  std::string first;
  while (first.find("tovo-code") == std::string::npos) first += raw.read(1s);
  EXPECT_THAT(first, ::testing::StartsWith("HTTP/1.1 200"));
  raw.send(head);
  std::this_thread::sleep_for(200ms);  // the server is reading the request's headers
  app->remote.stop();
  EXPECT_FALSE(app->remote.port());
  raw.send("\r\n");
  auto second = raw.read(10s);
  // Stopping does not just cut the connection: the late request is answered, and with the guard's
  // refusal instead of the ping.
  EXPECT_THAT(second, ::testing::StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(second, ::testing::HasSubstr(std::string(nowhere)));
  app->remote.stop();  // again: nothing

  remote::open(app, "127.0.0.1", 0);  // a fresh server, without a code
  EXPECT_TRUE(app->remote.port());
  // Looks into the live state directly, because asking `info` for the link would itself issue a
  // code.
  EXPECT_FALSE(app->remote.with([](auto& live) { return live->code.has_value(); }));
}

TEST_F(RemoteTest, LocalOnlyModeRefusesToStart) {
  // The fixture has already started a server, and opening over a running one changes nothing, so
  // it has to be stopped for the refusal to show.
  app->remote.stop();
  app->net->set_local_only(true);
  try {
    remote::open(app, "127.0.0.1", 0);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Включён режим «Только на этом ПК»: доступ с телефона закрыт");
  }
  EXPECT_FALSE(app->remote.port());
}

TEST_F(RemoteTest, BodyLimitsAndTypes) {
  auto key = paired();
  auto c = client();
  httplib::Headers auth{{"Authorization", "Bearer " + key}};
  // One byte past the limit is enough for a 413, and that answer still carries the security
  // headers.
  auto r = test::post_spaces(c, "/call/state", auth, remote::body_limit + 1, "application/json");
  EXPECT_EQ(r->status, 413);
  for (auto name : security) EXPECT_TRUE(r->has_header(name)) << name;
  r = c.Post("/call/state", auth, "{}", "text/plain");
  EXPECT_EQ(r->status, 415);
  // The 200 opening brackets are matched by 200 closing ones, so the text is well-formed JSON and
  // the 400 is not about its syntax.
  std::string deep(200, '[');
  r = c.Post("/call/state", auth, deep + std::string(200, ']'), "application/json");
  EXPECT_EQ(r->status, 400);
  // Both paths exist and are asked with the wrong method, which gives 405 and not 404, without a
  // key in either case.
  EXPECT_EQ(c.Post("/ping", "", "text/plain")->status, 405);
  EXPECT_EQ(c.Get("/pair")->status, 405);
}

TEST_F(RemoteTest, BodyPastTheLimitIsRefusedHoweverItIsFramed) {
  auto key = paired();
  // The head is left open: it has no length, no transfer encoding and no closing blank line, since
  // these depend on each case's framing.
  auto head = fmt::format(
      "POST /call/state HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n",
      host, key);
  // JSON of the given size; in chunks of 8 KiB its framing takes it past the limit on the wire.
  auto body = [](size_t size) { return "{\"a\":\"" + std::string(size - 8, ' ') + "\"}"; };
  // The limit counts the body itself, not its framing: exactly `body_limit` passes in chunks
  // although more bytes cross the wire. The body's wrapping, `{"a":"` and `"}`, takes 8
  // characters, so a size of 64 means 56 spaces.
  struct Case {
    Framing framing;
    size_t size;
    const char* status;
  } cases[] = {
      {Framing::chunked, remote::body_limit, "HTTP/1.1 200"},
      {Framing::chunked, remote::body_limit + 1, "HTTP/1.1 413"},
      {Framing::length, remote::body_limit, "HTTP/1.1 200"},
      {Framing::length, remote::body_limit + 1, "HTTP/1.1 413"},
      // Without a length or chunks a request has no body: the call is answered without it.
      {Framing::until_close, 64, "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes {}", c.size, c.framing == Framing::chunked  ? "in chunks"
                                                       : c.framing == Framing::length ? "with its length"
                                                                                      : "to the end"));
    auto answer = send_body(port, head, c.framing, body(c.size), 8192);
    EXPECT_THAT(answer, ::testing::StartsWith(c.status));
    if (std::string_view(c.status).ends_with("413")) {
      // The blank line in the expected ending pins the body to exactly this text, with nothing
      // before it.
      EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nFailed to buffer the request body: length limit exceeded"));
      EXPECT_THAT(answer, ::testing::HasSubstr("Content-Security-Policy"));
    }
  }
}

TEST_F(RemoteTest, SlowPeersNeitherHoldUpAPairedPhoneNorOutlastTheHeadDeadline) {
  auto key = paired();
  // More peers than a pool of workers would hold, at the phone's own address with a
  // foreign Host, each sending its head a byte a second.
  SlowPeers slow(100, port, endless_head("/ping", fmt::format("evil.example:{}", port)));
  auto r = call("state", json::object(), key);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(json::parse(r->body).contains("ok"));
  // The peers keep sending, so a limit on silence alone would not end them; the deadline has to
  // cover the head as a whole.
  EXPECT_TRUE(slow.all_closed_within(30s));
  EXPECT_TRUE(slow.sending()) << "the peers were cut off, not done";
}

TEST_F(RemoteTest, AnUnpairedCallIsAnsweredBeforeItsBody) {
  auto key = paired();
  // `auth` is a whole header line with its own line break, so an empty one leaves no gap in the
  // head. A blank line there would end the head early.
  struct Case {
    const char* name;
    std::string auth;
  };
  // The second key is a newly made secret that was not stored for any device, and it gets the same
  // answer as no key.
  const Case cases[] = {{"no key", ""}, {"a key of no device", "Authorization: Bearer " + remote::secret() + "\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A body that never comes: the answer does not wait for it, and the connection ends.
    Raw raw(port);
    ASSERT_TRUE(raw.send(fmt::format(
        "POST /call/state HTTP/1.1\r\nHost: {}\r\n{}Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n",
        host, c.auth)));
    auto answer = raw.read(30s);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 401"));
    EXPECT_THAT(answer, ::testing::HasSubstr("Connection: close"));
    EXPECT_THAT(answer, ::testing::EndsWith(json{{"error", unpaired}}.dump()));
    for (auto name : security) EXPECT_NE(answer.find(name), std::string::npos) << name;
    // A wait of zero asks whether the connection has ended already, by the time the answer was
    // read.
    EXPECT_TRUE(raw.closed_within(0ms)) << "the connection waits for its body";
  }
  // A paired phone's body is read.
  auto r = call("state", json::object(), key);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
}

TEST_F(RemoteTest, APairedPhonesConnectionIsNeverClosedToMakeRoom) {
  auto key = paired();
  app->remote.stop();
  app->remote.seams.limits = {.per_address = 4, .total = 8};
  remote::open(app, "127.0.0.1", 0);
  port = *app->remote.port();
  host = fmt::format("127.0.0.1:{}", port);
  // The phone's event stream, then more peers from its address than the cap, each holding
  // a head open.
  Raw stream(port);
  ASSERT_TRUE(stream.send(fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n", host, key)));
  EXPECT_FALSE(stream.closed_within(5s)) << "the stream began";
  std::vector<std::unique_ptr<Raw>> peers;
  for (int i = 0; i < 12; ++i) {
    peers.push_back(std::make_unique<Raw>(port));
    peers.back()->send(fmt::format("GET /ping HTTP/1.1\r\nHost: {}\r\nX-Pad: ", host));
  }
  // The oldest peers made room for the newer; the stream goes on.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(peers[i]->closed_within(5s)) << i;
  // The stream takes one of the address's 4 places and leaves 3 for the peers. Of the 12 opened in
  // turn, 0 to 8 have been closed and the newest, 9 to 11, remain.
  for (int i = 9; i < 12; ++i) EXPECT_FALSE(peers[i]->closed_within(0ms)) << i;
  auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) ASSERT_FALSE(stream.closed_within(500ms));
  // The address is at its cap again at this point, so the phone's new call has to be let in as
  // well as its old stream kept.
  auto r = call("state", json::object(), key);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
}

TEST_F(RemoteTest, AHeadThatFramesItsBodyTwoWaysIsRefusedAndItsConnectionEnds) {
  auto key = paired();
  auto head = fmt::format(
      "POST /call/state HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n", host,
      key);
  // A complete, correctly paired request to travel behind the doubly framed head. Were the
  // connection kept open, its bytes could be read as a second request and get an answer of their
  // own.
  auto hidden = head + "Content-Length: 2\r\n\r\n{}";
  for (const auto& shape : two_way_framings()) refused_as_one(port, head, shape, hidden);
}

// A page reloaded again and again, each time opening its event stream and dropping the last.
TEST_F(RemoteTest, APageReloadedOftenIsNeverRefused) {
  // Back to a real phone's keep-alive interval. With the fixture's 300 ms, frequent writes could
  // reveal a dropped stream that the server would otherwise have to notice by itself.
  restart();
  // The hook gives a content type and a body for a known path, and nothing for the rest.
  app->assets.set([](std::string_view path) -> std::optional<std::pair<std::string, std::string>> {
    if (path == "index.html") return std::pair<std::string, std::string>{"text/html", "<html></html>"};
    return std::nullopt;
  });
  auto key = paired();
  // Counted after pairing, so that what the server holds at rest is part of the baseline and only
  // leftovers of the reloads can exceed it.
  size_t before = descriptors(), threads_before = threads();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    // Both sockets close at the end of each round, which is the reload: the page and its stream
    // vanish without a farewell.
    Raw page(port), stream(port);
    ASSERT_TRUE(page.send(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", host)));
    ASSERT_TRUE(stream.send(events_head(key)));
    EXPECT_THAT(page.head(2s), ::testing::StartsWith("HTTP/1.1 200")) << "reload " << i;
    EXPECT_THAT(stream.head(2s), ::testing::StartsWith("HTTP/1.1 200")) << "reload " << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The server lets go of a connection some time after the peer has left, so both counts are given
  // two seconds to settle.
  EXPECT_TRUE(settles(before, 2s)) << descriptors() << " descriptors, " << before << " before";
  EXPECT_TRUE(eventually([&] { return threads() <= threads_before; }, 2s))
      << threads() << " threads, " << threads_before << " before";
}

TEST_F(RemoteTest, APairingsBodyHasALimitOfItsOwn) {
  auto c = code(true);
  // The padding alone is as long as the limit, so the JSON around it takes the body past it. The
  // second try pads with half of that and fits.
  auto r = pair({{"code", c}, {"pad", std::string(remote::pair_limit, ' ')}});
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  // The refused body used none of the code's tries.
  r = pair({{"code", c}, {"pad", std::string(remote::pair_limit / 2, ' ')}});
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200) << r->body;
}

// ---- Pairing ----

TEST_F(RemoteTest, PairingStoresTheKeyDigestOnceAndRefusesStaleCodes) {
  // Asking again without `fresh` must give the same link, picture and expiry; otherwise a code
  // already shown on the screen would stop matching.
  auto first = code();
  auto again = remote::info(*app, false);
  EXPECT_EQ(remote::info(*app, false).url, again.url);
  EXPECT_EQ(remote::info(*app, false).qr, again.qr);
  EXPECT_EQ(remote::info(*app, false).until, again.until);
  EXPECT_EQ(again.address, fmt::format("http://127.0.0.1:{}", port));
  EXPECT_EQ(again.url, again.address + "/#pair=" + first);

  // Two phones racing on one code: one device.
  std::vector<int> statuses(2);
  std::vector<std::thread> racers;
  std::vector<std::string> keys(2);
  // Each thread writes only its own slot in `statuses` and `keys`, so no lock is needed, and
  // nothing is read before both are joined.
  for (int i = 0; i < 2; ++i)
    racers.emplace_back([&, i] {
      auto r = pair({{"code", first}}, {{"User-Agent", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)"}});
      statuses[i] = r->status;
      if (r->status == 200) keys[i] = json::parse(r->body)["ok"];
    });
  for (auto& t : racers) t.join();
  EXPECT_THAT(statuses, ::testing::UnorderedElementsAre(200, 401));
  // The loser's slot stays empty, so whichever is filled holds the one key issued.
  auto key = keys[0].empty() ? keys[1] : keys[0];
  EXPECT_THAT(key, ::testing::MatchesRegex("[0-9a-f]{64}"));
  auto devices = app->store.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "iPhone");
  // The device is found by the digest of its key and not by the key itself: the store does not
  // hold the key in a usable form.
  EXPECT_EQ(app->store.device_by(tools::sha(key)), devices[0].id);
  EXPECT_FALSE(app->store.device_by(key));
  EXPECT_THAT(seen.take(), ::testing::Contains(json{{"type", "changed"}, {"what", "devices"}}));

  auto refused = [&](const json& body) {
    auto r = pair(body);
    EXPECT_EQ(r->status, 401) << body;
    EXPECT_EQ(json::parse(r->body), json({{"error", stale}})) << body;
  };
  refused({{"code", first}});  // replayed
  refused({{"code", 5}});
  refused(json::array());
  refused(json::object());

  // A code 10 minutes old.
  auto old = code(true);
  // Moves the clock on by exactly a code's life, so the code's age is at least that. The skew is
  // undone afterwards, as later codes are judged by the same clock.
  skew = remote::code_life_ms;
  refused({{"code", old}});
  skew = 0;

  // 21 wrong codes use the right one up.
  auto right = code(true);
  // The wrong tries' own answers do not matter here. What counts is that the right code, not yet
  // used, is then refused like a stale one.
  for (int i = 0; i < 21; ++i) pair({{"code", "wrong"}});
  refused({{"code", right}});
  EXPECT_NE(code(false), right);  // a new one is issued
}

TEST_F(RemoteTest, DeviceNamesAndKeys) {
  // Some agents match more than one system, so the order of the checks matters: the iPhone's also
  // says `Mac OS X` and must not become a Mac, and Android's also says `Linux`.
  struct Case {
    const char* agent;
    const char* name;
  } cases[] = {{"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone"},
               {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Safari", "Mac"},
               {"Mozilla/5.0 (Linux; Android 14)", "Android"},
               {"Mozilla/5.0 (Windows NT 10.0)", "Windows"},
               {"", "Телефон"}};
  for (const auto& c : cases) EXPECT_EQ(remote::device_name(c.agent), c.name);
  EXPECT_NE(remote::secret(), remote::secret());

  auto key = paired();
  // An empty `auth` sends no header at all, which is a different case from a header with a wrong
  // value.
  auto status = [&](const std::string& auth) {
    httplib::Headers h;
    if (!auth.empty()) h.emplace("Authorization", auth);
    return client().Post("/call/state", h, "{}", "application/json")->status;
  };
  EXPECT_EQ(status("Bearer " + key), 200);
  EXPECT_EQ(status(""), 401);
  // The scheme is matched exactly: lower case is refused here, and below so are a second space and
  // anything after the key.
  EXPECT_EQ(status("bearer " + key), 401);
  // (A space after the key is no part of the header's value in HTTP: a space inside is.)
  EXPECT_EQ(status("Bearer " + key + " x"), 401);
  EXPECT_EQ(status("Bearer  " + key), 401);
  auto r = client().Get("/events");
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(json::parse(r->body)["error"], unpaired);
  auto id = app->store.devices().at(0).id;
  // The answer is ignored; the device still being listed is the proof that the method did not run.
  call("device_remove", {{"id", id}}, key);  // not for the phone
  EXPECT_EQ(app->store.devices().size(), 1u);
  // Removed in the store directly, with no event sent. The next request must fail at once, so the
  // key is looked up for each request.
  app->store.remove_device(id);
  EXPECT_EQ(status("Bearer " + key), 401);
}

TEST_F(RemoteTest, QrCodeDecodesToTheLink) {
  auto info = remote::info(*app, false);
  // The text is the number of modules per side, a space, and then an SVG path with one unit square
  // for each dark module.
  auto space = info.qr.find(' ');
  int n = std::stoi(info.qr.substr(0, space));
  // 21 modules is the side of the smallest QR code.
  EXPECT_GE(n, 21);
  EXPECT_TRUE(info.qr.substr(space + 1).starts_with("M0 0h1v1h-1z"));  // the finder's corner
  // The modules as a bitmap with a 4-module quiet zone, made a PNG by ImageMagick.
  std::vector<std::string> rows(n + 8, std::string(n + 8, '0'));
  std::regex square(R"(M(\d+) (\d+)h1v1h-1z)");
  auto path = info.qr.substr(space + 1);
  size_t squares = 0;
  // The path gives x before y while the bitmap is indexed by row first, and both move by the
  // 4-module border. `M3 5h1v1h-1z` sets row 9, column 7.
  for (std::sregex_iterator it(path.begin(), path.end(), square), end; it != end; ++it, ++squares)
    rows[std::stoi((*it)[2]) + 4][std::stoi((*it)[1]) + 4] = '1';
  // Removing each matched square must leave nothing, otherwise the bitmap would lack a part of the
  // path that the loop skipped.
  EXPECT_EQ(std::regex_replace(path, square, ""), "");  // nothing but squares
  EXPECT_GT(squares, 0u);
  // Plain-text PBM: the format's mark, width and height, then one digit per pixel, where 1 is
  // black.
  std::string pbm = fmt::format("P1\n{} {}\n", n + 8, n + 8);
  for (const auto& row : rows) {
    for (char c : row) (pbm += c) += ' ';
    pbm += '\n';
  }
  TempDir dir("tovo-qr");
  write(dir.path / "qr.pbm", pbm);
  auto png = dir.path / "qr.png";
  // Each module becomes 8 by 8 pixels, large enough to scan. The test needs `convert` and
  // `zbarimg` on the machine: without them the shell returns an error and the test fails.
  ASSERT_EQ(std::system(fmt::format("convert {} -scale 800% {}", (dir.path / "qr.pbm").string(), png.string()).c_str()), 0);
  auto out = dir.path / "out.txt";
  ASSERT_EQ(std::system(fmt::format("zbarimg -q --raw {} > {}", png.string(), out.string()).c_str()), 0);
  auto text = slurp(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  EXPECT_EQ(text, info.url);
}

// ---- Calls ----

TEST_F(RemoteTest, CallsAreLimitedAndTrimmed) {
  auto key = paired();
  // Expects 200 even for refusals: a paired phone is told of them in the body, and only the key
  // decides between 200 and 401.
  auto answer = [&](const std::string& method, const json& args) {
    auto r = call(method, args, key);
    EXPECT_EQ(r->status, 200) << method;
    return json::parse(r->body);
  };
  EXPECT_EQ(answer("model_remove", {{"id", "x"}}), json({{"error", "Это действие доступно только на компьютере"}}));
  // Method names are matched by case, and one that is not known gets the same text as one that is
  // withheld.
  EXPECT_EQ(answer("State", json::object()), json({{"error", "Это действие доступно только на компьютере"}}));
  // The same withheld method with a bad key is a 401: the key is judged first.
  EXPECT_EQ(call("model_remove", {{"id", "x"}}, "nope")->status, 401);
  // Full access is stopped before the core sees it, while the milder mode is passed on and fails
  // there because the chat does not exist.
  EXPECT_EQ(answer("set_mode", {{"chat", "c"}, {"mode", "full"}}),
            json({{"error", "Полный доступ включается только на компьютере"}}));
  EXPECT_TRUE(answer("set_mode", {{"chat", "nope"}, {"mode", "auto"}}).contains("error"));  // the core's own

  // Where a model lives stays on the computer.
  Model m;
  m.id = "m1";
  m.name = "Облако";
  m.base_url = "http://10.0.0.9/v1";
  m.path = "/home/u/model.gguf";
  app->store.save_model(m);
  // Two settings are stored and one comes through: `theme` is passed on, `notify` is dropped, and
  // `pup` is present as null because it was not set.
  app->store.set_setting("theme", "dark");
  app->store.set_setting("notify", "0");
  auto state = answer("state", json::object())["ok"];
  // Named with its class because the fixture's own `call` hides it. It asks the core without the
  // server between, to compare with what the phone gets.
  auto direct = AppFixture::call("state");
  EXPECT_EQ(state["gateway"], nullptr);
  EXPECT_EQ(state["engine_path"], nullptr);
  EXPECT_EQ(state["update"], nullptr);
  EXPECT_EQ(state["links"], json::array());
  EXPECT_EQ(state["settings"], json({{"theme", "dark"}, {"pup", nullptr}}));
  EXPECT_EQ(state["models"][0]["base_url"], "");
  EXPECT_EQ(state["models"][0]["path"], "");
  EXPECT_EQ(state["models"][0]["name"], "Облако");
  for (auto& h : state["harnesses"]) EXPECT_EQ(h["servers"], json::array());
  EXPECT_EQ(state["chats"], direct["chats"]);
  EXPECT_EQ(state["os"], direct["os"]);

  json usage = {{"rows", {{{"account", "Claude · a@b.c"}, {"n", 1}}, {{"account", "Claude"}}, {{"account", nullptr}}}},
                {"nested", {{"account", 5}, {"deeper", {{"account", "Codex · x@y.z"}}}}}};
  // Copied before the trim, which changes its argument in place.
  json want = usage;
  want["rows"][0]["account"] = "Claude";
  want["nested"]["deeper"]["account"] = "Codex";
  remote::trim("usage", usage);
  EXPECT_EQ(usage, want);
  // Holds both an account and a model's address, so its being unchanged shows that trimming
  // depends on the method and not on the field names.
  json chat = {{"account", "Claude · a@b.c"}, {"models", {{{"base_url", "x"}}}}};
  json same = chat;
  remote::trim("chat", chat);
  EXPECT_EQ(chat, same);
}

// ---- Events ----

// One phone's event stream read on a thread of its own; while `held` it reads nothing.
struct Listener {
  // The thread starts in the body, once all members are initialised, since it uses them through
  // `this`.
  Listener(int port, const std::string& key, bool hold = false) : held(hold) {
    thread = std::thread([this, port, key] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60, 0);
      // A small fixed receive buffer, so that a phone that reads nothing fills up soon.
      if (held)
        c.set_socket_options([](int sock) {
          int size = 4096;
          setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        });
      auto r = c.Get("/events", {{"Authorization", "Bearer " + key}},
                     [&](const char* data, size_t n) {
                       while (held && !quit) std::this_thread::sleep_for(10ms);
                       // Runs for each piece of data. While `held`, the callback waits above and
                       // the client reads no more from the socket; returning false after `quit`
                       // ends the request.
                       got.with([&](std::string& s) { s.append(data, n); });
                       return !quit;
                     });
      // Set before `ended`, so whoever sees the stream ended also sees its status. -1 means that
      // the request failed or was cut off.
      status = r ? r->status : -1;
      ended = true;
    });
  }
  // `quit` is only looked at when data arrives, so the join can wait for the next event or
  // keep-alive, the stream's end or the 60-second read timeout.
  ~Listener() {
    quit = true;
    thread.join();
  }
  std::string text() { return got.with([](std::string& s) { return s; }); }
  Locked<std::string> got;
  std::atomic<bool> held, quit{false}, ended{false};
  std::atomic<int> status{0};
  std::thread thread;
};

TEST_F(RemoteTest, EventStreamForwardsKeepsAliveAndEnds) {
  auto mine = paired();
  auto other = paired();
  Listener a(port, mine), b(port, other);
  // A line that starts with a colon is a comment in an event stream, which a browser ignores. Both
  // streams are opened, but only the first is waited for here.
  ASSERT_TRUE(eventually([&] { return a.text() == ": живой\n\n"; }, 30s)) << a.text();
  // Nothing but the keep-alive went out on connect.
  app->emit(event::Text{"c1", "Привет"});
  // The JSON library writes an object's keys in alphabetical order, so `type` comes last.
  ASSERT_TRUE(eventually([&] {
    return a.text().find(R"(data: {"chat":"c1","text":"Привет","type":"text"})" "\n\n") != std::string::npos;
  }));
  auto before = a.text();
  code(true);
  paired();  // another phone: nothing for this stream, and it goes on
  EXPECT_FALSE(a.ended);
  auto id = app->store.device_by(tools::sha(mine));
  app->store.remove_device(*id);
  // Removing a device in the store says nothing by itself; this event makes its stream check
  // whether it is still paired. The event is not passed on: the text holds no `devices`
  // afterwards.
  app->changed("devices");
  ASSERT_TRUE(eventually([&] { return a.ended.load(); }));
  EXPECT_EQ(a.text().find("devices"), std::string::npos);
  EXPECT_FALSE(b.ended);
  // The other phone's stream outlived the removal, so only the stop can end it.
  app->remote.stop();
  ASSERT_TRUE(eventually([&] { return b.ended.load(); }));
}

TEST_F(RemoteTest, AStreamThatFellBehindGetsOneChatsChange) {
  // No keep-alive comment in between: set before the server's threads start.
  app->remote.stop();
  app->remote.seams.alive = 60s;
  remote::open(app, "127.0.0.1", 0);
  port = *app->remote.port();
  auto key = paired();
  Listener l(port, key, true);
  // Waits until the stream has subscribed, as an event sent before that would not reach it.
  ASSERT_TRUE(eventually([&] { return app->events.receiver_count() > 0; }));
  // Big events fill the connection while the phone reads nothing; the stream's body waits
  // on its write and the small ones pile up behind it, more than the channel holds.
  // (Straight into the channel: the fixture's own logs of 8 MiB would take longer than the
  // server waits for a phone that reads nothing.)
  for (int i = 0; i < 32; ++i) app->events.send(event::Text{"c", std::string(256 * 1024, 'x')});
  // Numbered 0 to 512, so `s512` is the newest and its arrival shows that the stream has caught
  // up.
  for (int i = 0; i < 513; ++i) app->events.send(event::Text{"c", "s" + std::to_string(i)});
  l.held = false;
  ASSERT_TRUE(eventually([&] { return l.text().find(R"("text":"s512")") != std::string::npos; }))
      << l.text().size() << " bytes, ended " << l.ended << ", status " << l.status;
  auto text = l.text();
  std::string chats = R"(data: {"type":"changed","what":"chats"})" "\n\n";
  // Exactly one change of the chats must stand in for what was lost, ahead of the newest event.
  // The missing `s0` proves that something was in fact dropped.
  auto at = text.find(chats);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find(chats, at + 1), std::string::npos);
  EXPECT_LT(at, text.find(R"("text":"s512")"));
  EXPECT_EQ(text.find(R"("text":"s0")"), std::string::npos);
  app->remote.stop();  // ends the stream before the next keep-alive comment
}

// A transaction that holds the store for ten seconds: the server's loop never waits on it,
// so a paired phone's calls and its event stream go on meanwhile.
TEST_F(RemoteTest, AStoreHeldLongDoesNotHoldUpThePhone) {
  // Replaces the running of a method, so a call's answer needs nothing from the store and what
  // remains is the server's own handling, the check of the key included.
  app->remote.seams.call = [](const std::shared_ptr<App>&, std::string_view method, const json&) {
    return json{{"method", method}};
  };
  restart(300ms);
  // Pairing writes a device, so it has to be done before the store is held.
  auto key = paired();
  Listener stream(port, key);
  ASSERT_TRUE(eventually([&] { return app->events.receiver_count() > 0; }));
  // True only while the transaction is open: set inside it and cleared before it ends.
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    app->store.with([&](Db&) {
      holding = true;
      std::this_thread::sleep_for(10s);
      holding = false;
    });
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  int probes = 0, late = 0, sent = 0;
  // Probes for 8 of the 10 seconds, which leaves time to check the last event while the store is
  // still held.
  auto until = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < until) {
    ++probes;
    if (!state_within_2s(key)) ++late;
    app->events.send(event::Text{"c", fmt::format("held {}", sent++)});
    std::this_thread::sleep_for(300ms);
  }
  // The closing quote is part of the search, so `held 1` is not found inside `held 12`.
  bool last = eventually([&] { return stream.text().find(fmt::format("held {}\"", sent - 1)) != std::string::npos; }, 1s);
  // Read before the join, after which it would be false in any case. If it is false here, the
  // calls above may have run with the store free and show nothing.
  bool still = holding;
  holder.join();
  EXPECT_EQ(late, 0) << "of " << probes;
  EXPECT_TRUE(last) << stream.text();
  EXPECT_TRUE(still) << "the store was let go too soon to show anything";
  EXPECT_FALSE(stream.ended);
}

// Event streams dropped and opened again every three seconds, all at once, from the
// addresses of many phones: each dropped one lets go of its worker and slot, so another
// phone's calls are answered throughout. Its probes time the server, not the machine: the
// suite runs it with nothing beside it.
TEST_F(RemoteTest, EventStreamsDroppedAndReopenedDoNotHoldUpAPhone) {
  // A real phone's keep-alive interval, so the server gets no help from frequent writes in
  // noticing streams that are gone.
  restart();
  // Two devices: the streams use one key and the probes another, so the calls measured are those
  // of a phone with no streams.
  auto streams = paired(), phone = paired();
  std::vector<std::string> from;
  for (int i = 2; i < 10; ++i) from.push_back(fmt::format("127.0.0.{}", i));
  Leavers leavers({from, 240, "127.0.0.1", port, events_head(streams), 3s});
  std::this_thread::sleep_for(1s);
  // The time left is ignored because each probe has its own limit of two seconds.
  auto rounds = rounds_of(10s, [&](std::chrono::milliseconds) { return state_within_2s(phone); });
  auto tally = leavers.wait();
  ASSERT_TRUE(tally) << "the streams failed";
  report_rounds(rounds, *tally);
  EXPECT_EQ(rounds.late, 0) << "of " << rounds.probes;
  // The streams came back round after round and none was refused for what earlier ones held.
  EXPECT_GE(tally->ok, 240 * 2);
  EXPECT_EQ(tally->other, 0);
}

// ---- Page and ping ----

TEST_F(RemoteTest, PageIsServedMarkedAndPingNamesTheComputer) {
  auto c = client();
  auto r = c.Get("/index.html");
  EXPECT_EQ(r->status, 404);  // no hook yet
  // The page has a second `<html` and the script has one in a string and a byte that is not valid
  // UTF-8, to show what is changed and what is not.
  app->assets.set([](std::string_view path) -> std::optional<std::pair<std::string, std::string>> {
    if (path == "index.html") return std::pair<std::string, std::string>{"text/html", "<!doctype html><html lang=\"ru\"><html>"};
    if (path == "assets/app.js") return std::pair<std::string, std::string>{"text/javascript", "let a = '<html';\xff"};
    return std::nullopt;
  });
  for (auto path : {"/", "//index.html", "/index.html"}) {
    r = c.Get(path);
    EXPECT_EQ(r->status, 200) << path;
    // Only the first tag gets the mark; the rest of the page is left as the hook gave it.
    EXPECT_EQ(r->body, "<!doctype html><html data-remote lang=\"ru\"><html>") << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    // Lets the page, opened by its numeric address, ask the computer's name; the guard in turn
    // accepts a foreign Origin on the ping.
    EXPECT_THAT(r->get_header_value("Content-Security-Policy"),
                ::testing::HasSubstr(fmt::format("connect-src 'self' http://my-mac.local:{};", port)));
  }
  r = c.Get("/assets/app.js");
  // Byte for byte what the hook gave: a script is not marked and its odd byte survives.
  EXPECT_EQ(r->body, "let a = '<html';\xff");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript");
  r = c.Get("/missing.png");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(json::parse(r->body), json({{"error", "Такой страницы нет"}}));
  for (auto name : security) EXPECT_TRUE(r->has_header(name)) << name;

  r = c.Get("/ping");
  EXPECT_EQ(r->body, "tovo-code");
  // A browser hides an answer from a page of another origin unless this header allows it, and the
  // page at the numeric address is such a page to the name.
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->get_header_value("X-Name"), fmt::format("my-mac.local:{}", port));
}

}  // namespace
}  // namespace tovo::test
