#include "serve/listen.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>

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
