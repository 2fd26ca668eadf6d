// Peers of the program's HTTP servers that a client library would not be: raw connections,
// peers that send their request head a byte at a time, and bodies sent in every framing.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovo::test {

// A raw connection to `ip`:`port`, from `source` when one is given.
struct Raw {
  explicit Raw(int port, const char* ip = "127.0.0.1", const char* source = nullptr) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (source) {
      inet_pton(AF_INET, source, &a.sin_addr);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << source;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { close(fd); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // Whether all of it was sent (false once the server closed).
  bool send(std::string_view s) const {
    while (!s.empty()) {
      auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What arrives until the peer closes or nothing comes for `quiet`.
  std::string read(std::chrono::milliseconds quiet = std::chrono::seconds(5)) const {
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      auto n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Whether the server closed the connection without answering within `limit`.
  bool closed_within(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
  int fd;
};

// Peers that each send `head` one byte a second, all together, on a thread of their own,
// until it is all sent or they are told to stop.
class SlowPeers {
 public:
  SlowPeers(int count, int port, std::string head, const char* ip = "127.0.0.1",
            const char* source = nullptr)
      : head_(std::move(head)) {
    for (int i = 0; i < count; ++i) peers_.push_back(std::make_unique<Raw>(port, ip, source));
    thread_ = std::thread([this] {
      for (size_t i = 0; i < head_.size() && !stop_; ++i) {
        for (auto& p : peers_) p->send(head_.substr(i, 1));
        for (int t = 0; t < 10 && !stop_; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      sending_ = false;
    });
  }
  ~SlowPeers() {
    stop_ = true;
    thread_.join();
  }
  SlowPeers(const SlowPeers&) = delete;
  SlowPeers& operator=(const SlowPeers&) = delete;

  // Whether they are still sending their heads.
  bool sending() const { return sending_; }
  // Whether the server closed every one of them within `limit` (without an answer).
  bool all_closed_within(std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (const auto& p : peers_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (!p->closed_within(std::max(left, std::chrono::milliseconds(0)))) return false;
    }
    return true;
  }
  const std::vector<std::unique_ptr<Raw>>& peers() const { return peers_; }

 private:
  std::string head_;
  std::vector<std::unique_ptr<Raw>> peers_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> sending_{true};
  std::thread thread_;
};

// A head that takes far longer than any deadline to send at a byte a second.
inline std::string endless_head(const std::string& path, const std::string& host) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nX-Pad: {}\r\n\r\n", path, host, std::string(200, 'x'));
}

// How a request's body is framed: by a length, in chunks, or (no body, for HTTP/1.1) by
// the end of the connection.
enum class Framing { length, chunked, until_close };

// Sends `head` (without its blank line) and then `body` framed as asked, in pieces of
// `piece` bytes, while reading the answer on another thread; the answer. Sending stops where
// the server stops reading.
inline std::string send_body(int port, const std::string& head, Framing framing, std::string_view body,
                             size_t piece = 1 << 16) {
  Raw raw(port);
  std::string answer;
  std::thread reader([&] { answer = raw.read(std::chrono::seconds(60)); });
  bool chunked = framing == Framing::chunked;
  std::string frame = chunked ? "Transfer-Encoding: chunked\r\n"
                      : framing == Framing::length ? fmt::format("Content-Length: {}\r\n", body.size())
                                                   : "";
  bool open = raw.send(head + frame + "\r\n");
  for (size_t at = 0; open && at < body.size(); at += piece) {
    auto part = body.substr(at, piece);
    open = chunked ? raw.send(fmt::format("{:x}\r\n", part.size())) && raw.send(part) && raw.send("\r\n")
                   : raw.send(part);
  }
  if (open && chunked) raw.send("0\r\n\r\n");
  shutdown(raw.fd, SHUT_WR);  // the end of a body framed by the connection
  reader.join();
  return answer;
}

// Many peers in a process of their own, so that the server's descriptors are counted apart
// from theirs. Connection i goes to `ip`:`port` from sources[i % sources.size()] (bound to
// it) and sends heads[i % heads.size()] at once, then one byte more every `every`; one the
// server closes is opened again at the next round when `reopen`. They stop when told, or
// after a minute.
class Swarm {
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
    // Everything the child uses is made here: after a fork of a process with threads, only
    // plain system calls are safe.
    std::vector<sockaddr_in> from;
    for (const auto& s : plan.sources) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, s.c_str(), &a.sin_addr);
      from.push_back(a);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(plan.port));
    inet_pton(AF_INET, plan.ip.c_str(), &to.sin_addr);
    std::vector<int> fds(static_cast<size_t>(plan.count), -1);
    int out[2], stop[2];
    if (pipe(out) != 0 || pipe(stop) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // Its pipes become 3 (out) and 4 (stop); the server's sockets stay the server's alone.
      int w = fcntl(out[1], F_DUPFD, 10), r = fcntl(stop[0], F_DUPFD, 10);
      dup2(w, 3);
      dup2(r, 4);
      close_range(5, ~0U, 0);
      rlimit lim{static_cast<rlim_t>(plan.count) + 64, static_cast<rlim_t>(plan.count) + 64};
      setrlimit(RLIMIT_NOFILE, &lim);
      _exit(swarm(plan, from, to, fds, 3, 4));
    }
    close(out[1]);
    close(stop[0]);
    out_ = out[0];
    stop_ = stop[1];
  }
  ~Swarm() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (stop_ >= 0) close(stop_);
  }
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // Waits until every peer had its first try at a connection; false when the swarm failed.
  bool in_place() {
    char c = 0;
    return ::read(out_, &c, 1) == 1;
  }

  // Tells the peers to stop and waits for them: what they saw, none when they failed.
  std::optional<Tally> wait() {
    (void)::write(stop_, "s", 1);
    Tally t;
    bool got = ::read(out_, &t, sizeof t) == static_cast<ssize_t>(sizeof t);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return t;
  }

 private:
  static int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  }

  static int swarm(const Plan& plan, const std::vector<sockaddr_in>& from, const sockaddr_in& to,
                   std::vector<int>& fds, int out, int stop) {
    Tally t;
    int64_t end = now_ms() + 60'000;
    auto gone = [&](size_t i) {
      close(fds[i]);
      fds[i] = -1;
      ++t.closed[i % plan.heads.size() % 4];
    };
    for (bool first = true; now_ms() < end; first = false) {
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

  pid_t pid_ = -1;
  int out_ = -1;
  int stop_ = -1;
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

// This process's descriptor limits set to `limit` (soft and hard) for a while.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit r{limit, limit};
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }  // raising the hard limit again takes root
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit old_{};
};

// What a server did while a swarm held on to it.
struct Siege {
  size_t most = 0;         // the most descriptors this process had open, over those before
  int probes = 0;          // rounds of asking the server as its own client would
  int unanswered = 0;      // rounds without an answer within `answer`
  bool in_place = false;   // the swarm opened its connections and the server answered
  std::chrono::milliseconds first{0};  // how long the first answer took once they were open
  std::chrono::milliseconds slowest{0};  // the longest a round took to be answered
  std::optional<Swarm::Tally> tally;
};

// Runs the swarm; meanwhile counts this process's descriptors and, every few tenths of a
// second, asks `probe` (one request of the server's own client, waiting at most the time
// given: whether it was answered) until it answers, for at most `answer` a round.
// With `low_descriptors` this process's soft and hard descriptor limits are 1,024 meanwhile
// (set once the swarm, which needs more, has started).
inline Siege besiege(const Swarm::Plan& plan, const std::function<bool(std::chrono::milliseconds)>& probe,
                     bool low_descriptors = false, std::chrono::milliseconds answer = std::chrono::seconds(2)) {
  using Clock = std::chrono::steady_clock;
  Siege out;
  size_t before = descriptors();
  std::atomic<bool> done{false};
  std::atomic<size_t> most{before};
  std::thread counter([&] {
    while (!done) {
      size_t n = descriptors();
      if (n > most) most = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  {
    Swarm swarm(plan);
    std::optional<DescriptorLimit> low;
    if (low_descriptors) low.emplace(1024);
    // The rounds begin once every peer has connected and the server has taken their
    // connections in: a burst of a thousand at once waits in the kernel's queue for the
    // server's accepting thread, behind which the client waits too.
    if (swarm.in_place()) {
      auto start = Clock::now();
      while (!out.in_place && Clock::now() < start + std::chrono::seconds(60))
        out.in_place = probe(std::chrono::seconds(60));
      out.first = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    auto end = Clock::now() + plan.life;
    while (out.in_place && Clock::now() < end) {
      ++out.probes;
      auto until = Clock::now() + answer;
      bool answered = false;
      while (!answered) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= std::chrono::milliseconds(0)) break;
        answered = probe(left);
      }
      if (!answered) ++out.unanswered;
      out.slowest = std::max(out.slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - (until - answer)));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    out.tally = swarm.wait();
  }
  done = true;
  counter.join();
  out.most = most - before;
  return out;
}

// A row of the tests of peers that would starve a server: a swarm, and what the server
// must show while it holds on: its own client answered within two seconds every round, at
// most `held` descriptors open over those before (the connections the caps let it hold and
// the margin the row states), and each kind of head's connections closed by it at least so
// many times.
struct SiegeRow {
  std::string name;
  Swarm::Plan plan;
  bool low_descriptors = false;  // this process's soft and hard descriptor limits at 1,024
  size_t held = 0;
  std::vector<long> closed;
};

inline void withstands(const SiegeRow& row, const std::function<bool(std::chrono::milliseconds)>& probe) {
  SCOPED_TRACE(row.name);
  auto siege = besiege(row.plan, probe, row.low_descriptors);
  std::printf("%s: first answer %lld ms, %d rounds, slowest answer %lld ms, most descriptors %zu (bound %zu)\n",
              row.name.c_str(), static_cast<long long>(siege.first.count()), siege.probes,
              static_cast<long long>(siege.slowest.count()), siege.most, row.held);
  EXPECT_TRUE(siege.in_place);
  EXPECT_GT(siege.probes, 0);
  EXPECT_EQ(siege.unanswered, 0) << "of " << siege.probes;
  EXPECT_LE(siege.most, row.held);
  ASSERT_TRUE(siege.tally) << "the swarm failed";
  for (size_t k = 0; k < row.closed.size(); ++k)
    EXPECT_GE(siege.tally->closed[k], row.closed[k]) << "head " << row.plan.heads[k];
}

// Waits up to `limit` for this process's descriptors to come down to `count`.
inline bool settles(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (descriptors() > count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace tovo::test
