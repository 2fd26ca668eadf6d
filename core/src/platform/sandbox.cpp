#include "platform/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/audit.h>
#include <net/if.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/proc.h"
#include "base/sync.h"
#include "platform/secrets_walk.h"

namespace tovo::sandbox {

namespace fs = std::filesystem;

const std::vector<fs::path> hidden_everywhere = {"/run/user"};
const std::vector<fs::path> hidden_in_net = {"/home", "/media", "/mnt", "/run/media", "/tmp"};

namespace {

// Whether `p` is absolute and has no "." or ".." or empty name in it: with no link on its
// way, such a path is its own canonical path.
bool plain(std::string_view p) {
  if (p == "/") return true;
  if (!p.starts_with('/') || p.ends_with('/')) return false;
  for (size_t at = 1; at <= p.size();) {
    size_t end = std::min(p.find('/', at), p.size());
    auto name = p.substr(at, end - at);
    if (name.empty() || name == "." || name == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

std::optional<Entry> look(const fs::path& path) {
  // A command looks at a hundred places or so. Most are plain paths without a link on their
  // way: one call that refuses every link tells, and the path is then its own canonical one.
  struct stat st {};
  if (plain(path.native())) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    UniqueFd place(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    if (place && ::fstat(place.get(), &st) == 0) return Entry{path, S_ISDIR(st.st_mode)};
    if (!place && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;  // missing before any link
  }
  // Otherwise the kernel resolves the path in one call, and its name for what it opened is the
  // canonical path; walking the path a component at a time costs a call per component. Where
  // it gives no plain absolute path (no /proc, a name it marks as deleted), the walk decides.
  UniqueFd place(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!place || ::fstat(place.get(), &st) != 0) return std::nullopt;
  if (auto real = real_path(place.get()); real && !real->native().ends_with(" (deleted)"))
    return Entry{*real, S_ISDIR(st.st_mode)};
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
    layers.push_back({e->path, act, e->folder, rank});
  }
  void add(const std::vector<Place>& list, Act act, int rank) {
    for (auto& p : list) add(p.path, act, rank);
  }
};

// Ranks: a later rule of the profile wins over an earlier one for the same place.
constexpr int kHide = 0, kShow = 1, kWrite = 2, kSecret = 3;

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

namespace {

// bwrap_args, and with `split` cage_args.
CageArgs layered(const Places& p, const Survey& s, const Look& look, bool split) {
  std::vector<std::string> args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"};
  args.insert(args.end(), kernel_guard.begin(), kernel_guard.end());
  args.insert(args.end(), {"--unshare-pid", "--unshare-ipc", "--die-with-parent"});
  bool net = p.cage == "net";
  bool write = p.cage == "write";
  // The net cage's network is the helper's namespace, joined to the outside by pasta; its name
  // server is pasta's forwarder (the host's may listen on a loopback address of the host).
  if (net)
    args.insert(args.end(), {"--ro-bind-data", std::to_string(kResolverFd), "/etc/resolv.conf"});
  else
    args.push_back("--unshare-net");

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
  // The mounts in order: a hidden place's, then what is shown or written again, each once.
  struct Mount {
    std::vector<std::string> words;
    fs::path path;        // where it is made
    bool hidden = false;  // an empty folder or the null device there
    bool folder = false;
  };
  std::vector<Mount> mounts;
  for (auto& l : layers) {
    State above = state_at(l.path);
    State now = above;
    auto bind = [&](const char* how) { mounts.push_back({{how, l.path.string(), l.path.string()}, l.path}); };
    switch (l.act) {
      case Act::hide:
        if (above != State::hidden) {
          if (l.folder)
            mounts.push_back({{"--tmpfs", l.path.string()}, l.path, true, true});
          else
            mounts.push_back({{"--ro-bind", "/dev/null", l.path.string()}, l.path, true, false});
          now = State::hidden;
        }
        break;
      case Act::show:
        if (above == State::hidden) {
          bind("--ro-bind");
          now = State::ro;
        }
        break;
      case Act::write:
        if (above != State::rw) {
          bind("--bind");
          now = State::rw;
        }
        break;
    }
    done.emplace_back(l.path, now);
  }

  // A hidden place with nothing shown or written again inside it is made in the cage's own
  // namespace, when it has one: its mounts lie under everything bubblewrap makes, whose binds
  // are recursive.
  auto leaf = [&](const Mount& m) {
    return std::none_of(mounts.begin(), mounts.end(), [&](const Mount& other) {
      return !other.hidden && within(other.path, m.path);
    });
  };
  CageArgs out;
  std::vector<fs::path> empties;  // made read-only once everything inside them is in place
  for (auto& m : mounts) {
    if (m.hidden && split && leaf(m)) {
      out.hides.push_back({m.path, m.folder});
      continue;
    }
    args.insert(args.end(), m.words.begin(), m.words.end());
    if (m.hidden && m.folder) empties.push_back(m.path);
  }
  for (auto& e : empties) args.insert(args.end(), {"--remount-ro", e.string()});
  out.bwrap = std::move(args);
  return out;
}

}  // namespace

std::vector<std::string> bwrap_args(const Places& p, const Survey& s, const Look& look) {
  return layered(p, s, look, false).bwrap;
}

CageArgs cage_args(const Places& p, const Survey& s, const Look& look) { return layered(p, s, look, true); }

std::vector<std::string> local_only_args() {
  std::vector<std::string> args = {"--bind", "/", "/", "--dev-bind", "/dev", "/dev", "--proc", "/proc"};
  args.insert(args.end(), kernel_guard.begin(), kernel_guard.end());
  args.insert(args.end(), {"--ro-bind", "/sys", "/sys", "--unshare-net", "--unshare-pid", "--die-with-parent"});
  return args;
}

// ---- Thread confinement ----

namespace {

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

#if defined(__x86_64__)
constexpr uint32_t kNative = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kNative = AUDIT_ARCH_AARCH64;
#else
#error "the sandbox's call filter knows no other architecture"
#endif

// The filter every sandboxed command runs under. Arguments are compared on their low 32 bits,
// which is all the kernel reads of these int arguments.
std::vector<sock_filter> call_filter() {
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
  f.ret(SECCOMP_RET_ALLOW);
  f.place("socketcall");
  f.load(arg(0));
  f.jump({1, 8}, "denied");  // SYS_SOCKET, SYS_SOCKETPAIR
  f.ret(SECCOMP_RET_ALLOW);
#endif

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
  return f.finish();
}

// No new privileges, then the filter, on the calling thread.
void confine() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    throw Error("Песочница не настроилась", std::error_code(errno, std::system_category()).message());
  // Never destroyed: the next network is made on a thread of its own, which may still start
  // its holder while the program exits.
  static const auto& filter = *new std::vector<sock_filter>(call_filter());
  sock_fprog prog{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
    throw Error("Песочница не настроилась", std::error_code(errno, std::system_category()).message());
}

std::string helper_found() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = exe.parent_path() / "tovo-cage";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return TOVO_CAGE_HELPER;
}

std::atomic<int> pretend_usable{-1};    // -1: the probe's answer
std::atomic<int> pretend_writable{-1};  // -1: the probe's answer

// The probe: an empty command in the read cage, confined as a real one on a thread of its
// own. Any failure (no bubblewrap, no user namespaces, a filter the kernel refuses) counts as
// no sandbox.
bool probe() {
  bool ok = false;
  try {
    run_confined([&] {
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

// The overlay's probe: a write into an overlaid folder of the data folder's file system, which
// must reach the upper folder and only that one. Made where the commands' layers are, which a
// start of the program clears of what a crash left.
bool probe_overlay(const fs::path& data) {
  auto folder = data / "cages" / ("probe-" + new_id());
  bool ok = false;
  try {
    for (auto sub : {"lower", "upper", "work"}) fs::create_directories(folder / sub);
    CageEntry entry({Overlay{folder / "lower", folder / "upper", folder / "work"}}, {});
    run_confined([&] {
      proc::Options o;
      o.argv = {"/bin/sh", "-c", "echo x > \"$0/f\"", (folder / "lower").string()};
      entry.give(o);
      o.time_limit = std::chrono::seconds(20);
      o.output_limit = 4096;
      ok = proc::run(o).exit.success();
    });
    std::error_code ec;
    ok = ok && fs::is_regular_file(folder / "upper" / "f", ec) && !fs::exists(folder / "lower" / "f", ec);
  } catch (...) {
    ok = false;
  }
  // The overlay leaves a folder of its own in the work folder with no permissions at all:
  // a user other than root may remove it only once it may enter it.
  std::error_code ec, mode;
  for (fs::directory_iterator it(folder / "work", ec), end; !ec && it != end; it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, mode);
  fs::remove_all(folder, ec);
  return ok;
}

std::mutex probe_lock;
std::optional<bool> probed;         // guarded by probe_lock
std::optional<bool> overlay_probed;  // guarded by probe_lock
std::atomic<const std::string*> chosen_helper{nullptr};

}  // namespace

const std::string& helper() {
  if (const std::string* chosen = chosen_helper.load()) return *chosen;
  static const auto& found = *new std::string(helper_found());  // never destroyed, as the filter
  return found;
}

void use_helper(const std::string* path) { chosen_helper = path; }

CageEntry::CageEntry(std::vector<Overlay> overlays, std::vector<Hide> hides)
    : folders_(std::move(overlays)), hidden_(std::move(hides)) {
  for (auto& o : folders_) overlays_.push_back({o.folder.c_str(), o.upper.c_str(), o.work.c_str()});
  for (auto& h : hidden_) hides_.push_back({h.path.c_str(), h.folder ? 1 : 0});
  entry_.join_user = entry_.join_net = -1;
  entry_.overlays = overlays_.data();
  entry_.overlay_count = static_cast<int>(overlays_.size());
  entry_.hides = hides_.data();
  entry_.hide_count = static_cast<int>(hides_.size());
}

void CageEntry::give(proc::Options& o) const {
  // The real folder stays the working folder through the namespace's making: the child must
  // enter it again by name, beneath the overlay, else its writes would reach the real folder.
  if (o.cwd.empty()) o.cwd = fs::current_path().string();
  o.in_child = [](const void* entry) { tovo_cage_enter(static_cast<const tovo_cage_entry*>(entry)); };
  o.in_child_arg = &entry_;
}

std::vector<std::string> helper_args(const std::vector<Overlay>& overlays, const std::vector<Hide>& hides, bool net,
                                     bool joined) {
  std::vector<std::string> args = {helper()};
  for (auto& o : overlays) args.insert(args.end(), {"--overlay", o.folder.string(), o.upper.string(), o.work.string()});
  for (auto& h : hides) args.insert(args.end(), {h.folder ? "--hide-folder" : "--hide-file", h.path.string()});
  if (net && joined) {
    args.insert(args.end(), {"--join", std::to_string(kSpareUserFd), std::to_string(kSpareNetFd)});
  } else if (net) {
    args.push_back("--net");
    auto pasta = pasta_args();
    args.insert(args.end(), pasta.begin(), pasta.end());
    args.push_back("--");
  }
  args.push_back("--");
  return args;
}

// ---- The spare network ----

NetSpare::~NetSpare() {
  // The holder ends at the end of its input; the kill makes sure, pasta in its group too.
  holder_.close_stdin();
  holder_.kill_group();
}

bool NetSpare::open(UniqueFd& user, UniqueFd& net) {
  // The holder is this process's child and stays unreaped while this object lives: its id
  // names no other process. Once it has ended, its namespaces are gone from /proc.
  auto folder = fmt::format("/proc/{}/ns/", holder_.pid());
  user = UniqueFd(::open((folder + "user").c_str(), O_RDONLY | O_CLOEXEC));
  net = UniqueFd(::open((folder + "net").c_str(), O_RDONLY | O_CLOEXEC));
  return user.get() >= 0 && net.get() >= 0;
}

std::string host_network() {
  auto text = [](const sockaddr* sa) -> std::string {
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa && sa->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa && sa->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
  };
  std::string out;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) == 0) {
    for (auto* a = all; a; a = a->ifa_next) {
      if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
      if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
      out += fmt::format("{} {}/{} {}\n", a->ifa_name, text(a->ifa_addr), text(a->ifa_netmask),
                         (a->ifa_flags & IFF_UP) ? "up" : "down");
    }
    freeifaddrs(all);
  }
  // The routes without their use counters (IPv4: the 5th and 6th field, IPv6: the 7th and 8th),
  // which change as packets go.
  struct Table {
    const char* file;
    size_t skip;
  };
  for (auto [file, skip] : {Table{"/proc/net/route", 4}, Table{"/proc/net/ipv6_route", 6}, Table{"/etc/resolv.conf", 0}}) {
    auto read = tovo::read_file(file, 256 * 1024);
    out += fmt::format("{}:\n", file);
    if (read.error) continue;
    std::string_view rest = read.text;
    while (!rest.empty()) {
      auto line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      size_t field = 0;
      for (size_t at = 0; at < line.size();) {
        auto begin = line.find_first_not_of(" \t", at);
        if (begin == std::string_view::npos) break;
        auto end = std::min(line.size(), line.find_first_of(" \t", begin));
        if (skip == 0 || (field != skip && field != skip + 1)) out += fmt::format("{} ", line.substr(begin, end - begin));
        ++field;
        at = end;
      }
      out += '\n';
    }
  }
  return out;
}

namespace {

// The spare of this process: one at most, ready or being made.
struct Spares {
  pid_t owner = getpid();
  std::mutex lock;
  std::condition_variable changed;
  std::unique_ptr<NetSpare> ready;  // guarded by lock
  bool making = false;              // guarded by lock
  bool claimed = false;             // guarded by lock: a command waits for the one being made
  std::jthread maker;               // guarded by lock

  // On the maker's thread: the holder started, confined as every process of a cage is, and its
  // word that pasta has set the network up.
  void make() {
    std::unique_ptr<NetSpare> made;
    try {
      auto facts = host_network();
      run_confined([&] {
        proc::Options o;
        o.argv = {helper(), "--spare"};
        auto pasta = pasta_args();
        o.argv.insert(o.argv.end(), pasta.begin(), pasta.end());
        o.argv.push_back("--");
        o.input = "";  // held open: its end ends the holder
        o.err = proc::Sink::null();
        auto holder = proc::spawn(o);
        auto line = holder.read_line({}, Clock::now() + std::chrono::seconds(30));
        if (line.status == WaitStatus::ready && line.text == "ready")
          made = std::make_unique<NetSpare>(std::move(holder), std::move(facts));
      });
    } catch (...) {
      made.reset();  // none this time
    }
    std::lock_guard hold(lock);
    ready = std::move(made);
    making = false;
    changed.notify_all();
  }
};

Spares& spares() {
  static std::atomic<Spares*> current{nullptr};
  auto* s = current.load();
  if (s && s->owner == getpid()) return *s;
  // A forked process starts with none: its parent's copy, and what that holds, is left alone.
  auto* fresh = new Spares();
  if (current.compare_exchange_strong(s, fresh)) return *fresh;
  delete fresh;
  return *current.load();
}

}  // namespace

std::unique_ptr<NetSpare> take_net_spare(std::chrono::milliseconds limit) {
  auto& s = spares();
  std::unique_ptr<NetSpare> taken;
  {
    std::unique_lock hold(s.lock);
    if (!s.ready && s.making && !s.claimed) {
      s.claimed = true;
      s.changed.wait_for(hold, limit, [&] { return !s.making; });
      s.claimed = false;
    }
    taken = std::move(s.ready);
  }
  // The network pasta copied must still be the host's.
  if (taken && taken->facts() != host_network()) taken.reset();
  return taken;
}

void make_net_spare() {
  auto& s = spares();
  std::jthread done;  // joined once the lock is let go
  std::lock_guard hold(s.lock);
  if (s.ready || s.making) return;
  s.making = true;
  done = std::move(s.maker);  // its body has ended: making was false
  s.maker = spawn_thread("net spare", [&s] { s.make(); });
}

bool net_spare_ready(std::chrono::milliseconds limit) {
  auto& s = spares();
  std::unique_lock hold(s.lock);
  s.changed.wait_for(hold, limit, [&] { return !s.making; });
  return s.ready != nullptr;
}

std::vector<std::string> pasta_args() {
  return {kPasta,          "--config-net", "--quiet",    "--tcp-ports", "none",          "--udp-ports",    "none",
          "--tcp-ns",      "none",         "--udp-ns",   "none",        "--no-map-gw",   "--dns-forward", kDnsAddress};
}

std::string resolver(std::string_view host) {
  std::string out = fmt::format("nameserver {}\n", kDnsAddress);
  while (!host.empty()) {
    auto end = host.find('\n');
    auto line = host.substr(0, end);
    host = end == std::string_view::npos ? std::string_view() : host.substr(end + 1);
    auto word = line.substr(0, line.find_first_of(" \t"));
    // Far less than a pipe holds, which bubblewrap reads it from: the resolver reads no more.
    if ((word == "search" || word == "domain" || word == "options") && out.size() + line.size() < 4096)
      out += fmt::format("{}\n", line);
  }
  return out;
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

bool writable(const fs::path& data) {
  if (int p = pretend_writable.load(); p >= 0) return p == 1;
  if (!usable()) return false;
  std::lock_guard hold(probe_lock);
  if (!overlay_probed) overlay_probed = probe_overlay(data);
  return *overlay_probed;
}

bool net_possible(const fs::path& data) {
  // pasta makes the namespace's interface through the tun device, which some systems keep
  // to root; the net cage starts through the helper, which must be reachable.
  return writable(data) && ::access(kPasta, X_OK) == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0 &&
         ::access(helper().c_str(), X_OK) == 0;
}

void pretend(const Pretend& p) {
  pretend_usable = p.usable ? (*p.usable ? 1 : 0) : -1;
  pretend_writable = p.writable ? (*p.writable ? 1 : 0) : -1;
}

void run_confined(const std::function<void()>& body) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      confine();
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tovo::sandbox
