// The local gateway: an OpenAI-compatible HTTP server on 127.0.0.1 through which other
// programs on this computer use the configured models ("GET /v1/models", "POST
// /v1/chat/completions"), with the gateway's bearer token. While it runs, `link.json` in
// the data folder tells other programs its address and token.
//
// Its place in the application object is `Gateway`: none, or the running gateway's stop
// source with the address and token. Safe from any thread. The routes themselves are in
// serve/gateway_routes.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "serve/listen.h"
#include "store/config.h"
#include "usage/usage.h"

namespace tovo {
class App;
}

namespace tovo::gateway {

// The largest request body any route reads.
inline constexpr size_t body_limit = 64 * 1024 * 1024;
// The gateway's connections. Every program on this computer comes from 127.0.0.1, so one
// address takes up to half of them (many agents streaming at once). 256 in all, and 128
// requests at once, each with its model's socket, with phone access's 256 stay under 800
// of the 1,024 descriptors a desktop session gives when the raise to the hard limit fails
// (connections being closed included), leaving the rest to commands' pipes and the
// database.
inline constexpr ServeLimits peer_limits{.per_address = 128, .total = 256, .running = 128};
// The one browser origin admitted besides requests without one: where the desktop shell
// serves its own page.
inline constexpr std::string_view page_origin = "tovo://localhost";

// How a local program reaches the gateway: JSON {baseUrl, token}.
struct Info {
  std::string base_url;  // "http://127.0.0.1:{port}/v1"
  std::string token;
};
void to_json(nlohmann::json& j, const Info& info);

// The usage rows of released replies, written together: the first reply released while
// none is being written writes its row and every row queued meanwhile, a batch in one
// transaction, and announces changed "usage" once for each row; the others only queue
// theirs. A hundred streams abandoned at once would otherwise each wait their turn at the
// store's lock for a commit of its own, holding a running request and the model's socket,
// and every other request that reads the store would wait behind them.
class UsageRows {
 public:
  void add(App& app, Model model, usage::Usage usage);

 private:
  struct Row {
    Model model;
    usage::Usage usage;
  };
  std::mutex mu_;
  std::vector<Row> queued_;  // guarded by mu_
  bool writing_ = false;     // a caller writes the queue; guarded by mu_
};

class Gateway {
 public:
  Gateway() = default;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  // Stops a running gateway and waits for the threads of every server it started.
  ~Gateway();

  // A copy of the running gateway's info; none when it is stopped. Never fails.
  std::optional<Info> info() const;
  // Takes the running gateway out, fires its stop source (which ends its listener and
  // every streamed answer), waits for the requests it was serving to let go of the
  // application object, and deletes the token file `link.json` from the data folder (a
  // failing delete is ignored). Nothing when the gateway is not running; never fails.
  void stop(const std::filesystem::path& data);
  // Records a started gateway; false (nothing recorded) when one is recorded already.
  bool record(std::stop_source stop, Info info);
  // Keeps a started server, so that stop() waits for its requests and the end of this
  // object for its thread.
  void keep(std::shared_ptr<Hosted> server);

  // The bounds of the next server started (tests make them small).
  ServeLimits limits = peer_limits;
  UsageRows rows;

 private:
  Running<Info> running_;
  Hostings servers_;
};

// Starts the gateway on 127.0.0.1 and the port (0: any free one) and writes `link.json`;
// returns the running gateway's info unchanged when it runs already. The token is the
// keychain secret "gateway", made on the first start. Throws the keychain's error, "Порт
// {port} занят другой программой", or the error of writing `link.json` (the server is
// stopped again). Blocks briefly.
Info start(App& app, uint16_t port);

// The configured models the gateway offers, in store order: protocol "openai" only, and in
// local-only mode only models on this computer. A store failure gives none.
std::vector<Model> shared(App& app);

}  // namespace tovo::gateway
