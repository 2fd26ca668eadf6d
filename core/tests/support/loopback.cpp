/*
 * Runs an httplib server on a thread of its own and streams bodies too large to build in memory.
 * The constructor adds the routes, binds, then starts the thread and waits until the server runs;
 * stop() undoes that in reverse.
 */
#include "support/loopback.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "serve/listen.h"

namespace tovo::test {

Loopback::Loopback(const Routes& routes, int port) {
  if (routes) routes(server_);
  port_ = bind_local(server_, static_cast<uint16_t>(port));
  // The thread is never started here, so stop() finds nothing to join.
  if (port_ < 0) return;
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    ended_ = true;
  });
  // A stop() that comes before the server runs would be lost, and its thread never joined.
  while (!server_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string Loopback::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

void Loopback::stop() {
  // False after a join too, which makes a second stop() harmless.
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

void endless_body(httplib::Response& res, const std::string& content_type, std::string head,
                  std::string filler, size_t total) {
  res.set_chunked_content_provider(
      content_type, [head = std::move(head), filler = std::move(filler), total,
                     sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
        if (sent >= total) {
          sink.done();
          return true;
        }
        // The total is checked only between pieces: a head of 10 and filler of 100 with total 150
        // send 210 bytes.
        const std::string& piece = sent == 0 && !head.empty() ? head : filler;
        if (!sink.write(piece.data(), piece.size())) return false;  // the client left
        sent += piece.size();
        return true;
      });
}

httplib::Result post_spaces(httplib::Client& client, const std::string& path,
                            const httplib::Headers& headers, size_t bytes,
                            const std::string& content_type) {
  static const std::string piece(1 << 20, ' ');
  return client.Post(
      path, headers, bytes,
      [](size_t offset, size_t length, httplib::DataSink& sink) {
        (void)offset;
        // httplib asks again for what is left, so 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        return sink.write(piece.data(), std::min(length, piece.size()));
      },
      content_type);
}

}  // namespace tovo::test
