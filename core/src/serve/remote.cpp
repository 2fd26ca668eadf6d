/*
 * Lets a phone on the home network use the application on this computer through a small HTTP
 * server. open() binds the server to one address, records it as the current Live and starts it;
 * info() then issues a one-time code inside a QR link, /pair trades that code for a device key,
 * and /call and /events take the key from then on. A request passes the pre-routing check of peer
 * address, Host, Origin and key, then its route, then secure(), which adds the headers. Handlers,
 * info() and stop() share the Live record and reach it only through with(). Stopping takes the
 * record away first, then fires its stop source, then waits for the requests inside.
 */
#include "serve/remote.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <qrencode.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "app/app.h"
#include "base/record.h"
#include "tools/tools_io.h"

namespace tovo::remote {

using json = nlohmann::json;

namespace {

constexpr auto handled = httplib::Server::HandlerResponse::Handled;
constexpr auto unhandled = httplib::Server::HandlerResponse::Unhandled;

constexpr std::string_view nowhere = "Отсюда доступа нет";
constexpr std::string_view closed = "Доступ закрыт";
constexpr std::string_view unpaired = "Телефон не подключён к этому компьютеру";
constexpr std::string_view stale_code =
    "Код уже использован или устарел. Откройте на компьютере «Открыть на телефоне» и наведите "
    "камеру ещё раз";
// Marks the guard's own refusals, which go without the security headers; never sent.
constexpr const char* refused_mark = "X-Tovo-Refused";

// The methods a phone may call; everything else stays on the computer.
constexpr std::array<std::string_view, 28> allowed = {
    "state",       "chat",         "usage",     "notch",        "chats_archive", "chats_pin",
    "chats_unread", "chats_group", "chat_detach", "chat_fork",  "chat_new",      "chat_text",
    "send",        "queue_remove", "attach",    "attachment",   "files",         "changes",
    "pulls",       "resume",       "stop",      "accept",       "approve",       "resolve",
    "set_model",   "set_harness",  "set_mode",  "model_effort"};

// Invalid UTF-8 in a string becomes the replacement character; the library's default is to throw,
// which would lose the whole answer over one bad byte from a file name or a chat.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The header's value when present and made of visible ASCII and tabs; none otherwise.
std::optional<std::string> visible(const httplib::Headers& headers, const char* name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  // The byte is read as unsigned so that values from 0x80 up fail the upper bound instead of
  // turning negative.
  for (unsigned char c : it->second)
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return std::nullopt;
  return it->second;
}

// Changes A to Z only and ignores the locale, so the bytes of a UTF-8 character pass through
// untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // The form of std::equal with both ends also compares lengths, so a prefix is not taken for a
  // match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return ascii_lower(x) == ascii_lower(y);
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool local_v4(uint32_t a) {  // host byte order
  return (a >> 24) == 10 || (a >> 24) == 127 || (a >> 16) == 0xA9FE || (a >> 20) == 0xAC1 ||
         (a >> 16) == 0xC0A8;
}

// Narrower than local_v4: loopback and link-local are left out, since choose() needs an address
// that a phone on the same network can open.
bool private_v4(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

// Sorts interfaces by name for choose(), lower being better: 0 for wired and Wi-Fi cards, 2 for
// tunnels, bridges and containers, 1 for names it does not know. So "wlan0" gives 0, "ppp0" gives
// 1 and "utun3" gives 2. The good names are tested first and win when both lists match.
int rank(const std::string& name) {
  auto n = lower(name);
  auto starts = [&](std::string_view p) { return n.starts_with(p); };
  auto has = [&](std::string_view p) { return n.find(p) != std::string::npos; };
  if (starts("en") || starts("eth") || starts("wl") || has("wi-fi") || has("ethernet")) return 0;
  for (auto p : {"utun", "bridge", "docker", "br-", "virbr", "veth", "tun", "tap", "wg",
                 "tailscale", "zt"})
    if (starts(p)) return 2;
  if (has("vpn")) return 2;
  return 1;
}

std::string host_name() {
  // The zeroed buffer is offered one byte short, so the name stays terminated even when
  // gethostname cuts it without writing a zero.
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return buf.data();
}

// A plain-text refusal of a body the route cannot read.
void refuse_body(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

// Parameters and case do not matter: "Application/JSON; charset=utf-8" is cut at the semicolon and
// lowered before it is compared. A browser page of another origin cannot send this type without a
// preflight, and OPTIONS is answered 405 here.
bool json_type(const httplib::Request& req) {
  auto type = lower(req.get_header_value("Content-Type"));
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type == "application/json" ||
         (type.starts_with("application/") && type.ends_with("+json"));
}

// The body of a JSON route, or none after answering the refusal.
std::optional<json> body(const httplib::Request& req, httplib::Response& res) {
  if (!json_type(req)) {
    refuse_body(res, 415, "Expected request with `Content-Type: application/json`");
    return std::nullopt;
  }
  json value = record::outside(req.body);
  if (value.is_discarded()) {
    refuse_body(res, 400, "Failed to parse the request body as JSON");
    return std::nullopt;
  }
  return value;
}

// The own origin of the running server, for the page's connect-src; "" when off.
std::string own_origin(App& app) {
  return app.remote.with([](const std::optional<Live>& live) {
    return live ? fmt::format("http://{}:{}", live->name, live->port) : std::string();
  });
}

bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The first gate, run on the head before any route. The peer's own address is tested before its
// headers, and /ping is the one path excused from the Origin check.
httplib::Server::HandlerResponse guard(App& app, const httplib::Request& req, httplib::Response& res) {
  auto refuse = [&] {
    fail(res, 403, nowhere);
    res.set_header(refused_mark, "1");
    return handled;
  };
  if (!local_address(req.remote_addr)) return refuse();
  if (!trusted(app, req.headers, req.path == "/ping")) return refuse();
  return unhandled;
}

// Runs as the post-routing handler. `app` is null once access stopped or the application went; the
// policy then names no origin besides 'self' and the other headers are set as usual.
void secure(App* app, const httplib::Request&, httplib::Response& res) {
  if (res.headers.erase(refused_mark) > 0) return;
  auto set = [&](const std::string& name, const std::string& value) {
    // Headers are a multimap to which set_header adds, so an earlier value is erased first;
    // otherwise both would be sent.
    res.headers.erase(name);
    res.set_header(name, value);
  };
  std::string origin = app ? own_origin(*app) : "";
  auto policy = fmt::format(
      "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "data:; font-src 'self' data:; connect-src 'self' {}; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'",
      origin);
  if (header_value_ok(policy)) set("Content-Security-Policy", policy);
  set("X-Content-Type-Options", "nosniff");
  set("Referrer-Policy", "no-referrer");
  set("Cache-Control", "no-store");
}

// Tells a page that this program answers here, and under which name. The wildcard lets a page from
// another origin read the answer, which matches the Origin check being waived for this path.
void ping(App& app, httplib::Response& res) {
  auto name = app.remote.with([](const std::optional<Live>& live) {
    return live && !live->name.empty() ? fmt::format("{}:{}", live->name, live->port) : std::string();
  });
  res.status = 200;
  res.set_content("tovo-code", "text/plain; charset=utf-8");
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("X-Name", name);
}

// Serves the page's files through the application's asset hook. Leading slashes go, so "/" becomes
// index.html and "/app.js" becomes "app.js"; with no hook set, or a file it does not know, the
// answer is 404.
void asset(App& app, const httplib::Request& req, httplib::Response& res) {
  std::string_view path = req.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string file = path.empty() ? "index.html" : std::string(path);
  auto hook = app.assets.get();
  std::optional<std::pair<std::string, std::string>> found;
  if (hook && *hook) found = (*hook)(file);
  if (!found) return fail(res, 404, "Такой страницы нет");
  res.status = 200;
  if (file != "index.html") return res.set_content(std::move(found->second), found->first);
  std::string text = lossy(found->second);
  // Marks the page as opened remotely: `<html lang="ru">` becomes `<html data-remote lang="ru">`.
  // Only the first match is changed, and a page without the tag goes out as it is.
  if (auto at = text.find("<html"); at != std::string::npos) text.replace(at, 5, "<html data-remote");
  res.set_content(std::move(text), found->first);
}

// The device of the request, or none after answering 401. A paired device's connection is
// never closed to make room.
std::optional<std::string> device(App& app, const httplib::Request& req, httplib::Response& res) {
  if (auto id = who(app, req.headers)) {
    peer_passed();
    return id;
  }
  fail(res, 401, unpaired);
  return std::nullopt;
}

// Trades the one-time code for a new device key. The key leaves in this answer only, while the
// store gets its digest, so a lost key cannot be read back and the phone has to pair again.
void pair(App& app, const httplib::Request& req, httplib::Response& res) {
  auto value = body(req, res);
  if (!value) return;
  // A body that is not an object, or whose code is missing or not a string, leaves this empty and
  // goes on to count as a failed try.
  std::string given;
  if (value->is_object())
    if (auto it = value->find("code"); it != value->end() && it->is_string()) given = *it;
  auto now = app.remote.seams.now();
  // The check and the spending of the code happen under one lock, so of two phones sending the
  // same code at once only one is paired.
  enum { off, yes, no } verdict = app.remote.with([&](std::optional<Live>& live) {
    if (!live) return off;
    bool ok = live->code && now < live->until && tools::sha(*live->code) == tools::sha(given);
    if (ok) {
      live->code.reset();
      return yes;
    }
    // The twenty-first wrong try drops the code; from then on even the right one is refused until
    // info() issues another and sets the count back to zero.
    if (++live->fails > 20) live->code.reset();
    return no;
  });
  if (verdict == off) return fail(res, 403, closed);
  if (verdict == no) return fail(res, 401, stale_code);
  std::string key = secret();
  std::string name = device_name(visible(req.headers, "User-Agent").value_or(""));
  try {
    app.store.add_device(name, tools::sha(key));
  } catch (const std::exception& e) {
    // The code is already spent here, so the phone needs a fresh one from the computer to try
    // again.
    return fail(res, 500, error_text(e));
  }
  app.changed("devices");
  res.status = 200;
  res.set_content(dump({{"ok", key}}), "application/json");
}

// Runs one of the application's methods for a paired phone. Refusals of the method and errors it
// throws come back with status 200 and an "error" field; other statuses are left to a bad body or
// an unknown device.
void call(const std::shared_ptr<App>& app, const httplib::Request& req, httplib::Response& res) {
  auto args = body(req, res);
  if (!args) return;
  std::string method = req.matches[1];
  // The pre-routing handler checked the key on the head alone; it is checked again because the
  // device may have been removed while the body was arriving.
  auto id = device(*app, req, res);
  if (!id) return;
  auto answer = [&](const json& j) {
    res.status = 200;
    res.set_content(dump(j), "application/json");
  };
  if (std::find(allowed.begin(), allowed.end(), method) == allowed.end())
    return answer({{"error", "Это действие доступно только на компьютере"}});
  if (method == "set_mode" && args->is_object() && args->value("mode", json()) == "full")
    return answer({{"error", "Полный доступ включается только на компьютере"}});
  if (method == "state") {
    // Off this worker: the answer does not wait for a long transaction to let the store go.
    // The panel's order is a detail, so a failure is dropped.
    try {
      app->pool.submit([a = app.get(), id = *id] { a->store.seen_device(id); });
    } catch (...) {
      // The pool is shut down: the application is ending.
    }
  }
  try {
    json result = app->remote.seams.call(app, method, *args);
    // Must come before the answer is built: it takes out what stays on the computer.
    trim(method, result);
    answer({{"ok", std::move(result)}});
  } catch (const std::exception& e) {
    answer({{"error", error_text(e)}});
  }
}

// One event stream: what its body needs between the chunks it writes.
struct Stream {
  // Weak, so that an open stream does not keep the application alive by itself.
  std::weak_ptr<App> app;
  Broadcast<Event>::Receiver rx;
  std::string device;
  std::stop_token token;
  std::chrono::milliseconds alive;
  std::shared_ptr<void> hold;  // the server waits for this stream at a stop
  Clock::time_point deadline;

  // Writes the next chunk, or ends the stream; false when the phone went away.
  bool next(httplib::DataSink& sink) {
    while (true) {
      // Waits for an event, the stop or the deadline, whichever comes first. The deadline moves on
      // after each chunk, so the keep-alive goes out only after a silence of `alive`.
      auto got = rx.recv(token, deadline);
      std::string chunk;
      switch (got.status) {
        case RecvStatus::timed_out:
          // A line that starts with a colon is a comment in an event stream: the browser drops it,
          // but the write keeps the connection from looking idle.
          chunk = ": живой\n\n";
          break;
        case RecvStatus::lagged:
          // Events were lost because this receiver fell behind. They cannot be replayed, so the
          // phone is told that the chats changed and can load them again.
          chunk = "data: " + dump({{"type", "changed"}, {"what", "chats"}}) + "\n\n";
          break;
        case RecvStatus::stopped:
        case RecvStatus::closed:
          sink.done();
          return true;
        case RecvStatus::value: {
          const auto* changed = std::get_if<event::Changed>(&*got.value);
          // A change of the device list is not passed on. It is the moment to see whether this
          // phone was removed, in which case its stream ends here rather than at the next
          // reconnect.
          if (changed && changed->what == "devices") {
            if (!still_paired()) {
              sink.done();
              return true;
            }
            deadline = Clock::now() + alive;
            continue;
          }
          chunk = "data: " + dump(json(*got.value)) + "\n\n";
          break;
        }
      }
      deadline = Clock::now() + alive;
      return sink.write(chunk.data(), chunk.size());
    }
  }

  bool still_paired() {
    // The application is held only for the length of this check; when it is already gone the phone
    // counts as unpaired and the stream ends.
    auto a = app.lock();
    if (!a) return false;
    try {
      return a->store.has_device(device);
    } catch (...) {
      return false;  // the phone reconnects and is checked again
    }
  }
};

// Opens the event stream. `hold` moves into the Stream, which the content provider owns, so the
// server counts this request as active until the stream is over and drain() waits for it.
void events(const std::shared_ptr<App>& app, std::shared_ptr<void> hold, const httplib::Request& req,
            httplib::Response& res) {
  auto id = device(*app, req, res);
  if (!id) return;
  auto token = app->remote.with([](const std::optional<Live>& live) {
    return live ? std::optional<std::stop_token>(live->token.get_token()) : std::nullopt;
  });
  if (!token) return fail(res, 403, closed);
  // A phone that drops its stream (a page reloaded) frees its worker and slot at once.
  token = peer_stop(*token);
  auto alive = app->remote.seams.alive;
  auto stream = std::make_shared<Stream>(Stream{app, app->events.subscribe(), *id, *token, alive,
                                                std::move(hold), Clock::now() + alive});
  res.status = 200;
  res.set_chunked_content_provider(
      "text/event-stream", [stream](size_t, httplib::DataSink& sink) { return stream->next(sink); });
}

// The handlers belong to a server that the application itself keeps, so they capture the
// application weakly and the server by plain pointer; owning pointers would form a cycle and
// neither would ever be freed.
void routes(const std::weak_ptr<App>& weak, Hosted& s) {
  auto& http = *s.http;
  Hosted* raw = &s;
  // Every handler holds the server and the application object while it works; once phone
  // access stops, or the object goes, nothing is served.
  auto with = [weak, raw](auto f) {
    return [weak, raw, f](const httplib::Request& req, httplib::Response& res) {
      auto hold = raw->enter();
      auto app = hold ? weak.lock() : nullptr;
      if (!app) return fail(res, 403, closed);
      f(app, std::move(hold), req, res);
    };
  };
  auto not_allowed = [](const httplib::Request&, httplib::Response& res) { res.status = 405; };
  http.Get("/ping", with([](auto& app, auto, auto&, auto& res) { ping(*app, res); }));
  http.Post("/pair", with([](auto& app, auto, auto& req, auto& res) { pair(*app, req, res); }));
  http.Post(R"(/call/([^/]+))", with([](auto& app, auto, auto& req, auto& res) { call(app, req, res); }));
  http.Get("/events", with([](auto& app, auto hold, auto& req, auto& res) {
    events(app, std::move(hold), req, res);
  }));
  // Routes are tried in the order added, so these two must stand before the catch-all, which would
  // look for an asset of that name and answer 404 instead of 405.
  http.Get("/pair", not_allowed);
  http.Get(R"(/call/.*)", not_allowed);
  http.Get(".*", with([](auto& app, auto, auto& req, auto& res) { asset(*app, req, res); }));
  for (auto pattern : {"/ping", "/events", ".*"}) http.Post(pattern, not_allowed);
  http.Put(".*", not_allowed);
  http.Patch(".*", not_allowed);
  http.Delete(".*", not_allowed);
  http.Options(".*", not_allowed);

  http.set_pre_routing_handler([weak, raw](const httplib::Request& req, httplib::Response& res) {
    auto hold = raw->enter();
    auto app = hold ? weak.lock() : nullptr;
    if (!app) {
      fail(res, 403, nowhere);
      res.set_header(refused_mark, "1");
      return handled;
    }
    if (guard(*app, req, res) == handled) return handled;
    // A call's body is read only for a paired device: any other peer is answered before it
    // and its connection ends, so that no one unpaired holds the server with a slow body.
    if (req.method == "POST" && req.path.starts_with("/call/") && !device(*app, req, res)) {
      res.set_header("Connection", "close");
      end_connection();
      return handled;
    }
    // Nor does a stranger's event stream get a worker.
    if (req.method == "GET" && req.path == "/events" && !device(*app, req, res)) return handled;
    return unhandled;
  });
  http.set_post_routing_handler([weak, raw](const httplib::Request& req, httplib::Response& res) {
    // Entered anew, because the hold taken for the route may be gone by now; a stop in between
    // leaves `app` null, which secure() accepts.
    auto hold = raw->enter();
    auto app = hold ? weak.lock() : nullptr;
    secure(app.get(), req, res);
  });
  http.set_error_handler(
      [](const httplib::Request& req, httplib::Response& res) { return refuse_oversize(req, res) ? handled : unhandled; });
}

void set_up(Hosted& s) {
  auto& http = *s.http;
  // Pairing is open to a peer without a key, so its body, which carries just a short code, gets a
  // limit of its own.
  http.small_bodies([](const httplib::Request& req) {
    return req.path == "/pair" ? std::optional<size_t>(pair_limit) : std::nullopt;
  });
  http.set_read_timeout(std::chrono::seconds(5));
}

}  // namespace

void to_json(json& j, const Info& info) {
  j = json{{"on", info.on},           {"url", info.url},
           {"qr", info.qr},           {"until", info.until},
           {"address", info.address}, {"devices", info.devices}};
}

// stop() ends the current access and waits for its requests; end() then ends the loops of all
// servers still kept, including those of earlier starts.
Remote::~Remote() {
  stop();
  servers_.end();
}

std::optional<uint16_t> Remote::port() const {
  return live_.with([](const std::optional<Live>& live) {
    return live ? std::optional<uint16_t>(live->port) : std::nullopt;
  });
}

void Remote::stop() {
  // Taking the record out under the lock leaves one caller to do the stopping; another finds it
  // empty and returns at once. The wait comes after the lock is released, because the requests
  // being waited for take the same lock.
  auto was = live_.with([](std::optional<Live>& live) { return std::exchange(live, std::nullopt); });
  if (!was) return;
  was->token.request_stop();
  servers_.drain();
}

// Tests and fills the slot in one step, so when two starts race exactly one gets true.
bool Remote::record(Live live) {
  return live_.with([&](std::optional<Live>& slot) {
    if (slot) return false;
    slot = std::move(live);
    return true;
  });
}

void Remote::keep(std::shared_ptr<Hosted> server) { servers_.keep(std::move(server)); }

void start(const std::shared_ptr<App>& app, uint16_t port) { open(app, "0.0.0.0", port); }

void open(const std::shared_ptr<App>& app, const std::string& ip, uint16_t port) {
  if (app->net->local_only())
    throw Error("Включён режим «Только на этом ПК»: доступ с телефона закрыт");
  if (app->remote.port()) return;
  auto& seams = app->remote.seams;
  std::string address = ip.starts_with("127.") ? ip : seams.lan ? seams.lan() : lan();
  std::string name = local_name(seams.host ? seams.host() : host_name());

  auto s = std::make_shared<Hosted>(body_limit, seams.limits);
  set_up(*s);
  routes(app, *s);
  int bound = bind_local(*s->http, port, address);
  // One more try on the next port: with 8000 taken it asks for 8001. For port 0 it asks for any
  // free port again.
  if (bound <= 0) bound = bind_local(*s->http, port == 0 ? 0 : port + 1, address);
  if (bound <= 0)
    throw Error(fmt::format("Порты {} и {} заняты другой программой", port, port + 1));

  // The copied stop source shares its state with the server's own, so firing it through the record
  // closes this listener. There is no code yet; info() makes the first one.
  Live live{name, address, static_cast<uint16_t>(bound), s->stop, std::nullopt, 0, 0};
  bool mine = app->remote.record(std::move(live));
  // Started only after the record is in place, since trusted() refuses a request as long as there
  // is none.
  s->run();
  app->remote.keep(s);
  // A concurrent start got there first: this listener closes again.
  if (!mine) s->stop.request_stop();
}

// Gives what the computer's window shows, and issues the code. A code still valid is reused, so
// asking again does not spoil a QR already on screen; `fresh` forces a new one. When access is off
// only the device list is filled.
Info info(App& app, bool fresh) {
  Info out;
  out.devices = app.store.devices();
  auto& seams = app.remote.seams;
  std::exception_ptr broken;
  app.remote.with([&](std::optional<Live>& live) {
    if (!live) return;
    if (!live->ip.starts_with("127.")) {
      try {
        live->ip = seams.lan ? seams.lan() : lan();
      } catch (...) {
        // The old address stays.
      }
    }
    auto now = seams.now();
    if (fresh || !live->code || live->until < now) {
      live->code = new_id();
      live->until = now + code_life_ms;
      live->fails = 0;
    }
    out.on = true;
    out.address = fmt::format("http://{}:{}", live->ip, live->port);
    // The code sits in the fragment, which a browser keeps to itself, so it does not travel in the
    // request for the page.
    out.url = fmt::format("{}/#pair={}", out.address, *live->code);
    out.until = live->until;
    try {
      out.qr = qr(out.url);
    } catch (...) {
      // Kept and rethrown after with() returns, so the error leaves outside the lock.
      broken = std::current_exception();
    }
  });
  if (broken) std::rethrow_exception(broken);
  return out;
}

std::string qr(const std::string& text) {
  // Version 0 lets the library pick the smallest size that fits, and the last argument keeps upper
  // and lower case apart.
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) {
    // errno is read before anything else can overwrite it.
    std::error_code ec(errno, std::generic_category());
    throw Error("Код не построился", std::system_error(ec));
  }
  int n = code->width;
  // The result is the width, a space and an SVG path with one unit square for each dark module,
  // such as "25 M0 0h1v1h-1zM1 0h1v1h-1z". The lowest bit of a module's byte says whether it is
  // dark.
  std::string out = std::to_string(n) + " ";
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (code->data[y * n + x] & 1) out += fmt::format("M{} {}h1v1h-1z", x, y);
  QRcode_free(code);
  return out;
}

std::string choose(const std::vector<std::pair<std::string, std::string>>& addresses) {
  std::vector<std::tuple<int, std::string, uint32_t, std::string>> kept;
  for (const auto& [name, text] : addresses) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) continue;
    uint32_t host = ntohl(a.s_addr);
    if (!private_v4(host)) continue;
    kept.emplace_back(rank(name), name, host, text);
  }
  std::sort(kept.begin(), kept.end());
  if (kept.empty() || std::get<0>(kept.front()) == 2)
    throw Error(
        "Компьютер не подключён к домашней сети. Подключите его к тому же Wi\u2011Fi, что и "
        "телефон");
  return std::get<3>(kept.front());
}

std::string lan() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    std::error_code ec(errno, std::generic_category());
    throw Error("Сеть не определилась", std::system_error(ec));
  }
  std::vector<std::pair<std::string, std::string>> found;
  for (auto* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    found.emplace_back(i->ifa_name, text);
  }
  freeifaddrs(list);
  return choose(found);
}

// The name other devices can find over mDNS: "My-PC" gives "my-pc.local". A character outside
// letters, digits and the hyphen, a dot included, gives "", and the server is then reached by
// address only.
std::string local_name(std::string_view host) {
  if (host.empty()) return "";
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return "";
  return lower(host) + ".local";
}

bool local_address(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return local_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const auto* b = v6.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6))
    return local_v4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
  // Besides loopback, fc00::/7 (first byte fc or fd) and fe80::/10 are local.
  return IN6_IS_ADDR_LOOPBACK(&v6) || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool trusted(App& app, const httplib::Headers& headers, bool any_origin) {
  std::string host = visible(headers, "Host").value_or("");
  bool ok = app.remote.with([&](const std::optional<Live>& live) {
    if (!live) return false;
    auto colon = host.rfind(':');
    if (colon == std::string::npos) return false;
    std::string_view part(host.data(), colon);
    if (host.substr(colon + 1) != std::to_string(live->port)) return false;
    if (local_address(part)) return true;
    if (!live->name.empty() && iequals(part, live->name)) return true;
    return part == "localhost";
  });
  if (!ok) return false;
  auto origin = visible(headers, "Origin");
  // Browsers leave Origin out of some requests, such as opening a page, so its absence is
  // accepted; when sent, it has to be this very host and port.
  if (!origin || any_origin) return true;
  return iequals(*origin, "http://" + host);
}

std::optional<std::string> who(App& app, const httplib::Headers& headers) {
  auto auth = visible(headers, "Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  // Skips the seven characters of "Bearer " and looks the device up by digest, the form in which
  // pair() stored the key.
  return app.store.device_by(tools::sha(auth->substr(7)));
}

std::string secret() { return new_id() + new_id(); }

std::string device_name(std::string_view agent) {
  static constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"iPhone", "iPhone"}, {"iPad", "iPad"}, {"Android", "Android"}, {"Windows", "Windows"},
      {"Macintosh", "Mac"}};
  // The first mark found wins; an agent with none of them, or an empty one, gets the general name.
  for (auto [mark, name] : names)
    if (agent.find(mark) != std::string_view::npos) return std::string(name);
  return "Телефон";
}

namespace {

void walk(json& value) {
  if (value.is_array()) {
    for (auto& item : value) walk(item);
  } else if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      if (key == "account" && item.is_string()) {
        auto text = item.get<std::string>();
        if (auto at = text.find(" \u00b7 "); at != std::string::npos) item = text.substr(0, at);
      } else {
        walk(item);
      }
    }
  }
}

}  // namespace

// Removes from an answer what a phone has no use for or should not see. Fields are emptied rather
// than erased, so the page finds the same keys as on the computer.
void trim(std::string_view method, json& value) {
  if (method != "state" && method != "usage" && method != "notch") return;
  if (method == "state" && value.is_object()) {
    value["gateway"] = nullptr;
    value["engine_path"] = nullptr;
    value["update"] = nullptr;
    value["links"] = json::array();
    // Copied before the field is overwritten below. A stored null comes back as null, not as the
    // default object, hence the is_object() test in `setting`.
    json old = value.value("settings", json::object());
    auto setting = [&](const char* key) {
      return old.is_object() && old.contains(key) ? old[key] : json();
    };
    value["settings"] = {{"theme", setting("theme")}, {"pup", setting("pup")}};
    if (auto it = value.find("models"); it != value.end() && it->is_array())
      for (auto& m : *it)
        if (m.is_object()) {
          m["base_url"] = "";
          m["path"] = "";
        }
    if (auto it = value.find("harnesses"); it != value.end() && it->is_array())
      for (auto& h : *it)
        if (h.is_object()) h["servers"] = json::array();
  }
  walk(value);
}

void fail(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(dump({{"error", text}}), "application/json");
}

}  // namespace tovo::remote
