#include "serve/listen.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace tovo {

int bind_local(httplib::Server& server, uint16_t port) {
  int listener = -1;
  server.set_socket_options([&listener](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    int flags = fcntl(sock, F_GETFD);
    if (flags >= 0) fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
    listener = sock;
  });
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : server.bind_to_port("127.0.0.1", port) ? port : -1;
  server.set_socket_options([](int) {});
  if (bound <= 0) return -1;
  // Listening again on a listening socket only changes the length of its queue.
  ::listen(listener, SOMAXCONN);
  return bound;
}

}  // namespace tovo
