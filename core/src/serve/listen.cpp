#include "serve/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tovo {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Marks a request whose body went past the limit; set on the request only, never sent.
constexpr const char* oversize_mark = "X-Tovo-Oversize";
// A refusal made at the head waits for a declared body up to this size, so that its peer
// is not reset while it still sends and loses the answer; a larger one is answered at once.
constexpr uint64_t small_body = 64 * 1024;
// What a stream's worker may have written ahead of the peer.
constexpr size_t stream_ahead = 256 * 1024;
// A peer that stops acknowledging what it was sent (a phone that left the Wi-Fi without a
// word) is given up after this, and an idle one is probed from this on, rather than after
// the kernel's quarter of an hour: an event stream to it would hold its slot and worker.
constexpr unsigned silent_peer_ms = 20'000;
constexpr int probe_after_s = 10, probe_every_s = 5, probes = 2;

// The kernel's keep-alive probes and a bound on unacknowledged data for a peer's socket.
void watch_silence(int fd) {
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &probe_after_s, sizeof probe_after_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &probe_every_s, sizeof probe_every_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &silent_peer_ms, sizeof silent_peer_ms);
}

// Whether a request's head frames its body one way only: a length or chunks, never both;
// one length (repeated only as itself); chunks as the one transfer coding. Anything else
// could be read as one request here and as two by a peer in between, or the other way.
struct Framing {
  std::vector<std::string> lengths;
  std::vector<std::string> codings;

  static MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto& f = *static_cast<Framing*>(cls);
    if (strcasecmp(key, "Content-Length") == 0) f.lengths.emplace_back(value ? value : "");
    if (strcasecmp(key, "Transfer-Encoding") == 0) f.codings.emplace_back(value ? value : "");
    return MHD_YES;
  }

  bool clear() const {
    if (!codings.empty())
      return lengths.empty() && codings.size() == 1 && strcasecmp(codings[0].c_str(), "chunked") == 0;
    for (const auto& l : lengths)
      if (l.empty() || l.size() > 19 || l.find_first_not_of("0123456789") != std::string::npos) return false;
    for (const auto& l : lengths)
      if (std::strtoull(l.c_str(), nullptr, 10) != std::strtoull(lengths[0].c_str(), nullptr, 10)) return false;
    return true;
  }
};

std::string address_text(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!a) return "";
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  else if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  return text;
}

int address_port(const sockaddr* a) {
  if (a && a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
  if (a && a->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
  return 0;
}

// Threads that run tasks, made as tasks wait for one, up to a bound. One left idle for a
// while ends, so that a burst of requests (streams dropped at a page's reload) does not
// keep its threads for good. Threads are made and joined by a keeper thread of their own,
// never by the one that posts: under a sanitizer on a busy machine making a thread can
// take a second, and the server's loop that posts must go on reading heads meanwhile. A
// task waits for an idle thread first; the keeper makes one only while tasks wait that
// the idle threads will not take, so a burst that follows a burst of ended ones (streams
// dropped and opened again at once) reuses their threads.
class Workers {
 public:
  explicit Workers(size_t most) : most_(std::max<size_t>(most, 1)) {
    try {
      keeper_ = std::thread([this] { keep(); });
    } catch (const std::system_error&) {
      // No keeper: tasks run where they are posted.
    }
  }
  ~Workers() { end(); }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (keeper_.joinable() && !ending_) {
        tasks_.push_back(std::move(task));
        cv_.notify_one();
        if (wanted()) keep_cv_.notify_one();
        return;
      }
    }
    run(task);
  }

  // Runs the tasks left and ends the threads.
  void end() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    keep_cv_.notify_all();
    cv_.notify_all();
    if (keeper_.joinable()) keeper_.join();
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(tasks_);
    }
    for (auto& task : left) run(task);
  }

 private:
  static constexpr auto idle_life = std::chrono::seconds(1);

  static void run(const std::function<void()>& task) {
    try {
      task();
    } catch (...) {
      // A failure ends that task only.
    }
  }

  // Makes threads while tasks wait that no idle thread will take, and joins those that
  // ended idle; at the end, joins them all.
  void keep() {
    std::unique_lock lock(mu_);
    while (true) {
      keep_cv_.wait(lock, [&] { return ending_ || !done_.empty() || wanted(); });
      if (ending_) break;
      std::vector<std::thread> done;
      done.swap(done_);
      lock.unlock();
      for (auto& t : done) t.join();
      lock.lock();
      while (!ending_ && wanted()) {
        ++starting_;
        ++made_;
        lock.unlock();
        std::optional<std::thread> t;
        try {
          t.emplace([this] { work(); });
        } catch (const std::system_error&) {
          // No thread to be had now: the task waits for one that frees up, or runs here
          // when there is none.
        }
        lock.lock();
        if (t) {
          // It counts as being made until it waits for a task (see work).
          threads_.emplace(t->get_id(), std::move(*t));
          continue;
        }
        --starting_;
        --made_;
        if (made_ == 0 && !tasks_.empty()) {
          auto task = std::move(tasks_.front());
          tasks_.pop_front();
          lock.unlock();
          run(task);
          lock.lock();
        } else {
          break;
        }
      }
    }
    std::vector<std::thread> all;
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    for (auto& t : done_) all.push_back(std::move(t));
    done_.clear();
    lock.unlock();
    cv_.notify_all();
    for (auto& t : all) t.join();
  }

  // Whether a task waits that the idle threads (and those being made) will not take.
  bool wanted() const { return tasks_.size() > idle_ + starting_ && made_ < most_; }

  void work() {
    std::unique_lock lock(mu_);
    --starting_;
    while (true) {
      ++idle_;
      bool woken = cv_.wait_for(lock, idle_life, [&] { return !tasks_.empty() || ending_; });
      --idle_;
      if (!woken && !ending_) {
        // Idle too long: this thread goes, and the keeper joins it.
        auto me = threads_.find(std::this_thread::get_id());
        if (me != threads_.end()) {
          done_.push_back(std::move(me->second));
          threads_.erase(me);
          --made_;
          keep_cv_.notify_one();
          return;
        }
        continue;
      }
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // More wait than the idle threads take: the keeper makes another.
      if (wanted()) keep_cv_.notify_one();
      lock.unlock();
      run(task);
      lock.lock();
    }
  }

  size_t most_;
  std::mutex mu_;
  std::condition_variable cv_;                                // tasks for the threads
  std::condition_variable keep_cv_;                           // work for the keeper
  std::deque<std::function<void()>> tasks_;                   // guarded by mu_
  std::unordered_map<std::thread::id, std::thread> threads_;  // guarded by mu_
  std::vector<std::thread> done_;                             // ended idle, not joined; guarded by mu_
  size_t idle_ = 0;                                           // guarded by mu_
  size_t starting_ = 0;                                       // made, not yet waiting for a task; guarded by mu_
  size_t made_ = 0;                                           // alive or being made; guarded by mu_
  bool ending_ = false;                                       // guarded by mu_
  std::thread keeper_;
};

// A streamed answer: its worker writes what the content provider gives, the loop takes it
// for the peer. While there is nothing to take the connection is suspended, and the next
// write resumes it.
struct Pump {
  std::mutex mu;
  std::condition_variable cv;
  MHD_Connection* mhd = nullptr;
  // Its connection's hang-up is watched while it is suspended (see Served::Impl::watch).
  std::function<void()> watch, unwatch;
  // The library let go of the answer before it ended: its peer left while it was being
  // written, so the request is stopped rather than left waiting for its next piece (a
  // model's next byte, a phone's next event), and no longer counts as running.
  std::function<void()> left;
  std::string ahead;     // guarded by mu
  bool done = false;     // the provider ended; guarded by mu
  bool failed = false;   // it ended without finishing; guarded by mu
  bool gone = false;     // the answer ended at the loop (the peer left); guarded by mu
  bool waiting = false;  // the loop suspended the connection for more; guarded by mu

  void wake() {
    if (waiting) {
      waiting = false;
      unwatch();
      MHD_resume_connection(mhd);
    }
  }

  // False once the peer is gone, or took nothing for `patience`.
  bool put(const char* data, size_t n, milliseconds patience) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, patience, [&] { return ahead.size() < stream_ahead || gone; }) || gone) return false;
    ahead.append(data, n);
    wake();
    return true;
  }

  void end(bool failure) {
    std::lock_guard lock(mu);
    done = true;
    failed = failure;
    wake();
  }

  bool open() {
    std::lock_guard lock(mu);
    return !gone && !done;
  }

  static ssize_t take(void* cls, uint64_t, char* buf, size_t max) {
    auto& p = **static_cast<std::shared_ptr<Pump>*>(cls);
    std::lock_guard lock(p.mu);
    if (!p.ahead.empty()) {
      size_t n = std::min(max, p.ahead.size());
      std::memcpy(buf, p.ahead.data(), n);
      p.ahead.erase(0, n);
      p.cv.notify_all();
      return static_cast<ssize_t>(n);
    }
    if (p.done) return p.failed ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
    p.waiting = true;
    p.watch();
    MHD_suspend_connection(p.mhd);
    return 0;
  }

  static void free(void* cls) {
    auto* held = static_cast<std::shared_ptr<Pump>*>(cls);
    bool ended = false;
    {
      std::lock_guard lock((*held)->mu);
      (*held)->gone = true;
      ended = (*held)->done;
    }
    (*held)->cv.notify_all();
    if (!ended && (*held)->left) (*held)->left();
    delete held;
  }
};

}  // namespace

struct Served::Impl {
  explicit Impl(Served& s)
      : s(s),
        // Room for the workers of requests whose peers left and that are ending (see departed).
        workers(s.limits_.running + s.limits_.running / 4),
        hangups(epoll_create1(EPOLL_CLOEXEC)),
        wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = wake;
    if (hangups >= 0 && wake >= 0) epoll_ctl(hangups, EPOLL_CTL_ADD, wake, &e);
  }
  ~Impl() {
    if (hangups >= 0) ::close(hangups);
    if (wake >= 0) ::close(wake);
  }

  // An open connection.
  struct Conn {
    MHD_Connection* mhd;
    int fd;
    std::string address;  // the peer's
    int port;
    bool passed = false;  // its peer proved who it is; guarded by mu
    // Shut down to make room or for its deadline, or its peer hung up, not yet closed;
    // guarded by mu.
    bool closing = false;
    // Its request is whole and being answered: it runs on (or was answered) and is not
    // dropped to make room; guarded by mu.
    bool answering = false;
    std::optional<Clock::time_point> head_until;  // while its next head is awaited; guarded by mu
    // While a body is awaited: its start and the bytes taken so far; guarded by mu.
    std::optional<Clock::time_point> body_from{};
    uint64_t body_got = 0;
    std::list<Conn*>::iterator at{};
  };

  // One request on a connection, from its head to the end of its answer.
  struct Exchange {
    Exchange(Impl* i, Conn* c, MHD_Connection* m) : impl(i), conn(c), mhd(m) {}
    Impl* impl;
    Conn* conn;
    MHD_Connection* mhd;
    httplib::Request req;
    httplib::Response res;
    size_t limit = 0;
    uint64_t got = 0;      // bytes of the body taken in
    bool over = false;     // the body went past the limit: the rest is dropped
    bool refused = false;  // answered at the head: the (small) body is dropped
    bool ending = false;   // the connection ends after the answer
    Clock::time_point body_start;
    // Fired when the peer hangs up while the answer waits, and by what a handler links.
    std::shared_ptr<PeerStop> stop = std::make_shared<PeerStop>();
    std::mutex mu;
    enum class At { body, working, ready, sent } at = At::body;  // guarded by mu
    MHD_Response* ready = nullptr;                                // guarded by mu
    int status = 0;                                               // guarded by mu
  };

  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  Served& s;
  std::mutex listening;  // a stop closes the listener once
  int listener = -1;
  // The listener the loop gave back at a stop: shut at once, so that nothing more is accepted
  // and the port may be bound again, but closed only once the loop has ended, since the loop
  // may still name its number to epoll and a closed number can already be another file's.
  int quiesced = -1;
  MHD_Daemon* daemon = nullptr;
  std::vector<Route> routes;
  std::mutex mu;
  std::list<Conn*> open;  // in the order accepted; guarded by mu
  // The requests with a worker, by their stop: whether their peer hung up. Those whose peer
  // did are ending and count as gone at admission, as the peer's connection counts as
  // closing, so that a peer that leaves and asks again at once is not refused for the worker
  // it just left; guarded by mu.
  std::unordered_map<const PeerStop*, bool> working;
  size_t departed = 0;  // of those; guarded by mu
  // The server is being stopped: no request gets a worker, so that the library never ends
  // with a connection suspended for one; guarded by mu.
  bool stopping = false;
  bool ending = false;  // guarded by mu
  std::condition_variable changed;
  std::thread sweeper;
  Workers workers;
  // The hang-ups of suspended connections, by descriptor: the library takes a suspended
  // connection out of its own epoll set, so a peer that leaves then would be seen only at
  // the next write, minutes later for a stream waiting on a silent model. The sweeper
  // watches them here and stops their requests.
  struct Watched {
    Conn* conn;
    std::shared_ptr<PeerStop> stop;
  };
  int hangups;                               // epoll set
  int wake;                                  // eventfd: the sweeper is to end
  std::unordered_map<int, Watched> watched;  // guarded by mu

  static thread_local Exchange* current;

  // ---- Admission, on the loop --------------------------------------------------------

  // Makes room for a connection from `address`, or refuses it. At a cap it shuts down the
  // oldest connection within that cap whose peer has not proved who it is and whose request
  // (if any) is still coming in, which is then dropped; the loop then closes it, and when
  // there is none such the new connection is refused. One whose peer hung up counts as
  // being closed. Those being closed still hold a descriptor: the library stops accepting
  // at a quarter more than the cap in all, and new connections wait in the kernel's queue,
  // holding no descriptor of the program's, until they are closed.
  bool admit(const std::string& address) {
    std::lock_guard lock(mu);
    auto room = [&](size_t cap, auto within) {
      size_t live = 0;
      for (const auto* c : open)
        if (within(*c) && !c->closing) ++live;
      if (live < cap) return true;
      auto it = std::find_if(open.begin(), open.end(), [&](const Conn* c) {
        return within(*c) && !c->closing && !c->passed && !c->answering;
      });
      if (it == open.end()) return false;
      close_soon(**it);
      return true;
    };
    return room(s.limits_.per_address, [&](const Conn& c) { return c.address == address; }) &&
           room(s.limits_.total, [](const Conn&) { return true; });
  }

  // The request of that stop is ending: its peer left. Called with mu held.
  void depart(const PeerStop* stop) {
    auto it = working.find(stop);
    if (it == working.end() || it->second) return;
    it->second = true;
    ++departed;
  }

  void close_soon(Conn& c) {
    c.closing = true;
    c.head_until.reset();
    c.body_from.reset();
    ::shutdown(c.fd, SHUT_RDWR);
  }

  // Watches a connection that is about to be suspended for its peer's hang-up, and stops
  // watching it before it is resumed (its descriptor may be closed after that).
  void watch(Conn* c, std::shared_ptr<PeerStop> stop) {
    std::lock_guard lock(mu);
    epoll_event e{};
    e.events = EPOLLRDHUP | EPOLLONESHOT;
    e.data.fd = c->fd;
    if (c->fd < 0) return;
    if (epoll_ctl(hangups, EPOLL_CTL_ADD, c->fd, &e) != 0 &&
        (errno != EEXIST || epoll_ctl(hangups, EPOLL_CTL_MOD, c->fd, &e) != 0))
      return;
    watched[c->fd] = Watched{c, std::move(stop)};
  }
  void unwatch(Conn* c) {
    std::lock_guard lock(mu);
    if (watched.erase(c->fd) > 0) epoll_ctl(hangups, EPOLL_CTL_DEL, c->fd, nullptr);
  }

  static MHD_Result accept_policy(void* cls, const sockaddr* addr, socklen_t) {
    return static_cast<Impl*>(cls)->admit(address_text(addr)) ? MHD_YES : MHD_NO;
  }

  static void notify(void* cls, MHD_Connection* mhd, void** context, MHD_ConnectionNotificationCode code) {
    auto* impl = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const auto* fd = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CONNECTION_FD);
      const auto* addr = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      auto* c = new Conn{.mhd = mhd,
                         .fd = fd ? fd->connect_fd : -1,
                         .address = address_text(addr ? addr->client_addr : nullptr),
                         .port = address_port(addr ? addr->client_addr : nullptr),
                         .head_until = Clock::now() + head_time};
      if (c->fd >= 0) {
        fcntl(c->fd, F_SETFD, fcntl(c->fd, F_GETFD) | FD_CLOEXEC);
        watch_silence(c->fd);
      }
      std::lock_guard lock(impl->mu);
      c->at = impl->open.insert(impl->open.end(), c);
      *context = c;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *context) {
      // Forgotten before the loop closes its descriptor, so that nothing shuts down another
      // connection that gets the same number.
      auto* c = static_cast<Conn*>(*context);
      {
        std::lock_guard lock(impl->mu);
        impl->open.erase(c->at);
      }
      delete c;
      *context = nullptr;
    }
  }

  // Closes the connections whose head or body is late, and stops the requests of suspended
  // connections whose peer hung up (the library closes those once their answer is resumed).
  void sweep() {
    auto rate = std::max<uint64_t>(s.limits_.body_rate, 1);
    std::vector<std::shared_ptr<PeerStop>> left;
    std::unique_lock lock(mu);
    while (!ending) {
      auto now = Clock::now();
      for (auto* c : open) {
        if (c->closing) continue;
        if (c->head_until && *c->head_until < now)
          close_soon(*c);
        else if (c->body_from && *c->body_from + s.limits_.body_time + milliseconds(c->body_got * 1000 / rate) < now)
          close_soon(*c);
      }
      lock.unlock();
      epoll_event events[64];
      int n = hangups >= 0 ? epoll_wait(hangups, events, 64, 100) : -1;
      if (n < 0) std::this_thread::sleep_for(milliseconds(hangups >= 0 ? 0 : 100));
      lock.lock();
      for (int k = 0; k < n; ++k) {
        auto it = watched.find(events[k].data.fd);
        if (events[k].data.fd == wake || it == watched.end()) continue;
        it->second.conn->closing = true;
        it->second.conn->head_until.reset();
        depart(it->second.stop.get());
        left.push_back(it->second.stop);
      }
      if (left.empty()) continue;
      lock.unlock();
      for (auto& stop : left) stop->fire();
      left.clear();
      lock.lock();
    }
  }

  // ---- Requests ------------------------------------------------------------------------

  struct Current {
    explicit Current(Exchange* ex) { current = ex; }
    ~Current() { current = nullptr; }
  };

  static MHD_Result access(void* cls, MHD_Connection* mhd, const char* url, const char* method, const char* version,
                           const char* data, size_t* size, void** context) {
    auto* impl = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*context);
    if (!ex) {
      *context = ex = impl->begin(mhd, url, method, version);
      return MHD_YES;
    }
    if (*size > 0) {
      bool ok = impl->take(*ex, data, *size);
      *size = 0;
      return ok ? MHD_YES : MHD_NO;
    }
    return impl->whole(*ex);
  }

  // A header line with an empty value counts as absent (an empty Origin is no origin).
  static MHD_Result collect(void* cls, MHD_ValueKind kind, const char* key, const char* value) {
    auto& req = *static_cast<httplib::Request*>(cls);
    if (kind == MHD_HEADER_KIND && (!value || !*value)) return MHD_YES;
    if (kind == MHD_HEADER_KIND)
      req.headers.emplace(key, value ? value : "");
    else
      req.params.emplace(key, value ? value : "");
    return MHD_YES;
  }

  // The head is in: the request as the handlers see it, and the pre-routing handler's look.
  Exchange* begin(MHD_Connection* mhd, const char* url, const char* method, const char* version) {
    auto* c = static_cast<Conn*>(MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context);
    {
      std::lock_guard lock(mu);
      c->head_until.reset();
      c->body_got = 0;
    }
    MHD_set_connection_option(mhd, MHD_CONNECTION_OPTION_TIMEOUT, static_cast<unsigned>(s.quiet_.count()));
    auto* ex = new Exchange(this, c, mhd);
    auto& req = ex->req;
    req.method = method;
    req.version = version;
    req.path = url;
    req.target = url;
    req.remote_addr = c->address;
    req.remote_port = c->port;
    MHD_get_connection_values(mhd, MHD_HEADER_KIND, collect, &req);
    MHD_get_connection_values(mhd, MHD_GET_ARGUMENT_KIND, collect, &req);
    ex->limit = s.body_limit_;
    if (s.small_)
      if (auto small = s.small_(req)) ex->limit = std::min(*small, ex->limit);
    ex->body_start = Clock::now();

    Framing framing;
    MHD_get_connection_values(mhd, MHD_HEADER_KIND, Framing::collect, &framing);
    if (!framing.clear()) {
      // Refused before any handler sees it, and the connection ends: what follows the head
      // is never read as another request.
      ex->res.status = 400;
      ex->res.set_content("Длина тела запроса указана неоднозначно", "text/plain; charset=utf-8");
      ex->refused = true;
      ex->ending = true;
      answer(*ex);
      return ex;
    }
    uint64_t declared = 0;
    bool has_length = !framing.lengths.empty();
    if (has_length) declared = std::strtoull(framing.lengths[0].c_str(), nullptr, 10);
    bool chunked = !framing.codings.empty();
    bool handled = false;
    if (s.pre_) {
      Current now(ex);
      try {
        handled = s.pre_(req, ex->res) == httplib::Server::HandlerResponse::Handled;
      } catch (...) {
        ex->res = httplib::Response();
        ex->res.status = 500;
        handled = true;
      }
    }
    if (handled) {
      ex->refused = true;
      // A small body is taken in first; a large one or one in chunks is not waited for.
      if (chunked || declared > small_body) answer(*ex);
    } else if (has_length && declared > ex->limit) {
      // Refused once it came, up to twice the limit, so that a client that sends it whole
      // before reading gets the answer; past that at once.
      ex->over = true;
      if (declared > 2 * static_cast<uint64_t>(ex->limit)) oversize(*ex);
    }
    bool awaited = false;
    {
      std::lock_guard lock(ex->mu);
      awaited = ex->at == Exchange::At::body && (chunked || declared > 0);
    }
    // The body's deadline is the connection's, kept by the sweeper: a peer that sends a byte
    // now and then is cut when it is due, not at its next byte.
    if (awaited) {
      std::lock_guard lock(mu);
      c->body_from = ex->body_start;
    }
    return ex;
  }

  // A body's next piece: kept, or dropped once refused. False when the connection ends
  // without an answer (the library answers only before a body or after it): the body came
  // too slowly, or went on past twice its limit.
  bool take(Exchange& ex, const char* data, size_t n) {
    {
      std::lock_guard lock(ex.mu);
      if (ex.at != Exchange::At::body) return true;
    }
    auto rate = std::max<uint64_t>(s.limits_.body_rate, 1);
    auto deadline = ex.body_start + s.limits_.body_time + milliseconds(ex.got * 1000 / rate);
    ex.got += n;
    if (Clock::now() > deadline) return false;
    {
      std::lock_guard lock(mu);
      ex.conn->body_got = ex.got;
    }
    if (ex.refused) return true;
    if (!ex.over && ex.got > ex.limit) {
      ex.over = true;
      std::string().swap(ex.req.body);
    }
    if (ex.over) return ex.got <= 2 * static_cast<uint64_t>(ex.limit);
    // Grown through the limit's halves (…, a quarter, a half, the limit itself): a string
    // doubles from its own sizes, past the limit, and a body just under it would take twice
    // the memory the limit means, or take one more whole copy for the last few bytes.
    auto& body = ex.req.body;
    if (body.size() + n > body.capacity()) {
      size_t size = ex.limit;
      while (size / 2 >= body.size() + n && size > 4096) size /= 2;
      std::string grown;
      grown.reserve(size);
      grown.append(body);
      body.swap(grown);
    }
    body.append(data, n);
    return true;
  }

  // The request is whole (or a worker finished with it): its answer.
  MHD_Result whole(Exchange& ex) {
    std::unique_lock lock(ex.mu);
    if (ex.at == Exchange::At::ready) {
      ex.at = Exchange::At::sent;
      auto* r = std::exchange(ex.ready, nullptr);
      auto ok = MHD_queue_response(ex.mhd, static_cast<unsigned>(ex.status), r);
      MHD_destroy_response(r);
      return ok;
    }
    if (ex.at != Exchange::At::body) return MHD_YES;
    lock.unlock();
    bool run = !ex.refused && !ex.over, room = true, stopped = false;
    {
      std::lock_guard guard(mu);
      // A connection closed to make room, or for its deadline, drops the request it sent.
      if (ex.conn->closing) return MHD_NO;
      ex.conn->body_from.reset();
      ex.conn->answering = true;
      stopped = stopping;
      if (run && (stopped || working.size() - departed >= s.limits_.running)) room = false;
      if (run && room) working.emplace(ex.stop.get(), false);
    }
    if (ex.refused) {
      answer(ex);
    } else if (ex.over) {
      oversize(ex);
    } else if (!room) {
      // No worker waits for a free one: the peer learns at once that it may come back.
      ex.res = httplib::Response();
      ex.res.status = 503;
      if (stopped) {
        ex.res.set_content("Сервер останавливается", "text/plain; charset=utf-8");
      } else {
        ex.res.set_header("Retry-After", "1");
        ex.res.set_content("Сервер занят, повторите запрос позже", "text/plain; charset=utf-8");
      }
      ex.ending = true;
      answer(ex);
    } else {
      lock.lock();
      ex.at = Exchange::At::working;
      lock.unlock();
      watch(ex.conn, ex.stop);
      MHD_suspend_connection(ex.mhd);
      workers.post([this, e = &ex] { work(*e); });
    }
    return MHD_YES;
  }

  void oversize(Exchange& ex) {
    ex.req.set_header(oversize_mark, "1");
    ex.res = httplib::Response();
    ex.res.status = 413;
    ex.ending = true;
    answer(ex);
  }

  // Answers on the loop: the error and post-routing handlers, then the answer is queued.
  void answer(Exchange& ex) {
    finish(ex);
    auto* r = response(ex, nullptr);
    std::lock_guard lock(ex.mu);
    ex.at = Exchange::At::sent;
    MHD_queue_response(ex.mhd, static_cast<unsigned>(ex.res.status), r);
    MHD_destroy_response(r);
  }

  void finish(Exchange& ex) {
    Current now(&ex);
    auto& res = ex.res;
    try {
      if (res.status == -1) res.status = 200;
      if (res.status >= 400 && s.error_) s.error_(ex.req, res);
      if (s.post_) s.post_(ex.req, res);
    } catch (...) {
      res = httplib::Response();
      res.status = 500;
    }
  }

  // The route's answer, on a worker; a streamed one goes on here until it ends.
  void work(Exchange& ex) {
    auto* mhd = ex.mhd;
    auto* conn = ex.conn;
    auto stop = ex.stop;
    {
      Current now(&ex);
      try {
        if (!route(ex)) ex.res.status = 404;
      } catch (...) {
        ex.res = httplib::Response();
        ex.res.status = 500;
      }
    }
    finish(ex);
    std::shared_ptr<Pump> pump;
    if (ex.res.content_provider_) pump = std::make_shared<Pump>();
    auto provider = std::move(ex.res.content_provider_);
    auto releaser = std::move(ex.res.content_provider_resource_releaser_);
    ex.res.content_provider_ = nullptr;
    ex.res.content_provider_resource_releaser_ = nullptr;
    auto* r = response(ex, pump ? &pump : nullptr);
    if (pump) {
      pump->mhd = mhd;
      pump->watch = [this, conn, stop = ex.stop] { watch(conn, stop); };
      pump->unwatch = [this, conn] { unwatch(conn); };
      pump->left = [this, stop] {
        {
          std::lock_guard lock(mu);
          depart(stop.get());
        }
        stop->fire();
      };
    }
    {
      std::lock_guard lock(ex.mu);
      ex.ready = r;
      ex.status = ex.res.status;
      ex.at = Exchange::At::ready;
    }
    // From here the loop may answer and forget the exchange.
    unwatch(conn);
    MHD_resume_connection(mhd);
    if (pump) {
      bool ok = stream(*pump, provider);
      provider = nullptr;
      if (releaser) releaser(ok);
    }
    {
      std::lock_guard lock(mu);
      auto it = working.find(stop.get());
      if (it->second) --departed;
      working.erase(it);
    }
    changed.notify_all();
  }

  bool stream(Pump& pump, const httplib::ContentProvider& provider) {
    auto patience = std::chrono::duration_cast<milliseconds>(s.quiet_);
    size_t offset = 0;
    httplib::DataSink sink;
    sink.write = [&](const char* data, size_t n) {
      if (!pump.put(data, n, patience)) return false;
      offset += n;
      return true;
    };
    sink.is_writable = [&] { return pump.open(); };
    sink.done = [&] { pump.end(false); };
    try {
      while (pump.open())
        if (!provider(offset, 0, sink)) {
          pump.end(true);
          return false;
        }
    } catch (...) {
      pump.end(true);
      return false;
    }
    std::lock_guard lock(pump.mu);
    return !pump.failed && pump.done;
  }

  bool route(Exchange& ex) {
    auto& req = ex.req;
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (const auto& r : routes)
      if (r.method == method && std::regex_match(req.path, req.matches, r.pattern)) {
        r.handler(req, ex.res);
        return true;
      }
    return false;
  }

  // The answer for the library: a copy of the body, or a stream fed by the pump.
  MHD_Response* response(Exchange& ex, std::shared_ptr<Pump>* pump) {
    auto& res = ex.res;
    MHD_Response* r =
        pump ? MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, Pump::take,
                                                 new std::shared_ptr<Pump>(*pump), Pump::free)
             : MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
    bool closes = false;
    for (const auto& [name, value] : res.headers) {
      if (strcasecmp(name.c_str(), "Content-Length") == 0) continue;
      if (strcasecmp(name.c_str(), "Connection") == 0 && strcasecmp(value.c_str(), "close") == 0) closes = true;
      MHD_add_response_header(r, name.c_str(), value.c_str());
    }
    if (ex.ending && !closes) MHD_add_response_header(r, "Connection", "close");
    return r;
  }

  static void completed(void* cls, MHD_Connection* mhd, void** context, MHD_RequestTerminationCode) {
    auto* impl = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*context);
    if (!ex) return;
    *context = nullptr;
    {
      std::lock_guard lock(ex->mu);
      if (ex->ready) MHD_destroy_response(ex->ready);
    }
    delete ex;
    const auto* info = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context) return;
    std::lock_guard lock(impl->mu);
    auto* c = static_cast<Conn*>(info->socket_context);
    c->answering = false;
    c->body_from.reset();
    if (!c->closing) c->head_until = Clock::now() + head_time;
  }
};

thread_local Served::Impl::Exchange* Served::Impl::current = nullptr;

void peer_passed() {
  auto* ex = Served::Impl::current;
  if (!ex) return;
  std::lock_guard lock(ex->impl->mu);
  ex->conn->passed = true;
}

void end_connection() {
  if (auto* ex = Served::Impl::current) ex->ending = true;
}

std::stop_token peer_stop(std::stop_token also) {
  auto* ex = Served::Impl::current;
  if (!ex) return also;
  ex->stop->also(std::move(also));
  return ex->stop->token();
}

Served::Served(size_t body_limit, ServeLimits limits)
    : body_limit_(body_limit), limits_(limits) {
  impl_ = std::make_unique<Impl>(*this);
}

Served::~Served() { stop(); }

#define TOVO_ROUTE(Name, METHOD)                                          \
  Served& Served::Name(const std::string& pattern, Handler h) {           \
    impl_->routes.push_back({METHOD, std::regex(pattern), std::move(h)}); \
    return *this;                                                         \
  }
TOVO_ROUTE(Get, "GET")
TOVO_ROUTE(Post, "POST")
TOVO_ROUTE(Put, "PUT")
TOVO_ROUTE(Patch, "PATCH")
TOVO_ROUTE(Delete, "DELETE")
TOVO_ROUTE(Options, "OPTIONS")
#undef TOVO_ROUTE

int Served::bind(uint16_t port, const std::string& host) {
  sockaddr_storage a{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return -1;
  }
  int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (impl_->listener >= 0) ::close(impl_->listener);
  impl_->listener = fd;
  return address_port(reinterpret_cast<sockaddr*>(&a));
}

bool Served::start() {
  auto& i = *impl_;
  if (i.listener < 0 || i.daemon) return false;
  // Connections being closed to make room count here too (see Impl::admit).
  auto most = static_cast<unsigned>(limits_.total + std::max<size_t>(limits_.total / 4, 1));
  i.daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_SUPPRESS_DATE_NO_CLOCK, 0,
      Impl::accept_policy, &i, Impl::access, &i, MHD_OPTION_LISTEN_SOCKET, i.listener, MHD_OPTION_CONNECTION_LIMIT,
      most, MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(head_time.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, head_bytes, MHD_OPTION_NOTIFY_CONNECTION,
      Impl::notify, &i, MHD_OPTION_NOTIFY_COMPLETED, Impl::completed, &i, MHD_OPTION_END);
  if (!i.daemon) return false;
  i.sweeper = std::thread([&i] { i.sweep(); });
  return true;
}

void Served::stop_listening() {
  auto& i = *impl_;
  std::lock_guard lock(i.listening);
  if (!i.daemon || i.listener < 0) return;
  int fd = MHD_quiesce_daemon(i.daemon);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    i.quiesced = fd;
  }
  i.listener = -1;
}

void Served::stop() {
  auto& i = *impl_;
  if (!i.daemon) {
    if (i.listener >= 0) ::close(std::exchange(i.listener, -1));
    return;
  }
  stop_listening();
  {
    // The library may not end with a connection suspended: requests with a worker end
    // first (their owner's stop ends a stream), and kept connections that go on asking get
    // no worker meanwhile.
    std::unique_lock lock(i.mu);
    i.stopping = true;
    i.changed.wait(lock, [&] { return i.working.empty(); });
  }
  MHD_Daemon* daemon = nullptr;
  {
    std::lock_guard lock(i.listening);
    daemon = std::exchange(i.daemon, nullptr);
  }
  MHD_stop_daemon(daemon);
  {
    std::lock_guard lock(i.listening);
    if (i.quiesced >= 0) ::close(std::exchange(i.quiesced, -1));
  }
  {
    std::lock_guard lock(i.mu);
    i.ending = true;
  }
  i.changed.notify_all();
  uint64_t one = 1;
  if (i.wake >= 0 && ::write(i.wake, &one, sizeof one) < 0) {
    // The sweeper sees the end within its tenth of a second anyway.
  }
  i.sweeper.join();
  i.workers.end();
}

int bind_local(httplib::Server& server, uint16_t port, const std::string& host) {
  int listener = -1;
  server.set_socket_options([&listener](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    fcntl(sock, F_SETFD, fcntl(sock, F_GETFD) | FD_CLOEXEC);
    listener = sock;
  });
  int bound = port == 0 ? server.bind_to_any_port(host) : server.bind_to_port(host, port) ? port : -1;
  server.set_socket_options([](int) {});
  if (bound <= 0) return -1;
  // Listening again on a listening socket only changes the length of its queue.
  ::listen(listener, SOMAXCONN);
  return bound;
}

bool refuse_oversize(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_header(oversize_mark)) return false;
  res.status = 413;
  res.set_content("Failed to buffer the request body: length limit exceeded", "text/plain; charset=utf-8");
  res.set_header("Connection", "close");
  return true;
}

void Hosted::run() {
  if (!http->start()) ended = true;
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
  stop.request_stop();  // closes the listener
  std::lock_guard lock(join_mu_);
  http->stop();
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
