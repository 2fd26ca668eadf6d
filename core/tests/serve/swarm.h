// Many peers of a server in a process of their own, for the tests and the benchmarks: a
// swarm that holds connections open and opens again those the server closes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovo::test {

// Milliseconds of the monotonic clock: a plain system call, safe in a forked child.
inline int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Peers in a process of their own, so that the server's descriptors are counted apart from
// theirs: the process tells through its pipe 3 and is told to stop through its pipe 4, and
// is killed with the object.
class PeerProcess {
 public:
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

 protected:
  PeerProcess() = default;
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (stop_ >= 0) close(stop_);
  }

  // Starts the process, which may hold `count` descriptors and some more, and ends with what
  // `body(3, 4)` returns. Everything it uses is made before: after a fork of a process with
  // threads, only plain system calls are safe.
  template <class Body>
  void start(int count, Body&& body) {
    int out[2], stop[2];
    if (pipe(out) != 0 || pipe(stop) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // Its pipes become 3 and 4; the server's sockets stay the server's alone.
      int w = fcntl(out[1], F_DUPFD, 10), r = fcntl(stop[0], F_DUPFD, 10);
      dup2(w, 3);
      dup2(r, 4);
      close_range(5, ~0U, 0);
      rlimit lim{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
      setrlimit(RLIMIT_NOFILE, &lim);
      _exit(body(3, 4));
    }
    close(out[1]);
    close(stop[0]);
    out_ = out[0];
    stop_ = stop[1];
  }

  // Tells the process to stop and waits for it: what it saw, none when it failed.
  template <class Tally>
  std::optional<Tally> finish() {
    (void)::write(stop_, "s", 1);
    Tally t;
    bool got = ::read(out_, &t, sizeof t) == static_cast<ssize_t>(sizeof t);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return t;
  }

  static std::vector<sockaddr_in> sources(const std::vector<std::string>& names) {
    std::vector<sockaddr_in> from;
    for (const auto& s : names) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, s.c_str(), &a.sin_addr);
      from.push_back(a);
    }
    return from;
  }

  static sockaddr_in target(const std::string& ip, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    return to;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int stop_ = -1;
};

// Many peers in a process of their own, so that the server's descriptors are counted apart
// from theirs. Connection i goes to `ip`:`port` from sources[i % sources.size()] (bound to
// it) and sends heads[i % heads.size()] at once, then one byte more every `every`; one the
// server closes is opened again at the next round when `reopen`. They stop when told, or
// after a minute.
class Swarm : public PeerProcess {
 public:
  struct Plan {
    std::vector<std::string> sources;
    int count = 0;
    std::string ip;
    int port = 0;
    std::vector<std::string> heads;
    std::chrono::milliseconds every{500};
    std::chrono::milliseconds life{4000};  // how long the client is tried once they are in place
    bool reopen = true;
  };
  // What the peers saw: how many times the server closed one of them, by the head it
  // sent (at most four kinds), and how many they held open at their end.
  struct Tally {
    long closed[4] = {};
    long open = 0;
  };

  explicit Swarm(const Plan& plan) {
    auto from = sources(plan.sources);
    auto to = target(plan.ip, plan.port);
    std::vector<int> fds(static_cast<size_t>(plan.count), -1);
    start(plan.count, [&](int out, int stop) { return swarm(plan, from, to, fds, out, stop); });
  }

  // Waits until every peer had its first try at a connection; false when the swarm failed.
  bool in_place() {
    char c = 0;
    return ::read(out_, &c, 1) == 1;
  }

  // Tells the peers to stop and waits for them: what they saw, none when they failed.
  std::optional<Tally> wait() { return finish<Tally>(); }

 private:
  static int swarm(const Plan& plan, const std::vector<sockaddr_in>& from, const sockaddr_in& to,
                   std::vector<int>& fds, int out, int stop) {
    Tally t;
    int64_t end = monotonic_ms() + 60'000;
    auto gone = [&](size_t i) {
      close(fds[i]);
      fds[i] = -1;
      ++t.closed[i % plan.heads.size() % 4];
    };
    for (bool first = true; monotonic_ms() < end; first = false) {
      for (size_t i = 0; i < fds.size() && (first || plan.reopen); ++i) {
        if (fds[i] >= 0) continue;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;  // out of descriptors: the next round tries again
        const auto& src = from[i % from.size()];
        if (bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
          close(fd);
          continue;
        }
        const auto& head = plan.heads[i % plan.heads.size()];
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        fds[i] = fd;
      }
      if (first && ::write(out, "r", 1) != 1) return 3;
      pollfd told{stop, POLLIN, 0};
      if (poll(&told, 1, static_cast<int>(plan.every.count())) > 0) break;
      for (size_t i = 0; i < fds.size(); ++i) {
        int fd = fds[i];
        if (fd < 0) continue;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          gone(i);
          continue;
        }
        if (::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
          gone(i);
      }
    }
    for (int fd : fds)
      if (fd >= 0) ++t.open;
    return ::write(out, &t, sizeof t) == static_cast<ssize_t>(sizeof t) ? 0 : 3;
  }

};

// Clients in a process of their own that each send one request, read what comes for
// `stay` and leave, then come again at once: count connections from sources[i % size] to
// `ip`:`port`, until told to stop or after a minute.
class Leavers : public PeerProcess {
 public:
  struct Plan {
    std::vector<std::string> sources;
    int count = 0;
    std::string ip;
    int port = 0;
    std::string request;
    std::chrono::milliseconds stay{1000};
  };
  // What they saw: answers that began 200, answers of another status, and connections
  // that left before any answer came.
  struct Tally {
    long ok = 0, other = 0, none = 0;
  };

  explicit Leavers(const Plan& plan) {
    auto from = sources(plan.sources);
    auto to = target(plan.ip, plan.port);
    std::vector<Slot> slots(static_cast<size_t>(plan.count));
    std::vector<pollfd> polls(slots.size() + 1);
    start(plan.count, [&](int out, int stop) { return run(plan, from, to, slots, polls, out, stop); });
  }

  // Tells them to stop and waits: what they saw, none when they failed.
  std::optional<Tally> wait() { return finish<Tally>(); }

 private:
  struct Slot {
    int fd = -1;
    int64_t until = 0;
    bool answered = false;
  };

  static int run(const Plan& plan, const std::vector<sockaddr_in>& from, const sockaddr_in& to,
                 std::vector<Slot>& slots, std::vector<pollfd>& polls, int out, int stop) {
    Tally t;
    int64_t end = monotonic_ms() + 60'000;
    auto leave = [&](Slot& s) {
      if (!s.answered) ++t.none;
      close(s.fd);
      s.fd = -1;
    };
    while (monotonic_ms() < end) {
      int64_t now = monotonic_ms();
      for (size_t i = 0; i < slots.size(); ++i) {
        auto& s = slots[i];
        if (s.fd >= 0 && now >= s.until) leave(s);
        if (s.fd >= 0) continue;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        const auto& src = from[i % from.size()];
        if (bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
          close(fd);
          continue;
        }
        (void)::send(fd, plan.request.data(), plan.request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        s = Slot{fd, now + plan.stay.count(), false};
      }
      polls[0] = pollfd{stop, POLLIN, 0};
      for (size_t i = 0; i < slots.size(); ++i) polls[i + 1] = pollfd{slots[i].fd, POLLIN, 0};
      if (poll(polls.data(), polls.size(), 20) < 0) continue;
      if (polls[0].revents) break;
      for (size_t i = 0; i < slots.size(); ++i) {
        auto& s = slots[i];
        if (s.fd < 0 || !polls[i + 1].revents) continue;
        char buf[4096];
        ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 && !s.answered) {
          s.answered = true;
          ++(n >= 12 && std::memcmp(buf, "HTTP/1.1 200", 12) == 0 ? t.ok : t.other);
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) leave(s);
      }
    }
    for (auto& s : slots)
      if (s.fd >= 0) close(s.fd);
    return ::write(out, &t, sizeof t) == static_cast<ssize_t>(sizeof t) ? 0 : 3;
  }

};

// A model server in a process of its own that begins every streamed answer and then says
// nothing: it reads a request, sends the head and `first` as one chunk, and closes the
// connection `silence` later (or when its client leaves).
class SilentModel {
 public:
  explicit SilentModel(std::string first, std::chrono::milliseconds silence = std::chrono::seconds(20)) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(a.sin_port);
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: "
        "text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", first.size());
    answer += size + first + "\r\n";
    std::vector<Held> held(held_most);
    std::vector<pollfd> polls(held_most + 1);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 3);
      close_range(4, ~0U, 0);
      rlimit lim{held_most + 64, held_most + 64};
      // A limit this process lowered earlier may not be raised again: then fewer are held,
      // since poll refuses more entries than the limit.
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0 && getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < held_most + 64) {
        held.resize(lim.rlim_cur > 128 ? lim.rlim_cur - 64 : 64);
        polls.resize(held.size() + 1);
      }
      _exit(serve(3, answer, silence.count(), held, polls));
    }
    close(fd);
  }
  ~SilentModel() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  SilentModel(const SilentModel&) = delete;
  SilentModel& operator=(const SilentModel&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  static constexpr size_t held_most = 2048;
  struct Held {
    int fd = -1;
    int64_t until = 0;
    bool begun = false;
  };

  static int serve(int listener, const std::string& answer, int64_t silence, std::vector<Held>& held,
                   std::vector<pollfd>& polls) {
    while (true) {
      int64_t now = monotonic_ms();
      polls[0] = pollfd{listener, POLLIN, 0};
      for (size_t i = 0; i < held.size(); ++i) {
        if (held[i].fd >= 0 && now >= held[i].until) {
          close(held[i].fd);
          held[i].fd = -1;
        }
        polls[i + 1] = pollfd{held[i].fd, POLLIN, 0};
      }
      if (poll(polls.data(), polls.size(), 100) < 0) continue;
      if (polls[0].revents) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        for (auto& h : held)
          if (fd >= 0 && h.fd < 0) {
            h = Held{fd, now + silence, false};
            fd = -1;
          }
        if (fd >= 0) close(fd);
      }
      for (size_t i = 0; i < held.size(); ++i) {
        auto& h = held[i];
        if (h.fd < 0 || !polls[i + 1].revents) continue;
        char buf[8192];
        ssize_t n = recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          close(h.fd);
          h.fd = -1;
        } else if (!h.begun) {
          // The request is small and sent at once: its first piece is enough to answer.
          h.begun = true;
          (void)::send(h.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// This process's open descriptors.
inline size_t descriptors() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// A client of a server, as a probe under a swarm: it waits at most `left` for anything.
inline httplib::Client within(const std::string& ip, int port, std::chrono::milliseconds left) {
  httplib::Client c(ip, port);
  c.set_connection_timeout(left);
  c.set_read_timeout(left);
  c.set_write_timeout(left);
  return c;
}

// This process's threads.
inline size_t threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  return 0;
}

}  // namespace tovo::test
