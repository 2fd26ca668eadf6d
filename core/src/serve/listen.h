// This program's HTTP servers: binding one to an address, and a started server on its own
// thread whose requests its owner can wait for.
#pragma once

#include <atomic>
#include <condition_variable>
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

// A started server. Requests that reach the application object hold it `active`; once its
// stop source fired no request enters, and drain() waits for those inside to leave, so the
// application object is never touched after the owner's stop. Its listener closes on the
// stop; connections kept alive idle may outlive it for a few seconds, which is why the
// thread is joined only when the owner goes.
struct Hosted {
  explicit Hosted(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : http(std::move(server)) {}
  ~Hosted() { join(); }
  Hosted(const Hosted&) = delete;
  Hosted& operator=(const Hosted&) = delete;

  std::unique_ptr<httplib::Server> http;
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
