// tovo-cage: starts bubblewrap in a user and mount namespace of its own, in which each folder a
// writing cage may write is an overlay: the real folder below, the command's private upper
// folder above. What the command writes there lands in the upper folder only, and the program
// lands it itself once nothing of the cage runs. Debian 12's bubblewrap has no overlay of its
// own, and a process may enter a new user namespace only while it has a single thread: the
// program has many, and its children start with vfork, so this small program does it.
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
#include <linux/nsfs.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The descriptor bubblewrap waits on in the net cage (0 to 4 are the caller's).
enum { kSetupFailed = 125, kMaxOverlays = 64, kPastaWaitMs = 10000, kGateFd = 5 };

struct Overlay {
  const char* folder;
  const char* upper;
  const char* work;
};

struct Hide {
  const char* path;
  int folder;
};

static void fail(const char* what) {
  fprintf(stderr, "tovo-cage: песочница не настроилась: %s: %s\n", what, strerror(errno));
  _exit(kSetupFailed);
}

static void write_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail(path);
  size_t n = strlen(text);
  if (write(fd, text, n) != (ssize_t)n) fail(path);
  close(fd);
}

static int open_folder(const char* path) {
  int fd = open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(path);
  return fd;
}

// A new network namespace's loopback interface is down; pasta brings it up too, but the
// command has it even where pasta cannot start.
static void loopback_up(void) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) fail("lo");
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) fail("lo");
  close(fd);
}

// Joins the spare's user and network namespaces, refusing a network namespace that is this
// process's own or belongs to another user namespace: whatever the descriptors are, the command
// never runs in the host's network.
static void join(int user, int net) {
  struct stat own, theirs, owner, given;
  if (stat("/proc/self/ns/net", &own) != 0 || fstat(net, &theirs) != 0 || fstat(user, &given) != 0) fail("join");
  int owner_fd = ioctl(net, NS_GET_USERNS);
  if (owner_fd < 0) fail("join");
  if (fstat(owner_fd, &owner) != 0) fail("join");
  close(owner_fd);
  if ((own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino) || owner.st_dev != given.st_dev ||
      owner.st_ino != given.st_ino) {
    errno = EINVAL;
    fail("join");
  }
  if (setns(user, CLONE_NEWUSER) != 0) fail("setns");
  if (setns(net, CLONE_NEWNET) != 0) fail("setns");
  close(user);
  close(net);
}

// Writes the id maps of the user namespace this process just made: its own ids, nothing else.
static void map_ids(uid_t uid, gid_t gid) {
  char map[64];
  write_file("/proc/self/setgroups", "deny");
  snprintf(map, sizeof map, "%u %u 1\n", (unsigned)uid, (unsigned)uid);
  write_file("/proc/self/uid_map", map);
  snprintf(map, sizeof map, "%u %u 1\n", (unsigned)gid, (unsigned)gid);
  write_file("/proc/self/gid_map", map);
}

// Hides one place, named by a descriptor opened without following a link at its end: an
// empty read-only folder, or a copy of the null device's mount over a file, read-only and
// without devices (the file then opens for nobody), the flags that mount has kept.
static void hide(const struct Hide* h) {
  int place = open(h->path, O_PATH | O_NOFOLLOW | O_CLOEXEC | (h->folder ? O_DIRECTORY : 0));
  if (place < 0) fail(h->path);
  if (h->folder) {
    char target[64];
    snprintf(target, sizeof target, "/proc/self/fd/%d", place);
    if (mount("tmpfs", target, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=0755") != 0) fail(h->path);
  } else {
    struct mount_attr ro = {.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV};
    int null = open_tree(AT_FDCWD, "/dev/null", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    if (null < 0 || mount_setattr(null, "", AT_EMPTY_PATH, &ro, sizeof ro) != 0 ||
        move_mount(null, "", place, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
      fail(h->path);
    close(null);
  }
  close(place);
}

// Enters a user and mount namespace (and a network one with `net`) in which this process keeps
// its own ids, and mounts the overlays; with `join_user` the user and network namespaces are
// the spare's (join) and only the mount namespace is new. The namespace's mounts are private:
// nothing of them reaches the system's, and bubblewrap's namespace inside gets them locked, so
// the command cannot take one away to reach the real folder.
static void enter(uid_t uid, gid_t gid, int net, int join_user, int join_net, const struct Overlay* overlays,
                  int count, const struct Hide* hides, int hidden) {
  if (join_user >= 0) {
    join(join_user, join_net);
    if (unshare(CLONE_NEWNS) != 0) fail("unshare");
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | (net ? CLONE_NEWNET : 0)) != 0) fail("unshare");
    map_ids(uid, gid);
  }
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) fail("mount /");
  if (net && join_user < 0) loopback_up();
  for (int i = 0; i < count; ++i) {
    // Held open, the folders are named by descriptor: a folder's name may hold the commas and
    // colons the overlay's options are split at, and no link is followed on the way.
    int lower = open_folder(overlays[i].folder);
    int upper = open_folder(overlays[i].upper);
    int work = open_folder(overlays[i].work);
    char options[256], target[64];
    snprintf(options, sizeof options,
             "lowerdir=/proc/self/fd/%d,upperdir=/proc/self/fd/%d,workdir=/proc/self/fd/%d,userxattr", lower, upper,
             work);
    snprintf(target, sizeof target, "/proc/self/fd/%d", lower);
    if (mount("overlay", target, "overlay", 0, options) != 0) fail(overlays[i].folder);
    close(lower);
    close(upper);
    close(work);
  }
  for (int i = 0; i < hidden; ++i) hide(&hides[i]);
}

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
  if (pid < 0) fail("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(kSetupFailed);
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
    fail("mkdtemp");
  snprintf(out->pidfile, sizeof out->pidfile, "%s/pid", out->folder);
  if (mkfifo(out->pidfile, 0600) != 0) fail("mkfifo");
  out->ready = open(out->pidfile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (out->ready < 0) fail(out->pidfile);
  snprintf(ids, sizeof ids, "%u:%u", (unsigned)getuid(), (unsigned)getgid());
  snprintf(pid, sizeof pid, "%d", (int)target);
  char** argv = calloc((size_t)count + 8, sizeof *argv);
  if (!argv) fail("calloc");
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
    if (null < 0) _exit(kSetupFailed);
    // pasta writes to the system log and standard error: neither is the command's output.
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv);
    _exit(kSetupFailed);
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
  if (pipe2(go, O_CLOEXEC) != 0) fail("pipe");
  struct Pasta pasta;
  fork_pasta(&pasta, args, count, getpid(), "/tmp", go[0]);
  close(go[0]);
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) fail("unshare");
  map_ids(uid, gid);
  loopback_up();
  if (write(go[1], "g", 1) != 1) fail("write");  // pasta starts
  close(go[1]);
  int end = -1;
  if (wait_pasta(&pasta, &end) < 0) {
    fprintf(stderr, "tovo-cage: pasta не подключил сеть\n");
    _exit(kSetupFailed);
  }
  signal(SIGPIPE, SIG_IGN);
  if (write(1, "ready\n", 6) != 6) fail("write");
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
  struct Overlay overlays[kMaxOverlays];
  struct Hide* hides = calloc((size_t)argc, sizeof *hides);  // fewer than the arguments
  int hidden = 0;
  if (!hides) fail("calloc");
  int count = 0, pasta = -1, pasta_count = 0, i = 1, join_user = -1, join_net = -1;
  if (argc > 2 && strcmp(argv[1], "--spare") == 0) {
    int n = 2;
    while (n < argc && strcmp(argv[n], "--") != 0) ++n;
    if (n > 2 && n == argc - 1) return spare(argv + 2, n - 2);
    i = argc;  // the usage below
  }
  while (i < argc && strcmp(argv[i], "--") != 0) {
    if (strcmp(argv[i], "--overlay") == 0 && i + 3 < argc && count < kMaxOverlays) {
      overlays[count++] = (struct Overlay){argv[i + 1], argv[i + 2], argv[i + 3]};
      i += 4;
    } else if ((strcmp(argv[i], "--hide-folder") == 0 || strcmp(argv[i], "--hide-file") == 0) &&
               i + 1 < argc) {
      hides[hidden++] = (struct Hide){argv[i + 1], strcmp(argv[i], "--hide-folder") == 0};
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
  if (!getcwd(cwd, sizeof cwd)) fail("getcwd");
  uid_t uid = getuid();
  gid_t gid = getgid();

  if (pasta < 0) {
    // With --join the network is the spare's, set up already.
    enter(uid, gid, join_user >= 0, join_user, join_net, overlays, count, hides, hidden);
    // The working folder is taken again by name: the overlay now covers the real one.
    if (chdir(cwd) != 0) fail(cwd);
    execv(program[0], program);
    fail(program[0]);
  }

  // The namespace needs a process that pasta can join: a child sets it up, says so, and
  // starts bubblewrap at once, which sets the cage up while pasta sets the network up, and runs
  // the command only once it reads the go on its block descriptor (kGateFd).
  int ready[2], gate[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(gate, O_CLOEXEC) != 0) fail("pipe");
  int args = 0;
  while (program[args]) ++args;
  char** bwrap = calloc((size_t)args + 3, sizeof *bwrap);
  char gate_fd[16];
  snprintf(gate_fd, sizeof gate_fd, "%d", kGateFd);
  if (!bwrap) fail("calloc");
  bwrap[0] = program[0];
  bwrap[1] = "--block-fd";
  bwrap[2] = gate_fd;
  for (int k = 1; k < args; ++k) bwrap[k + 2] = program[k];
  pid_t child = fork_tied();
  if (child == 0) {
    close(ready[0]);
    close(gate[1]);
    enter(uid, gid, 1, -1, -1, overlays, count, hides, hidden);
    if (write(ready[1], "r", 1) != 1) _exit(kSetupFailed);
    close(ready[1]);
    if (gate[0] == kGateFd ? fcntl(kGateFd, F_SETFD, 0) != 0 : dup2(gate[0], kGateFd) != kGateFd) fail("dup2");
    if (chdir(cwd) != 0) fail(cwd);
    execv(bwrap[0], bwrap);
    fail(bwrap[0]);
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
  if (write(gate[1], "g", 1) != 1 && errno != EPIPE) fail("write");
  close(gate[1]);
  int status = wait_for(child);
  // pasta dies with this process too (its parent-death signal): no need to wait for it to
  // give back its memory.
  if (p > 0) kill(p, SIGKILL);
  exit_as(status);
}
