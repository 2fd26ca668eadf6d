// The Linux sandbox of shell commands: the same cages and path lists the Seatbelt profile is
// written from (Places), enforced with bubblewrap, plus what bubblewrap cannot do
// itself (closing local TCP ports with Landlock; refusing io_uring, the key calls and every
// socket but plain IP, route netlink and connected local pairs with seccomp; keeping the net
// cage's servers on the loopback addresses), applied to the thread that starts bubblewrap so
// that everything in the sandbox inherits it.
//
// bwrap_args is pure: it turns the places and what the file system holds at them into
// bubblewrap's arguments. survey and look read the disk; run_confined runs a body on a
// confined thread of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  std::vector<Place> guard;          // protected places: never writable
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
  // ".git" folders below a project folder, whose hooks and configuration the writing cages
  // keep read-only; found by the caller's walk of the project (tools/guard.h).
  std::vector<std::filesystem::path> nested_git;
  // Places in the home folder the read and write cages hide: entries named like keys or
  // secrets, and folders the walk for them did not reach in time.
  std::vector<std::filesystem::path> home_secrets;
};

// Gathers the survey for the places: for the read and write cages, the home folder's secret
// names (see secrets_walk.h: kept between calls, bounded in time). nested_git is left empty.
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
// shown again); the write and net cages write the project folders and git folders, the
// write cage also /tmp, the net cage also the package caches; protected places that exist
// are kept read-only; the command's temporary folder is writable in every cage. The read and
// write cages get no network. Places that do not exist are left out. Every form bubblewrap
// runs drops all capabilities and keeps the kernel's tunables (/proc/sys, /sys) read-only:
// started by root, file permissions alone would let a command write them.
std::vector<std::string> bwrap_args(const Places& places, const Survey& survey,
                                    const Look& look = sandbox::look);

// The arguments for a command without a cage in local-only mode: everything as it is, but
// no network at all, no capabilities and read-only kernel tunables.
std::vector<std::string> local_only_args();

// The Landlock ABI version of the running kernel, 0 when Landlock is not available.
int landlock_abi();

// Whether the kernel lets the net cage close `closed_ports` (Landlock ABI 4, Linux 6.7).
bool ports_closable();

// Whether the net cage can be made here: the ports close (ports_closable) and this process
// can check the cage's binds (seccomp user notification with killable waits and
// pidfd_getfd, Linux 5.19; a ptrace policy that lets a process reach its own descendants).
// The second is found once by a bind in a confined child, then kept. Where it is false, a
// net-cage command is one that cannot be caged.
bool net_possible();

// Whether a cage can be made here at all: bubblewrap starts, user namespaces work and the
// confinement takes. Found once by running an empty command in a cage (tens of
// milliseconds; the first caller waits for it), then kept for the life of the process.
bool usable();

// The answer of `usable` when the probe has run, none before. Never waits.
std::optional<bool> usable_known();

// Tests act out another system: the values given here replace what the kernel and the probe
// answer; none gives the real answer back.
struct Pretend {
  std::optional<int> landlock_abi = std::nullopt;
  std::optional<bool> usable = std::nullopt;
  std::optional<bool> binds_checkable = std::nullopt;  // the half of net_possible past the ports
};
void pretend(const Pretend& p);

// The five local ports a net-cage command may not connect to (the gateway, phone access and
// the companion and debugger ports).
extern const std::vector<uint16_t> closed_ports;

// Runs `body` on a thread of its own, confined from its start together with every process
// it starts, and waits for it (exceptions of `body` pass through): no new privileges; no
// io_uring (ENOSYS, so its users fall back to plain calls) and no key calls (keyctl,
// add_key, request_key); sockets only of IPv4 and IPv6 with TCP, UDP or ICMP, and route
// netlink; local (AF_UNIX) sockets only as connected stream or packet pairs (socketpair),
// never by socket() nor as datagram pairs, so no socket file, abstract name or datagram
// socket of the host is reachable. Refusals are errors, never a killed process.
// With `net` (the net cage, which keeps the host's network): no TCP connection to
// closed_ports, and a socket binds or listens on a loopback address only. This process
// answers each bind and listen of the cage itself while `body` runs, with the address it
// read and checked, so a caller cannot change it after the check; a wildcard or another
// interface's address is refused with EPERM, and listen() on a socket never bound binds it
// to the loopback address of its family instead of every interface. A socket may not narrow
// the ports it picks from (IP_LOCAL_PORT_RANGE: EPERM), so port 0 on the wildcard, or a
// datagram socket's first send, never takes a port of the command's choice. 32-bit programs
// may not bind, listen or set socket options through socketcall there.
// Throws Error when the confinement cannot be set, and for `net` where !net_possible().
// Blocks: keep it off the GTK thread.
void run_confined(bool net, const std::function<void()>& body);

}  // namespace tovo::sandbox
