// Peers of the program's HTTP servers that a client library would not be: raw connections,
// peers that send their request head a byte at a time, and bodies sent in every framing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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

// How a request's body is framed.
enum class Framing { chunked, until_close };

// Sends `head` (without its blank line) and then `body` framed as asked, in pieces of
// `piece` bytes, while reading the answer on another thread; the answer. Sending stops where
// the server stops reading.
inline std::string send_body(int port, const std::string& head, Framing framing, std::string_view body,
                             size_t piece = 1 << 16) {
  Raw raw(port);
  std::string answer;
  std::thread reader([&] { answer = raw.read(std::chrono::seconds(60)); });
  bool chunked = framing == Framing::chunked;
  bool open = raw.send(head + (chunked ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n");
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

}  // namespace tovo::test
