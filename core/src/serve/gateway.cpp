/*
 * Runs the local HTTP gateway that serves the models list and chat completions on 127.0.0.1.
 * Starting it fetches or creates the token, registers the handlers, binds the port, runs the
 * server, and then writes link.json with the address and token before recording the gateway as
 * running. Stopping goes the other way: the recorded run is stopped, the servers are drained and
 * link.json is removed. Requests share the Hosted object, whose hold each route must obtain before
 * doing its work.
 */
#include "serve/gateway.h"

#include <time.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "app/app.h"
#include "base/version.h"
#include "serve/gateway_routes.h"
#include "serve/listen.h"
#include "tools/tools_io.h"

namespace tovo::gateway {

using json = nlohmann::json;

void to_json(json& j, const Info& info) {
  j = json{{"baseUrl", info.base_url}, {"token", info.token}};
}

Gateway::~Gateway() {
  running_.stop();
  servers_.end();
}

std::optional<Info> Gateway::info() const { return running_.info(); }

void Gateway::stop(const std::filesystem::path& data) {
  // With no recorded run to stop, link.json is left untouched.
  if (!running_.stop()) return;
  servers_.drain();
  std::error_code ec;
  std::filesystem::remove(data / "link.json", ec);  // a failing delete is ignored
}

bool Gateway::record(std::stop_source stop, Info info) {
  return running_.record(std::move(stop), std::move(info));
}

void Gateway::keep(std::shared_ptr<Hosted> server) { servers_.keep(std::move(server)); }

namespace {

// The current UTC time in RFC 3339 form with "+00:00", with as many fractional digits as
// the time needs (none, 3, 6 or 9).
std::string rfc3339_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  std::string frac;
  long ns = ts.tv_nsec;
  // The coarsest exact unit wins: 120'000'000 ns gives ".120", 5'000 ns gives ".000005", 1'500 ns
  // gives ".000001500", and a whole second leaves the fraction empty.
  if (ns % 1'000'000'000 == 0) {
  } else if (ns % 1'000'000 == 0) {
    frac = fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns % 1'000 == 0) {
    frac = fmt::format(".{:06}", ns / 1'000);
  } else {
    frac = fmt::format(".{:09}", ns);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, frac);
}

// The gateway's token: the keychain's, or a new one stored there.
std::string token(App& app) {
  if (auto t = app.secrets.get("gateway")) return *t;
  // Stored before it is returned, so a later start finds the same token and clients keep their
  // access.
  std::string t = new_id() + new_id();
  app.secrets.set("gateway", t);
  return t;
}

// A body past the limit is refused in plain text.
httplib::Server::HandlerResponse body_failure(const httplib::Request& req, httplib::Response& res) {
  return refuse_oversize(req, res) ? httplib::Server::HandlerResponse::Handled
                                   : httplib::Server::HandlerResponse::Unhandled;
}

// The handlers keep references to app and s, so both must outlive the server; the token is copied
// into its handler.
void serve(App& app, Hosted& s, const std::string& token) {
  auto& http = *s.http;
  http.set_pre_routing_handler(
      [token](const httplib::Request& req, httplib::Response& res) { return guard(token, req, res); });
  http.set_error_handler(body_failure);
  http.set_post_routing_handler(cors);
  auto stopping = [](httplib::Response& res) { fail(res, 503, "Шлюз остановлен"); };
  http.Get("/v1/models", [&app, &s, stopping](const httplib::Request&, httplib::Response& res) {
    auto hold = s.enter();
    if (!hold) return stopping(res);
    models(app, res);
  });
  http.Post("/v1/chat/completions", [&app, &s, stopping](const httplib::Request& req, httplib::Response& res) {
    auto hold = s.enter();
    if (!hold) return stopping(res);
    // A client that leaves stops the model's transfer at once, even one silent for minutes.
    chat(app, req.body, res, peer_stop(s.stop.get_token()), std::move(hold));
  });
}

}  // namespace

Info start(App& app, uint16_t port) {
  // A second start returns the running address even when another port is asked for.
  if (auto running = app.gateway.info()) return *running;
  std::string tok = token(app);

  auto s = std::make_shared<Hosted>(body_limit, app.gateway.limits);
  serve(app, *s, tok);
  int bound = bind_local(*s->http, port);
  if (bound <= 0) throw Error(fmt::format("Порт {} занят другой программой", port));
  // Built from the bound port, not the requested one, so clients get the port actually in use.
  Info info{fmt::format("http://127.0.0.1:{}/v1", bound), tok};
  s->run();
  app.gateway.keep(s);

  json link = {{"baseUrl", info.base_url}, {"clientToken", tok},       {"httpPort", bound},
               {"pid", getpid()},          {"startedAt", rfc3339_now()}, {"version", tovo::version}};
  try {
    write_private(app.dir / "link.json", link.dump(2));
  } catch (...) {
    // The server is already running here, so it is stopped and drained before the error goes on;
    // the run is never recorded.
    s->stop.request_stop();
    s->drain();
    throw;
  }
  app.gateway.record(s->stop, info);
  return info;
}

}  // namespace tovo::gateway
