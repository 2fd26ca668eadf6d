/*
 * Builds streamed model answers as lists of event strings and serves them over a loopback HTTP
 * server. Each request goes to handle(), which has pick() log it and choose an answer, then leaves
 * write() to send the chunks from a content provider. The log, the queue and the flags are shared
 * between the test's thread and the server's threads under one mutex, and one condition variable
 * reports new requests, a hanging answer and closing. Closing must be flagged before the server is
 * stopped, because held answers wait for that flag.
 */
#include "support/model_service.h"

#include <thread>

#include <fmt/format.h>

namespace tovo::test {

using nlohmann::json;

// ---- Streamed answers ----

std::string sse(const json& data) { return fmt::format("data: {}\n\n", data.dump()); }

std::vector<std::string> openai_stream(const Streamed& s) {
  std::vector<std::string> out;
  // The response id rides on the first event.
  auto event = [&](json delta) {
    // The extra pair of braces makes "choices" an array holding one object.
    json e = {{"choices", {{{"delta", std::move(delta)}}}}};
    if (out.empty() && !s.id.empty()) e["id"] = s.id;
    out.push_back(sse(e));
  };
  for (const auto& p : s.pieces) event({{"content", p}});
  for (size_t i = 0; i < s.calls.size(); ++i) {
    const auto& c = s.calls[i];
    json call = {{"index", i},
                 {"id", c.id},
                 {"type", "function"},
                 {"function", {{"name", c.name}, {"arguments", c.arguments}}}};
    // A call's arguments go out whole in one delta, not split as the text is.
    event({{"tool_calls", json::array({call})}});
  }
  // An explicit reason wins; otherwise one call is enough for "tool_calls", even when text came
  // before it.
  auto reason = !s.reason.empty() ? s.reason : s.calls.empty() ? "stop" : "tool_calls";
  json end = {{"choices", {{{"delta", json::object()}, {"finish_reason", reason}}}}};
  if (s.usage) end["usage"] = {{"prompt_tokens", s.usage->first}, {"completion_tokens", s.usage->second}};
  out.push_back(sse(end));
  // Written by hand because sse() would dump it as a JSON string, in quotes.
  out.push_back("data: [DONE]\n\n");
  return out;
}

std::vector<std::string> anthropic_stream(const Streamed& s) {
  std::vector<std::string> out;
  json message = json::object();
  if (!s.id.empty()) message["id"] = s.id;
  // Usage is split over two events: for {12, 3} the 12 goes here and the 3 into message_delta.
  if (s.usage) message["usage"] = {{"input_tokens", s.usage->first}};
  out.push_back(sse({{"type", "message_start"}, {"message", message}}));
  // Both lambdas read this by reference, so it may move on only after a block's last delta. Text
  // and two calls get 0, 1 and 2; without text the first call gets 0.
  int index = 0;
  auto start = [&](json block) {
    out.push_back(sse({{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}}));
  };
  auto delta = [&](json d) {
    out.push_back(sse({{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(d)}}));
  };
  if (!s.pieces.empty()) {
    start({{"type", "text"}, {"text", ""}});
    for (const auto& p : s.pieces) delta({{"type", "text_delta"}, {"text", p}});
    ++index;
  }
  for (const auto& c : s.calls) {
    start({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", json::object()}});
    // The arguments travel as a string, so broken JSON reaches the client unchanged.
    delta({{"type", "input_json_delta"}, {"partial_json", c.arguments}});
    ++index;
  }
  auto reason = !s.reason.empty() ? s.reason : s.calls.empty() ? "end_turn" : "tool_use";
  json end = {{"type", "message_delta"}, {"delta", {{"stop_reason", reason}}}};
  if (s.usage) end["usage"] = {{"output_tokens", s.usage->second}};
  out.push_back(sse(end));
  out.push_back(sse({{"type", "message_stop"}}));
  return out;
}

std::vector<std::string> responses_stream(const Streamed& s) {
  std::vector<std::string> out;
  // An id is needed even when the test gave none: the message item's id is built from it, and the
  // first and last events both carry it.
  auto id = s.id.empty() ? std::string("resp_1") : s.id;
  auto event = [&](json e) {
    // Every event passed in needs a string "type"; get() throws on anything else.
    out.push_back(fmt::format("event: {}\ndata: {}\n\n", e["type"].get<std::string>(), e.dump()));
  };
  event({{"type", "response.created"}, {"response", {{"id", id}}}});
  int index = 0;
  if (!s.pieces.empty()) {
    // The closing item repeats the full text: pieces "He" and "llo" end in an item with "Hello".
    std::string all;
    auto item_id = id + "_msg";
    event({{"type", "response.output_item.added"}, {"output_index", index},
           {"item", {{"type", "message"}, {"id", item_id}, {"role", "assistant"}, {"content", json::array()}}}});
    for (const auto& p : s.pieces) {
      all += p;
      event({{"type", "response.output_text.delta"}, {"item_id", item_id}, {"output_index", index},
             {"content_index", 0}, {"delta", p}});
    }
    event({{"type", "response.output_item.done"}, {"output_index", index},
           {"item", {{"type", "message"}, {"id", item_id}, {"role", "assistant"},
                     {"content", {{{"type", "output_text"}, {"text", all}, {"annotations", json::array()}}}}}}});
    ++index;
  }
  for (const auto& c : s.calls) {
    // A call has no added or delta events; this one item carries it whole. Call "c1" gets item id
    // "fc_c1" and call_id "c1".
    event({{"type", "response.output_item.done"}, {"output_index", index},
           {"item", {{"type", "function_call"}, {"id", "fc_" + c.id}, {"call_id", c.id},
                     {"name", c.name}, {"arguments", c.arguments}}}});
    ++index;
  }
  json completed = {{"id", id}};
  if (s.usage)
    completed["usage"] = {{"input_tokens", s.usage->first}, {"output_tokens", s.usage->second},
                          {"total_tokens", s.usage->first + s.usage->second},
                          {"input_tokens_details", {{"cached_tokens", 0}}},
                          {"output_tokens_details", {{"reasoning_tokens", 0}}}};
  event({{"type", "response.completed"}, {"response", completed}});
  return out;
}

httplib::Headers anthropic_limits(double five_hour, double seven_day, int64_t reset) {
  // Both windows and the overall limit share one reset time, and the status stays "allowed"
  // whatever the utilization.
  return {{"anthropic-ratelimit-unified-status", "allowed"},
          {"anthropic-ratelimit-unified-5h-status", "allowed"},
          {"anthropic-ratelimit-unified-5h-utilization", fmt::format("{}", five_hour)},
          {"anthropic-ratelimit-unified-5h-reset", fmt::format("{}", reset)},
          {"anthropic-ratelimit-unified-7d-status", "allowed"},
          {"anthropic-ratelimit-unified-7d-utilization", fmt::format("{}", seven_day)},
          {"anthropic-ratelimit-unified-7d-reset", fmt::format("{}", reset)},
          {"anthropic-ratelimit-unified-reset", fmt::format("{}", reset)}};
}

httplib::Headers codex_limits(double primary, double secondary, int64_t reset) {
  // The window lengths are fixed: 300 minutes are five hours, 10080 are seven days.
  return {{"x-codex-primary-used-percent", fmt::format("{}", primary)},
          {"x-codex-primary-window-minutes", "300"},
          {"x-codex-primary-reset-at", fmt::format("{}", reset)},
          {"x-codex-secondary-used-percent", fmt::format("{}", secondary)},
          {"x-codex-secondary-window-minutes", "10080"},
          {"x-codex-secondary-reset-at", fmt::format("{}", reset)}};
}

// ---- The service ----

namespace {

// What a path gets when the test set up nothing for it.
ModelService::Answer plain(const std::string& path) {
  // Only the end of the path counts, so any prefix such as "/v1" matches.
  if (path.ends_with("/chat/completions")) return {.chunks = openai_stream({.pieces = {"Готово"}})};
  if (path.ends_with("/messages")) return {.chunks = anthropic_stream({.pieces = {"Готово"}})};
  return {.status = 404};
}

}  // namespace

std::string ModelService::Request::header(const char* name) const {
  auto it = headers.find(name);  // httplib compares names ignoring case
  return it == headers.end() ? "<none>" : it->second;
}

ModelService::ModelService()
    : loop_([this](httplib::Server& server) {
        // The server starts inside loop_'s constructor, so this handler can run before the
        // ModelService constructor returns.
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server.Get(".*", handler);
        server.Post(".*", handler);
        // httplib gives a body without a type its own; an answer scripted without one has none.
        server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
          if (auto it = res.headers.find("Content-Type"); it != res.headers.end() && it->second.empty())
            res.headers.erase(it);
        });
      }) {}

ModelService::~ModelService() {
  {
    std::lock_guard lock(mu_);
    // Set before loop_.stop(), which waits for running handlers: a silent answer ends only on this
    // flag. The lock is released first because those handlers need it to go on.
    closing_ = true;
  }
  cv_.notify_all();
  loop_.stop();
}

void ModelService::then(Answer a) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(a));
}

void ModelService::answer(const std::string& path, Answer a) {
  std::lock_guard lock(mu_);
  // Replacing a path's answer leaves one still being written intact, as its provider holds its own
  // shared pointer.
  paths_[path] = std::make_shared<const Answer>(std::move(a));
}

void ModelService::script(Script s) {
  std::lock_guard lock(mu_);
  script_ = std::move(s);
}

std::vector<ModelService::Request> ModelService::seen() {
  std::lock_guard lock(mu_);
  // Returns a copy, since handler threads may append once the lock is gone.
  return seen_;
}

std::vector<json> ModelService::bodies() {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (const auto& r : seen_) out.push_back(r.json);
  return out;
}

void ModelService::forget() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

bool ModelService::wait_for_requests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Requests that came before the call count too: with three logged, waiting for two returns at
  // once.
  return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
}

bool ModelService::wait_for_hang(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The flag is never cleared, so after the first hang this returns true at once.
  return cv_.wait_for(lock, limit, [&] { return hanging_; });
}

bool ModelService::closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

// Records the request and takes its answer; the script runs outside the lock.
std::shared_ptr<const ModelService::Answer> ModelService::pick(const Request& r) {
  // Copied under the lock and called after it, so a script may itself call then() or seen()
  // without deadlock.
  Script script;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(r);
    // A waiter gets the lock only after a queued or path answer was taken, so a then() made after
    // waiting serves a later request.
    cv_.notify_all();
    if (!queue_.empty()) {
      auto a = std::make_shared<const Answer>(std::move(queue_.front()));
      queue_.pop_front();
      return a;
    }
    if (auto it = paths_.find(r.path); it != paths_.end()) return it->second;
    script = script_;
  }
  return std::make_shared<const Answer>(script ? script(r) : plain(r.path));
}

void ModelService::handle(const httplib::Request& req, httplib::Response& res) {
  // The false turns exceptions off: an empty GET body yields a discarded value instead of
  // throwing.
  auto a = pick({req.method, req.path, req.target, req.headers, req.body, json::parse(req.body, nullptr, false)});
  res.status = a->status;
  if (a->silent) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closing_; });
    return;
  }
  for (const auto& [k, v] : a->headers) res.set_header(k, v);
  // The provider runs after handle() has returned; capturing the shared pointer keeps the answer
  // alive until the body is finished.
  res.set_chunked_content_provider(a->type,
                                   [this, a](size_t, httplib::DataSink& sink) { return write(*a, sink); });
}

// Writes the whole answer; false breaks the connection off.
bool ModelService::write(const Answer& a, httplib::DataSink& sink) {
  for (const auto& c : a.chunks) {
    if (!sink.write(c.data(), c.size())) return false;
    // The pause follows the last chunk as well: three chunks at 2 ms take at least 6 ms.
    if (a.gap.count() > 0) std::this_thread::sleep_for(a.gap);
  }
  // Checked before hang, so an answer with both set is broken off and never hangs.
  if (a.cut) return false;
  if (a.hang) {
    {
      std::lock_guard lock(mu_);
      // Set only after the chunks were handed to the sink, so wait_for_hang() cannot return early
      // for this answer.
      hanging_ = true;
    }
    cv_.notify_all();
  }
  // Closing is noticed within about one `every`, and a client that left shows up as a failed ping
  // write.
  while (a.hang && !closing()) {
    std::this_thread::sleep_for(a.every);
    if (!sink.write(a.ping.data(), a.ping.size())) return false;
  }
  // A hanging answer gets here once the service closes, so its body ends properly.
  sink.done();
  return true;
}

}  // namespace tovo::test
