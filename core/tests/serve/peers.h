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
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "serve/swarm.h"

#ifdef __SANITIZE_ADDRESS__
// The servers take each connection's memory from the heap, and the swarms here open
// thousands of connections a second. With the address sanitizer's usual quarantine of 256 MiB
// every freed block had gone cold before it came back, and on a loaded machine that alone
// put a server's loop seconds behind; a few MiB still catch a block used soon after it was
// freed. Each program includes this header from one file.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }
#endif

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
  // What arrives until the peer closes or nothing comes for `quiet`; `ended`, when given,
  // says which.
  std::string read(std::chrono::milliseconds quiet = std::chrono::seconds(5), std::string* ended = nullptr) const {
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) {
        if (ended) *ended = "nothing came for " + std::to_string(quiet.count()) + " ms";
        break;
      }
      auto n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (ended) *ended = n == 0 ? "closed by the server" : std::string("recv: ") + std::strerror(errno);
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // What arrives up to the end of an answer's head (empty when none came within `limit`).
  std::string head(std::chrono::milliseconds limit) const {
    std::string out;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + limit;
    while (out.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      auto n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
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
  std::string answer, ended;
  std::thread reader([&] { answer = raw.read(std::chrono::seconds(60), &ended); });
  bool chunked = framing == Framing::chunked;
  std::string frame = chunked ? "Transfer-Encoding: chunked\r\n"
                      : framing == Framing::length ? fmt::format("Content-Length: {}\r\n", body.size())
                                                   : "";
  bool open = raw.send(head + frame + "\r\n");
  size_t at = 0;
  while (open && at < body.size()) {
    auto part = body.substr(at, piece);
    open = chunked ? raw.send(fmt::format("{:x}\r\n", part.size())) && raw.send(part) && raw.send("\r\n")
                   : raw.send(part);
    if (open) at += part.size();
  }
  int send_error = open ? 0 : errno;
  if (open && chunked) raw.send("0\r\n\r\n");
  shutdown(raw.fd, SHUT_WR);  // the end of a body framed by the connection
  reader.join();
  // A failure shows how the exchange ended.
  if (answer.empty())
    std::printf("no answer: the body %s; the read ended: %s\n",
                open ? "went whole" : fmt::format("stopped at byte {} ({})", at, std::strerror(send_error)).c_str(),
                ended.c_str());
  return answer;
}

// Heads that frame their body more than one way, each with the body a server reading it
// one of those ways would take: what follows could be read as a second request.
struct TwoWays {
  const char* name;
  std::string frame;  // header lines
  std::string body;
};
inline const std::vector<TwoWays>& two_way_framings() {
  static const std::vector<TwoWays> shapes = {
      {"a length, then chunks", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"chunks, then a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"},
      {"two lengths that differ", "Content-Length: 0\r\nContent-Length: 5\r\n", ""},
      {"chunks and another coding", "Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"},
      {"chunks named twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"a coding other than chunks", "Transfer-Encoding: gzip\r\n", ""},
  };
  return shapes;
}

// Sends `head` (without its blank line) framed as `shape` says with `hidden` right after
// its body, and checks that the server answered 400 once and closed the connection: the
// hidden request was never read.
inline void refused_as_one(int port, const std::string& head, const TwoWays& shape, const std::string& hidden) {
  SCOPED_TRACE(shape.name);
  Raw raw(port);
  ASSERT_TRUE(raw.send(head + shape.frame + "\r\n" + shape.body + hidden));
  std::string ended;
  auto answer = raw.read(std::chrono::seconds(10), &ended);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  size_t answers = 0;
  for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1)) ++answers;
  EXPECT_EQ(answers, 1u) << answer;
  EXPECT_EQ(ended, "closed by the server");
}

// This process's descriptor limits set to `limit` (soft and hard) for a while.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit r{limit, limit};
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
  }
  // Raising the hard limit again takes a privilege even root may lack in a container: the
  // rest of the program may keep 1,024.
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit old_{};
};

// What a server did while a swarm held on to it.
struct Siege {
  size_t most = 0;         // the most descriptors this process had open, over those before
  size_t most_threads = 0;  // the most threads this process had, over those before
  int probes = 0;          // rounds of asking the server as its own client would
  int unanswered = 0;      // rounds without an answer within `answer`
  bool in_place = false;   // the swarm opened its connections and the server answered
  std::chrono::milliseconds first{0};  // how long the first answer took once they were open (or began)
  std::chrono::milliseconds slowest{0};  // the longest a round took to be answered
  std::optional<Swarm::Tally> tally;
};

// Watches this process's descriptors and threads every 10 ms while it lives: the most of
// each seen (its own thread among them).
class Peaks {
 public:
  Peaks() : most_(descriptors()), most_threads_(threads()), counter_([this] {
      while (!done_) {
        size_t n = descriptors(), t = threads();
        if (n > most_) most_ = n;
        if (t > most_threads_) most_threads_ = t;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }) {}
  ~Peaks() { stop(); }
  Peaks(const Peaks&) = delete;
  Peaks& operator=(const Peaks&) = delete;

  // Stops watching; the most of each seen.
  std::pair<size_t, size_t> stop() {
    done_ = true;
    if (counter_.joinable()) counter_.join();
    return {most_, most_threads_};
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<size_t> most_, most_threads_;
  std::thread counter_;
};

// Runs the swarm; meanwhile counts this process's descriptors and threads and, every few
// tenths of a second, asks `probe` (one request of the server's own client, waiting at most
// the time given: whether it was answered) until it answers, for at most `answer` a round:
// a guard against a server that stops answering, far past a loaded sanitizer build's time
// (how soon it answers is the bench's figure, printed here as the slowest round).
// With `low_descriptors` this process's soft and hard descriptor limits are 1,024 meanwhile
// (set once the swarm, which needs more, has started). The first answer is waited for once
// every peer has connected, or with `from_start` from the swarm's start on.
inline Siege besiege(const Swarm::Plan& plan, const std::function<bool(std::chrono::milliseconds)>& probe,
                     bool low_descriptors = false, bool from_start = false,
                     std::chrono::milliseconds answer = std::chrono::seconds(20)) {
  using Clock = std::chrono::steady_clock;
  Siege out;
  size_t before = descriptors();
  size_t threads_before = threads();
  Peaks peaks;
  {
    Swarm swarm(plan);
    std::optional<DescriptorLimit> low;
    if (low_descriptors) low.emplace(1024);
    // Without `from_start` the rounds begin once every peer has connected and the server has
    // taken their connections in.
    bool placed = from_start || swarm.in_place();
    if (placed) {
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
    if (from_start) swarm.in_place();  // its word comes before its tally
    out.tally = swarm.wait();
  }
  auto [most, most_threads] = peaks.stop();
  out.most = std::max(most, before) - before;
  out.most_threads = std::max(most_threads, threads_before + 1) - threads_before - 1;  // not the counter's own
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
  // The first answer is counted from the swarm's start and comes within swarm_answer, and
  // the swarm costs the server at most serving_threads threads.
  bool from_start = false;
};

// Guards against a hang only: ten times a quiet machine's first answer in the release build
// (bench/gateway_bench.cpp holds the figure).
inline constexpr std::chrono::seconds swarm_answer{20};
// The threads a server may add under a swarm of peers without a whole head: a worker or two
// for its own client.
inline constexpr size_t serving_threads = 16;

inline void withstands(const SiegeRow& row, const std::function<bool(std::chrono::milliseconds)>& probe) {
  SCOPED_TRACE(row.name);
  auto siege = besiege(row.plan, probe, row.low_descriptors, row.from_start);
  std::printf(
      "%s: first answer %lld ms%s, %d rounds, slowest answer %lld ms, most descriptors %zu (bound %zu), most "
      "threads %zu\n",
      row.name.c_str(), static_cast<long long>(siege.first.count()), row.from_start ? " from the start" : "",
      siege.probes, static_cast<long long>(siege.slowest.count()), siege.most, row.held, siege.most_threads);
  if (row.from_start) {
    EXPECT_LE(siege.first, swarm_answer);
    EXPECT_LE(siege.most_threads, serving_threads);
  }
  EXPECT_TRUE(siege.in_place);
  EXPECT_GT(siege.probes, 0);
  EXPECT_EQ(siege.unanswered, 0) << "of " << siege.probes;
  EXPECT_LE(siege.most, row.held);
  ASSERT_TRUE(siege.tally) << "the swarm failed";
  for (size_t k = 0; k < row.closed.size(); ++k)
    EXPECT_GE(siege.tally->closed[k], row.closed[k]) << "head " << row.plan.heads[k];
}

// A server's own client asked every half second for `life` while something loads the
// server: how many rounds, how many not answered within two seconds, the slowest, and the
// most descriptors and threads this process had meanwhile (all of them, not over those
// before: the bound a server stays within is the process's).
struct Rounds {
  int probes = 0;
  int late = 0;
  std::chrono::milliseconds slowest{0};
  size_t most_descriptors = 0;
  size_t most_threads = 0;
};
inline Rounds rounds_of(std::chrono::milliseconds life, const std::function<bool(std::chrono::milliseconds)>& probe) {
  using Clock = std::chrono::steady_clock;
  Rounds out;
  Peaks peaks;
  auto end = Clock::now() + life;
  while (Clock::now() < end) {
    ++out.probes;
    auto start = Clock::now();
    bool answered = probe(std::chrono::seconds(2));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!answered || took > std::chrono::seconds(2)) ++out.late;
    out.slowest = std::max(out.slowest, took);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::tie(out.most_descriptors, out.most_threads) = peaks.stop();
  return out;
}

// One line on what a row of leavers saw: the probe rounds beside them, and their tally.
inline void report_rounds(const Rounds& rounds, const Leavers::Tally& tally) {
  std::printf(
      "%d rounds, %d late, slowest %lld ms, most descriptors %zu, most threads %zu; streams begun %ld, refused %ld, "
      "unanswered %ld\n",
      rounds.probes, rounds.late, static_cast<long long>(rounds.slowest.count()), rounds.most_descriptors,
      rounds.most_threads, tally.ok, tally.other, tally.none);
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
