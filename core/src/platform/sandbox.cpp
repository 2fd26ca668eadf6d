#include "platform/sandbox.h"

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/lib.h"
#include "base/proc.h"
#include "base/sync.h"
#include "platform/secrets_walk.h"

namespace tovo::sandbox {

namespace fs = std::filesystem;

const std::vector<fs::path> hidden_everywhere = {"/run/user"};
const std::vector<fs::path> hidden_in_net = {"/home", "/media", "/mnt", "/run/media", "/tmp"};
const std::vector<uint16_t> closed_ports = {3845, 7640, 7650, 7651, 9222};

std::optional<Entry> look(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return Entry{canonical, fs::is_directory(canonical, ec)};
}

Survey survey(const Places& places, const fs::path& home, const fs::path& data) {
  Survey s;
  s.home = home;
  std::error_code ec;
  s.data = fs::canonical(data, ec);
  if (ec) s.data = data;

  // Key and secret files anywhere in the home folder, except in places hidden whole already
  // and in those the read and write cages show again (there they stay readable). The net
  // cage hides the home folder whole and shows only such places.
  if (places.cage != "net" && !home.empty()) {
    WalkScope scope{home, {}, {}};
    // The command's own temporary folder is new and empty: it stays out of the scope, which
    // would otherwise change with every command.
    for (auto* list : {&places.roots, &places.git, &places.tools, &places.gitconfig})
      for (auto& p : *list) scope.skip.push_back(p.path);
    // The readable exceptions inside private places are walked on their own, unless shown
    // whole anyway.
    for (auto& a : places.allowed)
      if (std::none_of(scope.skip.begin(), scope.skip.end(), [&](auto& k) { return within(a.path, k); }))
        scope.starts.push_back(a.path);
    for (auto* list : {&places.private_home, &places.linux_private, &places.data})
      for (auto& p : *list) scope.skip.push_back(p.path);
    if (!s.data.empty()) scope.skip.push_back(s.data);
    s.home_secrets = home_secrets(scope);
  }

  return s;
}

namespace {

enum class Act {
  hide,   // an empty folder, or the null device for a file
  show,   // seen again, read-only, when hidden by a place above
  write,  // writable
  guard,  // read-only where a place above is writable
  pin,    // a literal entry: kept in place (a mount point cannot be renamed or removed)
};

enum class State { hidden, ro, rw };

struct Layer {
  fs::path path;
  Act act;
  bool folder;
  int rank;  // for the same path the higher rank decides
};

struct Builder {
  const Look& look;
  std::vector<Layer> layers;

  void add(const fs::path& p, Act act, int rank) {
    auto e = look(p);
    if (!e) return;
    Act a = act;
    if (a == Act::pin && !e->folder) a = Act::guard;  // a literal file: simply read-only
    layers.push_back({e->path, a, e->folder, rank});
  }
  void add(const std::vector<Place>& list, Act act, int rank) {
    // A literal protected entry is pinned: its contents keep what their folder gets.
    for (auto& p : list) add(p.path, p.literal && act == Act::guard ? Act::pin : act, rank);
  }
};

// Ranks: a later rule of the profile wins over an earlier one for the same place.
constexpr int kHide = 0, kShow = 1, kWrite = 2, kSecret = 3, kGuard = 4;

size_t depth(const fs::path& p) { return static_cast<size_t>(std::distance(p.begin(), p.end())); }

// What every form bubblewrap runs gets right after its /proc. No capabilities, whoever
// starts the program: with them root could unmount a hidden folder or remount the system
// writable. The kernel's tunables read-only: root's file permissions alone let it write
// /proc/sys/kernel/core_pattern, and bubblewrap's /proc leaves them writable.
const std::vector<std::string> kernel_guard = {
    "--cap-drop", "ALL", "--ro-bind", "/proc/sys", "/proc/sys",
    "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger", "--ro-bind-try", "/proc/irq", "/proc/irq",
    "--ro-bind-try", "/proc/bus", "/proc/bus"};

}  // namespace

std::vector<std::string> bwrap_args(const Places& p, const Survey& s, const Look& look) {
  std::vector<std::string> args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"};
  args.insert(args.end(), kernel_guard.begin(), kernel_guard.end());
  args.insert(args.end(), {"--unshare-pid", "--unshare-ipc", "--die-with-parent"});
  bool net = p.cage == "net";
  bool write = p.cage == "write";
  if (!net) args.push_back("--unshare-net");

  Builder b{look, {}};
  for (auto& h : hidden_everywhere) b.add(h, Act::hide, kHide);
  if (net) {
    b.add(s.home, Act::hide, kHide);
    for (auto& h : hidden_in_net) b.add(h, Act::hide, kHide);
  } else {
    b.add(p.private_home, Act::hide, kHide);
    b.add(p.linux_private, Act::hide, kHide);
    b.add(p.allowed, Act::show, kShow);
  }
  // The data folder holds the chats and the gateway's token: closed in every cage.
  b.add(p.data, Act::hide, kSecret);
  if (!s.data.empty()) b.add(s.data, Act::hide, kSecret);
  if (!net) {
    // Secrets in the places shown again stay readable there; a link named like a secret
    // hides what it leads to, unless that is the home folder or holds it.
    std::vector<fs::path> shown;
    for (auto* list : {&p.roots, &p.git, &p.temp, &p.tools, &p.gitconfig})
      for (auto& place : *list)
        if (auto e = look(place.path)) shown.push_back(e->path);
    for (auto& secret : s.home_secrets) {
      auto e = look(secret);
      if (!e || within(s.home, e->path)) continue;
      if (std::any_of(shown.begin(), shown.end(), [&](auto& place) { return within(e->path, place); }))
        continue;
      b.layers.push_back({e->path, Act::hide, e->folder, kSecret});
    }
  }
  b.add(p.credentials, Act::hide, kSecret);

  Act project = write || net ? Act::write : Act::show;
  b.add(p.roots, project, kWrite);
  b.add(p.git, project, kWrite);
  b.add(p.tools, Act::show, kShow);
  b.add(p.gitconfig, Act::show, kShow);
  if (write) b.add("/tmp", Act::write, kWrite);
  if (net) b.add(p.caches, Act::write, kWrite);
  b.add(p.temp, Act::write, kWrite);
  if (write || net) {
    b.add(p.guard, Act::guard, kGuard);
    for (auto& g : s.nested_git)
      for (auto n : {"hooks", "config", "commondir"}) b.add(g / n, Act::guard, kGuard);
  }

  // Shallow places first, so a deeper one refines what its folder got; for one path only the
  // highest rank stays.
  auto& layers = b.layers;
  std::stable_sort(layers.begin(), layers.end(), [](const Layer& x, const Layer& y) {
    if (depth(x.path) != depth(y.path)) return depth(x.path) < depth(y.path);
    if (x.path != y.path) return x.path < y.path;
    return x.rank > y.rank;
  });
  layers.erase(std::unique(layers.begin(), layers.end(),
                           [](const Layer& x, const Layer& y) { return x.path == y.path; }),
               layers.end());

  std::vector<std::pair<fs::path, State>> done;
  auto state_at = [&](const fs::path& path) {
    State st = State::ro;
    size_t best = 0;
    for (auto& [q, s2] : done)
      if (within(path, q) && depth(q) >= best) {
        best = depth(q);
        st = s2;
      }
    return st;
  };
  std::vector<fs::path> empties;  // made read-only once everything inside them is in place
  auto bind = [&](const char* how, const fs::path& path) {
    args.insert(args.end(), {how, path.string(), path.string()});
  };
  for (auto& l : layers) {
    State above = state_at(l.path);
    State now = above;
    switch (l.act) {
      case Act::hide:
        if (above != State::hidden) {
          if (l.folder) {
            args.insert(args.end(), {"--tmpfs", l.path.string()});
            empties.push_back(l.path);
          } else {
            args.insert(args.end(), {"--ro-bind", "/dev/null", l.path.string()});
          }
          now = State::hidden;
        }
        break;
      case Act::show:
        if (above == State::hidden) {
          bind("--ro-bind", l.path);
          now = State::ro;
        }
        break;
      case Act::write:
        if (above != State::rw) {
          bind("--bind", l.path);
          now = State::rw;
        }
        break;
      case Act::guard:
        if (above == State::rw) {
          bind("--ro-bind", l.path);
          now = State::ro;
        }
        break;
      case Act::pin:
        if (above == State::rw) bind("--bind", l.path);
        break;
    }
    done.emplace_back(l.path, now);
  }
  for (auto& e : empties) args.insert(args.end(), {"--remount-ro", e.string()});
  return args;
}

std::vector<std::string> local_only_args() {
  std::vector<std::string> args = {"--bind", "/", "/", "--dev-bind", "/dev", "/dev", "--proc", "/proc"};
  args.insert(args.end(), kernel_guard.begin(), kernel_guard.end());
  args.insert(args.end(), {"--ro-bind", "/sys", "/sys", "--unshare-net", "--unshare-pid", "--die-with-parent"});
  return args;
}

// ---- Thread confinement ----

namespace {

// Landlock's TCP rules (ABI 4) are newer than the system's headers: the kernel's layout.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
};
struct NetPortAttr {
  uint64_t allowed_access;
  uint64_t port;
} __attribute__((packed));
constexpr uint64_t kConnectTcp = 1ULL << 1;
constexpr int kRuleNetPort = 2;
constexpr unsigned kCreateRulesetVersion = 1U << 0;

// The ruleset allowing TCP connections to every port but the closed ones, built once: tens
// of thousands of rules take a while to add.
int port_ruleset() {
  static std::once_flag once;
  static int fd = -1;
  std::call_once(once, [] {
    RulesetAttr attr{0, kConnectTcp};
    int rs = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (rs < 0) return;
    for (uint32_t port = 0; port <= 65535; ++port) {
      if (std::find(closed_ports.begin(), closed_ports.end(), port) != closed_ports.end()) continue;
      NetPortAttr rule{kConnectTcp, port};
      if (syscall(SYS_landlock_add_rule, rs, kRuleNetPort, &rule, 0) != 0) {
        ::close(rs);
        return;
      }
    }
    fd = rs;  // close-on-exec by the kernel; kept for the life of the process
  });
  return fd;
}

// A seccomp program with forward jumps to named places, resolved when it is finished.
class Program {
 public:
  void load(uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void mask(uint32_t bits) { code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits)); }
  void ret(uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  // To `to` when the loaded value equals (or with `at_least` is at least) k; on otherwise.
  void jump(uint32_t k, std::string to, bool at_least = false) {
    jumps_.push_back({code_.size(), std::move(to)});
    code_.push_back(BPF_JUMP(BPF_JMP | (at_least ? BPF_JGE : BPF_JEQ) | BPF_K, k, 0, 0));
  }
  void jump(std::initializer_list<uint32_t> ks, const std::string& to) {
    for (auto k : ks) jump(k, to);
  }
  void place(const std::string& name) { places_.push_back({name, code_.size()}); }

  std::vector<sock_filter> finish() {
    for (auto& [at, to] : jumps_) {
      auto it = std::find_if(places_.begin(), places_.end(), [&](auto& p) { return p.first == to; });
      if (it == places_.end() || it->second <= at || it->second - at - 1 > 255)
        throw Error("Песочница не настроилась", std::string("неверный фильтр вызовов"));
      code_[at].jt = static_cast<uint8_t>(it->second - at - 1);
    }
    return code_;
  }

 private:
  std::vector<sock_filter> code_;
  std::vector<std::pair<size_t, std::string>> jumps_;
  std::vector<std::pair<std::string, size_t>> places_;
};

constexpr uint32_t refuse(int error) { return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA); }
constexpr uint32_t arg(int n) { return offsetof(seccomp_data, args) + 8 * n; }  // low half (little-endian)

// A socket's own range of ports to pick from where it binds port 0 (Linux 6.3); older
// headers lack it.
#ifndef IP_LOCAL_PORT_RANGE
#define IP_LOCAL_PORT_RANGE 51
#endif

#if defined(__x86_64__)
constexpr uint32_t kNative = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kNative = AUDIT_ARCH_AARCH64;
#else
#error "the sandbox's call filter knows no other architecture"
#endif

// The filter every sandboxed command runs under; with `net` the native bind and listen go to
// this process's supervisor (the notification's listener), and the 32-bit ones are refused.
// Arguments are compared on their low 32 bits, which is all the kernel reads of these int
// arguments.
std::vector<sock_filter> call_filter(bool net) {
  Program f;
  f.load(offsetof(seccomp_data, arch));
  f.jump(kNative, "native");
#if defined(__x86_64__)
  f.jump(AUDIT_ARCH_I386, "i386");
#endif
  f.ret(refuse(ENOSYS));  // another architecture's calls: none of them is checked

  f.place("native");
  f.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  f.jump(0x40000000, "nosys", true);  // x32 calls
#endif
  f.jump({SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register, SYS_keyctl, SYS_add_key,
          SYS_request_key},
         "nosys");
  f.jump(SYS_socket, "socket");
  f.jump(SYS_socketpair, "pair");
  if (net) {
    f.jump(SYS_setsockopt, "setsockopt");
    f.jump({SYS_bind, SYS_listen}, "supervise");
  }
  f.ret(SECCOMP_RET_ALLOW);

#if defined(__x86_64__)
  // 32-bit programs: the same calls by their own numbers; socketcall passes its arguments in
  // memory, where the filter cannot read them, so it makes no sockets at all.
  f.place("i386");
  f.load(offsetof(seccomp_data, nr));
  f.jump({425, 426, 427, 286, 287, 288}, "nosys");
  f.jump(359, "socket");
  f.jump(360, "pair");
  f.jump(102, "socketcall");
  if (net) {
    f.jump({361, 363}, "denied");  // bind, listen
    f.jump(366, "setsockopt");
  }
  f.ret(SECCOMP_RET_ALLOW);
  f.place("socketcall");
  f.load(arg(0));
  f.jump({1, 8}, "denied");  // SYS_SOCKET, SYS_SOCKETPAIR
  if (net) f.jump({2, 4, 14}, "denied");  // SYS_BIND, SYS_LISTEN, SYS_SETSOCKOPT
  f.ret(SECCOMP_RET_ALLOW);
#endif

  if (net) {
    // A socket's own port range of one port, then port 0 on the wildcard (or the first send
    // of a datagram socket, which binds the same): a server on a port of the command's
    // choice on every interface. The range is refused; the system's range stays.
    f.place("setsockopt");
    f.load(arg(1));
    f.jump(SOL_IP, "ip option");
    f.ret(SECCOMP_RET_ALLOW);
    f.place("ip option");
    f.load(arg(2));
    f.jump(IP_LOCAL_PORT_RANGE, "forbidden");
    f.ret(SECCOMP_RET_ALLOW);
    f.place("forbidden");
    f.ret(refuse(EPERM));
  }

  f.place("socket");
  f.load(arg(0));
  f.jump({AF_INET, AF_INET6}, "ip");
  f.jump(AF_NETLINK, "netlink");
  f.jump(AF_UNIX, "denied");
  f.ret(refuse(EAFNOSUPPORT));
  f.place("ip");  // TCP, UDP and ICMP (ping sockets); not MPTCP, SCTP or raw sockets
  f.load(arg(1));
  f.mask(0xf);  // the type without SOCK_NONBLOCK and SOCK_CLOEXEC
  f.jump({SOCK_STREAM, SOCK_DGRAM}, "ip protocol");
  f.ret(refuse(ESOCKTNOSUPPORT));
  f.place("ip protocol");
  f.load(arg(2));
  f.jump({0, IPPROTO_TCP, IPPROTO_UDP, IPPROTO_ICMP, IPPROTO_ICMPV6}, "allow");
  f.ret(refuse(EPROTONOSUPPORT));
  f.place("netlink");  // addresses and routes: name lookups and the cage's loopback need it
  f.load(arg(2));
  f.jump(NETLINK_ROUTE, "allow");
  f.ret(refuse(EPROTONOSUPPORT));

  f.place("pair");  // a connected pair reaches only itself; a datagram one could send anywhere
  f.load(arg(0));
  f.jump(AF_UNIX, "pair type");
  f.ret(refuse(EAFNOSUPPORT));
  f.place("pair type");
  f.load(arg(1));
  f.mask(0xf);
  f.jump({SOCK_STREAM, SOCK_SEQPACKET}, "allow");

  f.place("denied");
  f.ret(refuse(EACCES));
  f.place("nosys");
  f.ret(refuse(ENOSYS));
  f.place("allow");
  f.ret(SECCOMP_RET_ALLOW);
  f.place("supervise");  // last: nothing falls through to it
  f.ret(SECCOMP_RET_USER_NOTIF);
  return f.finish();
}

// Sets the filter on the calling thread (after no_new_privs); with `net` returns the
// listener of its notifications (close-on-exec), else -1.
int filter_calls(bool net) {
  static const std::vector<sock_filter> plain = call_filter(false), supervised = call_filter(true);
  auto& filter = net ? supervised : plain;
  sock_fprog prog{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
  // Killable waits: once the supervisor holds a bind, only a fatal signal ends the caller's
  // wait, so a signal never makes the caller repeat a bind already done for it.
  unsigned flags = net ? SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV : 0;
  long r = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
  if (r < 0) throw Error("Песочница не настроилась", std::error_code(errno, std::system_category()).message());
  return net ? static_cast<int>(r) : -1;
}

void confine(bool net, UniqueFd& listener) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    throw Error("Песочница не настроилась", std::error_code(errno, std::system_category()).message());
  listener.reset(filter_calls(net));
}

// ---- Binds of the net cage, answered by this process ----

bool loopback(const sockaddr_storage& a, socklen_t len, int domain) {
  if (a.ss_family != domain) return false;
  if (domain == AF_INET && len >= sizeof(sockaddr_in)) {
    auto& in = reinterpret_cast<const sockaddr_in&>(a);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (domain == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto& addr = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&addr) && addr.s6_addr[12] == 127;
  }
  return false;
}

sockaddr_storage loopback_of(int domain, socklen_t& len) {
  sockaddr_storage a{};
  if (domain == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    len = sizeof in6;
  }
  return a;
}

int error_or_zero(int r) { return r == 0 ? 0 : errno; }

// The wildcard address with port 0: what a datagram client's first send binds to anyway.
bool any_port_zero(const sockaddr_storage& a, socklen_t len, int domain) {
  if (a.ss_family != domain) return false;
  if (domain == AF_INET && len >= sizeof(sockaddr_in)) {
    auto& in = reinterpret_cast<const sockaddr_in&>(a);
    return in.sin_addr.s_addr == htonl(INADDR_ANY) && in.sin_port == 0;
  }
  if (domain == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    return IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr) && in6.sin6_port == 0;
  }
  return false;
}

bool datagram(int sock) {
  int type = 0;
  socklen_t size = sizeof type;
  return getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM;
}

// bind(fd, addr, len) of a caged process, done here on a copy of its socket with the address
// read once: only loopback addresses (and the wildcard with port 0 for a datagram socket,
// which its first send would take anyway), and route netlink's own. Local sockets are refused:
// this process would make the socket file or abstract name outside the cage.
int answer_bind(pid_t pid, const seccomp_notif& req, int listener, int sock, int domain) {
  auto len = static_cast<socklen_t>(req.data.args[2]);
  sockaddr_storage a{};
  if (len > sizeof a) return EINVAL;
  iovec local{&a, len}, remote{reinterpret_cast<void*>(req.data.args[1]), len};
  if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(len)) return EFAULT;
  // Still the caller's wait: what was read is the caller's memory, not a later process's.
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) != 0) return EPERM;
  if (domain == AF_NETLINK) return error_or_zero(::bind(sock, reinterpret_cast<sockaddr*>(&a), len));
  if (domain != AF_INET && domain != AF_INET6) return EPERM;
  if (!loopback(a, len, domain) && !(any_port_zero(a, len, domain) && datagram(sock))) return EPERM;
  return error_or_zero(::bind(sock, reinterpret_cast<sockaddr*>(&a), len));
}

// listen(fd, backlog): an unbound socket would take every interface; it gets its loopback.
int answer_listen(const seccomp_notif& req, int sock, int domain) {
  if (domain == AF_INET || domain == AF_INET6) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return errno;
    bool unbound = reinterpret_cast<sockaddr_in&>(a).sin_port == 0;  // the same place in both families
    if (unbound) {
      auto lo = loopback_of(domain, len);
      if (::bind(sock, reinterpret_cast<sockaddr*>(&lo), len) != 0) return errno;
    } else if (!loopback(a, len, domain)) {
      return EPERM;
    }
  } else if (domain != AF_NETLINK) {
    return EPERM;
  }
  return error_or_zero(::listen(sock, static_cast<int>(req.data.args[1])));
}

int answer(int listener, const seccomp_notif& req) {
  auto pid = static_cast<pid_t>(req.pid);
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return EPERM;
  // The pid was the caller's while its call waits: the pidfd is the caller's.
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) != 0) return EPERM;
  UniqueFd sock(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), static_cast<int>(req.data.args[0]), 0)));
  if (!sock) return errno == EBADF ? EBADF : EPERM;
  int domain = 0;
  socklen_t size = sizeof domain;
  if (getsockopt(sock.get(), SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return errno;
  if (req.data.nr == SYS_bind) return answer_bind(pid, req, listener, sock.get(), domain);
  if (req.data.nr == SYS_listen) return answer_listen(req, sock.get(), domain);
  return ENOSYS;
}

// The supervisor's own thread binds as the cage would: without capabilities (a root
// program's ports below 1024 stay the cage's to ask for, not to take).
void drop_capabilities() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> caps{};
  if (syscall(SYS_capget, &head, caps.data()) != 0) return;
  for (auto& c : caps) c.effective = 0;
  syscall(SYS_capset, &head, caps.data());  // a thread may always lower its own
}

// Answers the cage's binds and listens until `done` is readable or no process holds the
// filter any more. A call left unanswered when the listener closes fails with ENOSYS.
void supervise(int listener, int done) {
  drop_capabilities();
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  // The kernel's records may be larger than this program's headers know.
  std::vector<std::byte> req_buf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<std::byte> resp_buf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  auto* req = reinterpret_cast<seccomp_notif*>(req_buf.data());
  auto* resp = reinterpret_cast<seccomp_notif_resp*>(resp_buf.data());
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {done, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) return;
    std::fill(req_buf.begin(), req_buf.end(), std::byte{0});
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) continue;  // gone before it was read
    std::fill(resp_buf.begin(), resp_buf.end(), std::byte{0});
    resp->id = req->id;
    resp->error = -answer(listener, *req);
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);  // ENOENT: the caller is gone
  }
}

// ---- Threads of the net cage ----

// Landlock copies a ruleset into every thread that restricts itself: tens of milliseconds for
// the port rules. One thread restricts itself once and makes the net cage's threads, which
// inherit its restriction as it stands.
class Launcher {
 public:
  // The launcher of this process (a child made by fork gets its own); none where the ports
  // cannot be closed.
  static Launcher* get() {
    static std::mutex lock;
    static Launcher* current = nullptr;  // kept for the life of the process, as its thread
    std::lock_guard hold(lock);
    if (!current || current->pid_ != getpid()) {
      auto* l = new Launcher;
      current = l->start() ? l : nullptr;
      if (!current) return nullptr;  // the failed one is kept: its thread may still read it
    }
    return current;
  }

  std::thread make(std::function<void()> body) {
    std::promise<std::thread> made;
    auto future = made.get_future();
    {
      std::lock_guard hold(lock_);
      jobs_.push_back([&] {
        try {
          made.set_value(std::thread(std::move(body)));
        } catch (...) {
          made.set_exception(std::current_exception());
        }
      });
    }
    wake_.notify_one();
    return future.get();
  }

 private:
  bool start() {
    pid_ = getpid();
    std::promise<bool> ready;
    auto restricted = ready.get_future();
    std::thread([this, &ready] {
      bool ok = false;
      try {
        int rs = port_ruleset();
        ok = rs >= 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
             syscall(SYS_landlock_restrict_self, rs, 0) == 0;
      } catch (...) {
        ok = false;
      }
      ready.set_value(ok);
      if (ok) serve();
    }).detach();
    return restricted.get();
  }
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock hold(lock_);
        wake_.wait(hold, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  pid_t pid_ = 0;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by lock_
};

// run_confined without asking whether the net cage can be made (its own probe uses it).
void run_confined_unchecked(bool net, const std::function<void()>& body) {
  Launcher* launcher = nullptr;
  if (net && !(launcher = Launcher::get()))
    throw Error("Песочница не настроилась", std::string("ядро не закрыло локальные порты"));
  Waker done;
  std::promise<int> confined;
  auto listener_fd = confined.get_future();
  std::exception_ptr failure;
  auto work = [&] {
    UniqueFd listener;
    try {
      confine(net, listener);
    } catch (...) {
      confined.set_exception(std::current_exception());
      return;
    }
    confined.set_value(listener.release());  // the caller's from now on
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
    done.wake();
  };
  std::thread worker = launcher ? launcher->make(work) : std::thread(work);
  std::exception_ptr setup;
  try {
    UniqueFd listener(listener_fd.get());
    // Made here, not by the confined thread: a thread inherits its maker's filter, and the
    // supervisor's own binds must not wait for itself.
    if (listener) std::thread(supervise, listener.get(), done.fd()).join();
  } catch (...) {
    setup = std::current_exception();
  }
  worker.join();
  if (setup) std::rethrow_exception(setup);
  if (failure) std::rethrow_exception(failure);
}

std::atomic<int> pretend_abi{-1};     // -1: the kernel's own answer
std::atomic<int> pretend_usable{-1};  // -1: the probe's answer
std::atomic<int> pretend_binds{-1};   // -1: the bind probe's answer

int kernel_landlock_abi() {
  long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return v < 0 ? 0 : static_cast<int>(v);
}

// A bind to the IPv4 loopback in a child made under the net cage's filter: it holds only
// where the supervisor can read the child's call and take its socket.
bool probe_binds() {
  bool ok = false;
  try {
    run_confined_unchecked(true, [&] {
      pid_t child = fork();
      if (child == 0) {  // only calls safe after fork in a threaded process
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _exit(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : 1);
      }
      int status = 0;
      while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      ok = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
  } catch (...) {
    ok = false;
  }
  return ok;
}

// The probe: an empty command in the read cage, confined as a real one on a thread of its
// own. Any failure (no bubblewrap, no user namespaces, a filter the kernel refuses) counts as
// no sandbox.
bool probe() {
  bool ok = false;
  try {
    run_confined(false, [&] {
      Places places;
      places.cage = "read";
      proc::Options o;
      o.argv = {"/usr/bin/bwrap"};
      auto args = bwrap_args(places, Survey{});
      o.argv.insert(o.argv.end(), args.begin(), args.end());
      o.argv.insert(o.argv.end(), {"/bin/sh", "-c", "exit 0"});
      o.time_limit = std::chrono::seconds(20);
      o.output_limit = 4096;
      ok = proc::run(o).exit.success();
    });
  } catch (...) {
    ok = false;
  }
  return ok;
}

std::mutex probe_lock;
std::optional<bool> probed;  // guarded by probe_lock

}  // namespace

int landlock_abi() {
  int p = pretend_abi.load();
  return p >= 0 ? p : kernel_landlock_abi();
}

bool ports_closable() { return landlock_abi() >= 4; }

bool net_possible() {
  if (!ports_closable()) return false;
  if (int p = pretend_binds.load(); p >= 0) return p == 1;
  static std::once_flag once;
  static bool checkable = false;
  std::call_once(once, [] { checkable = probe_binds(); });
  return checkable;
}

bool usable() {
  if (int p = pretend_usable.load(); p >= 0) return p == 1;
  std::lock_guard hold(probe_lock);
  if (!probed) probed = probe();
  return *probed;
}

std::optional<bool> usable_known() {
  if (int p = pretend_usable.load(); p >= 0) return p == 1;
  std::unique_lock hold(probe_lock, std::try_to_lock);
  if (!hold.owns_lock()) return std::nullopt;  // the probe is running
  return probed;
}

void pretend(const Pretend& p) {
  pretend_abi = p.landlock_abi.value_or(-1);
  pretend_usable = p.usable ? (*p.usable ? 1 : 0) : -1;
  pretend_binds = p.binds_checkable ? (*p.binds_checkable ? 1 : 0) : -1;
}

void run_confined(bool net, const std::function<void()>& body) {
  if (net && !net_possible())
    throw Error("Ядро не даёт песочнице с сетью закрыть локальные порты и проверять адреса серверов: нужен Linux 6.7 "
                "или новее");
  run_confined_unchecked(net, body);
}

}  // namespace tovo::sandbox
