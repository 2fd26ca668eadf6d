#include "serve/gateway_routes.h"

#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/record.h"
#include "provider/provider.h"
#include "serve/gateway.h"
#include "tools/tools_io.h"
#include "usage/usage.h"

namespace tovo::gateway {

using json = nlohmann::json;

namespace {

constexpr auto handled = httplib::Server::HandlerResponse::Handled;
constexpr auto unhandled = httplib::Server::HandlerResponse::Unhandled;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The header's value when the request has it and it is visible ASCII (tabs and blanks
// allowed); none otherwise.
std::optional<std::string> visible_header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  std::string value = req.get_header_value(name);
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return std::nullopt;
  return value;
}

// The Origin the guard admitted, or none (no Origin, or a refused one).
std::optional<std::string> admitted_origin(const httplib::Request& req) {
  auto origin = visible_header(req, "Origin");
  if (origin && *origin == page_origin) return origin;
  return std::nullopt;
}

void replace_header(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

}  // namespace

void fail(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(dump({{"error", {{"message", message}, {"type", "tovo_code"}}}}), "application/json");
}

httplib::Server::HandlerResponse guard(const std::string& token, const httplib::Request& req,
                                       httplib::Response& res) {
  auto origin = visible_header(req, "Origin");
  if (origin && *origin != page_origin) {
    fail(res, 403, "Обращение с этого адреса запрещено");
    return handled;
  }
  if (req.method == "OPTIONS") {
    res.status = 204;
    return handled;
  }
  std::string presented;
  if (auto auth = visible_header(req, "Authorization"); auth && auth->starts_with("Bearer "))
    presented = auth->substr(7);
  if (tools::sha(presented) != tools::sha(token)) {
    fail(res, 401, "Неверный токен Tovo Code");
    return handled;
  }
  peer_passed();
  return unhandled;
}

void cors(const httplib::Request& req, httplib::Response& res) {
  // A forwarded reply without a content type goes without one (httplib would add its own).
  if (auto it = res.headers.find("Content-Type"); it != res.headers.end() && it->second.empty())
    res.headers.erase(it);
  // A refused request whose body was never read closes its connection: the unread body
  // must not be taken for the next request.
  if (res.status == 401 || res.status == 403) {
    res.set_header("Connection", "close");
    end_connection();
  }
  auto origin = admitted_origin(req);
  if (!origin) return;
  replace_header(res, "access-control-allow-origin", *origin);
  replace_header(res, "vary", "Origin");
  replace_header(res, "access-control-allow-headers", "authorization, content-type");
  replace_header(res, "access-control-allow-methods", "GET, POST, OPTIONS");
}

std::vector<Model> shared(App& app) {
  std::vector<Model> all;
  try {
    all = app.store.models();
  } catch (...) {
    return {};
  }
  bool local_only = app.net->local_only();
  std::vector<Model> out;
  for (auto& m : all)
    if (m.protocol == "openai" && (!local_only || Model::local(m))) out.push_back(std::move(m));
  return out;
}

void models(App& app, httplib::Response& res) {
  json data = json::array();
  for (const auto& m : shared(app))
    data.push_back({{"id", m.name}, {"object", "model"}, {"owned_by", "tovo-code"}});
  res.status = 200;
  res.set_content(dump({{"data", std::move(data)}, {"object", "list"}}), "application/json");
}

// ---- Meter ---------------------------------------------------------------------------

Meter::Meter(App& app, Model model, bool stream, int64_t at)
    : app_(app), model_(std::move(model)), at_(at), stream_(stream) {}

void Meter::see(std::string_view bytes) {
  if (!stream_) {
    if (overflow_ || body_.size() + bytes.size() > body_limit) {
      overflow_ = true;
      body_.clear();
      return;
    }
    body_.append(bytes);
    return;
  }
  try {
    for (const auto& data : sse_.push(bytes)) take(data);
  } catch (...) {
    // An event past the reader's bound: the rest of the stream is not read.
    sse_ = Sse();
  }
}

namespace {

// The value at the key when it is a JSON integer within signed 64 bits.
std::optional<int64_t> count(const json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(it->get<uint64_t>());
  return std::nullopt;
}

}  // namespace

void Meter::take(std::string_view text) {
  json doc = record::outside(text);
  if (!doc.is_object()) return;
  if (const auto& id = record::member(doc, "id"); id.is_string()) id_ = id.get<std::string>();
  auto usage = doc.find("usage");
  if (usage == doc.end() || !usage->is_object()) return;
  if (auto n = count(*usage, "prompt_tokens")) prompt_ = n;
  if (auto n = count(*usage, "completion_tokens")) completion_ = n;
}

void Meter::release() {
  if (released_) return;
  released_ = true;
  try {
    if (!body_.empty()) take(lossy(std::exchange(body_, {})));
  } catch (...) {
    // What was read before stands.
  }
  app_.gateway.rows.add(app_, std::move(model_), usage::Usage{prompt_, completion_, "tovo", id_, at_});
}

void UsageRows::add(App& app, Model model, usage::Usage usage) {
  std::vector<Row> batch;
  {
    std::lock_guard lock(mu_);
    queued_.push_back(Row{std::move(model), std::move(usage)});
    if (writing_) return;  // the writer takes it before it lets go
    writing_ = true;
    batch.swap(queued_);
  }
  while (!batch.empty()) {
    try {
      app.store.with([&](Db& db) {
        db.transaction([&] {
          for (const auto& row : batch) usage::record(db, row.model, row.usage);
        });
      });
    } catch (...) {
      // One row the store refuses does not cost the others theirs.
      for (const auto& row : batch) try {
          usage::record(app.store, row.model, row.usage);
        } catch (...) {
          // A row that cannot be stored is not reported; the event still goes out.
        }
    }
    for (size_t i = 0; i < batch.size(); ++i) app.changed("usage");
    batch.clear();
    std::lock_guard lock(mu_);
    batch.swap(queued_);
    if (batch.empty()) writing_ = false;
  }
}

// ---- Chat completions ------------------------------------------------------------------

namespace {

// The forwarded reply: the upstream transfer and the meter that watches it, alive as long
// as the answer's body. Members leave in reverse order: the meter records before the hold
// on the gateway lets go.
struct Forward {
  Forward(std::shared_ptr<void> h, App& app, Model model, bool stream, int64_t at, Stream up)
      : hold(std::move(h)), meter(app, std::move(model), stream, at), upstream(std::move(up)) {}

  std::shared_ptr<void> hold;
  Meter meter;
  Stream upstream;

  // Passes the rest of the upstream body on, each chunk through the meter first. False
  // when the caller went away or the upstream failed: the answer is cut off.
  bool pump(httplib::DataSink& sink) {
    bool gone = false;
    try {
      upstream.rest([&](std::string_view piece) {
        meter.see(piece);
        if (sink.write(piece.data(), piece.size())) return true;
        gone = true;
        return false;
      });
    } catch (...) {
      return false;
    }
    if (gone) return false;
    sink.done();
    return true;
  }
};

}  // namespace

void chat(App& app, const std::string& body, httplib::Response& res, std::stop_token stop,
          std::shared_ptr<void> hold) {
  json doc = record::outside(body);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null()))
    return fail(res, 400, "Тело запроса не разобрано");
  std::string name = record::text_member(doc, "model");
  std::optional<Model> chosen;
  for (auto& m : shared(app))
    if (m.name == name) {
      chosen = std::move(m);
      break;
    }
  if (!chosen) return fail(res, 404, "Такой модели в Tovo Code нет");
  const Model& model = *chosen;
  bool stream = false;
  if (doc.is_object())
    if (auto it = doc.find("stream"); it != doc.end() && it->is_boolean()) stream = it->get<bool>();
  doc["model"] = model.model;
  if (stream) {
    auto& options = doc["stream_options"];
    if (!options.is_null() && !options.is_object()) return fail(res, 400, "Тело запроса не разобрано");
    options["include_usage"] = true;
  }

  App::Endpoint at;
  try {
    at = app.endpoint(model, stop);
  } catch (const std::exception& e) {
    return fail(res, 503, error_text(e));
  }
  std::optional<Http> client;
  try {
    client.emplace(app.net->client(provider::endpoint(at.base, "chat/completions")));
  } catch (const std::exception& e) {
    return fail(res, 403, error_text(e));
  }
  int64_t started = now_ms();
  Request request{"POST", {{"content-type", "application/json"}}, dump(doc)};
  provider::auth(request.headers, model, at.key);

  std::optional<Stream> upstream;
  try {
    upstream.emplace(std::move(*client), request, stop);
  } catch (const std::exception& e) {
    return fail(res, 502, "Модель недоступна: " + provider::net_error(e));
  }
  const Response& head = upstream->head();
  int64_t now = now_ms();
  try {
    usage::save_quotas(app.store, model.account, provider::quotas(head.headers, now), now);
  } catch (...) {
    // Readings that cannot be stored are left out.
  }
  if (head.status < 200 || head.status > 299) {
    std::string refusal;
    try {
      upstream->rest([&](std::string_view piece) { return provider::keep_refusal(refusal, piece); });
    } catch (...) {
      // What arrived is explanation enough.
    }
    return fail(res, static_cast<int>(head.status), provider::explain(static_cast<int>(head.status), head.headers, refusal));
  }

  int status = static_cast<int>(head.status);
  std::string type = head.header("content-type").value_or("");
  auto forward = std::make_shared<Forward>(std::move(hold), app, std::move(*chosen), stream, started,
                                           std::move(*upstream));
  res.status = status;
  res.set_chunked_content_provider(
      type,
      [forward](size_t, httplib::DataSink& sink) { return forward->pump(sink); },
      [forward](bool) { forward->meter.release(); });
}

}  // namespace tovo::gateway
