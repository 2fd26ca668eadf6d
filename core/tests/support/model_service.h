// A scripted model service on 127.0.0.1 for tests and benchmarks, and the streamed answers
// it sends in the OpenAI and Anthropic wire forms. The service answers every path (GET or
// POST) from what the test set up, writes answers chunk by chunk as a model streams them,
// can hold an answer open or break it off, and keeps a log of the requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/loopback.h"

namespace tovo::test {

// ---- Streamed answers ----

// One server-sent event with this JSON as its data.
std::string sse(const nlohmann::json& data);

// A tool call as a model streams it; the arguments are JSON text and may be broken.
struct StreamedCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// What a streamed answer carries: text in pieces, then tool calls, then its end.
struct Streamed {
  std::vector<std::string> pieces{};
  std::vector<StreamedCall> calls{};
  // The finish reason (OpenAI) or stop reason (Anthropic); when empty, the wire form's
  // usual one for an answer with or without calls.
  std::string reason{};
  std::string id{};                            // the response id; none when empty
  std::optional<std::pair<int, int>> usage{};  // input and output tokens; none when absent
};

// The events of the answer, one per chunk: OpenAI-style ending with "[DONE]", and
// Anthropic-style from message_start to message_stop.
std::vector<std::string> openai_stream(const Streamed& s);
std::vector<std::string> anthropic_stream(const Streamed& s);

// The same answer in the Responses API form (what Codex reads): output items, text
// deltas, then response.completed with the usage. Each event names its type on an
// "event:" line as well.
std::vector<std::string> responses_stream(const Streamed& s);

// Rate-limit headers of a subscription: Anthropic's unified five-hour and seven-day windows
// (utilization as a fraction) and Codex's primary and secondary windows (percent).
httplib::Headers anthropic_limits(double five_hour, double seven_day, int64_t reset);
httplib::Headers codex_limits(double primary, double secondary, int64_t reset);

// ---- The service ----

class ModelService {
 public:
  // One answer: a status, headers and a body whose chunks are written one at a time.
  struct Answer {
    int status = 200;
    httplib::Headers headers{};
    std::vector<std::string> chunks{};
    // After the chunks the answer stays open, writing `ping` every `every`, until the
    // client leaves or the service closes.
    bool hang = false;
    // After the chunks the body is broken off instead of ended.
    bool cut = false;
    // Nothing is sent, not even the head, until the service closes.
    bool silent = false;
    // The pause between two chunks, so that the client reads them apart.
    std::chrono::milliseconds gap{2};
    std::string ping = ": ping\n\n";
    std::chrono::milliseconds every{20};
    // The body's content type; empty: no content-type header at all.
    std::string type = "text/event-stream";
  };

  // One request as the service saw it.
  struct Request {
    std::string method;
    std::string path;
    std::string target;  // path and query
    httplib::Headers headers;
    std::string body;
    nlohmann::json json;  // the body read as JSON; a discarded value when it is not JSON

    // The header's value (the name compared ignoring case), or "<none>".
    std::string header(const char* name) const;
  };

  using Script = std::function<Answer(const Request&)>;

  // Starts answering; closing ends held-open and silent answers, then stops the server.
  ModelService();
  ~ModelService();
  ModelService(const ModelService&) = delete;
  ModelService& operator=(const ModelService&) = delete;

  int port() const { return loop_.port(); }
  std::string base() const { return loop_.base(); }

  // Which answer a request gets: the oldest queued one (then), else its path's own
  // (answer, matched without the query), else the script's, else a short text "Готово"
  // in the wire form of a ".../chat/completions" or ".../messages" path, and 404 on any
  // other path.
  void then(Answer a);
  void answer(const std::string& path, Answer a);
  void script(Script s);

  // The requests so far, in order; their bodies as JSON; forgetting them.
  std::vector<Request> seen();
  std::vector<nlohmann::json> bodies();
  void forget();

  // Waits until `n` requests have come (since the last forget), or until some answer has
  // written its chunks and now hangs; false when the limit passed first.
  bool wait_for_requests(size_t n, std::chrono::milliseconds limit);
  bool wait_for_hang(std::chrono::milliseconds limit);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  std::shared_ptr<const Answer> pick(const Request& r);
  bool write(const Answer& a, httplib::DataSink& sink);
  bool closing();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> queue_;                                   // guarded by mu_
  std::map<std::string, std::shared_ptr<const Answer>> paths_;  // guarded by mu_
  Script script_;                                              // guarded by mu_
  std::vector<Request> seen_;                                  // guarded by mu_
  bool hanging_ = false;                                       // guarded by mu_
  bool closing_ = false;                                       // guarded by mu_
  Loopback loop_;  // last: its handlers use everything above until it has stopped
};

}  // namespace tovo::test
