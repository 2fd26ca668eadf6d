// Phone access on a LAN address, inside a network namespace that lan_netns.sh makes: a
// veth "eth5" with 192.168.77.5/24 (and the other peers' 192.168.77.6 to .254), a bridge
// "docker0" with 172.17.0.1/16 and the public 203.0.113.9/32 on lo. The ports are the
// program's own, 7650 and 7651, or any free one: nothing outside the namespace is touched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "serve/peers.h"
#include "serve/remote.h"
#include "support/app.h"

namespace tovo::test {
namespace {

// A TCP socket on `ip`:`port` (0: any), listening when asked; -1 when it cannot bind.
int socket_on(const char* ip, uint16_t port, bool listening) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Past connections of an earlier server linger on the port; a listener still holds it.
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && listen(fd, 1) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// One GET from the source address to the server, raw: its whole answer.
std::string get_from(const char* source, uint16_t port, const std::string& path) {
  int fd = socket_on(source, 0, false);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "192.168.77.5", &a.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 192.168.77.5:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n";
  (void)send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) break;
    auto n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

using namespace std::chrono_literals;

struct RemoteLanTest : ::testing::Test, AppFixture {
  RemoteLanTest() : AppFixture("tovo-remote-lan") { open(); }
  ~RemoteLanTest() override { app->remote.stop(); }
};

TEST_F(RemoteLanTest, ListensOnTheHomeNetworkAndRefusesOtherPeers) {
  EXPECT_EQ(remote::lan(), "192.168.77.5");  // docker0 does not beat eth5
  remote::start(app, 7650);
  EXPECT_EQ(app->remote.port(), 7650);
  auto info = remote::info(*app, false);
  EXPECT_EQ(info.address, "http://192.168.77.5:7650");

  auto from_lan = get_from("192.168.77.5", 7650, "/ping");
  EXPECT_THAT(from_lan, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(from_lan, ::testing::HasSubstr("tovo-code"));
  auto from_public = get_from("203.0.113.9", 7650, "/ping");
  EXPECT_THAT(from_public, ::testing::StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(from_public, ::testing::HasSubstr(R"({"error":"Отсюда доступа нет"})"));
}

TEST_F(RemoteLanTest, SlowPeersAtThePhonesAddressDoNotLockItOut) {
  remote::start(app, 7650);
  // More peers than a pool of workers would hold, from the phone's own address with a
  // foreign Host, each sending its head a byte a second.
  SlowPeers slow(100, 7650, endless_head("/ping", "evil.example:7650"), "192.168.77.5", "192.168.77.5");
  httplib::Client phone("192.168.77.5", 7650);
  phone.set_read_timeout(30, 0);
  auto url = remote::info(*app, true).url;
  auto r = phone.Post("/pair", nlohmann::json{{"code", url.substr(url.find("#pair=") + 6)}}.dump(),
                      "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  ASSERT_EQ(r->status, 200) << r->body;
  std::string key = nlohmann::json::parse(r->body)["ok"];
  r = phone.Post("/call/state", {{"Authorization", "Bearer " + key}}, "{}", "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(get_from("203.0.113.9", 7650, "/ping"), ::testing::StartsWith("HTTP/1.1 403"));
  EXPECT_TRUE(slow.sending());
}

TEST_F(RemoteLanTest, TakesTheNextPortAndNamesBothWhenTheyAreHeld) {
  int first = socket_on("192.168.77.5", 7650, true);
  ASSERT_GE(first, 0);
  remote::start(app, 7650);
  EXPECT_EQ(app->remote.port(), 7651);
  app->remote.stop();

  int second = socket_on("192.168.77.5", 7651, true);
  ASSERT_GE(second, 0);
  try {
    remote::start(app, 7650);
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Порты 7650 и 7651 заняты другой программой");
  }
  EXPECT_FALSE(app->remote.port());
  close(first);
  close(second);
}

// Peers on the LAN that would starve the server: a paired phone is answered throughout, and
// the server's connections stay within its caps.
TEST_F(RemoteLanTest, PeersOnTheLanCannotStarveAPairedPhone) {
  remote::start(app, 0);
  auto url = remote::info(*app, true).url;
  auto r = httplib::Client("192.168.77.5", *app->remote.port())
               .Post("/pair", nlohmann::json{{"code", url.substr(url.find("#pair=") + 6)}}.dump(), "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  ASSERT_EQ(r->status, 200) << r->body;
  std::string key = nlohmann::json::parse(r->body)["ok"];
  app->remote.stop();

  const ServeLimits small{.per_address = 8, .total = 24, .body_time = 1500ms};
  auto from = [](int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(fmt::format("192.168.77.{}", first + i));
    return out;
  };
  // A call's body no one will wait for, a pairing's body within its limit, a head without
  // end and a head's first byte, each followed by a byte every few tenths of a second.
  enum Head { call_body, pair_body, endless, one_byte };
  auto head = [](Head h, int port) {
    auto host = fmt::format("Host: 192.168.77.5:{}\r\n", port);
    switch (h) {
      case call_body:
        return "POST /call/state HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
      case pair_body:
        return "POST /pair HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 4000\r\n\r\n";
      case endless:
        return "GET /ping HTTP/1.1\r\n" + host + "X-Pad: ";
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
    size_t held;               // the connections the caps let the server hold
    std::vector<long> closed;  // by head, at least
    // Between a peer's bytes, and its rounds; whether one the server closed comes again.
    std::chrono::milliseconds every = 400ms;
    bool reopen = true;
    std::chrono::milliseconds life = 4s;  // of the client's rounds, once the peers are in place
    // The phone's first answer is counted from the swarm's start (see SiegeRow).
    bool from_start = false;
  };
  // A row's margin over the connections the caps let the server hold: those shut down to
  // make room and not yet closed (at most a quarter over the cap in all), the phone's own
  // connection and what the test itself opens (its probe, the descriptor count's directory).
  auto margin = [](const ServeLimits& l) { return l.total / 4 + 16; };
  const Row rows[] = {
      // Every call is answered at once and every pairing's body cut at its deadline.
      {"slow bodies from an unpaired peer", small, false, from(10, 2), 12, {call_body, pair_body}, small.total, {6, 6}},
      // Two thirds of them make room for the others, every round. Those shut down to make
      // room hold their descriptors until the loop closes them, which a loaded machine delays:
      // the library's bound in all is what holds the descriptors then.
      {"more connections than the per-address cap from one address", small, false, from(10, 1), 24, {endless}, small.total, {16}},
      {"more than the global cap from several addresses", small, false, from(10, 6), 48, {endless}, small.total, {24}},
      // More peers than the descriptors a desktop session gives, at the real caps, each
      // holding on with a byte every two seconds.
      {"slow bodies with the soft and hard descriptor limits at 1,024", remote::peer_limits, true, from(10, 40), 1100,
       {call_body, pair_body}, remote::peer_limits.total, {550, 550 - 256}, 2s, false, 6s},
      // Far more peers than the caps, each coming back at once when closed: the phone is
      // answered from the swarm's start, and no peer costs the server a thread.
      {"a swarm of one-byte heads from 249 addresses that comes back at once", remote::peer_limits, false,
       from(6, 249), 1500, {one_byte}, remote::peer_limits.total, {1000}, 500ms, true, 4s, true},
      {"the same with the soft and hard descriptor limits at 1,024", remote::peer_limits, true, from(6, 249), 1500,
       {one_byte}, remote::peer_limits.total, {1000}, 500ms, true, 4s, true},
  };
  size_t idle = descriptors();
  for (const auto& row : rows) {
    ASSERT_TRUE(settles(idle + 2)) << row.name << ": " << descriptors() << " descriptors, " << idle << " before";
    app->remote.seams.limits = row.limits;
    remote::start(app, 0);
    int port = *app->remote.port();
    SiegeRow siege{row.name, {row.sources, row.count, "192.168.77.5", port, {}, row.every, row.life, row.reopen}, row.low_descriptors,
                   row.held + margin(row.limits), row.closed, row.from_start};
    for (auto h : row.heads) siege.plan.heads.push_back(head(h, port));
    withstands(siege, [&](std::chrono::milliseconds left) {
      auto r = within("192.168.77.5", port, left).Post("/call/state", {{"Authorization", "Bearer " + key}}, "{}", "application/json");
      return r && r->status == 200;
    });
    app->remote.stop();
  }
}

}  // namespace
}  // namespace tovo::test
