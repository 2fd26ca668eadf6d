// tovo-cage: starts the net cage's bubblewrap in a user and mount namespace of its own, in which
// each folder the cage may write is an overlay: the real folder below, the command's private
// upper folder above (cage_enter.h). What the command writes there lands in the upper folder
// only, and the program lands it itself once nothing of the cage runs. The net cage needs a
// process of its own: pasta joins the namespace by a process in it, and the network made ahead
// of need is held by one. The write cage's command enters its namespaces itself, without it.
//
//   tovo-cage [--overlay FOLDER UPPER WORK]... [--hide-folder PATH | --hide-file PATH]...
//             [--net PASTA ARG... -- | --join USERFD NETFD] -- BWRAP ARG...
//   tovo-cage --spare PASTA ARG... --
//
// Each --hide-folder becomes an empty read-only folder, each --hide-file the null device
// read-only, mounted over the overlays: bubblewrap's recursive binds carry them into the cage,
// where they are locked like the overlays. One mount call each; bubblewrap would read the
// whole mount table for every one.
//
// With --net the namespace gets a network of its own as well, joined to the outside by pasta
// (user-mode networking, started here with the arguments given and this namespace's process);
// PROGRAM must then be bubblewrap, which gets `--block-fd` and runs the command once pasta has
// set the network up. Without it PROGRAM replaces this program (same process); with it this
// program waits for bubblewrap, ends pasta and exits as bubblewrap did. Descriptors 0 to 4
// pass to PROGRAM (3: bubblewrap's info descriptor, 4: the net cage's name servers). A failure
// to set the cage up writes a line to standard error and exits with 125; nothing of the
// command has run then.
//
// pasta takes most of a second to start on some machines (it touches tens of megabytes of
// buffers first, and a first touch of memory is dear there), so the program keeps one network
// made ahead of need: --spare makes a user and network namespace joined by pasta, writes
// "ready" and a line feed once pasta has set it up, and holds it until its standard input ends
// or pasta does (then it ends pasta and exits). A command then takes it whole with --join,
// given descriptors of that namespace's user and network namespaces (which it closes): the
// network must be another than this program's own and belong to that user namespace, else
// nothing runs. PROGRAM then replaces this program.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cage_enter.h"

// The descriptor bubblewrap waits on in the net cage (0 to 4 are the caller's).
enum { kMaxOverlays = 64, kPastaWaitMs = 10000, kGateFd = 5 };

// Exits as the child ended: with its code, or by its signal.
static void exit_as(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  signal(sig, SIG_DFL);
  prctl(PR_SET_DUMPABLE, 0);  // no core for a signal that was the command's
  kill(getpid(), sig);
  _exit(128 + sig);
}

static int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

// A child that ends with this process, whichever way this process ends.
static pid_t fork_tied(void) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) tovo_cage_fail("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(TOVO_CAGE_SETUP_FAILED);
  }
  return pid;
}

// pasta on its way: its process, and the named pipe its pid file is.
struct Pasta {
  pid_t pid;
  int ready;
  char folder[PATH_MAX], pidfile[PATH_MAX];
};

// Starts pasta for the namespace of `target`; with `go` >= 0 pasta starts only once a byte
// comes on that descriptor, so the namespace may be made after this fork. pasta writes its pid
// file once the namespace's interface, addresses and routes are in place: the pid file is a
// named pipe in a private folder made in `near` (pasta opens it after joining the namespace,
// where this process's own descriptors are out of its reach).
static void fork_pasta(struct Pasta* out, char** args, int count, pid_t target, const char* near, int go) {
  char ids[64], pid[32];
  if (snprintf(out->folder, sizeof out->folder, "%s/pasta-XXXXXX", near) >= (int)sizeof out->folder ||
      !mkdtemp(out->folder))
    tovo_cage_fail("mkdtemp");
  snprintf(out->pidfile, sizeof out->pidfile, "%s/pid", out->folder);
  if (mkfifo(out->pidfile, 0600) != 0) tovo_cage_fail("mkfifo");
  out->ready = open(out->pidfile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (out->ready < 0) tovo_cage_fail(out->pidfile);
  snprintf(ids, sizeof ids, "%u:%u", (unsigned)getuid(), (unsigned)getgid());
  snprintf(pid, sizeof pid, "%d", (int)target);
  char** argv = calloc((size_t)count + 8, sizeof *argv);
  if (!argv) tovo_cage_fail("calloc");
  int n = 0;
  for (int i = 0; i < count; ++i) argv[n++] = args[i];
  // In the foreground, a child of this process and of its process group: it ends with the cage
  // whichever way the cage ends. Run as this user (pasta would turn root into nobody, who may
  // not join this user namespace).
  char* more[] = {"-f", "-P", out->pidfile, "--runas", ids, pid, NULL};
  for (char** m = more; *m; ++m) argv[n++] = *m;
  argv[n] = NULL;
  pid_t p = fork_tied();
  if (p == 0) {
    if (go >= 0) {
      char c;
      while (read(go, &c, 1) < 0 && errno == EINTR) {
      }
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) _exit(TOVO_CAGE_SETUP_FAILED);
    // pasta writes to the system log and standard error: neither is the command's output.
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv);
    _exit(TOVO_CAGE_SETUP_FAILED);
  }
  free(argv);
  out->pid = p;
}

// Waits until pasta has set the network up. Returns pasta's pid, or -1 when it failed or took
// too long (then it is ended). With `pidfd` the descriptor that tells pasta's end is kept there.
static pid_t wait_pasta(struct Pasta* p, int* pidfd) {
  int end = (int)syscall(SYS_pidfd_open, p->pid, 0);
  struct pollfd fds[2] = {{p->ready, POLLIN, 0}, {end, POLLIN, 0}};
  int got = 0;
  for (;;) {
    int r = poll(fds, end >= 0 ? 2 : 1, kPastaWaitMs);
    if (r < 0 && errno == EINTR) continue;
    got = r > 0 && (fds[0].revents & POLLIN);
    break;
  }
  close(p->ready);
  unlink(p->pidfile);
  rmdir(p->folder);
  if (got) {
    if (pidfd)
      *pidfd = end;
    else if (end >= 0)
      close(end);
    return p->pid;
  }
  if (end >= 0) close(end);
  kill(p->pid, SIGKILL);
  wait_for(p->pid);
  return -1;
}

// --spare: this process makes a user and network namespace, pasta (forked before, outside it)
// joins it to the outside, and the namespace is held until standard input ends or pasta ends.
static int spare(char** args, int count) {
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) tovo_cage_fail("pipe");
  struct Pasta pasta;
  fork_pasta(&pasta, args, count, getpid(), "/tmp", go[0]);
  close(go[0]);
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) tovo_cage_fail("unshare");
  tovo_cage_map_ids(uid, gid);
  tovo_cage_loopback_up();
  if (write(go[1], "g", 1) != 1) tovo_cage_fail("write");  // pasta starts
  close(go[1]);
  int end = -1;
  if (wait_pasta(&pasta, &end) < 0) {
    fprintf(stderr, "tovo-cage: pasta не подключил сеть\n");
    _exit(TOVO_CAGE_SETUP_FAILED);
  }
  signal(SIGPIPE, SIG_IGN);
  if (write(1, "ready\n", 6) != 6) tovo_cage_fail("write");
  struct pollfd fds[2] = {{0, POLLIN, 0}, {end, POLLIN, 0}};
  for (;;) {
    int r = poll(fds, end >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents) break;
    char buf[64];
    if (fds[0].revents && read(0, buf, sizeof buf) <= 0) break;
  }
  kill(pasta.pid, SIGKILL);
  wait_for(pasta.pid);
  return 0;
}

int main(int argc, char** argv) {
  struct tovo_cage_overlay overlays[kMaxOverlays];
  struct tovo_cage_hide* hides = calloc((size_t)argc, sizeof *hides);  // fewer than the arguments
  int hidden = 0;
  if (!hides) tovo_cage_fail("calloc");
  int count = 0, pasta = -1, pasta_count = 0, i = 1, join_user = -1, join_net = -1;
  if (argc > 2 && strcmp(argv[1], "--spare") == 0) {
    int n = 2;
    while (n < argc && strcmp(argv[n], "--") != 0) ++n;
    if (n > 2 && n == argc - 1) return spare(argv + 2, n - 2);
    i = argc;  // the usage below
  }
  while (i < argc && strcmp(argv[i], "--") != 0) {
    if (strcmp(argv[i], "--overlay") == 0 && i + 3 < argc && count < kMaxOverlays) {
      overlays[count++] = (struct tovo_cage_overlay){argv[i + 1], argv[i + 2], argv[i + 3]};
      i += 4;
    } else if ((strcmp(argv[i], "--hide-folder") == 0 || strcmp(argv[i], "--hide-file") == 0) &&
               i + 1 < argc) {
      hides[hidden++] = (struct tovo_cage_hide){argv[i + 1], strcmp(argv[i], "--hide-folder") == 0};
      i += 2;
    } else if (strcmp(argv[i], "--net") == 0 && pasta < 0) {
      pasta = ++i;
      while (i < argc && strcmp(argv[i], "--") != 0) ++i;
      pasta_count = i - pasta;
      if (pasta_count == 0 || i == argc) break;
      ++i;
    } else if (strcmp(argv[i], "--join") == 0 && pasta < 0 && join_user < 0 && i + 2 < argc) {
      char *end_user, *end_net;
      long user = strtol(argv[i + 1], &end_user, 10), net = strtol(argv[i + 2], &end_net, 10);
      if (*end_user || *end_net || argv[i + 1][0] == 0 || argv[i + 2][0] == 0 || user < 0 || net < 0 ||
          user > INT_MAX || net > INT_MAX)
        break;
      join_user = (int)user;
      join_net = (int)net;
      i += 3;
    } else {
      break;
    }
  }
  if (pasta >= 0 && join_user >= 0) i = argc;  // one network or the other
  if (i >= argc - 1 || strcmp(argv[i], "--") != 0) {
    fprintf(stderr,
            "tovo-cage: usage: tovo-cage [--overlay FOLDER UPPER WORK]... [--hide-folder PATH | --hide-file PATH]... "
            "[--net PASTA ARG... -- | --join USERFD NETFD] -- PROGRAM ARG...\n       tovo-cage --spare PASTA ARG... "
            "--\n");
    return 2;
  }
  char** program = argv + i + 1;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) tovo_cage_fail("getcwd");
  struct tovo_cage_entry entry = {.new_net = pasta >= 0,
                                  .join_user = join_user,
                                  .join_net = join_net,
                                  .overlays = overlays,
                                  .overlay_count = count,
                                  .hides = hides,
                                  .hide_count = hidden};

  if (pasta < 0) {
    // With --join the network is the spare's, set up already.
    tovo_cage_enter(&entry);
    // The working folder is taken again by name: the overlay now covers the real one.
    if (chdir(cwd) != 0) tovo_cage_fail(cwd);
    execv(program[0], program);
    tovo_cage_fail(program[0]);
  }

  // The namespace needs a process that pasta can join: a child sets it up, says so, and
  // starts bubblewrap at once, which sets the cage up while pasta sets the network up, and runs
  // the command only once it reads the go on its block descriptor (kGateFd).
  int ready[2], gate[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(gate, O_CLOEXEC) != 0) tovo_cage_fail("pipe");
  int args = 0;
  while (program[args]) ++args;
  char** bwrap = calloc((size_t)args + 3, sizeof *bwrap);
  char gate_fd[16];
  snprintf(gate_fd, sizeof gate_fd, "%d", kGateFd);
  if (!bwrap) tovo_cage_fail("calloc");
  bwrap[0] = program[0];
  bwrap[1] = "--block-fd";
  bwrap[2] = gate_fd;
  for (int k = 1; k < args; ++k) bwrap[k + 2] = program[k];
  pid_t child = fork_tied();
  if (child == 0) {
    close(ready[0]);
    close(gate[1]);
    tovo_cage_enter(&entry);
    if (write(ready[1], "r", 1) != 1) _exit(TOVO_CAGE_SETUP_FAILED);
    close(ready[1]);
    if (gate[0] == kGateFd ? fcntl(kGateFd, F_SETFD, 0) != 0 : dup2(gate[0], kGateFd) != kGateFd) tovo_cage_fail("dup2");
    if (chdir(cwd) != 0) tovo_cage_fail(cwd);
    execv(bwrap[0], bwrap);
    tovo_cage_fail(bwrap[0]);
  }
  close(ready[1]);
  close(gate[0]);
  char c = 0;
  ssize_t n;
  while ((n = read(ready[0], &c, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) exit_as(wait_for(child));  // it failed and said why
  // The pid file's folder: beside the layers, which are private to the command; /tmp without.
  char near[PATH_MAX] = "/tmp";
  if (count > 0 && snprintf(near, sizeof near, "%s", overlays[0].work) < (int)sizeof near) {
    char* slash = strrchr(near, '/');
    if (slash && slash != near) *slash = 0;
  }
  struct Pasta started;
  fork_pasta(&started, argv + pasta, pasta_count, child, near, -1);
  pid_t p = wait_pasta(&started, NULL);
  if (p < 0)
    // Without pasta the namespace has its loopback interface only: the command runs, offline.
    fprintf(stderr, "tovo-cage: pasta не подключил сеть, команда идёт без сети\n");
  signal(SIGPIPE, SIG_IGN);  // bubblewrap may have ended already
  if (write(gate[1], "g", 1) != 1 && errno != EPIPE) tovo_cage_fail("write");
  close(gate[1]);
  int status = wait_for(child);
  // pasta dies with this process too (its parent-death signal): no need to wait for it to
  // give back its memory.
  if (p > 0) kill(p, SIGKILL);
  exit_as(status);
}
