#define _GNU_SOURCE
#include "platform/cage_enter.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// Text is put together by hand: snprintf is not among the calls a child between vfork and exec
// may make.
struct text {
  char buf[256];
  size_t len;
};

static void put(struct text* t, const char* s) {
  while (*s && t->len + 1 < sizeof t->buf) t->buf[t->len++] = *s++;
  t->buf[t->len] = 0;
}

static void put_number(struct text* t, unsigned long n) {
  char digits[24];
  int k = 0;
  do digits[k++] = (char)('0' + n % 10);
  while ((n /= 10) != 0);
  while (k > 0 && t->len + 1 < sizeof t->buf) t->buf[t->len++] = digits[--k];
  t->buf[t->len] = 0;
}

// "/proc/self/fd/N": the place a descriptor holds, named without following anything again.
static void put_fd(struct text* t, int fd) {
  put(t, "/proc/self/fd/");
  put_number(t, (unsigned long)fd);
}

void tovo_cage_fail(const char* what) {
  int err = errno;
  const char* reason = strerrordesc_np(err);
  if (!reason) reason = "unknown error";
  struct iovec parts[] = {
      {(void*)"tovo-cage: песочница не настроилась: ", sizeof "tovo-cage: песочница не настроилась: " - 1},
      {(void*)what, strlen(what)},
      {(void*)": ", 2},
      {(void*)reason, strlen(reason)},
      {(void*)"\n", 1},
  };
  ssize_t ignored = writev(2, parts, (int)(sizeof parts / sizeof parts[0]));
  (void)ignored;
  _exit(TOVO_CAGE_SETUP_FAILED);
}

static void write_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) tovo_cage_fail(path);
  size_t n = strlen(text);
  if (write(fd, text, n) != (ssize_t)n) tovo_cage_fail(path);
  close(fd);
}

static int open_folder(const char* path) {
  int fd = open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) tovo_cage_fail(path);
  return fd;
}

void tovo_cage_map_ids(uid_t uid, gid_t gid) {
  write_file("/proc/self/setgroups", "deny");
  for (int i = 0; i < 2; ++i) {
    unsigned long id = i == 0 ? (unsigned long)uid : (unsigned long)gid;
    struct text map = {.len = 0};
    put_number(&map, id);
    put(&map, " ");
    put_number(&map, id);
    put(&map, " 1\n");
    write_file(i == 0 ? "/proc/self/uid_map" : "/proc/self/gid_map", map.buf);
  }
}

// A new network namespace's loopback interface is down; pasta brings it up too, but the
// command has it even where pasta cannot start.
void tovo_cage_loopback_up(void) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) tovo_cage_fail("socket");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  memcpy(ifr.ifr_name, "lo", 3);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) tovo_cage_fail("lo");
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) tovo_cage_fail("lo");
  close(fd);
}

// Joins the spare's user and network namespaces, refusing a network namespace that is this
// process's own or belongs to another user namespace: whatever the descriptors are, the command
// never runs in the host's network.
static void join(int user, int net) {
  struct stat own, theirs, owner, given;
  if (stat("/proc/self/ns/net", &own) != 0 || fstat(net, &theirs) != 0 || fstat(user, &given) != 0)
    tovo_cage_fail("join");
  int owner_fd = ioctl(net, NS_GET_USERNS);
  if (owner_fd < 0) tovo_cage_fail("join");
  if (fstat(owner_fd, &owner) != 0) tovo_cage_fail("join");
  close(owner_fd);
  if ((own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino) || owner.st_dev != given.st_dev ||
      owner.st_ino != given.st_ino) {
    errno = EINVAL;
    tovo_cage_fail("join");
  }
  if (setns(user, CLONE_NEWUSER) != 0) tovo_cage_fail("setns");
  if (setns(net, CLONE_NEWNET) != 0) tovo_cage_fail("setns");
  close(user);
  close(net);
}

// Hides one place, named by a descriptor opened without following a link at its end: an
// empty read-only folder, or a copy of the null device's mount over a file, read-only and
// without devices (the file then opens for nobody), the flags that mount has kept. A link
// found there instead is refused: covering it would leave what it leads to in sight.
static void hide(const struct tovo_cage_hide* h) {
  int place = open(h->path, O_PATH | O_NOFOLLOW | O_CLOEXEC | (h->folder ? O_DIRECTORY : 0));
  if (place < 0) tovo_cage_fail(h->path);
  struct stat st;
  if (!h->folder && fstat(place, &st) != 0) tovo_cage_fail(h->path);
  if (!h->folder && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    tovo_cage_fail(h->path);
  }
  if (h->folder) {
    struct text target = {.len = 0};
    put_fd(&target, place);
    if (mount("tmpfs", target.buf, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      tovo_cage_fail(h->path);
  } else {
    struct mount_attr ro = {.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV};
    int null = open_tree(AT_FDCWD, "/dev/null", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    if (null < 0 || mount_setattr(null, "", AT_EMPTY_PATH, &ro, sizeof ro) != 0 ||
        move_mount(null, "", place, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
      tovo_cage_fail(h->path);
    close(null);
  }
  close(place);
}

void tovo_cage_enter(const struct tovo_cage_entry* e) {
  if (e->join_user >= 0) {
    join(e->join_user, e->join_net);
    if (unshare(CLONE_NEWNS) != 0) tovo_cage_fail("unshare");
  } else {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | (e->new_net ? CLONE_NEWNET : 0)) != 0) tovo_cage_fail("unshare");
    tovo_cage_map_ids(uid, gid);
  }
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) tovo_cage_fail("mount /");
  if (e->new_net && e->join_user < 0) tovo_cage_loopback_up();
  for (int i = 0; i < e->overlay_count; ++i) {
    const struct tovo_cage_overlay* o = &e->overlays[i];
    // Held open, the folders are named by descriptor: a folder's name may hold the commas and
    // colons the overlay's options are split at, and no link is followed on the way. They are
    // opened here, in the new mount namespace: a descriptor opened before it names a mount of
    // the old one, where an overlay cannot go.
    int lower = open_folder(o->folder);
    int upper = open_folder(o->upper);
    int work = open_folder(o->work);
    struct text options = {.len = 0}, target = {.len = 0};
    put(&options, "lowerdir=");
    put_fd(&options, lower);
    put(&options, ",upperdir=");
    put_fd(&options, upper);
    put(&options, ",workdir=");
    put_fd(&options, work);
    put(&options, ",userxattr");
    put_fd(&target, lower);
    if (mount("overlay", target.buf, "overlay", 0, options.buf) != 0) tovo_cage_fail(o->folder);
    close(lower);
    close(upper);
    close(work);
  }
  for (int i = 0; i < e->hide_count; ++i) hide(&e->hides[i]);
}
