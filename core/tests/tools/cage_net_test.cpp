// The net cage has a network of its own, joined to the outside by pasta with no port forwarded
// either way: what a command serves there is reachable from nowhere outside the cage, on any
// address, port or protocol, and the host's loopback services are not reachable from inside,
// while the command still reaches other addresses. Each row runs through run_command with real
// bubblewrap and pasta, in the test's own network namespace (own_network.sh) where the test
// adds a home network: eth7 with 198.51.100.1 (the address pasta copies into the cage) and
// 198.51.100.7 (another address of this computer) and a default route. Every row runs twice:
// in a network made ahead of need (the spare a command usually finds) and in one pasta starts
// for the command (the first net command's).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lib.h"
#include "base/proc.h"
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

enum class Network { spare, cold };

class CageNet : public ::testing::TestWithParam<Network> {
 protected:
  static void SetUpTestSuite() {
    // Only in the namespace own_network.sh made: the machine's own network is never changed.
    if (homed || std::getenv("TOVO_OWN_NETWORK") == nullptr || geteuid() != 0) return;
    // No IPv6 link-local addresses: their duplicate check ends a second or two after the link
    // comes up and adds routes then, which a spare made before would take for a changed network.
    homed = std::system(fmt::format("ip link add eth7 type veth peer name eth7p && ip link set eth7 addrgenmode none && "
                                    "ip link set eth7p addrgenmode none && ip addr add {}/24 dev eth7 && "
                                    "ip addr add {}/24 dev eth7 && ip link set eth7 up && ip link set eth7p up && "
                                    "ip route add default via {} dev eth7",
                                    kCopied, kOther, kGateway)
                                .c_str()) == 0;
    if (homed) tun_for_all = open_tun();
  }

  // The tun device open to every user, as a stock Debian 12 has it, for the rows as the user:
  // where this system keeps it to root, a /dev/net of the test's own, in a mount namespace of its
  // own, holds a node of the same device (the system's device and its mode stay as they are).
  static bool open_tun() {
    struct stat st {};
    if (::stat("/dev/net/tun", &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    if ((st.st_mode & 0006) == 0006) return true;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return ::mount("tmpfs", "/dev/net", "tmpfs", 0, "mode=0755") == 0 &&
           ::mknod("/dev/net/tun", S_IFCHR | 0666, st.st_rdev) == 0 && ::chmod("/dev/net/tun", 0666) == 0;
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
    EXPECT_FALSE(no_spare) << "no spare network was made";
  }

  // Before a net command: a spare network ready for it, or none (then it starts pasta itself).
  // False when no spare was made.
  static bool network_for(Network n) {
    if (n == Network::cold) {
      sandbox::take_net_spare(60s).reset();
      return true;
    }
    sandbox::make_net_spare();
    return sandbox::net_spare_ready(60s);
  }
  CommandResult command(const std::string& line, const Sandbox& form) {
    if (form.cage == "net" && !network_for(GetParam())) no_spare = true;
    return run_command(project, line, form, data, {}, kLong);
  }

  // The attempt's own line ("ok …" or "refused ERRNO").
  std::string attempt(const Sandbox& form, const std::string& args) {
    auto r = command("./attempt " + args, form);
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
  inline static bool tun_for_all = false;  // the user may open the tun device
  bool no_spare = false;  // a command went without the spare it was to have
  test::TempDir tmp{"cage-net"};
  fs::path home, data, root;
  std::string old_home;
  Project project;
};

TEST_P(CageNet, NothingTheCommandServesIsReachableFromThisComputer) {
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

TEST_P(CageNet, ReachesOtherAddressesButNoLoopbackServiceOfThisComputer) {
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

TEST_P(CageNet, CommandsSeeAnInterfaceRoutesAndPastasNameServer) {
  auto r = command("ip -brief address show; ip route; cat /etc/resolv.conf", net_cage);
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_THAT(r.text, HasSubstr(fmt::format("{}/24", kCopied)));
  EXPECT_THAT(r.text, HasSubstr(fmt::format("default via {}", kGateway)));
  EXPECT_THAT(r.text, HasSubstr(fmt::format("nameserver {}", sandbox::kDnsAddress)));
  EXPECT_THAT(r.text, HasSubstr("127.0.0.1/8"));
}

// The rows that tell the cage's network from the host's, as the user (one who may open the tun
// device, as everyone may on a stock Debian 12).
TEST_P(CageNet, RowsHoldAsTheUser) {
  if (!tun_for_all)
    GTEST_SKIP() << "skipped as the user: /dev/net/tun is root's alone here and could not be opened to the user in "
                    "a mount namespace of the test's own; pasta makes the cage's interface with it";
  test::give_to_user(tmp.path);
  HostListener loopback("127.0.0.1"), every("0.0.0.0");
  ASSERT_NE(loopback.port, 0);
  auto rows = [&]() -> std::string {
    if (!sandbox::net_possible(data)) return "no net cage as the user";
    std::string failed;
    auto expect = [&](const std::string& what, const std::string& got, const std::string& want) {
      if (got != want) failed += fmt::format("{}: {} (wanted {})\n", what, got, want);
    };
    expect("this computer's loopback", attempt(net_cage, fmt::format("connect 127.0.0.1 {}", loopback.port)),
           "refused ECONNREFUSED");
    expect("the copy of this computer's address", attempt(net_cage, fmt::format("connect {} {}", kCopied, every.port)),
           "refused ECONNREFUSED");
    expect("another address of this computer", attempt(net_cage, fmt::format("connect {} {}", kOther, every.port)),
           "ok");
    expect("served over TCP", knocked(net_cage, "tcp", "0.0.0.0", 0, 50), "ok 50 heard 0");
    expect("served over UDP", knocked(net_cage, "udp-bind", "0.0.0.0", 0, 300), "ok 300 heard 0");
    auto r = command("ip -brief address show; cat /etc/resolv.conf", net_cage);
    for (auto want : {fmt::format("{}/24", kCopied), fmt::format("nameserver {}", sandbox::kDnsAddress)})
      if (r.text.find(want) == std::string::npos) failed += fmt::format("no {} in: {}\n", want, r.text);
    if (no_spare) failed += "no spare network was made\n";
    return failed;
  };
  EXPECT_EQ(test::as_user(rows), "") << "as the user";
}

// A spare network serves one command only: two commands running at once (in two projects, since
// one project's writing commands take turns), one after a spare was made and one while it is
// taken, each have a network namespace of their own. Only namespaces that live at once can be
// told apart (a freed one's number is given again): on a loaded machine one command may start
// only after the other ended, and such a round is run again.
TEST_P(CageNet, NoTwoCommandsShareANetwork) {
  Project second;
  second.path = (home / "second").string();
  fs::create_directories(second.path);
  // When it began (in nanoseconds), its namespace, and when it ended.
  const std::string own = "date +%s%N; readlink /proc/self/ns/net; sleep 2; date +%s%N";
  struct Seen {
    std::string ns;
    long long from = 0, to = 0;
  };
  auto seen = [](const CommandResult& r) {
    std::istringstream lines(r.text.substr(r.text.find('\n') + 1));
    Seen s;
    lines >> s.from >> s.ns >> s.to;
    return s;
  };
  int rounds = 0;
  for (int tries = 0; rounds < 2 && tries < 6; ++tries) {
    network_for(GetParam());
    auto other = std::async(std::launch::async, [&] { return run_command(second, own, net_cage, data, {}, kLong); });
    auto one = seen(run_command(project, own, net_cage, data, {}, kLong));
    auto two = seen(other.get());
    EXPECT_THAT(one.ns, StartsWith("net:["));
    EXPECT_THAT(two.ns, StartsWith("net:["));
    if (std::max(one.from, two.from) >= std::min(one.to, two.to)) continue;  // one after the other
    EXPECT_NE(one.ns, two.ns);
    ++rounds;
  }
  EXPECT_EQ(rounds, 2) << "the two commands seldom ran at once";
}

INSTANTIATE_TEST_SUITE_P(Networks, CageNet, ::testing::Values(Network::spare, Network::cold),
                         [](const auto& info) { return info.param == Network::spare ? "Spare" : "Cold"; });

// The spare itself, in the same home network.
class CageNetSpare : public CageNet {};

// The helper runs a command in a spare's network only when that network belongs to the spare's
// user namespace and is not the helper's own: descriptors of the host's network, or of a user
// namespace other than the one owning it, run nothing.
TEST_F(CageNetSpare, TheHelperRunsNothingOutsideASparesOwnNetwork) {
  auto mark = tmp.path / "ran";
  sandbox::make_net_spare();
  if (!sandbox::net_spare_ready(60s)) GTEST_SKIP() << "no spare network here (pasta or /dev/net/tun missing)";
  auto spare = sandbox::take_net_spare();
  ASSERT_NE(spare, nullptr);
  UniqueFd user, net;
  ASSERT_TRUE(spare->open(user, net));
  UniqueFd host_user(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
  UniqueFd host_net(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  auto other = sandbox::take_net_spare(0ms);  // none: the one made is taken
  EXPECT_EQ(other, nullptr);
  struct Row {
    std::string what;
    int user, net;
    int code;
  } rows[] = {
      {"the spare's own", user.get(), net.get(), 0},
      {"the host's network", user.get(), host_net.get(), 125},
      {"the host's user namespace", host_user.get(), net.get(), 125},
      {"both of the host's", host_user.get(), host_net.get(), 125},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::error_code ec;
    fs::remove(mark, ec);
    proc::Options o;
    o.argv = sandbox::helper_args({}, {}, true, true);
    o.argv.insert(o.argv.end(), {"/bin/sh", "-c", "readlink /proc/self/ns/net > \"$0\"", mark.string()});
    UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    o.pass_fds = {null.get(), null.get(), r.user, r.net};
    auto res = proc::run(o);
    EXPECT_EQ(res.exit.code, r.code) << res.err;
    EXPECT_EQ(fs::exists(mark), r.code == 0);
  }
}

// pasta copies the host's addresses and routes when it starts: a spare made before they changed
// is not given to a command.
TEST_F(CageNetSpare, ASpareMadeBeforeTheHostsNetworkChangedIsNotUsed) {
  sandbox::make_net_spare();
  if (!sandbox::net_spare_ready(60s)) GTEST_SKIP() << "no spare network here (pasta or /dev/net/tun missing)";
  ASSERT_EQ(std::system("ip link add eth8 type veth peer name eth8p && ip addr add 203.0.113.8/24 dev eth8"),
            0);
  EXPECT_EQ(sandbox::take_net_spare(), nullptr);
  EXPECT_EQ(std::system("ip link del eth8"), 0);
}

}  // namespace
}  // namespace tovo::tools
