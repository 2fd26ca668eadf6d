// Binding this program's HTTP servers to the loopback address.
#pragma once

#include <cstdint>

#include <httplib.h>

namespace tovo {

// Binds `server` to 127.0.0.1:`port` (0: any free port) and returns the port, or -1 when it
// cannot be bound. The socket is close-on-exec and takes only SO_REUSEADDR: httplib's own
// SO_REUSEPORT would let a second server bind a taken port silently and share its
// connections. Its listen queue holds a burst of parallel clients: the library's queue of
// five overflows on a busy machine, and a connection caught in the overflow can fail.
int bind_local(httplib::Server& server, uint16_t port);

}  // namespace tovo
