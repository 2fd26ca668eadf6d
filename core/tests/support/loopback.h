// An HTTP server for tests and benchmarks on 127.0.0.1: it answers on its own thread with
// the routes the test gives it, and stops and joins that thread when it goes.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace tovo::test {

class Loopback {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  // Binds `port` on 127.0.0.1 (0: any free one) and starts answering; `routes` are in place
  // before the first request. When the port cannot be bound, port() is -1 and nothing runs.
  explicit Loopback(const Routes& routes = {}, int port = 0);
  ~Loopback() { stop(); }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Routes may also be added while the server runs.
  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", and that followed by `path`.
  std::string base() const;
  std::string url(std::string_view path) const { return base() + std::string(path); }

  // Stops answering and waits for the server's thread: the port is closed afterwards.
  // Handlers still running must be able to end (a handler that waits for the test holds
  // this up). Calling it again does nothing.
  void stop();

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> ended_{false};  // listening ended, whether or not it ever started
};

// Answers with a chunked body of this content type: `head`, then `filler` again and again
// until `total` bytes went out or the client left. For hostile servers whose answer never
// ends.
void endless_body(httplib::Response& res, const std::string& content_type, std::string head,
                  std::string filler, size_t total);

// Posts `bytes` spaces as one body with its length declared, handed to the connection a
// megabyte at a time. One call for the whole body would have the thread sanitizer check all
// of it before every send, silent for longer than the server waits for the rest of a body.
httplib::Result post_spaces(httplib::Client& client, const std::string& path,
                            const httplib::Headers& headers, size_t bytes,
                            const std::string& content_type);

}  // namespace tovo::test
