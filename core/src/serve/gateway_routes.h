// The gateway's request handling: the guard every request passes, the two routes, the JSON
// error answer and the usage meter that watches a forwarded reply on its way.
//
// Every function here runs on one of the server's worker threads and may be called from
// many at once; a Meter belongs to the one reply it watches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <httplib.h>

#include "base/net.h"
#include "store/config.h"

namespace tovo {
class App;
}

namespace tovo::gateway {

// The gateway's error answer: the status, content type "application/json" and
// {"error":{"message":…,"type":"tovo_code"}}.
void fail(httplib::Response& res, int status, std::string_view message);

// Before any route: a browser Origin other than the desktop page's is refused (403), an
// OPTIONS request is answered 204 without looking further, and every other request needs
// "Authorization: Bearer {token}" (401 otherwise). Handled when it answered itself.
httplib::Server::HandlerResponse guard(const std::string& token, const httplib::Request& req,
                                       httplib::Response& res);
// After every answer: the CORS headers for the admitted page origin, replacing any there.
void cors(const httplib::Request& req, httplib::Response& res);

// GET /v1/models: {"data":[{"id":name,"object":"model","owned_by":"tovo-code"},…],
// "object":"list"} in the order of shared(). Never fails.
void models(App& app, httplib::Response& res);

// Watches the chunks of one forwarded reply and, when released, records what it saw as
// one usage row of source "tovo" and announces changed "usage". A streamed reply is read
// as server-sent events; a plain one is kept (up to the body limit) and read at release.
class Meter {
 public:
  Meter(App& app, Model model, bool stream, int64_t at);
  ~Meter() { release(); }
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // One chunk of the reply, exactly as it is passed on.
  void see(std::string_view bytes);
  // One JSON document of the reply: its top-level "id" and its usage counts, when present
  // and readable, replace the earlier ones.
  void take(std::string_view text);
  // Records the reading (a store failure is dropped) and announces changed "usage". Only
  // the first call does anything; the destructor calls it.
  void release();

  const std::optional<int64_t>& prompt() const { return prompt_; }
  const std::optional<int64_t>& completion() const { return completion_; }
  const std::optional<std::string>& id() const { return id_; }

 private:
  App& app_;
  Model model_;
  std::optional<int64_t> prompt_;
  std::optional<int64_t> completion_;
  Sse sse_;
  std::string body_;
  bool overflow_ = false;  // the plain body went past the limit and is not read
  std::optional<std::string> id_;
  int64_t at_ = 0;
  bool stream_ = false;
  bool released_ = false;
};

// POST /v1/chat/completions: finds the offered model by its display name, forwards the
// body upstream with the model's own id (and, when streaming, "include_usage"), stores the
// reply's rate-limit readings and answers with the upstream's status, content type and
// body, streamed through a Meter; or answers a JSON error. `stop` ends an engine start and
// the upstream transfer (the gateway stopping). `hold` is kept until the answer's body is
// released.
void chat(App& app, const std::string& body, httplib::Response& res, std::stop_token stop,
          std::shared_ptr<void> hold);

}  // namespace tovo::gateway
