#include "serve/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <list>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

// The serving of a connection below calls the library's protected process_request with a
// stream of its own, and relies on what that method does in this version: it reads the
// request head through the stream, then calls the setup hook (where the body's limit and
// deadline begin), then the pre-routing handler (which may answer before any body is
// read), and only then reads the body, through the same stream. It relies as well on the
// accepting loop handing each accepted socket to the task queue as a task that calls
// process_and_close_socket, which the task queue may call more than once. Check all of this
// again before building with another version.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "the serving of a connection relies on the order of this version's process_request");

namespace tovo {

int bind_local(httplib::Server& server, uint16_t port, const std::string& host) {
  int listener = -1;
  server.set_socket_options([&listener](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    int flags = fcntl(sock, F_GETFD);
    if (flags >= 0) fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
    listener = sock;
  });
  int bound = port == 0 ? server.bind_to_any_port(host) : server.bind_to_port(host, port) ? port : -1;
  server.set_socket_options([](int) {});
  if (bound <= 0) return -1;
  // Listening again on a listening socket only changes the length of its queue.
  ::listen(listener, SOMAXCONN);
  return bound;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Conn;

// On the accepting thread, while the task queue lets the task of a new connection admit it.
thread_local bool admitting = false;
// Whether the connection the task admitted was let in.
thread_local bool admitted = false;
// The connection this thread serves, for route handlers.
thread_local Conn* current_conn = nullptr;
thread_local Served::Slots* current_slots = nullptr;
thread_local Served::Slot* current_slot = nullptr;

// Marks a request whose body went past the limit as it came; set on the request only, never
// sent.
constexpr const char* oversize_mark = "X-Tovo-Oversize";
// The longest line of a chunked body's framing (a chunk's size, the end of a chunk).
constexpr size_t framing_line = 1024;

// Runs each task on a thread of its own; shutdown() waits until every task has ended.
class OwnThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    // The task serves one accepted connection. Run here first it only admits it (see
    // Served::process_and_close_socket), so that a connection the caps refuse is closed
    // before a thread is made for it, and every descriptor the server holds is counted.
    admitting = true;
    try {
      fn();
    } catch (...) {
      admitted = false;
    }
    admitting = false;
    if (!std::exchange(admitted, false)) return;
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    {
      std::lock_guard lock(mu_);
      ++live_;
    }
    try {
      std::thread([this, task] { run(*task); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection is served here, bounded by its deadlines.
      run(*task);
    }
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return live_ == 0; });
  }

 private:
  void run(const std::function<void()>& task) {
    try {
      task();
    } catch (...) {
      // A failure ends that connection only.
    }
    std::lock_guard lock(mu_);
    --live_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t live_ = 0;  // guarded by mu_
};

// Follows a chunked body's framing as the library reads it, to count the body's data: the
// limit holds for the data, and each line of framing is bounded.
class Chunks {
 public:
  explicit Chunks(size_t limit) : left_(limit) {}

  // How many of the bytes may pass on: fewer than given when the data would pass the limit
  // (over() then holds) or a line of framing grows too long.
  size_t pass(const char* p, size_t n) {
    size_t i = 0;
    while (i < n) {
      if (at_ == At::data) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(data_, n - i));
        if (k > left_) {
          over_ = true;
          return i + left_;
        }
        left_ -= k;
        data_ -= k;
        i += k;
        if (data_ == 0) at_ = At::data_end;
      } else if (at_ == At::done || line_.size() >= framing_line) {
        return i;
      } else {
        line_ += p[i++];
        if (line_.back() == '\n') line_end();
      }
    }
    return n;
  }
  bool over() const { return over_; }

 private:
  // The library's reading, line by line: a size, its data, "\r\n"; after the size 0 one
  // more line ends the body.
  void line_end() {
    std::string line = std::exchange(line_, {});
    switch (at_) {
      case At::size: {
        char* end = nullptr;
        unsigned long long size = std::strtoull(line.c_str(), &end, 16);
        if (end == line.c_str() || size == ULLONG_MAX) {
          at_ = At::done;
        } else if (size == 0) {
          at_ = At::last;
        } else {
          data_ = size;
          at_ = At::data;
        }
        break;
      }
      case At::data_end:
        at_ = line == "\r\n" ? At::size : At::done;
        break;
      default:
        at_ = At::done;
    }
  }

  enum class At { size, data, data_end, last, done };
  At at_ = At::size;
  std::string line_;
  uint64_t data_ = 0;  // bytes left in the current chunk
  size_t left_;        // bytes the body's data may still take
  bool over_ = false;
};

std::string address_text(const sockaddr_storage& a, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  return text;
}

int ms(milliseconds d) { return static_cast<int>(std::clamp<int64_t>(d.count(), 0, INT_MAX)); }

// One connection as the server reads it. Between next() and begin_body() it reads a request
// head, with head_time from the head's first byte and at most head_bytes; after, a body
// within its limit and its deadline. Once spent (a bound passed, a failure, the end) it
// reads nothing more. Its end shuts the socket down; its owner closes it.
class Conn final : public httplib::Stream {
 public:
  Conn(int fd, const ServeLimits& limits, milliseconds read_limit, milliseconds write_limit)
      : fd_(fd), limits_(limits), read_limit_(read_limit), write_limit_(write_limit) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  ~Conn() override {
    // A peer still sending a refused body would meet a reset, which can take the answer
    // with it: stop writing, and take in and drop what it goes on sending for as long as it
    // sends (silent for at most the read limit: a peer on a loaded machine may need seconds
    // for the rest of its body), up to twice the limit and half a minute. A body left unread
    // after an early answer is dropped the same way, for a moment only: its peer was not let
    // in.
    if (oversize_) {
      drop(std::chrono::seconds(30), read_limit_, 2 * static_cast<uint64_t>(limit_));
    } else if (ending_ && !spent_) {
      drop(std::chrono::seconds(1), milliseconds(200), 64 * 1024);
    }
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Waits for the next request to begin; false when the connection stays idle for `idle`,
  // is spent, or `open` turns false (the server stopped).
  bool next(milliseconds idle, const std::function<bool()>& open) {
    auto until = Clock::now() + idle;
    while (!spent_ && pos_ == end_ && open()) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left <= milliseconds(0)) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, ms(std::min(left, milliseconds(100))));
      if (r < 0 && errno != EINTR) return false;
      if (r > 0) break;
    }
    if (spent_ || !open()) return false;
    head_ = true;
    head_read_ = 0;
    head_until_ = Clock::now() + head_time;
    req_ = nullptr;
    return true;
  }

  // The head has been read: from here the request's body, of at most `limit` bytes.
  void begin_body(httplib::Request& req, size_t limit) {
    head_ = false;
    req_ = &req;
    // Taken as sent: the library would inflate it past what the limit counts.
    req.headers.erase("Content-Encoding");
    limit_ = limit;
    left_ = limit;
    body_start_ = Clock::now();
    body_read_ = 0;
    chunks_.reset();
    if (strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0) chunks_.emplace(limit);
  }

  bool spent() const { return spent_; }
  // The connection ends after the current answer.
  void end_after() { ending_ = true; }
  bool ending() const { return ending_; }

  bool is_readable() const override {
    if (pos_ < end_) return true;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms(read_limit_)) > 0;
  }

  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    return poll(&p, 1, ms(write_limit_)) > 0 && !(p.revents & (POLLERR | POLLHUP));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (spent_) return -1;
    if (size == 0) return 0;
    if (head_) return read_head(ptr, size);
    auto got = fill(std::min(Clock::now() + read_limit_, body_deadline()));
    if (got <= 0) return stop(got);
    size_t n = std::min(size, end_ - pos_);
    size_t allowed = chunks_ ? chunks_->pass(buf_.data() + pos_, n) : std::min(n, left_);
    if (allowed == 0) {
      if (!chunks_ || chunks_->over()) oversize();
      return stop(-1);
    }
    if (!chunks_) left_ -= allowed;
    body_read_ += allowed;
    return give(ptr, allowed);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) ip = address_text(a, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) ip = address_text(a, port);
  }

  socket_t socket() const override { return fd_; }

 private:
  // The body's grace, and a second more for each body_rate bytes that came.
  Clock::time_point body_deadline() const {
    auto rate = std::max<uint64_t>(limits_.body_rate, 1);
    return body_start_ + limits_.body_time + milliseconds(body_read_ * 1000 / rate);
  }

  // Stops writing, and takes in and drops what the peer goes on sending, for at most
  // `whole`, silent for at most `quiet`, up to `most` bytes.
  void drop(milliseconds whole, milliseconds quiet, uint64_t most) {
    ::shutdown(fd_, SHUT_WR);
    auto deadline = Clock::now() + whole;
    uint64_t dropped = 0;
    while (dropped <= most) {
      pos_ = end_ = 0;
      auto n = fill(std::min(deadline, Clock::now() + quiet));
      if (n <= 0) break;
      dropped += static_cast<uint64_t>(n);
    }
  }

  ssize_t read_head(char* ptr, size_t size) {
    if (head_read_ >= head_bytes) return stop(-1);
    auto got = fill(head_until_);
    if (got <= 0) return stop(got);
    size_t n = std::min({size, end_ - pos_, head_bytes - head_read_});
    head_read_ += n;
    return give(ptr, n);
  }

  // Bytes are buffered, waiting for them until `until`: how many, 0 at the end of the
  // connection, -1 on a failure or past the time.
  ssize_t fill(Clock::time_point until) {
    if (pos_ < end_) return static_cast<ssize_t>(end_ - pos_);
    while (true) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left <= milliseconds(0)) return -1;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, ms(left) + 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -1;
      auto n = recv(fd_, buf_.data(), buf_.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return n;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
      return n;
    }
  }

  ssize_t give(char* ptr, size_t n) {
    std::copy_n(buf_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // The body went past the limit: its request is marked for the error handler, and the
  // connection ends after the answer.
  void oversize() {
    oversize_ = true;
    if (req_) req_->set_header(oversize_mark, "1");
  }

  ssize_t stop(ssize_t got) {
    spent_ = true;
    return got;
  }

  int fd_;
  ServeLimits limits_;
  size_t limit_ = 0;  // the current body's limit
  milliseconds read_limit_;
  milliseconds write_limit_;
  std::array<char, 16384> buf_{};
  size_t pos_ = 0, end_ = 0;  // the unread part of buf_
  bool head_ = true;
  size_t head_read_ = 0;
  Clock::time_point head_until_;
  httplib::Request* req_ = nullptr;  // the request whose body is read; valid until next()
  size_t left_ = 0;                  // bytes a body not in chunks may still take
  Clock::time_point body_start_;
  uint64_t body_read_ = 0;  // bytes of the current body given to the library
  std::optional<Chunks> chunks_;
  bool spent_ = false;
  bool oversize_ = false;
  bool ending_ = false;
};

}  // namespace

// An open connection of a server.
struct Served::Slot {
  int fd;
  std::string address;   // the peer's
  bool passed = false;   // its peer proved who it is; guarded by Slots::mu
  bool closing = false;  // shut down to make room, not yet closed; guarded by Slots::mu
};

// A server's open connections, in the order they were accepted.
struct Served::Slots {
  std::mutex mu;
  std::condition_variable closed;         // a connection was forgotten
  std::list<std::shared_ptr<Slot>> open;  // guarded by mu

  // Records a new connection, or none when the caps refuse it. At a cap it makes room by
  // shutting down the oldest connection within that cap (from the same address, or any)
  // whose peer has not proved who it is; its thread then closes it. When there is none the
  // new connection is refused. Those being closed still hold a descriptor: past a quarter
  // more than a cap the accepting thread waits (a second at most) for them to close, while
  // new connections wait in the kernel's queue, holding no descriptor of the program's.
  std::shared_ptr<Slot> admit(int fd, const ServeLimits& limits) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    int port = 0;
    std::string address = getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? address_text(a, port) : "";
    std::unique_lock lock(mu);
    auto room = [&](size_t cap, auto within) {
      size_t live = 0, held = 0;
      auto count = [&] {
        live = held = 0;
        for (const auto& s : open) {
          if (!within(*s)) continue;
          ++held;
          if (!s->closing) ++live;
        }
        return live < cap || held < cap + std::max<size_t>(cap / 4, 1);
      };
      if (!closed.wait_for(lock, std::chrono::seconds(1), count)) return false;
      if (live < cap) return true;
      auto it = std::find_if(open.begin(), open.end(),
                             [&](const auto& s) { return within(*s) && !s->closing && !s->passed; });
      if (it == open.end()) return false;
      (*it)->closing = true;
      ::shutdown((*it)->fd, SHUT_RDWR);
      return true;
    };
    if (!room(limits.per_address, [&](const Slot& s) { return s.address == address; })) return nullptr;
    if (!room(limits.total, [](const Slot&) { return true; })) return nullptr;
    open.push_back(std::make_shared<Slot>(Slot{fd, std::move(address)}));
    return open.back();
  }

  std::shared_ptr<Slot> find(int fd) {
    std::lock_guard lock(mu);
    auto it = std::find_if(open.begin(), open.end(), [fd](const auto& s) { return s->fd == fd; });
    return it == open.end() ? nullptr : *it;
  }

  // Forgets the connection before its descriptor is closed, so that nothing shuts down
  // another connection that gets the same number.
  void forget(const std::shared_ptr<Slot>& slot) {
    {
      std::lock_guard lock(mu);
      open.remove(slot);
    }
    closed.notify_all();
  }
};

void peer_passed() {
  if (!current_slots || !current_slot) return;
  std::lock_guard lock(current_slots->mu);
  current_slot->passed = true;
}

void end_connection() {
  if (current_conn) current_conn->end_after();
}

Served::Served(size_t body_limit, ServeLimits limits)
    : body_limit_(body_limit), limits_(limits), slots_(std::make_unique<Slots>()) {
  new_task_queue = [] { return new OwnThreads; };
  set_payload_max_length(body_limit);
}

Served::~Served() = default;

bool Served::process_and_close_socket(socket_t sock) {
  if (admitting) {
    int flags = fcntl(sock, F_GETFD);
    if (flags >= 0) fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
    admitted = slots_->admit(sock, limits_) != nullptr;
    if (!admitted) ::close(sock);
    return admitted;
  }
  auto slot = slots_->find(sock);
  if (!slot) {
    // Served without being admitted (no task queue of this server's): no room is known.
    ::close(sock);
    return false;
  }
  serve(sock, slot);
  slots_->forget(slot);
  ::close(sock);
  return true;
}

void Served::serve(socket_t sock, const std::shared_ptr<Slot>& slot) {
  auto limit = [](time_t sec, time_t usec) {
    return milliseconds(static_cast<int64_t>(sec) * 1000 + static_cast<int64_t>(usec) / 1000);
  };
  Conn conn(sock, limits_, limit(read_timeout_sec_, read_timeout_usec_),
            limit(write_timeout_sec_, write_timeout_usec_));
  struct Current {
    Current(Conn* c, Slots* s, Slot* slot) {
      current_conn = c;
      current_slots = s;
      current_slot = slot;
    }
    ~Current() {
      current_conn = nullptr;
      current_slots = nullptr;
      current_slot = nullptr;
    }
  } current(&conn, slots_.get(), slot.get());
  auto open = [this] { return svr_sock_ != INVALID_SOCKET; };
  auto body_limit = [this](const httplib::Request& req) {
    if (!small_) return body_limit_;
    auto small = small_(req);
    return small ? std::min(*small, body_limit_) : body_limit_;
  };
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!conn.next(limit(keep_alive_timeout_sec_, 0), open)) break;
    bool closing = false;
    bool ok = process_request(conn, left == 1, closing,
                              [&conn, &body_limit](httplib::Request& req) { conn.begin_body(req, body_limit(req)); });
    if (!ok || closing || conn.spent() || conn.ending()) break;
  }
}

bool refuse_oversize(const httplib::Request& req, httplib::Response& res) {
  bool declared = res.status == 413 && res.body.empty() && !res.content_provider_;
  if (!declared && !req.has_header(oversize_mark)) return false;
  res.status = 413;
  res.set_content("Failed to buffer the request body: length limit exceeded", "text/plain; charset=utf-8");
  res.set_header("Connection", "close");
  return true;
}

void Hosted::run(const std::string& name) {
  thread_ = std::thread([this, name] {
    name_thread(name);
    try {
      http->listen_after_bind();
    } catch (...) {
      // Serving that fails ends by itself; the owner's running entry stays as it is.
    }
    ended = true;
  });
  // The stop must find the server listening, or closing it would not end it.
  while (!http->is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  close_.emplace(stop.get_token(), Close{this});
}

std::shared_ptr<void> Hosted::enter() {
  std::lock_guard lock(mu_);
  if (stop.stop_requested()) return nullptr;
  ++active_;
  return std::shared_ptr<void>(this, [](Hosted* s) { s->leave(); });
}

void Hosted::leave() {
  {
    std::lock_guard lock(mu_);
    --active_;
  }
  cv_.notify_all();
}

void Hosted::drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return active_ == 0; });
}

void Hosted::join() {
  if (!thread_.joinable()) return;
  stop.request_stop();  // closes the listener
  thread_.join();
}

void Hostings::keep(std::shared_ptr<Hosted> server) {
  servers_.with([&](auto& v) {
    std::erase_if(v, [](const auto& s) {
      if (!s->ended) return false;
      s->join();
      return true;
    });
    v.push_back(std::move(server));
  });
}

void Hostings::drain() {
  auto servers = servers_.with([](auto& v) { return v; });
  for (auto& s : servers) s->drain();
}

void Hostings::end() {
  auto servers = servers_.with([](auto& v) { return std::move(v); });
  for (auto& s : servers) {
    s->stop.request_stop();
    s->drain();
    s->join();
  }
}

}  // namespace tovo
