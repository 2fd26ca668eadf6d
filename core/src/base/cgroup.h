// A cgroup of its own for a command run with reap_all, where the system lets this process
// make one: everything the command starts stays in it, whatever session or group it makes
// for itself, and cgroup.kill ends all of it at once, also a process inside fork(), whose
// child would otherwise appear after the last look at /proc. Only cgroup v2, with the
// kernel's cgroup.kill (Linux 5.14).
//
// This process itself never moves: a command's cgroup is made below this process's own (a
// systemd user manager gives each user's programs a subtree they may write, user@UID.service
// and below), and only the command's helper moves into it. Any thread may call these.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/lib.h"
#include "base/sync.h"

namespace tovo::proc {

// The folder of this process's own cgroup v2 (the hierarchy's mount point joined with this
// process's place in it), whether or not this process may write there; nothing without
// cgroup v2.
std::optional<std::string> own_cgroup();

// The folder of this process's own cgroup where commands' cgroups can be made below it:
// cgroup v2 is mounted, this process is not in the hierarchy's root (a machine's top, never
// made this process's), the folder and its cgroup.procs are writable (moving a process from
// this cgroup to one below needs both), its cgroup.subtree_control is empty (so that it may
// hold processes and cgroups at once) and a cgroup made there has cgroup.kill. Nothing
// otherwise. Reads /proc and tries one cgroup, made and removed at once.
std::optional<std::string> delegated_cgroup();

// A command's cgroup. Movable; released, it ends what is left in it and removes itself.
class CommandCgroup {
 public:
  // A new cgroup below `parent`, with its cgroup.procs open for writing: nothing when it
  // cannot be made there or has no cgroup.kill.
  static std::optional<CommandCgroup> make(const std::string& parent);

  CommandCgroup(CommandCgroup&& other) noexcept;
  CommandCgroup& operator=(CommandCgroup&&) noexcept;
  CommandCgroup(const CommandCgroup&) = delete;
  CommandCgroup& operator=(const CommandCgroup&) = delete;
  ~CommandCgroup();

  const std::string& path() const { return path_; }
  // cgroup.procs, open for writing (close-on-exec): a process that writes "0" to it moves
  // itself into this cgroup, with all its threads.
  int procs() const { return procs_.get(); }
  // Whether any process is in it now.
  bool populated() const;
  // Kills every process in it at once and waits, up to `bound`, until it is empty; then
  // removes it. False when it did not empty in time or could not be killed (it stays then).
  bool end(Clock::duration bound);

 private:
  CommandCgroup(std::string path, UniqueFd procs, UniqueFd events)
      : path_(std::move(path)), procs_(std::move(procs)), events_(std::move(events)) {}
  std::string path_;  // empty once removed
  UniqueFd procs_;
  UniqueFd events_;  // cgroup.events: its "populated" line, and a change of it wakes poll
};

}  // namespace tovo::proc
