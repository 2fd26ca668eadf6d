// This program's HTTP servers: a server on libmicrohttpd's event loop that holds its peers
// to bounds and hands each request whose head is in to a worker, binding it to an address,
// and a started server whose requests its owner can wait for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/sync.h"

namespace tovo {

// How long a peer may take over a whole request head, and the memory a connection has for
// its head, the answer's head and the body's pieces as they come: a head is refused (431)
// past about 31 KiB. No larger: the library takes a connection's memory past 32 KiB from
// the system as a mapping of its own and returns it at the close, and under a burst of
// connections those returns (each a flush of every processor the program's threads ran
// on) took most of the loop's time; at 32 KiB it comes from the heap.
inline constexpr std::chrono::seconds head_time{10};
inline constexpr size_t head_bytes = 32 * 1024;

// How many connections a server holds open, and how fast a request body must come.
struct ServeLimits {
  // Connections from one peer address, and in all. At a cap the oldest connection within
  // it whose peer has not proved who it is (see peer_passed) is closed to make room for a
  // new one; when every one has, the new one is closed at once.
  size_t per_address = 32;
  size_t total = 256;
  // A body arrives whole within body_time plus one second for each body_rate bytes of it:
  // after a grace of body_time it must keep up an average of body_rate bytes a second.
  std::chrono::milliseconds body_time{10'000};
  size_t body_rate = 64 * 1024;
  // Requests served at once, each on a worker thread of its own; one whole when all are
  // taken is answered 503 at once rather than left waiting for a worker. Those whose peer
  // hung up are not counted while they end; their threads come on top, up to a quarter more.
  size_t running = 256;
};

// For a server's handlers, about the connection their request came on (nothing outside
// one). The peer proved who it is (a paired device's key, the gateway's token): from now
// on the connection is never closed to make room for another.
void peer_passed();
// The connection ends after this answer; a body the request may have is left unread.
void end_connection();

// A request's stop: fired when its peer hangs up while its answer waits (its route still
// working, or a streamed answer with nothing to write yet), and by the token linked to it.
class PeerStop {
 public:
  PeerStop() = default;
  PeerStop(const PeerStop&) = delete;
  PeerStop& operator=(const PeerStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void fire() { source_.request_stop(); }
  // Fires it when `also` fires (at once when it has); replaces an earlier link.
  void also(std::stop_token t) {
    also_.reset();
    also_.emplace(std::move(t), Fire{this});
  }

 private:
  struct Fire {
    PeerStop* p;
    void operator()() const noexcept { p->source_.request_stop(); }
  };
  std::stop_source source_;
  std::optional<std::stop_callback<Fire>> also_;
};

// For a server's handlers: a token that stops when the peer of their request hangs up
// while the answer waits, or when `also` (the server's own stop) does; it holds for the
// whole answer, a stream's included. Outside a request, `also` itself.
std::stop_token peer_stop(std::stop_token also);

// An HTTP/1.1 server whose connections wait on one event loop until their request head is
// whole, so that a peer costs no thread until it has said what it wants. Then:
// - the pre-routing handler looks at the head on the loop (it must be quick: the gateway's
//   token, the phone's guard and device key); when it answers, the body is not read;
// - the body is read on the loop within the body limit and the limits' body deadline, a
//   pause between its pieces at most the read time-out; a body past the limit is refused
//   with 413 (see refuse_oversize) once it ended, or once twice the limit came;
// - a worker (one of at most the limits' running requests, not counting those whose peer
//   hung up, which are ending; past them the request is answered 503) runs the route, the
//   error handler for a status of 400 or more, and the post-routing handler. A chunked
//   content provider runs on that worker for as long as its answer lasts, while the loop
//   writes what it gives. While the route works, and while a stream has nothing to write, a
//   peer's hang-up fires the request's peer_stop and the connection is closed once the
//   answer goes on. During a stop a request gets no worker: it is answered 503.
// Every peer is held to bounds: a head arrives whole within head_time and head_bytes, or
// its connection is closed (past its bound with 431), and a body within its deadline;
// connections are held to the limits' caps, per peer address and in all; a peer that no
// longer acknowledges is given up within seconds. A head that frames its body more than one
// way (a length and chunks, lengths that differ, a transfer coding other than chunked) is
// answered 400 before any handler and its connection ends. A body is taken as sent: a
// Content-Encoding is not undone. A request with neither a length nor chunks has no body.
class Served {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using Guard = std::function<httplib::Server::HandlerResponse(const httplib::Request&, httplib::Response&)>;

  Served(size_t body_limit, ServeLimits limits);
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Routes, tried in the order added for the request's method; the pattern must match the
  // whole path. A path no route of its method matches is answered 404.
  Served& Get(const std::string& pattern, Handler h);
  Served& Post(const std::string& pattern, Handler h);
  Served& Put(const std::string& pattern, Handler h);
  Served& Patch(const std::string& pattern, Handler h);
  Served& Delete(const std::string& pattern, Handler h);
  Served& Options(const std::string& pattern, Handler h);
  void set_pre_routing_handler(Guard h) { pre_ = std::move(h); }
  void set_post_routing_handler(Handler h) { post_ = std::move(h); }
  void set_error_handler(Guard h) { error_ = std::move(h); }
  // Requests for which `small` gives a limit below the server's are held to it.
  void small_bodies(std::function<std::optional<size_t>(const httplib::Request&)> small) {
    small_ = std::move(small);
  }
  // How long a connection may stay silent once its head is in (a body's pause, an answer
  // not taken, an idle connection kept alive).
  void set_read_timeout(std::chrono::seconds t) { quiet_ = t; }

  // Binds to `host`:`port` (0: any free port) and returns the port, or -1 when it cannot be
  // bound. The socket is close-on-exec and takes only SO_REUSEADDR (SO_REUSEPORT would let
  // a second server bind a taken port silently and share its connections); its listen
  // queue holds a burst of parallel clients.
  int bind(uint16_t port, const std::string& host);
  // Starts serving the bound socket; false when the loop cannot start.
  bool start();
  // Closes the listener: no new connection comes; those open are still served.
  void stop_listening();
  // Ends every connection and the loop, once the requests inside let go.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  size_t body_limit_;
  ServeLimits limits_;
  std::chrono::seconds quiet_{5};
  Guard pre_;
  Handler post_;
  Guard error_;
  std::function<std::optional<size_t>(const httplib::Request&)> small_;
};

// For a server's error handler: when the request's body was refused for its size, makes
// the answer 413 "Failed to buffer the request body: length limit exceeded" and returns
// true.
bool refuse_oversize(const httplib::Request& req, httplib::Response& res);

// Binds `server` to `host`:`port`: Served::bind.
inline int bind_local(Served& server, uint16_t port, const std::string& host = "127.0.0.1") {
  return server.bind(port, host);
}
// The same for a plain httplib server (the local stand-ins for outside services): its
// socket as Served::bind makes it, with a listen queue for a burst of parallel clients (the
// library's queue of five overflows on a busy machine).
int bind_local(httplib::Server& server, uint16_t port, const std::string& host = "127.0.0.1");

// A started server. Requests that reach the application object hold it `active`; once its
// stop source fired no request enters, and drain() waits for those inside to leave, so the
// application object is never touched after the owner's stop. Its listener closes on the
// stop; connections kept alive idle may outlive it for a few seconds, which is why the
// loop is ended only when the owner goes.
struct Hosted {
  Hosted(size_t body_limit, ServeLimits limits) : http(std::make_unique<Served>(body_limit, limits)) {}
  ~Hosted() { join(); }
  Hosted(const Hosted&) = delete;
  Hosted& operator=(const Hosted&) = delete;

  std::unique_ptr<Served> http;
  std::stop_source stop;
  std::atomic<bool> ended{false};

  // Serves the bound listener; from then on the stop source closes the listener.
  void run();
  // A share of the server held while a request may use the application object; none once
  // the stop source fired.
  std::shared_ptr<void> enter();
  void drain();
  // Fires the stop source and ends the server.
  void join();

 private:
  void leave();
  struct Close {
    Hosted* s;
    void operator()() const {
      s->http->stop_listening();
      s->ended = true;
    }
  };
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;  // guarded by mu_
  std::mutex join_mu_;
  std::optional<std::stop_callback<Close>> close_;
};

// The servers one owner started: kept so that a stop waits for their requests and the
// owner's end for their loops. Servers whose listener closed are ended at the next keep.
class Hostings {
 public:
  Hostings() = default;
  Hostings(const Hostings&) = delete;
  Hostings& operator=(const Hostings&) = delete;
  ~Hostings() { end(); }

  void keep(std::shared_ptr<Hosted> server);
  // Waits for the requests inside every kept server to leave.
  void drain();
  // Stops every kept server, waits for its requests, ends it and lets go of it.
  void end();

 private:
  Locked<std::vector<std::shared_ptr<Hosted>>> servers_;
};

}  // namespace tovo
