// The net cage has a network of its own, joined to the outside by pasta with no port forwarded
// either way: what a command serves there is reachable from nowhere outside the cage, on any
// address, port or protocol, and the host's loopback services are not reachable from inside,
// while the command still reaches other addresses. Each row runs through run_command with real
// bubblewrap and pasta, in the test's own network namespace (own_network.sh) where the test
// adds a home network: eth7 with 198.51.100.1 (the address pasta copies into the cage) and
// 198.51.100.7 (another address of this computer) and a default route.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lib.h"
#include "platform/sandbox.h"
#include "support/support.h"
#include "tools/mode.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::kLong;  // never the limit that ends a test
constexpr const char* kCopied = "198.51.100.1";  // the cage's own address too
constexpr const char* kOther = "198.51.100.7";   // an address of this computer pasta reaches
constexpr const char* kGateway = "198.51.100.254";

const Sandbox net_cage{Sandbox::Form::caged, "net"};
const Sandbox plain{};

sockaddr_in address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Whether a TCP connection from this computer to the address goes through within a second.
bool connects(const std::string& ip, uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto a = address(ip, port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (poll(&p, 1, 1000) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

void send_udp(const std::string& ip, uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto a = address(ip, port);
  sendto(fd.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// A listener of this computer, closed with the object.
struct HostListener {
  UniqueFd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  explicit HostListener(const std::string& ip, uint16_t at = 0) {
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto a = address(ip, at);
    socklen_t len = sizeof a;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd.get(), 16) != 0) return;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

class CageNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only in the namespace own_network.sh made: the machine's own network is never changed.
    if (std::getenv("TOVO_OWN_NETWORK") == nullptr || geteuid() != 0) return;
    homed = std::system(fmt::format("ip link add eth7 type veth peer name eth7p && ip addr add {}/24 dev eth7 && "
                                    "ip addr add {}/24 dev eth7 && ip link set eth7 up && ip link set eth7p up && "
                                    "ip route add default via {} dev eth7",
                                    kCopied, kOther, kGateway)
                                .c_str()) == 0;
  }
  void SetUp() override {
    if (!homed) GTEST_SKIP() << "skipped: the test needs a network namespace of its own, as root";
    home = tmp.path / "home";
    data = tmp.path / "data";
    root = home / "proj";
    fs::create_directories(root);
    fs::create_directories(data);
    fs::copy_file(TOVO_CAGE_ATTEMPT, root / "attempt");
    project.path = root.string();
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    if (!sandbox::net_possible(data)) GTEST_SKIP() << "no net cage on this system";
  }
  void TearDown() override {
    if (!old_home.empty()) setenv("HOME", old_home.c_str(), 1);
  }

  // The attempt's own line ("ok …" or "refused ERRNO").
  std::string attempt(const Sandbox& form, const std::string& args, std::chrono::milliseconds limit = kLong) {
    auto r = run_command(project, "./attempt " + args, form, data, {}, limit);
    auto line = r.text.substr(r.text.find('\n') + 1);
    return line.substr(0, line.find('\n'));
  }

  // A file the command writes in the project: in the real folder outside a cage, in the
  // command's upper folder while a writing cage runs.
  std::optional<std::string> written(const std::string& name) {
    if (fs::exists(root / name)) return test::slurp(root / name);
    std::error_code ec;
    for (auto& cage : fs::directory_iterator(data / "cages", ec))
      for (auto& layer : fs::directory_iterator(cage.path(), ec))
        if (fs::exists(layer.path() / "upper" / name)) return test::slurp(layer.path() / "upper" / name);
    return std::nullopt;
  }

  // Runs `listen KIND ADDRESS PORT COUNT` in the form and, once its ports are known, knocks on
  // every one of them from this computer, at its loopback and both addresses of eth7: the
  // attempt's line, "ok COUNT heard N".
  std::string knocked(const Sandbox& form, const std::string& kind, const std::string& ip, uint16_t port,
                      int count) {
    auto file = fmt::format("ports-{}", new_id());
    auto heard = std::async(std::launch::async, [&] {
      return attempt(form, fmt::format("listen {} {} {} {} {} 3", kind, ip, port, count, file));
    });
    std::optional<std::string> ports;
    test::eventually([&] { return (ports = written(file)).has_value(); }, 60s);
    if (!ports) return "no ports: " + heard.get();
    for (size_t at = 0, end; (end = ports->find('\n', at)) != std::string::npos; at = end + 1) {
      auto p = static_cast<uint16_t>(std::stoi(ports->substr(at, end - at)));
      for (auto to : {"127.0.0.1", kCopied, kOther}) {
        if (kind == "tcp")
          connects(to, p);
        else
          send_udp(to, p);
      }
    }
    return heard.get();
  }

  inline static bool homed = false;
  test::TempDir tmp{"cage-net"};
  fs::path home, data, root;
  std::string old_home;
  Project project;
};

TEST_F(CageNet, NothingTheCommandServesIsReachableFromThisComputer) {
  struct Row {
    std::string kind, ip;
    uint16_t port;
    int count;
  } rows[] = {
      // Port 0 on the wildcard, or a datagram socket's first send, thousands of times: each
      // takes a port on every interface of the cage's network, and none of this computer's.
      {"udp-bind", "0.0.0.0", 0, 3000},
      {"udp-send", "0.0.0.0", 0, 3000},
      {"tcp", "0.0.0.0", 0, 500},
      // A fixed port on the wildcard, and one on the cage's copy of this computer's address.
      {"tcp", "0.0.0.0", 47011, 1},
      {"udp-bind", "0.0.0.0", 47012, 1},
      {"tcp", kCopied, 47013, 1},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} {}:{} x{}", r.kind, r.ip, r.port, r.count));
    // Outside a cage the same servers hear the knocks: the rows can tell.
    if (r.count <= 500) {
      EXPECT_THAT(knocked(plain, r.kind, r.ip, r.port, r.count), StartsWith(fmt::format("ok {} heard ", r.count)));
      EXPECT_NE(knocked(plain, r.kind, r.ip, r.port, r.count), fmt::format("ok {} heard 0", r.count));
    }
    EXPECT_EQ(knocked(net_cage, r.kind, r.ip, r.port, r.count), fmt::format("ok {} heard 0", r.count));
  }
}

TEST_F(CageNet, ReachesOtherAddressesButNoLoopbackServiceOfThisComputer) {
  HostListener loopback("127.0.0.1"), gateway("127.0.0.1", 7640), phone("127.0.0.1", 7650), every("0.0.0.0");
  ASSERT_NE(loopback.port, 0);
  ASSERT_NE(every.port, 0);
  struct Row {
    std::string to;
    uint16_t port;
    std::string outside, inside;
  } rows[] = {
      // The cage's loopback is its own.
      {"127.0.0.1", loopback.port, "ok", "refused ECONNREFUSED"},
      {"127.0.0.1", every.port, "ok", "refused ECONNREFUSED"},
      {"::1", every.port, "refused ECONNREFUSED", "refused ECONNREFUSED"},
      // Its copy of this computer's address is its own too.
      {kCopied, every.port, "ok", "refused ECONNREFUSED"},
      // Another address of this computer is reached as any other host is.
      {kOther, every.port, "ok", "ok"},
  };
  if (gateway.port == 7640 && phone.port == 7650) {
    for (auto& l : {gateway.port, phone.port}) {
      EXPECT_EQ(attempt(plain, fmt::format("connect 127.0.0.1 {}", l)), "ok");
      EXPECT_EQ(attempt(net_cage, fmt::format("connect 127.0.0.1 {}", l)), "refused ECONNREFUSED");
    }
  }
  for (auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} {}", r.to, r.port));
    EXPECT_EQ(attempt(plain, fmt::format("connect {} {}", r.to, r.port)), r.outside);
    EXPECT_EQ(attempt(net_cage, fmt::format("connect {} {}", r.to, r.port)), r.inside);
  }
  // The gateway's address is not this computer's loopback in disguise.
  EXPECT_NE(attempt(net_cage, fmt::format("connect {} {}", kGateway, every.port)), "ok");
}

TEST_F(CageNet, CommandsSeeAnInterfaceRoutesAndPastasNameServer) {
  auto r = run_command(project, "ip -brief address show; ip route; cat /etc/resolv.conf", net_cage, data, {}, kLong);
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_THAT(r.text, HasSubstr(fmt::format("{}/24", kCopied)));
  EXPECT_THAT(r.text, HasSubstr(fmt::format("default via {}", kGateway)));
  EXPECT_THAT(r.text, HasSubstr(fmt::format("nameserver {}", sandbox::kDnsAddress)));
  EXPECT_THAT(r.text, HasSubstr("127.0.0.1/8"));
}

}  // namespace
}  // namespace tovo::tools
