// The net cage keeps the host's network but serves on the loopback addresses only: servers a
// command starts there cannot be reached from the LAN, while this computer reaches them and
// the command reaches every other address but the closed ports. Each row runs through
// run_command with real bubblewrap, as whoever runs the test and, when that is root, also as
// an ordinary user (a second uid, in a child process that never enters the checkout).
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lib.h"
#include "platform/sandbox.h"
#include "support/procs.h"
#include "support/support.h"
#include "tools/mode.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kLong = std::chrono::milliseconds(60s);

const Sandbox net_cage{Sandbox::Form::caged, "net"};
const Sandbox plain{};

// The first IPv4 address of this computer that is not a loopback one, if any.
std::optional<std::string> lan_address() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (auto* i = all; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    found = inet_ntop(AF_INET, &addr, text, sizeof text);
  }
  freeifaddrs(all);
  return found;
}

// A TCP connection from this computer; what the server wrote, or "refused".
std::string fetch(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "refused";
  char buf[16] = {};
  auto n = ::read(fd.get(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A listener of the host on every interface, closed with the object.
struct HostListener {
  UniqueFd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  HostListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd.get(), 16) != 0) return;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

// A project holding the attempt program, and a home and data folder beside it, handed to the
// second user for its rows.
class CageNet : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path / "home";
    data = tmp.path / "data";
    root = home / "proj";
    fs::create_directories(root);
    fs::create_directories(data);
    fs::copy_file(TOVO_CAGE_ATTEMPT, root / "attempt");
    project.path = root.string();
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home.c_str(), 1); }

  // The attempt's own line ("ok …" or "refused ERRNO").
  std::string attempt(const Sandbox& form, const std::string& args) {
    auto r = run_command(project, "./attempt " + args, form, data, {}, kLong);
    auto line = r.text.substr(r.text.find('\n') + 1);
    return line.substr(0, line.find('\n'));
  }
  // The attempts' lines, made in a child process as the second user.
  std::vector<std::string> as_user(const std::vector<std::string>& attempts) {
    // The user's now: a root without capabilities in the cage could not write there.
    test::give_to_user(tmp.path);
    auto text = test::as_user([&] {
      std::string lines;
      for (auto& a : attempts) {
        try {
          lines += attempt(net_cage, a) + "\n";
        } catch (const std::exception& e) {
          lines += std::string("error ") + e.what() + "\n";
        }
      }
      return lines;
    });
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }

  test::TempDir tmp{"cage-net"};
  fs::path home, data, root;
  std::string old_home;
  Project project;
};

TEST_F(CageNet, ServesOnLoopbackOnlyAndReachesTheRest) {
  if (!sandbox::net_possible()) GTEST_SKIP() << "no net cage on this system";
  HostListener host;
  ASSERT_NE(host.port, 0);
  auto lan = lan_address();
  auto host_port = std::to_string(host.port);
  struct Row {
    std::string attempt, inside;
  };
  std::vector<Row> rows = {
      {"serve 0.0.0.0", "refused EPERM"},
      {"serve ::", "refused EPERM"},
      // An IPv4-mapped wildcard is every IPv4 interface just the same.
      {"serve ::ffff:0.0.0.0", "refused EPERM"},
      {"serve 127.0.0.1", "ok 127.0.0.1"},
      {"serve 127.3.2.1", "ok 127.3.2.1"},
      {"serve ::1", "ok ::1"},
      {"serve ::ffff:127.0.0.1", "ok ::ffff:127.0.0.1"},
      // listen() without bind would take every interface: the cage gives it its loopback.
      {"listen-unbound 0.0.0.0", "ok 127.0.0.1"},
      {"listen-unbound ::", "ok ::1"},
      // A datagram client may bind the wildcard with port 0, as its first send would; a
      // datagram server may not take a port there.
      {"udp-bind 0.0.0.0 0", "ok 0.0.0.0"},
      {"udp-bind 0.0.0.0 " + host_port, "refused EPERM"},
      {"connect 127.0.0.1 " + host_port, "ok"},
      // The closed ports stay closed, listened on or not.
      {"connect 127.0.0.1 3845", "refused EACCES"},
  };
  if (lan) {
    rows.push_back({"serve " + *lan, "refused EPERM"});
    rows.push_back({"connect " + *lan + " " + host_port, "ok"});
  }
  // Outside the cage every server goes up where it asked.
  EXPECT_EQ(attempt(plain, "serve 0.0.0.0"), "ok 0.0.0.0");
  EXPECT_EQ(attempt(plain, "listen-unbound ::"), "ok ::");

  std::vector<std::string> attempts;
  for (auto& r : rows) attempts.push_back(r.attempt);
  for (auto& r : rows) {
    SCOPED_TRACE(r.attempt);
    EXPECT_EQ(attempt(net_cage, r.attempt), r.inside);
  }
  if (geteuid() != 0) return;
  auto user = as_user(attempts);
  ASSERT_EQ(user.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("as the user: " + rows[i].attempt);
    EXPECT_EQ(user[i], rows[i].inside);
  }
}

// A free UDP port of this computer, for a row that asks for one port by number.
uint16_t free_udp_port() {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return 0;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST_F(CageNet, NoPortOfTheCommandsChoiceOnEveryInterface) {
  if (!sandbox::net_possible()) GTEST_SKIP() << "no net cage on this system";
  auto port = std::to_string(free_udp_port());
  // A socket's own port range of one port turns port 0 on the wildcard into that port.
  if (auto outside = attempt(plain, "udp-range 0.0.0.0 " + port); outside == "refused ENOPROTOOPT")
    GTEST_SKIP() << "skipped: this kernel has no per-socket port range (IP_LOCAL_PORT_RANGE, Linux 6.3), so "
                    "there is no way to a chosen port to close";
  struct Row {
    std::string attempt, outside;
  } rows[] = {
      {"udp-range 0.0.0.0 " + port, "ok 0.0.0.0 " + port},
      {"udp-range :: " + port, "ok :: " + port},
      // A datagram socket's first send binds it just as port 0 would.
      {"udp-range-send 0.0.0.0 " + port, "ok 0.0.0.0 " + port},
  };
  std::vector<std::string> attempts;
  for (auto& r : rows) {
    SCOPED_TRACE(r.attempt);
    attempts.push_back(r.attempt);
    EXPECT_EQ(attempt(plain, r.attempt), r.outside);
    EXPECT_EQ(attempt(net_cage, r.attempt), "refused EPERM");
  }
  // Without a range of its own the wildcard with port 0 still serves a datagram client.
  EXPECT_EQ(attempt(net_cage, "udp-bind 0.0.0.0 0"), "ok 0.0.0.0");
  if (geteuid() != 0) return;
  for (auto& line : as_user(attempts)) EXPECT_EQ(line, "refused EPERM") << "as the user";
}

TEST_F(CageNet, ServerInTheCageAnswersThisComputer) {
  if (!sandbox::net_possible()) GTEST_SKIP() << "no net cage on this system";
  auto port_file = root / "port";
  auto served = std::async(std::launch::async, [&] {
    return attempt(net_cage, "serve 127.0.0.1 " + port_file.string());
  });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(port_file); }, 60s));
  auto port = static_cast<uint16_t>(std::stoi(test::slurp(port_file)));
  if (auto lan = lan_address()) {
    EXPECT_EQ(fetch(*lan, port), "refused");
  }
  EXPECT_EQ(fetch("127.0.0.1", port), "served");
  EXPECT_EQ(served.get(), "ok");
}

TEST_F(CageNet, ClientsThatBindStillWork) {
  if (!sandbox::net_possible()) GTEST_SKIP() << "no net cage on this system";
  struct Command {
    const char* program;
    std::string command, want;
  } commands[] = {
      // Route netlink binds its socket before it asks for the addresses.
      {"/usr/sbin/ip", "ip -brief address show lo", "127.0.0.1/8"},
      // A name lookup that checks the configured families does the same.
      {"/usr/bin/python3",
       "python3 -c \"import socket; print(socket.getaddrinfo('localhost', 80, socket.AF_INET, 0, 0, "
       "socket.AI_ADDRCONFIG)[0][4][0])\"",
       "127.0.0.1"},
  };
  for (auto& c : commands) {
    if (!fs::exists(c.program)) continue;
    SCOPED_TRACE(c.program);
    auto r = run_command(project, c.command, net_cage, data, {}, kLong);
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_THAT(r.text, HasSubstr(c.want));
  }
}

TEST_F(CageNet, WithoutBindChecksTheNetCageDoesNotRun) {
  sandbox::pretend({.binds_checkable = false});
  EXPECT_FALSE(sandbox::net_possible());
  try {
    attempt(net_cage, "serve 0.0.0.0");
    ADD_FAILURE() << "the net cage ran with its binds unchecked";
  } catch (const Error& e) {
    EXPECT_THAT(error_text(e), HasSubstr("Команда не запустилась: "));
  }
  sandbox::pretend({});
}

}  // namespace
}  // namespace tovo::tools
