// The network policy every outgoing connection of the core goes through, the HTTP client it
// builds, and the incremental reader of server-sent-event streams.
//
// `Net` is shared between threads (its switch is atomic); an `Http` client and an `Sse`
// reader belong to one task at a time. Every call that talks to the network blocks: keep it
// off the GTK main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/lib.h"
#include "base/sync.h"

typedef struct Curl_URL CURLU;  // <curl/urlapi.h>

namespace tovo {

// An absolute URL as libcurl parsed it. The same parsed handle is handed to libcurl for the
// transfer, so the host that was admitted is the host that is connected to.
class Url {
 public:
  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept = default;
  Url& operator=(Url&&) noexcept = default;
  ~Url();

  std::string text() const;    // the whole URL, normalised ("http://127.0.0.1:8080/v1")
  std::string scheme() const;  // lower case: "http", "https", "ftp", …
  // Lower-case host; IPv4 in dotted decimal ("127.1" reads "127.0.0.1"), IPv6 in brackets
  // ("[::1]"). Empty when the URL has none.
  std::string host() const;
  int port() const;            // explicit or the scheme's default; 0 when unknown

  CURLU* handle() const { return h_.get(); }

 private:
  friend class Net;
  struct Free {
    void operator()(CURLU* h) const;
  };
  explicit Url(CURLU* h) : h_(h) {}
  std::unique_ptr<CURLU, Free> h_;
};

// True exactly when the host is in 127.0.0.0/8, is the IPv6 address ::1 (an IPv4-mapped
// address is not), or is the name "localhost" in any letter case ("localhost." and
// "a.localhost" are not). A URL without a host is not loopback.
bool is_loopback(const Url& url);

// Time limits of one HTTP client. The defaults are the product's; tests use small ones.
struct NetLimits {
  std::chrono::milliseconds connect{10'000};  // to establish the connection (TLS included)
  // The longest silence while waiting for the next piece of the response. Whole seconds
  // (libcurl's low-speed check); there is no overall time-out.
  std::chrono::seconds silence{600};
};

// One request of an Http client; the URL is the client's.
struct Request {
  std::string method = "GET";
  // Sent as given; an empty value is sent as an empty header. Names and values with CR, LF
  // or NUL are refused.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, or always for POST, PUT and PATCH
};

// What arrived of a response: status and headers of the final (non-1xx) response; the body
// only where a call says so.
struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as the server wrote them
  std::string body;
  bool truncated = false;  // fetch with a limit: the body went on past the limit

  // Value of the first header with this name (ASCII case ignored), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// How a transfer that failed in the network failed.
enum class NetFailure {
  timeout,  // a time limit ran out (connect or silence)
  connect,  // no connection: refused, unresolvable, unreachable, TLS handshake
  other,    // the connection broke or the peer spoke no HTTP
};

// A failed transfer. what() is libcurl's own description of the failure.
class HttpError : public Error {
 public:
  HttpError(std::string text, NetFailure failure) : Error(std::move(text)), failure_(failure) {}
  NetFailure failure() const { return failure_; }

 private:
  NetFailure failure_;
};

// Receives a response as it arrives. `head` sees the status and the headers once, before
// any byte of the body; `body` each piece of the body in order. Either may be empty. Either
// returning false ends the transfer early, which is not an error. An exception thrown by
// either ends the transfer and leaves the call that ran it.
struct Sink {
  std::function<bool(const Response& head)> head;
  std::function<bool(std::string_view piece)> body;
};

class Stream;

// An HTTP client built by Net for one admitted URL: redirects are never followed (a 3xx
// reaches the caller as it is), the limits of NetLimits hold, proxies are bypassed for
// loopback hosts and local sockets, otherwise libcurl's proxy variables apply.
// Requests run one at a time; connections are kept between requests of one client.
class Http {
 public:
  Http(Http&&) noexcept;
  Http& operator=(Http&&) noexcept;
  ~Http();

  const Url& url() const { return url_; }

  // Sends the request and streams the response into the sink; returns the status and the
  // headers (body empty). Throws HttpError when the transfer fails, Error "Остановлено"
  // of kind stopped as soon as `stop` fires or the deadline passes, and whatever the sink
  // threw.
  Response send(const Request& request, const Sink& sink, std::stop_token stop = {},
                Clock::time_point deadline = no_deadline);

  // send() collecting the body: at most `limit` bytes of it (then the transfer ends and
  // `truncated` is set).
  Response fetch(const Request& request, std::stop_token stop = {}, size_t limit = SIZE_MAX);

 private:
  friend class Net;
  friend class Stream;
  struct Multi;
  struct Exchange;
  Http(Url url, NetLimits limits, std::string socket);

  Url url_;
  NetLimits limits_;
  std::string socket_;  // local socket to connect to instead of the URL's host, or empty
  std::unique_ptr<Multi> multi_;
};

// One request whose response its caller takes in two steps, so that the head can be acted
// on before the body is passed on: the constructor sends the request and returns once the
// head arrived; rest() then runs the transfer to its end. Owns its client. Belongs to one
// thread at a time; releasing it ends a transfer still going.
class Stream {
 public:
  // Sends the request and waits for the status and the headers. Throws as Http::send.
  Stream(Http client, const Request& request, std::stop_token stop = {});
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  const Response& head() const;
  // Runs the rest of the transfer, handing each piece of the body to `body` in order (the
  // pieces that came with the head first). `body` returning false ends the transfer, which
  // is not an error. Throws as Http::send; once per stream.
  void rest(const std::function<bool(std::string_view piece)>& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The network policy: the local-only switch («Только на этом ПК») and URL admission.
// Safe to use from any thread; a switch holds for every check that starts after it.
class Net {
 public:
  explicit Net(bool local_only = false, NetLimits limits = {});
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  bool local_only() const { return local_only_.load(std::memory_order_acquire); }
  void set_local_only(bool on) { local_only_.store(on, std::memory_order_release); }
  const NetLimits& limits() const { return limits_; }

  // Parses an absolute http or https URL and admits it under the current mode. Throws
  // Error "Адрес не разобран: {text}" (the parser's message as its cause), "Поддерживаются
  // только адреса http и https: {text}", or, in local-only mode for a host that is not
  // loopback, "Включён режим «Только на этом ПК»: запрос к {host} не отправлен".
  Url check(std::string_view url) const;

  // check(), then a new client for that URL (nothing is cached).
  Http client(std::string_view url) const;
  // A client that connects to the local socket at `socket_path` and speaks HTTP with the
  // admitted URL's host and path (companion applications).
  Http socket_client(std::string_view socket_path, std::string_view url) const;

 private:
  std::atomic<bool> local_only_;
  NetLimits limits_;
};

// The longest line and the largest event an Sse reader holds by default: far above any
// real event, far below what would strain the core's memory.
inline constexpr size_t sse_limit = 32 * 1024 * 1024;

// Incremental reader of a server-sent-events stream: raw body bytes in, the data of each
// completed event out. Only "data:" lines count ("data:" exactly, one leading blank of the
// value dropped; several joined by line feeds); an empty line ends an event, and an event
// without data produces nothing. Lines end at a line feed; a CR before it is dropped.
// Invalid UTF-8 is replaced by U+FFFD. The work is linear in the input however it is split.
// A line or an event's data longer than the limit ends the stream as a broken transfer:
// push() throws HttpError (NetFailure::other), so memory stays within a small multiple of
// the limit.
class Sse {
 public:
  explicit Sse(size_t limit = sse_limit) : limit_(limit) {}

  // The data of every event these bytes complete, in stream order (often none).
  std::vector<std::string> push(std::string_view bytes);
  // Ends the stream: the data of the event that the end completes (a last line without its
  // line feed, or data not yet followed by an empty line), or none. The reader is empty
  // afterwards.
  std::optional<std::string> finish();

 private:
  void line(std::string_view text, std::vector<std::string>& out);

  void check(size_t size) const;

  size_t limit_;
  std::string buf_;   // bytes after the last line feed
  std::string data_;  // data of the event being collected
};

}  // namespace tovo
