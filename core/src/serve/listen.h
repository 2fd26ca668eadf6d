// This program's HTTP servers: binding one to an address, the server that holds its peers
// to bounds, and a started server on its own thread whose requests its owner can wait for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
// Between the pieces of a body it waits at most the server's read time-out.
class Served : public httplib::Server {
 public:
  explicit Served(size_t body_limit);

 private:
  bool process_and_close_socket(socket_t sock) override;

  size_t body_limit_;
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
  explicit Hosted(size_t body_limit) : http(std::make_unique<Served>(body_limit)) {}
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
