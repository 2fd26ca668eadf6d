// This program's HTTP servers: binding one to an address, the server that holds its peers
// to bounds, and a started server on its own thread whose requests its owner can wait for.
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
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/sync.h"

namespace tovo {

// Binds `server` to `host`:`port` (0: any free port) and returns the port, or -1 when it
// cannot be bound. The socket is close-on-exec and takes only SO_REUSEADDR: httplib's own
// SO_REUSEPORT would let a second server bind a taken port silently and share its
// connections. Its listen queue holds a burst of parallel clients: the library's queue of
// five overflows on a busy machine, and a connection caught in the overflow can fail.
int bind_local(httplib::Server& server, uint16_t port, const std::string& host = "127.0.0.1");

// How long a peer may take over a whole request head, and how large the head may be.
inline constexpr std::chrono::seconds head_time{10};
inline constexpr size_t head_bytes = 64 * 1024;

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
};

// For a route's handlers, about the connection their request came on (nothing outside
// one). The peer proved who it is (a paired device's key, the gateway's token): from now
// on the connection is never closed to make room for another.
void peer_passed();
// The connection ends after this answer; a body the request may have is left unread.
void end_connection();

// An HTTP server that serves each connection on a thread of its own, so that peers which
// are slow on purpose hold up no one else, and holds every peer to bounds:
// - a request head arrives whole within head_time and head_bytes, or the connection is
//   closed without an answer;
// - a request body, however it is framed (a length, chunks, or up to the end of the
//   connection), never passes the body limit: one that would is refused before more of it
//   is read (see refuse_oversize) and its connection closed. The limit counts a chunked
//   body's data, not its framing;
// - a body is taken as sent: a Content-Encoding is not undone, so no route reads more than
//   the limit counted.
// - a body arrives whole within the limits' body deadline, and between its pieces the
//   server waits at most its read time-out;
// - connections are held to the limits' caps, per peer address and in all.
// A route may ask for a smaller body limit for some requests (see small_bodies).
class Served : public httplib::Server {
 public:
  Served(size_t body_limit, ServeLimits limits);
  ~Served() override;

  // Requests for which `small` gives a limit below the server's are held to it.
  void small_bodies(std::function<std::optional<size_t>(const httplib::Request&)> small) {
    small_ = std::move(small);
  }

  struct Slot;
  struct Slots;

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serve(socket_t sock, const std::shared_ptr<Slot>& slot);

  size_t body_limit_;
  ServeLimits limits_;
  std::function<std::optional<size_t>(const httplib::Request&)> small_;
  std::unique_ptr<Slots> slots_;
};

// For a server's error handler: when the request's body was refused for its size (a declared
// length past the limit, or a body that went past it as it came), makes the answer 413
// "Failed to buffer the request body: length limit exceeded" and returns true.
bool refuse_oversize(const httplib::Request& req, httplib::Response& res);

// A started server. Requests that reach the application object hold it `active`; once its
// stop source fired no request enters, and drain() waits for those inside to leave, so the
// application object is never touched after the owner's stop. Its listener closes on the
// stop; connections kept alive idle may outlive it for a few seconds, which is why the
// thread is joined only when the owner goes.
struct Hosted {
  Hosted(size_t body_limit, ServeLimits limits) : http(std::make_unique<Served>(body_limit, limits)) {}
  ~Hosted() { join(); }
  Hosted(const Hosted&) = delete;
  Hosted& operator=(const Hosted&) = delete;

  std::unique_ptr<Served> http;
  std::stop_source stop;
  std::atomic<bool> ended{false};

  // Serves the bound listener on a thread of this name, returning once it listens (or its
  // serving ended at once); from then on the stop source closes the listener.
  void run(const std::string& name);
  // A share of the server held while a request may use the application object; none once
  // the stop source fired.
  std::shared_ptr<void> enter();
  void drain();
  // Fires the stop source and waits for the thread.
  void join();

 private:
  void leave();
  struct Close {
    Hosted* s;
    void operator()() const { s->http->stop(); }
  };
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;  // guarded by mu_
  std::thread thread_;
  std::optional<std::stop_callback<Close>> close_;
};

// The servers one owner started: kept so that a stop waits for their requests and the
// owner's end for their threads. Servers whose thread ended are let go of at the next keep.
class Hostings {
 public:
  Hostings() = default;
  Hostings(const Hostings&) = delete;
  Hostings& operator=(const Hostings&) = delete;
  ~Hostings() { end(); }

  void keep(std::shared_ptr<Hosted> server);
  // Waits for the requests inside every kept server to leave.
  void drain();
  // Stops every kept server, waits for its requests and its thread, and lets go of it.
  void end();

 private:
  Locked<std::vector<std::shared_ptr<Hosted>>> servers_;
};

}  // namespace tovo
