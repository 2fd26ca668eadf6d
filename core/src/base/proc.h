// Child processes: the one way the core starts programs (shell commands, git, agent
// programs, MCP servers, llama-server).
//
// Every child is started (vfork, then exec) in a session of its own (so it leads its own
// process group, whose id is its pid, and has no controlling terminal), with
// an empty signal mask and every signal at its default action (SIGPIPE included), with
// only descriptors 0, 1 and 2 open: anything else this process has open, close-on-exec or
// not, stays behind, and with what this process had before its entry changed it (see
// "What children inherit" below). Its exit is watched through a pidfd. Releasing a Child kills the whole
// group with SIGKILL and reaps the leader, so no child outlives its owner and no zombie is
// left. Nothing ties a child to the thread that started it (no parent-death signal), so a
// long-lived child may be started from a short-lived thread.
//
// Calls that wait are blocking: keep them off the GTK main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace tovo::proc {

// How a child ended.
struct Exit {
  int code = 0;    // the exit code, when signal is 0
  int signal = 0;  // the signal that ended it, or 0
  bool success() const { return signal == 0 && code == 0; }
};

// Where the child's standard output or standard error goes.
struct Sink {
  enum class Kind { pipe, null, fd };
  Kind kind = Kind::pipe;
  int fd = -1;  // Kind::fd: a descriptor of the caller (a log file), duplicated into the child

  static Sink pipe() { return {}; }
  static Sink null() { return {Kind::null, -1}; }
  static Sink to(int fd) { return {Kind::fd, fd}; }
};

struct Options {
  // The program and its arguments. A program name without a slash is looked up in this
  // process's PATH; with a slash it is a path (relative to `cwd` when that is set).
  std::vector<std::string> argv;
  // Working folder of the child; empty: this process's.
  std::string cwd;
  // The whole environment of the child ("NAME=value" entries) when set; otherwise this
  // process's environment with `env_changes` applied (a name with no value is removed).
  std::optional<std::vector<std::string>> env;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  // Standard input. Unset: the null device. Set: a pipe; run() writes this text and closes
  // it, spawn() writes it first and leaves the pipe open for write_stdin().
  std::optional<std::string> input;
  Sink out = Sink::pipe();
  Sink err = Sink::pipe();
  // run() only: the time limit (zero: none), and the bytes kept per stream: output is read
  // in chunks of up to 8192 bytes and a chunk is kept whole while fewer than `output_limit`
  // bytes are held; later chunks are read and dropped (zero: no limit).
  std::chrono::milliseconds time_limit{0};
  size_t output_limit = 0;
  // Ends everything the program starts, not only its process group: a small helper process
  // stands between this process and the program, takes over whatever the program leaves
  // behind (it is their subreaper: `setsid cmd &` and double forks end up its children), and
  // once the program exits, or this process stops it or goes away, kills and reaps every
  // one of them before it exits itself with the program's exit. argv[0] must be a path.
  // The program can kill or stop its helper (it is its parent, of the same user): so with
  // the first such start this process becomes a child subreaper too. A helper found
  // stopped is killed; once it is dead, whatever it held (what came to this process and all
  // that still runs below it, and its whole session) is stopped, then killed and reaped here
  // (see Result::cut_off). Orphans of every other child come here as well: a thread of this
  // process reaps them when they end and does not kill them, except one in a session of its
  // own that started after the helper, when the helper was killed or stopped. Where this
  // process may make cgroups below its own (see "Cgroups" below), the helper and all that
  // the program starts run in a cgroup of their own, ended whole at once at the end.
  bool reap_all = false;
  // Descriptors of the caller (pipes the program reports on or waits on) the child gets as
  // its descriptors 3, 4, … in this order. Not with reap_all.
  std::vector<int> pass_fds;
  // A step the child takes between fork and exec, given `in_child_arg`, once its descriptors
  // are in place and before it enters `cwd` (a step that changes what names mean, as a mount
  // namespace does, is followed by that). The child runs on this process's memory then, while
  // other threads of it go on: the step makes only plain system calls, takes no lock and
  // allocates nothing. It ends the child itself where it fails. Not with reap_all.
  void (*in_child)(const void* arg) = nullptr;
  const void* in_child_arg = nullptr;
};

// What run() saw.
struct Result {
  Exit exit;        // after a stop or a time-out usually signal 9
  std::string out;  // standard output (empty unless Sink::pipe)
  std::string err;  // standard error (empty unless Sink::pipe)
  bool timed_out = false;
  bool stopped = false;
  bool truncated = false;  // some output went over output_limit and was dropped
  // reap_all: the helper was killed or stopped by what it ran, and this process ended what
  // it held.
  bool cut_off = false;
  // With cut_off: something the helper held was not seen stopped within a few seconds, still
  // ran after the kills, or still moved (new processes ending and starting) when the sweep's
  // bound of 60 s came. It was killed too, but what it started meanwhile may run on.
  bool uncaught = false;
};

// Runs a program to its end and collects its output. It returns as soon as the program
// itself exits: then the whole process group is killed and only what already sits in the
// pipes is read, so a command that left something running in the background
// (`sh -c 'sleep 1000 & echo x'`) returns at once and leaves nothing behind. A stop or the
// time limit kills the group as well and sets `stopped` or `timed_out` (output read so far
// is kept). Throws Error with the system's text when the program cannot be started
// (missing program or working folder) or a wait fails.
Result run(const Options& options, std::stop_token stop = {});

// One line of a stream, or why there is none.
struct Line {
  WaitStatus status = WaitStatus::closed;  // ready, closed (end of stream), stopped, timed_out
  std::string text;                        // with ready: the line without "\n" (and "\r")
};

// The reading end of a child's output pipe. Owns its descriptor, so it may be moved to
// another thread and outlive the Child: it sees the end of the stream once the child's
// group is gone. One thread at a time.
class Reader {
 public:
  Reader() = default;
  explicit Reader(int fd);  // takes ownership; the descriptor is made non-blocking
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The next line. A last line without a line feed is returned before the end of stream.
  // Lines already buffered are returned even after a stop. Throws Error on a read error.
  Line read_line(std::stop_token stop = {}, Clock::time_point deadline = no_deadline);
  // Lines longer than `max` bytes (without their line feed) are read to their end and
  // dropped whole, never held: the memory a line takes stays within `max` and one read.
  void limit_lines(size_t max) { max_line_ = max; }
  // Lines longer than `max` bytes are given as their first `max` bytes; the rest is read to
  // the line's end and dropped (a character may be cut at the end).
  void cut_lines(size_t max) {
    max_line_ = max;
    cut_ = true;
  }

  void close();

 private:
  // Waits until the descriptor is readable; ready, stopped or timed_out.
  WaitStatus wait_readable(const std::stop_token& stop, Clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;  // read but not yet returned: buf_[pos_, end)
  size_t pos_ = 0;
  size_t scanned_ = 0;  // bytes after pos_ known to hold no line feed
  size_t max_line_ = SIZE_MAX;
  bool skipping_ = false;  // inside a line over max_line_: its bytes are dropped up to its end
  bool cut_ = false;       // a line over max_line_ is given cut instead of dropped
  bool eof_ = false;
  std::unique_ptr<Waker> waker_;  // made on the first wait with a stop token
};

// A running child. Movable, not copyable. The owning thread writes, reads and waits; the
// streams taken out with take_stdout()/take_stderr() may be read by other threads.
class Child {
 public:
  Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;  // releases the child held before
  ~Child();                            // kill_group() and reap, unless detached

  pid_t pid() const;
  bool valid() const;

  // Writes all of `data` to standard input. Returns ready, or stopped or timed_out when the
  // stop or the deadline came while the pipe was full (part of the data may have been
  // written: `written`, when given, receives how much). Throws Error with the system's text
  // when the pipe is closed or gone (the child exited) or there is no stdin pipe. Never
  // raises SIGPIPE. Writers from several threads are serialised: each write goes out whole.
  WaitStatus write_stdin(std::string_view data, std::stop_token stop = {},
                         Clock::time_point deadline = no_deadline, size_t* written = nullptr);
  // Closes standard input, so the child reads the end of input. Idempotent.
  void close_stdin();

  // The next line of standard output (see Reader::read_line).
  Line read_line(std::stop_token stop = {}, Clock::time_point deadline = no_deadline);
  // Takes a stream out of the child, to be read on another thread.
  Reader take_stdout();
  Reader take_stderr();

  // SIGKILL to the whole process group (with reap_all: first everything the helper took
  // over, the helper waited for up to a few seconds). Harmless when it is gone already.
  void kill_group();
  // Waits for the child to exit and returns how it ended; nothing on a stop or at the
  // deadline. The leader stays a zombie until release, so kill_group() keeps targeting
  // the right group.
  std::optional<Exit> wait(std::stop_token stop = {}, Clock::time_point deadline = no_deadline);

  // Gives the child up: release will neither kill it nor reap it (a helper process meant to
  // outlive this one).
  void detach();

  struct Impl;  // private to proc.cpp

 private:
  friend Child spawn(const Options& options);
  friend Result run(const Options& options, std::stop_token stop);
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts a long-lived child (MCP server, agent program, llama-server). Throws Error with the
// system's text when it cannot be started. time_limit and output_limit are not used.
Child spawn(const Options& options);

// This process's environment as "NAME=value" entries, for building a whole environment:
// without the variables this process set for itself (see set_own_variable).
std::vector<std::string> environment();

// ---- Cgroups ----
//
// Where the system lets this process make cgroups below its own (cgroup v2 with cgroup.kill,
// Linux 5.14; a systemd user manager gives each user's programs such a subtree,
// user@UID.service and below), each reap_all command runs in a cgroup of its own, made there
// and removed at its end: cgroup.kill ends everything in it at once, also what its command
// started after killing or stopping its helper; the sweep still follows, for what moved
// itself out of the cgroup (its user may write the cgroups around it). This process itself
// never moves. The first reap_all start looks once whether it may; where it
// may not, or a helper's move is refused, commands go without one, ended by the helper and
// the sweep as before.

// Where commands' cgroups are made from now on: below `folder`, a cgroup v2 folder this
// process may write; nowhere when it is empty; with nothing, looked for again at the next
// start. For tests.
void set_cgroup_parent(std::optional<std::string> folder);

// ---- What children inherit ----
//
// The program's entry changes its own process in two ways its children must not inherit:
// it raises its soft limit on open descriptors (a server holding many connections needs
// them, and a user's program started from here may rely on the usual limit: select() breaks
// on descriptors past 1024), and it sets variables meant for its page's web process. Every
// child started here (also through reap_all) gets the soft limit this process had before it
// raised it, and none of the variables it set for itself. Both calls are meant for the
// program's entry, before any thread starts; later calls take effect for later children.

// Raises this process's soft limit on open descriptors to its hard limit; the soft limit
// found is the one children get. Throws Error with the system's text when the limit cannot
// be read or set.
void raise_descriptor_limit();

// Sets `name` to `value` in this process's environment when it is unset; a value already
// there (the user's) is kept and passed on as before. A value set here is this process's own:
// children do not get it, while libraries that start processes of their own (WebKit) do.
void set_own_variable(const std::string& name, const std::string& value);

}  // namespace tovo::proc
