// The two agent programs driven for one turn or one check: Claude Code in its stream-json
// mode (the system's tools offered as the in-process MCP server "tovo", whose messages ride
// in the program's control messages) and Codex as an app-server speaking JSON-RPC without
// the version member. Both are read through one Driver, whose next() gives what the
// program did as a DriverEvent.
//
// A driver belongs to one thread at a time. Every call that reads or waits blocks;
// releasing a driver kills its program (and deletes Claude Code's prompt file).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/proc.h"
#include "provider/pipe.h"
#include "provider/provider.h"
#include "store/config.h"
#include "usage/usage.h"

namespace tovo {
class App;
}

namespace tovo::agent {

// ---- Events ----

namespace event {
struct Text {
  std::string text;
};
struct Break {};
struct Call {
  ToolCall call;
  nlohmann::json reply_to;  // handed back to Driver::answer as received
};
struct Reply {
  tovo::Reply reply;
};
struct Quotas {
  std::vector<usage::Quota> quotas;  // never empty
};
struct Done {};
}  // namespace event

using DriverEvent =
    std::variant<event::Text, event::Break, event::Call, event::Reply, event::Quotas, event::Done>;

// ---- Claude Code ----

// The command with the stream-json options, the empty tool list, the one allowed MCP
// server "tovo" and MCP_TOOL_TIMEOUT of 24 hours added.
proc::Options claude_args(proc::Options command);

// The "5h" and "7d" readings of a rate_limit_event's rate_limit_info (windows without a
// numeric utilization left out). Never fails.
std::vector<usage::Quota> claude_quotas(const nlohmann::json& info);

class Claude {
 public:
  // Writes the system prompt to a private file in the "agent" folder, starts the program
  // with the model, that file and the effort, sends the start request and the user message
  // (the prompt, and the pictures that are base64 data URLs). Throws the command's error,
  // the file's, the pipe's, and "Остановлено" (kind stopped) on a stop while the program
  // does not read.
  static Claude start(App& app, const Model& model, std::string_view system,
                      std::string_view prompt, const std::vector<Image>& images,
                      std::vector<ToolDef> tools, std::stop_token stop);

  Claude(Claude&& other) noexcept;
  Claude& operator=(Claude&& other) noexcept;
  ~Claude();  // deletes the prompt file; the pipe kills the program

  // The next event; none on the stop. Answers control requests other than tool calls.
  std::optional<DriverEvent> next(std::stop_token stop);
  // Answers one tool call. Every write below throws "Остановлено" (kind stopped) on a stop
  // while the program does not read.
  void answer(const nlohmann::json& reply_to, std::string_view text, bool ok,
              std::stop_token stop);
  // Sends one successful control_response carrying the MCP message.
  void reply(const nlohmann::json& request_id, const nlohmann::json& message,
             std::stop_token stop);

  // The usage reading of a message whose stream did not reach its end, taken out.
  std::optional<tovo::Reply> take_pending() { return std::exchange(reply_, std::nullopt); }

  const std::filesystem::path& prompt_file() const { return prompt_file_; }
  Pipe& pipe() { return pipe_; }

 private:
  Claude() = default;
  std::optional<DriverEvent> control(const nlohmann::json& line, std::stop_token stop);

  Pipe pipe_;
  std::vector<ToolDef> tools_;
  std::optional<tovo::Reply> reply_;
  std::filesystem::path prompt_file_;
};

// The program's model list (the first control_response's response.response.models, null
// when absent) within `limit`; "Claude Code не ответил" after it.
nlohmann::json claude_models(App& app,
                             std::chrono::milliseconds limit = std::chrono::seconds(40));

// ---- Codex ----

// The readings of Codex's rate-limit data ("primary", then "secondary"). Never fails.
std::vector<usage::Quota> codex_quotas(const nlohmann::json& limits);

class Codex {
 public:
  // How long a request waits for its response.
  static constexpr std::chrono::milliseconds call_limit{60'000};

  // Starts "app-server" with its own features off and performs the handshake. Throws the
  // command's, the pipe's or the handshake's error.
  static Codex open(App& app, std::stop_token stop = {},
                    std::chrono::milliseconds limit = call_limit);
  // open(), then an ephemeral thread offering `tools` and one turn with the prompt.
  // A stop ends the waits of the start with "Остановлено" (kind stopped).
  static Codex start(App& app, const Model& model, std::string_view system,
                     std::string_view prompt, const std::vector<Image>& images,
                     const std::vector<ToolDef>& tools, std::stop_token stop = {});

  // One request: its response's result (null when it has none). Messages read meanwhile
  // are parked, at most `parked_limit` bytes of them. Throws "Codex не ответил за минуту"
  // (also when the program does not read the request), "Ответ оборвался: связь прервалась"
  // when the parked messages would pass their bound, explain("ChatGPT", …), the pipe's,
  // "Остановлено" (kind stopped).
  nlohmann::json call(std::string_view method, const nlohmann::json& params,
                      std::stop_token stop = {});
  // The next message: the parked ones first. None on the stop or at the deadline.
  std::optional<nlohmann::json> event(std::stop_token stop = {},
                                      Clock::time_point deadline = no_deadline);
  // The params of the next notification of `method` (others dropped); none on the stop or
  // at the deadline.
  std::optional<nlohmann::json> wait(std::string_view method, std::stop_token stop = {},
                                     Clock::time_point deadline = no_deadline);

  // The next event of the turn; none on the stop.
  std::optional<DriverEvent> next(std::stop_token stop);
  // Answers one "item/tool/call" request; "Остановлено" (kind stopped) on a stop while the
  // program does not read.
  void answer(const nlohmann::json& reply_to, std::string_view text, bool ok,
              std::stop_token stop);

  Pipe& pipe() { return pipe_; }
  uint64_t last_id() const { return next_id_; }
  const std::string& turn_id() const { return turn_id_; }

  // The wait of call() (tests shorten it).
  std::chrono::milliseconds limit = call_limit;
  // The bytes the messages parked by call() may hold together (open() sets the bound of an
  // answer): a program that streams on while it keeps a request waiting is cut off there.
  size_t parked_limit = answer_limit;

 private:
  Codex() = default;

  // A parked message and what it counts against parked_limit.
  struct Parked {
    nlohmann::json message;
    size_t bytes = 0;
  };
  void park_front(nlohmann::json message);

  Pipe pipe_;
  std::deque<Parked> backlog_;
  size_t parked_ = 0;  // the bytes of backlog_
  std::string item_id_;
  std::string turn_id_;
  uint64_t next_id_ = 0;
  uint32_t usage_count_ = 0;
};

// The Codex command with "app-server" and its options added.
proc::Options codex_args(proc::Options command);

// ---- Either program ----

class Driver {
 public:
  // Refuses local-only mode ("Включён режим «Только на этом ПК»: модели подписки
  // недоступны") and starts the program of the model's protocol ("Неизвестный вход: {}"
  // for another).
  static Driver start(App& app, const Model& model, std::string_view system,
                      std::string_view prompt, const std::vector<Image>& images,
                      const std::vector<ToolDef>& tools, std::stop_token stop = {});

  explicit Driver(Claude c) : kind_(std::move(c)) {}
  explicit Driver(Codex c) : kind_(std::move(c)) {}

  std::optional<DriverEvent> next(std::stop_token stop);
  void answer(const nlohmann::json& reply_to, std::string_view text, bool ok,
              std::stop_token stop);
  Claude* claude() { return std::get_if<Claude>(&kind_); }
  Codex* codex() { return std::get_if<Codex>(&kind_); }

 private:
  std::variant<Claude, Codex> kind_;
};

}  // namespace tovo::agent
