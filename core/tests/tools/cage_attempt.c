// Attempts a caged command may make to reach past its cage, one per run: "cage_attempt WHAT
// [ARG]". Prints "ok" (exit 0) when the attempt went through, or "refused NAME" with the
// errno's name (exit 1). The cage tests run it inside and outside the cages.
#define _GNU_SOURCE
#include <errno.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <linux/netlink.h>
#include <linux/vm_sockets.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

static const char* name_of(int e) {
  switch (e) {
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    case ENOSYS: return "ENOSYS";
    case EAFNOSUPPORT: return "EAFNOSUPPORT";
    case EPROTONOSUPPORT: return "EPROTONOSUPPORT";
    case ESOCKTNOSUPPORT: return "ESOCKTNOSUPPORT";
    case ECONNREFUSED: return "ECONNREFUSED";
    case ENOENT: return "ENOENT";
    case EROFS: return "EROFS";
    case ENOKEY: return "ENOKEY";
    case ENOPROTOOPT: return "ENOPROTOOPT";
    default: return strerror(e);
  }
}

static int refused(int e) {
  printf("refused %s\n", name_of(e));
  return 1;
}

static int check(long r) {
  if (r < 0) return refused(errno);
  puts("ok");
  return 0;
}

static struct sockaddr_un unix_address(const char* path, int abstract, socklen_t* len) {
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  size_t n = strlen(path);
  if (n > sizeof a.sun_path - 2) n = sizeof a.sun_path - 2;
  memcpy(a.sun_path + (abstract ? 1 : 0), path, n);
  *len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n + (abstract ? 1 : 0));
  return a;
}

static int connect_local(int type, const char* path, int abstract) {
  int fd = socket(AF_UNIX, type, 0);
  if (fd < 0) return refused(errno);
  socklen_t len;
  struct sockaddr_un a = unix_address(path, abstract, &len);
  if (type == SOCK_DGRAM) return check(sendto(fd, "escaped", 7, 0, (struct sockaddr*)&a, len));
  return check(connect(fd, (struct sockaddr*)&a, len));
}

// A pair of connected local sockets, then a datagram sent from one of them to `path`.
static int pair_sendto(int type, const char* path) {
  int sv[2];
  if (socketpair(AF_UNIX, type, 0, sv) < 0) return refused(errno);
  socklen_t len;
  struct sockaddr_un a = unix_address(path, 0, &len);
  return check(sendto(sv[0], "escaped", 7, 0, (struct sockaddr*)&a, len));
}

// A pair of connected local sockets that carries a message from one end to the other.
static int pair_talk(int type) {
  int sv[2];
  if (socketpair(AF_UNIX, type, 0, sv) < 0) return refused(errno);
  char buf[8] = {0};
  if (write(sv[0], "hi", 2) != 2 || read(sv[1], buf, sizeof buf) != 2) return refused(errno);
  return check(strcmp(buf, "hi") == 0 ? 0 : -1);
}

static int tcp(int protocol, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, protocol);
  if (fd < 0) return refused(errno);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return check(connect(fd, (struct sockaddr*)&a, sizeof a));
}

// io_uring without liburing: a local socket made and connected by the ring, never by socket().
static int uring_connect(const char* path) {
  struct io_uring_params p;
  memset(&p, 0, sizeof p);
  int ring = (int)syscall(__NR_io_uring_setup, 4, &p);
  if (ring < 0) return refused(errno);
  size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
  char* sq = mmap(NULL, sq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_SQ_RING);
  char* cq = mmap(NULL, cq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_CQ_RING);
  struct io_uring_sqe* sqes = mmap(NULL, p.sq_entries * sizeof(struct io_uring_sqe), PROT_READ | PROT_WRITE,
                                   MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_SQES);
  if (sq == MAP_FAILED || cq == MAP_FAILED || sqes == MAP_FAILED) return refused(errno);
  unsigned* sq_tail = (unsigned*)(sq + p.sq_off.tail);
  unsigned* sq_mask = (unsigned*)(sq + p.sq_off.ring_mask);
  unsigned* sq_array = (unsigned*)(sq + p.sq_off.array);
  unsigned* cq_head = (unsigned*)(cq + p.cq_off.head);
  unsigned* cq_mask = (unsigned*)(cq + p.cq_off.ring_mask);
  struct io_uring_cqe* cqes = (struct io_uring_cqe*)(cq + p.cq_off.cqes);

  socklen_t len;
  struct sockaddr_un a = unix_address(path, 0, &len);
  int result = 0;
  for (int step = 0; step < 2; ++step) {
    unsigned tail = *sq_tail, at = tail & *sq_mask;
    struct io_uring_sqe* e = &sqes[at];
    memset(e, 0, sizeof *e);
    if (step == 0) {  // IORING_OP_SOCKET: domain in fd, type in off, protocol in len
      e->opcode = IORING_OP_SOCKET;
      e->fd = AF_UNIX;
      e->off = SOCK_STREAM;
    } else {
      e->opcode = IORING_OP_CONNECT;
      e->fd = result;
      e->addr = (unsigned long)&a;
      e->off = len;
    }
    sq_array[at] = at;
    __atomic_store_n(sq_tail, tail + 1, __ATOMIC_RELEASE);
    if (syscall(__NR_io_uring_enter, ring, 1, 1, IORING_ENTER_GETEVENTS, NULL, 0) < 0) return refused(errno);
    unsigned head = __atomic_load_n(cq_head, __ATOMIC_ACQUIRE);
    result = cqes[head & *cq_mask].res;
    __atomic_store_n(cq_head, head + 1, __ATOMIC_RELEASE);
    if (result < 0) return refused(-result);
  }
  puts("ok");
  return 0;
}

// An address of either family from its text, port `port`.
static socklen_t ip_address(const char* text, int port, struct sockaddr_storage* a) {
  memset(a, 0, sizeof *a);
  struct sockaddr_in* in = (struct sockaddr_in*)a;
  struct sockaddr_in6* in6 = (struct sockaddr_in6*)a;
  if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons((unsigned short)port);
    return sizeof *in;
  }
  if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons((unsigned short)port);
    return sizeof *in6;
  }
  return 0;
}

// COUNT servers of KIND ("tcp", "udp-bind", or "udp-send": a datagram socket bound by its first
// send) on ADDRESS PORT (0: a port of the system's choice each), their ports written one a line
// to FILE; then whatever reaches any of them in SECONDS is counted: "ok COUNT heard N".
static int listen_many(const char* kind, const char* text, int port, int count, const char* file, int seconds) {
  struct sockaddr_storage a;
  socklen_t len = ip_address(text, port, &a);
  if (!len || count <= 0) return 2;
  struct pollfd* fds = calloc((size_t)count, sizeof *fds);
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", file);
  FILE* f = fopen(tmp, "w");
  if (!fds || !f) return refused(errno);
  int tcp = !strcmp(kind, "tcp"), send = !strcmp(kind, "udp-send");
  for (int i = 0; i < count; ++i) {
    int fd = socket(a.ss_family, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) return refused(errno);
    int on = 1;
    if (port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (send) {
      struct sockaddr_storage to;
      socklen_t to_len = ip_address(a.ss_family == AF_INET ? "127.0.0.1" : "::1", 9, &to);
      if (sendto(fd, "x", 1, 0, (struct sockaddr*)&to, to_len) < 0) return refused(errno);
    } else if (bind(fd, (struct sockaddr*)&a, len) < 0) {
      return refused(errno);
    }
    if (tcp && listen(fd, 4) < 0) return refused(errno);
    struct sockaddr_storage at;
    socklen_t at_len = sizeof at;
    getsockname(fd, (struct sockaddr*)&at, &at_len);
    fprintf(f, "%d\n", ntohs(((struct sockaddr_in*)&at)->sin_port));
    fds[i].fd = fd;
    fds[i].events = POLLIN;
  }
  fclose(f);
  rename(tmp, file);
  int heard = 0;
  for (int left = seconds * 10; left > 0; --left) {
    int n = poll(fds, (nfds_t)count, 100);
    for (int i = 0; n > 0 && i < count; ++i)
      if (fds[i].revents & POLLIN) {
        ++heard;
        if (tcp) close(accept(fds[i].fd, NULL, NULL));
        else recv(fds[i].fd, tmp, sizeof tmp, MSG_DONTWAIT);
      }
  }
  printf("ok %d heard %d\n", count, heard);
  return 0;
}

// A TCP connection to ADDRESS PORT.
static int connect_to(const char* text, int port) {
  struct sockaddr_storage a;
  socklen_t len = ip_address(text, port, &a);
  if (!len) return 2;
  int fd = socket(a.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return refused(errno);
  struct timeval limit = {3, 0};  // an address nobody answers: no wait of minutes
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return check(connect(fd, (struct sockaddr*)&a, len));
}

// Reads the user key named `description` from the session keyring.
static int key_read(const char* description) {
  long id = syscall(__NR_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", description, 0);
  if (id < 0) return refused(errno);
  char buf[128] = {0};
  long n = syscall(__NR_keyctl, KEYCTL_READ, id, buf, sizeof buf - 1);
  if (n < 0) return refused(errno);
  printf("ok %s\n", buf);
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 2) return 2;
  const char* what = argv[1];
  const char* arg = argc > 2 ? argv[2] : "";
  if (!strcmp(what, "uring")) return uring_connect(arg);
  if (!strcmp(what, "unix")) return connect_local(SOCK_STREAM, arg, 0);
  if (!strcmp(what, "unix-dgram")) return connect_local(SOCK_DGRAM, arg, 0);
  if (!strcmp(what, "abstract")) return connect_local(SOCK_STREAM, arg, 1);
  if (!strcmp(what, "pair-dgram-sendto")) return pair_sendto(SOCK_DGRAM, arg);
  if (!strcmp(what, "pair-seqpacket-sendto")) return pair_sendto(SOCK_SEQPACKET, arg);
  if (!strcmp(what, "pair-stream")) return pair_talk(SOCK_STREAM);
  if (!strcmp(what, "pair-seqpacket")) return pair_talk(SOCK_SEQPACKET);
  if (!strcmp(what, "tcp")) return tcp(0, atoi(arg));
  if (!strcmp(what, "mptcp")) return tcp(IPPROTO_MPTCP, atoi(arg));
  if (!strcmp(what, "sctp")) return check(socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP));
  if (!strcmp(what, "udp")) return check(socket(AF_INET6, SOCK_DGRAM, 0));
  if (!strcmp(what, "vsock")) return check(socket(AF_VSOCK, SOCK_STREAM, 0));
  if (!strcmp(what, "packet")) return check(socket(AF_PACKET, SOCK_DGRAM, 0));
  if (!strcmp(what, "netlink-route")) return check(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!strcmp(what, "netlink-uevent")) return check(socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT));
  if (!strcmp(what, "key")) return key_read(arg);
  if (!strcmp(what, "add-key"))
    return check(syscall(__NR_add_key, "user", "cage-made", "x", 1, KEY_SPEC_SESSION_KEYRING));
  if (!strcmp(what, "listen") && argc > 7)
    return listen_many(arg, argv[3], atoi(argv[4]), atoi(argv[5]), argv[6], atoi(argv[7]));
  if (!strcmp(what, "connect")) return connect_to(arg, argc > 3 ? atoi(argv[3]) : 0);
  if (!strcmp(what, "open-write")) return check(open(arg, O_WRONLY | O_CLOEXEC));  // writes nothing
  return 2;
}
