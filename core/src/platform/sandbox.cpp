#include "platform/sandbox.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/lib.h"
#include "platform/secrets_walk.h"
#include "tools/tools.h"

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

Survey survey(const mode::Places& places, const fs::path& home, const fs::path& data, size_t walk_budget) {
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
      if (std::none_of(scope.skip.begin(), scope.skip.end(), [&](auto& k) { return tools::within(a.path, k); }))
        scope.starts.push_back(a.path);
    for (auto* list : {&places.private_home, &places.linux_private, &places.data})
      for (auto& p : *list) scope.skip.push_back(p.path);
    if (!s.data.empty()) scope.skip.push_back(s.data);
    s.home_secrets = home_secrets(scope);
  }

  // Nested repositories keep hooks and configuration that git runs outside the sandbox.
  size_t visited = 0;
  for (auto& root : places.roots) {
    auto opts = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator it(root.path, opts, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) {
        if (it->is_symlink(kind_ec)) it.disable_recursion_pending();
        continue;
      }
      if (++visited > walk_budget) {
        s.complete = false;
        break;
      }
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        if (it.depth() > 0) s.nested_git.push_back(it->path());
      }
    }
    if (!s.complete) break;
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
  void add(const std::vector<mode::Place>& list, Act act, int rank) {
    // A literal protected entry is pinned: its contents keep what their folder gets.
    for (auto& p : list) add(p.path, p.literal && act == Act::guard ? Act::pin : act, rank);
  }
};

// Ranks: a later rule of the profile wins over an earlier one for the same place.
constexpr int kHide = 0, kShow = 1, kWrite = 2, kSecret = 3, kGuard = 4;

size_t depth(const fs::path& p) { return static_cast<size_t>(std::distance(p.begin(), p.end())); }

}  // namespace

std::vector<std::string> bwrap_args(const mode::Places& p, const Survey& s, const Look& look) {
  std::vector<std::string> args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                   "--unshare-pid", "--unshare-ipc", "--die-with-parent"};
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
      if (!e || tools::within(s.home, e->path)) continue;
      if (std::any_of(shown.begin(), shown.end(), [&](auto& place) { return tools::within(e->path, place); }))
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
      if (tools::within(path, q) && depth(q) >= best) {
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
  return {"--bind", "/", "/", "--dev-bind", "/dev", "/dev", "--proc", "/proc",
          "--unshare-net", "--unshare-pid", "--die-with-parent"};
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

// Refuses socket(AF_UNIX, ...): a sandboxed command reaches no session bus, keyring, agent
// or display socket. Pairs of connected sockets (socketpair) stay allowed.
void deny_local_sockets() {
  constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  constexpr uint32_t kArch = offsetof(seccomp_data, arch);
  constexpr uint32_t kNr = offsetof(seccomp_data, nr);
  constexpr uint32_t kArg0 = offsetof(seccomp_data, args);  // low half on little-endian
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 11, 0),  // x32 calls: refused
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 9),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 8, 7),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),  // not reached
      // 32-bit programs: socket (359) with AF_UNIX, and socketcall's SYS_SOCKET (1).
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 359, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 102, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
    throw Error("Песочница не настроилась", std::error_code(errno, std::system_category()).message());
}

}  // namespace

int landlock_abi() {
  long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return v < 0 ? 0 : static_cast<int>(v);
}

bool confine_thread(bool close_ports) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    throw Error("Песочница не настроилась", std::error_code(errno, std::system_category()).message());
  deny_local_sockets();
  if (!close_ports || landlock_abi() < 4) return false;
  int rs = port_ruleset();
  return rs >= 0 && syscall(SYS_landlock_restrict_self, rs, 0) == 0;
}

}  // namespace tovo::sandbox
