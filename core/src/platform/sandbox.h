// The Linux sandbox of shell commands: the same cages and path lists the Seatbelt profile is
// written from (Places), enforced with bubblewrap, plus what bubblewrap cannot do itself.
// The writing cages (write and net) start bubblewrap in a user and mount namespace of their
// own with an overlay over each folder they may write, so the command's writes reach a
// private upper folder only. The write cage's process enters it itself between fork and exec
// (CageEntry); the net cage starts through a helper program (tovo-cage), which also gives it a
// network namespace of its own, joined to the outside by pasta, with no port forwarded either
// way. A seccomp filter (io_uring, the key calls and every socket but plain IP, route netlink
// and connected local pairs refused) is applied to the thread that starts the cage, so that
// everything in the sandbox inherits it.
//
// bwrap_args, cage_args and helper_args are pure: they turn the places and what the file system holds
// at them into arguments. survey and look read the disk; run_confined runs a body on a
// confined thread of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lib.h"
#include "base/proc.h"
#include "platform/cage_enter.h"

namespace tovo::sandbox {

// One path of the sandbox: the path and everything below it, or with `literal` that
// path only.
struct Place {
  std::filesystem::path path;
  bool literal = false;
};

// The places a sandboxed command's rules are made of, for one project, cage and temporary
// folder. The Seatbelt profile is written from these lists; the Linux sandbox builds its
// mounts from the same lists.
struct Places {
  std::string cage;                  // read, write or net
  std::vector<Place> roots;          // project folders: readable; writable in write and net
  std::vector<Place> temp;           // the command's temporary folder: readable and writable
  std::vector<Place> git;            // the git directories serving the project
  std::vector<Place> tools;          // toolchain folders of the home folder: readable
  std::vector<Place> guard;          // protected places: never writable (here: never landed)
  std::vector<Place> private_home;   // private home places: unreadable (not in net)
  std::vector<Place> data;           // the application's data folder: unreadable (not in net)
  std::vector<Place> allowed;        // readable exceptions below the private places (not in net)
  std::vector<Place> gitconfig;      // ~/.gitconfig: readable
  std::vector<Place> credentials;    // cargo credentials: unreadable
  std::vector<Place> caches;         // package caches: writable (net only)
  // Linux private places of mode::linux_private_names (not in net): not part of the Seatbelt
  // profile, unreadable in the Linux sandbox.
  std::vector<Place> linux_private;
  // In the write cage the system's shared temporary folder (/private/tmp; /tmp here) is
  // writable too; in the net cage all user folders (/Users, /Volumes, /private/tmp) are
  // unreadable instead of the private places, except what the lists above open.
};

// An existing place: its canonical path and whether it is a folder.
struct Entry {
  std::filesystem::path path;
  bool folder = false;
};

// What the file system holds at a path: the place it resolves to, or none when nothing is
// there.
using Look = std::function<std::optional<Entry>(const std::filesystem::path&)>;

// The real file system.
std::optional<Entry> look(const std::filesystem::path& path);

// Facts beside the places that the Linux layer needs.
struct Survey {
  std::filesystem::path home;                // canonical home folder
  std::filesystem::path data;                // the application's data folder (canonical)
  // Places in the home folder the read and write cages hide: entries named like keys or
  // secrets, and folders the walk for them did not reach in time.
  std::vector<std::filesystem::path> home_secrets;
};

// Gathers the survey for the places: for the read and write cages, the home folder's secret
// names (see secrets_walk.h: kept between calls, bounded in time).
Survey survey(const Places& places, const std::filesystem::path& home,
              const std::filesystem::path& data);

// Places hidden in every cage beside the lists: the per-user runtime folders (session bus,
// keyring and agent sockets).
extern const std::vector<std::filesystem::path> hidden_everywhere;
// What the net cage hides instead of the private places: user folders, removable media and
// the shared temporary folder.
extern const std::vector<std::filesystem::path> hidden_in_net;

// The arguments between "bwrap" and "/bin/sh" for a caged command. The whole system is seen
// read-only; the read and write cages hide the private places, the data folder and the
// credentials (the readable exceptions shown again), the net cage hides the home folder,
// user folders, media and /tmp (the project, tools, git folders, caches and ~/.gitconfig
// shown again); the write and net cages write the project folders and git folders (the
// helper's overlays there), the write cage also /tmp, the net cage also the package caches
// (overlays too, or left out of `caches` by the caller);
// the command's temporary folder is writable in every cage. The read and write cages get no
// network; the net cage keeps the helper's and reads its name servers from descriptor
// kResolverFd (the text of `resolver`). Places that do not exist are left out. Every form
// bubblewrap runs drops all capabilities and keeps the kernel's tunables (/proc/sys, /sys)
// read-only: started by root, file permissions alone would let a command write them.
std::vector<std::string> bwrap_args(const Places& places, const Survey& survey,
                                    const Look& look = sandbox::look);

// A place a writing cage hides in its own namespace: an empty read-only folder over a folder,
// the null device over a file.
struct Hide {
  std::filesystem::path path;
  bool folder;
};

// The writing cages' form of bwrap_args: each hidden place with nothing shown or written
// again inside it is made in the cage's own namespace (`hides`), with one mount call under
// the overlays; bubblewrap would read the whole mount table once or twice for each. Its
// recursive binds carry those mounts into the cage, read-only and locked.
struct CageArgs {
  std::vector<Hide> hides;
  std::vector<std::string> bwrap;
};
CageArgs cage_args(const Places& places, const Survey& survey, const Look& look = sandbox::look);

// The arguments for a command without a cage in local-only mode: everything as it is, but
// no network at all, no capabilities and read-only kernel tunables.
std::vector<std::string> local_only_args();

// The descriptor bubblewrap reads the net cage's /etc/resolv.conf from.
inline constexpr int kResolverFd = 4;
// pasta, and the address in the net cage whose DNS queries it forwards to the host's first
// name server.
inline constexpr const char* kPasta = "/usr/bin/pasta";
inline constexpr const char* kDnsAddress = "169.254.1.53";

// One folder a writing cage writes through an overlay: the real folder below, the command's
// upper and work folders (empty, on a file system with user extended attributes) above.
struct Overlay {
  std::filesystem::path folder, upper, work;
};

// The write cage's namespaces, entered by the command's own process between fork and exec,
// before bubblewrap starts there: a user and mount namespace of its own with an overlay at each
// folder (none of them inside another), then the hidden places of cage_args, and no network.
// It must outlive the start of every child it is given to.
class CageEntry {
 public:
  CageEntry(std::vector<Overlay> overlays, std::vector<Hide> hides);
  CageEntry(const CageEntry&) = delete;
  CageEntry& operator=(const CageEntry&) = delete;

  // Makes the child of `o` enter it; its working folder is then named again inside (this
  // process's own where `o` names none).
  void give(proc::Options& o) const;

 private:
  std::vector<Overlay> folders_;
  std::vector<Hide> hidden_;
  std::vector<tovo_cage_overlay> overlays_;
  std::vector<tovo_cage_hide> hides_;
  tovo_cage_entry entry_{};
};

// The helper program: the one named by use_helper, else beside this program's executable,
// else the one built with it.
const std::string& helper();

// Tests that run rows as another user name a copy of the helper that user can reach (the
// build tree may lie in a folder closed to it); none gives back the one found. The text must
// outlive every later call of `helper`.
void use_helper(const std::string* path);

// A network made ahead of need for one net command: a user and network namespace joined to
// the outside by pasta (pasta_args), held by a helper process of this program's user until the
// object goes. pasta takes most of a second to start on some machines; a command that finds
// one ready starts as fast as the write cage. Never given to two commands: whoever takes it
// ends it, and the next one is made in the background (make_net_spare).
class NetSpare {
 public:
  NetSpare(proc::Child holder, std::string facts) : holder_(std::move(holder)), facts_(std::move(facts)) {}
  NetSpare(const NetSpare&) = delete;
  NetSpare& operator=(const NetSpare&) = delete;
  ~NetSpare();  // ends the holder, and pasta with it

  // Descriptors of its user and network namespaces, opened now; false when it is gone (the
  // holder or pasta ended).
  bool open(UniqueFd& user, UniqueFd& net);
  // What the host's network looked like when it was made (host_network).
  const std::string& facts() const { return facts_; }

 private:
  proc::Child holder_;
  std::string facts_;
};

// The descriptors the helper joins a spare's namespaces by (after bubblewrap's 3 and 4).
inline constexpr int kSpareUserFd = 5;
inline constexpr int kSpareNetFd = 6;

// The host's addresses, routes and name servers, which pasta copies into a namespace at its
// start: a spare made before they changed is not used.
std::string host_network();

// The spare, for one command: a ready one at once, one being made when this caller is the
// first to wait for it (within `limit`); none otherwise, or when the host's network changed
// since it was made (it is ended then). A process forked from this one has none of its
// parent's.
std::unique_ptr<NetSpare> take_net_spare(std::chrono::milliseconds limit = std::chrono::seconds(10));

// Starts making a spare in the background, unless one is ready or being made. A failure only
// leaves none: the next net command makes its network itself.
void make_net_spare();

// Whether a spare is ready within `limit`, without taking it (for measurements).
bool net_spare_ready(std::chrono::milliseconds limit);

// The program and arguments that come before "bwrap" for the net cage: the helper with an
// overlay at each folder (none of them inside another), then the hidden places of cage_args,
// and with `net` the network namespace (without, the helper only enters the other two):
// with `joined` the spare's, whose namespaces the helper gets as kSpareUserFd and kSpareNetFd,
// else one of its own joined by pasta (pasta_args).
std::vector<std::string> helper_args(const std::vector<Overlay>& overlays, const std::vector<Hide>& hides, bool net,
                                     bool joined = false);

// pasta for the net cage: the namespace's interface set up like the host's, no port forwarded
// in either direction (what the command binds is reachable from nowhere outside it, and the
// host's loopback from nowhere inside), the gateway's address not mapped to the host, and DNS
// queries to kDnsAddress forwarded to the host's name server.
std::vector<std::string> pasta_args();

// The net cage's /etc/resolv.conf: pasta's forwarder as the one name server, with the host's
// search domains and options (`host` is the host's file).
std::string resolver(std::string_view host);

// Whether a cage can be made here at all: bubblewrap starts, user namespaces work and the
// confinement takes. Found once by running an empty command in a cage (tens of
// milliseconds; the first caller waits for it), then kept for the life of the process.
bool usable();

// The answer of `usable` when the probe has run, none before. Never waits.
std::optional<bool> usable_known();

// Whether the writing cages can be made here: a cage is usable, and a command's process mounts
// an overlay (Linux 5.11 in a user namespace, with user extended attributes on the upper
// folder's file system) whose upper folder is in the data folder. Found once, by writing
// through one in the data folder, then kept. Where it is false, a command that needs a
// writing cage is one that cannot be caged.
bool writable(const std::filesystem::path& data);

// Whether the net cage can be made here: the writing cages can, pasta is installed and this
// user may open the tun device it makes the namespace's interface with.
bool net_possible(const std::filesystem::path& data);

// Tests act out another system: the values given here replace what the probes answer; none
// gives the real answer back.
struct Pretend {
  std::optional<bool> usable = std::nullopt;
  std::optional<bool> writable = std::nullopt;
};
void pretend(const Pretend& p);

// Runs `body` on a thread of its own, confined from its start together with every process
// it starts, and waits for it (exceptions of `body` pass through): no new privileges; no
// io_uring (ENOSYS, so its users fall back to plain calls) and no key calls (keyctl,
// add_key, request_key); sockets only of IPv4 and IPv6 with TCP, UDP or ICMP, and route
// netlink; local (AF_UNIX) sockets only as connected stream or packet pairs (socketpair),
// never by socket() nor as datagram pairs, so no socket file, abstract name or datagram
// socket of the host is reachable. Refusals are errors, never a killed process. Throws Error
// when the confinement cannot be set. Blocks: keep it off the GTK thread.
void run_confined(const std::function<void()>& body);

}  // namespace tovo::sandbox
