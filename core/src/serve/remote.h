// Phone access: an HTTP server on the computer's LAN address through which a paired phone
// uses the application's web page. It serves the page (marked as the phone's), a ping, the
// pairing of a phone by a one-time code, the methods a phone may call and the event stream.
//
// Its place in the application object is `Remote`: none, or the running server's `Live`.
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/lib.h"
#include "base/sync.h"
#include "serve/listen.h"
#include "store/config.h"

namespace tovo {
class App;
}

namespace tovo::remote {

// The largest request body a phone may send.
inline constexpr size_t body_limit = 20 * 1024 * 1024;
// The largest body of a pairing: a code in a small JSON object.
inline constexpr size_t pair_limit = 4 * 1024;
// The server's connections. Each device on the LAN has an address of its own, and a
// phone's browser opens at most six connections to a host besides its event stream: 32
// from one address leave it room and keep one peer from taking much. 256 in all (with the
// gateway's 256) keep the program's sockets within half of the 1,024 descriptors a desktop
// session gives when the raise to the hard limit fails, leaving the rest to models'
// sockets, commands' pipes and the database. A phone's request holds no descriptor besides
// its connection, so every connection the library may hold (the cap, and a quarter more
// being closed) may have a worker: an event stream reopened before the dropped one has let
// go of its worker is not refused for it.
inline constexpr ServeLimits peer_limits{.per_address = 32, .total = 256, .running = 256 + 256 / 4};
// How long a pairing code stays valid.
inline constexpr int64_t code_life_ms = 600'000;

// The phone-access panel: JSON {on, url, qr, until, address, devices}.
struct Info {
  bool on = false;
  std::string url;
  std::string qr;
  int64_t until = 0;
  std::string address;
  std::vector<Device> devices;
};
void to_json(nlohmann::json& j, const Info& info);

// One running server.
struct Live {
  std::string name;  // "{host}.local", or empty when the host name is not usable
  std::string ip;    // the address shown to the phone (dotted IPv4)
  uint16_t port = 0;
  std::stop_source token;  // ends the server and every event stream
  std::optional<std::string> code;  // the one-time pairing code
  int64_t until = 0;                // the code's end, ms since the epoch
  uint32_t fails = 0;               // failed pairings since the code was issued
};

// The method runner a phone's calls go through (the command interface; this layer cannot
// name it, so the application object fills it in at open).
using Call = std::function<nlohmann::json(const std::shared_ptr<App>&, std::string_view method,
                                          const nlohmann::json& args)>;

// What tests replace: the clock, the quiet interval of an event stream, the host name and
// the LAN address. Set before the first start; read by the server's threads.
struct Seams {
  Call call;
  std::function<int64_t()> now = now_ms;
  std::chrono::milliseconds alive{15'000};
  std::function<std::string()> host;  // the system's host name when unset
  std::function<std::string()> lan;   // remote::lan when unset
  ServeLimits limits = peer_limits;
};

class Remote {
 public:
  Remote() = default;
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  // Stops phone access and waits for the threads of every server it started.
  ~Remote();

  // The running server's port; none when phone access is off.
  std::optional<uint16_t> port() const;
  bool running() const { return port().has_value(); }
  // Takes the running server out, cancels its token (its listener closes, its event
  // streams end) and waits for the requests inside to let go of the application object.
  // Nothing when off; never fails.
  void stop();
  // Records a started server; false (nothing recorded) when one runs already.
  bool record(Live live);
  // Runs `f` on the running server (none when off) under the lock: a few plain steps only.
  template <class F>
  auto with(F&& f) {
    return live_.with(std::forward<F>(f));
  }
  // Keeps a started server, so that stop() waits for its requests and the end of this
  // object for its thread.
  void keep(std::shared_ptr<Hosted> server);

  Seams seams;

 private:
  Locked<std::optional<Live>> live_;
  Hostings servers_;
};

// Starts phone access on the LAN address and the port: open(app, "0.0.0.0", port).
void start(const std::shared_ptr<App>& app, uint16_t port);
// Starts the server on `ip` (used as given when it starts with "127."; any other value
// stands for the LAN address) and the port, else the port after it (for port 0: any free
// port). Succeeds at once when it runs already. Throws "Включён режим «Только на этом ПК»:
// доступ с телефона закрыт", the LAN address's error, or "Порты {p} и {p+1} заняты другой
// программой". Blocks briefly.
void open(const std::shared_ptr<App>& app, const std::string& ip, uint16_t port);

// The panel: paired devices (a store error is thrown) and, while phone access runs, the
// address, the pairing link with its QR code and the code's end. A code is issued when
// `fresh`, when there is none, or when it expired. Throws "Код не построился" when the QR
// code cannot be made.
Info info(App& app, bool fresh);

// The address a phone on the home network reaches: the first private IPv4 address by
// interface rank, name and address. Throws "Сеть не определилась" or "Компьютер не
// подключён к домашней сети. Подключите его к тому же Wi‑Fi, что и телефон".
std::string lan();
// The choice lan() makes among (interface name, dotted IPv4 address) pairs.
std::string choose(const std::vector<std::pair<std::string, std::string>>& addresses);
// "{host}.local" in lower case for a host name of ASCII letters, digits and "-"; else "".
std::string local_name(std::string_view host);

// Whether an address (IPv4, IPv6, or IPv6 mapping IPv4) is on this computer or its LAN.
bool local_address(std::string_view ip);
// Whether the Host and Origin headers name this running server; `any_origin` skips the
// Origin comparison.
bool trusted(App& app, const httplib::Headers& headers, bool any_origin);
// The paired device the request's bearer key names; none without one. Never waits for the
// store's lock (the server's loop asks it).
std::optional<std::string> who(App& app, const httplib::Headers& headers);
// A new device key: 64 lower-case hex digits.
std::string secret();
// The device's name from its browser's User-Agent text.
std::string device_name(std::string_view agent);
// Removes what stays on the computer from a method's result: only "state", "usage" and
// "notch" change.
void trim(std::string_view method, nlohmann::json& value);
// The QR code of a text (level M, smallest version) as "{size} M{x} {y}h1v1h-1z…".
std::string qr(const std::string& text);

// The error answer of every route: the status and JSON {"error": text}.
void fail(httplib::Response& res, int status, std::string_view text);

}  // namespace tovo::remote
