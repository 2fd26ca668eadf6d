// The chat run loop as the application object drives it: one run of a chat (its steps,
// the model request of a step, the tool calls), the end of a run, the attention step after
// it, and the start-up repair. Each blocks for as long as it works; a run is called only on
// the run thread of its chat family.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "harness/harness.h"
#include "mcp/mcp.h"
#include "provider/provider.h"
#include "store/chats.h"

namespace tovo {
class App;
}

namespace tovo::run {

// The run has already written the chat's end status.
struct Finished {};
// The run paused with a text for the user ("Нужно ваше согласие на действие",
// "Остановлено" after a stop).
struct Note {
  std::string text;
};
// How a run ended; a failure is thrown.
using Outcome = std::variant<Finished, Note>;

// One MCP tool linked into a run step. The list is rebuilt at every step; the client is
// shared with the application's pool and with every other tool of the same connection.
struct Linked {
  ToolDef def;                          // public name, the server's description and schema
  std::shared_ptr<mcp::Client> client;  // the connection the tool is called through
  std::string tool;                     // the tool's own name on its server
  bool read_only = false;               // the server marked it read-only (readOnlyHint)
};

// The definitions of the linked tools a chat in `mode` may be offered, copied in their
// order: in mode "plan" (exactly) only the read-only ones, otherwise all of them.
std::vector<ToolDef> open_tools(const std::vector<Linked>& linked, std::string_view mode);

// The MCP tools linked for one step of a run, and one failure text ("{name}: {error}") for
// each connection that could not be opened. Never fails.
struct Links {
  std::vector<Linked> tools;
  std::vector<std::string> failures;
};
Links linked(App& app, std::string_view harness);

// Carries out one tool call of the assistant message `message` (written by `model_name`):
// records it as an operation with the verdict of the chat's work mode and performs what may
// run. None: the call was carried out, closed or answered; a note: it waits for the user.
// Throws when the run cannot go on (a store failure).
std::optional<Note> execute(App& app, const Chat& chat, const Project& project,
                            const harness::Harness& harness, const std::vector<Linked>& linked,
                            std::string_view message, std::string_view model_name,
                            const ToolCall& call, std::stop_token cancel);

// Carries out one operation that `execute` has just set to "running" (`tool` is the linked
// tool of the same public name, or null) and stores its outcome: "done" or "failed" with the
// result the model reads, its artifacts and decision; an MCP call cut off with its effect
// unknown is left "unknown" and returns the note that asks the user. A failed tool is a
// result, not an error: only a store failure is thrown.
std::optional<Note> perform(App& app, const Project& project, const harness::Harness& harness,
                            const std::vector<Linked>& linked, const Operation& operation,
                            std::stop_token cancel, const Linked* tool);

// The title of a link found in a tool's result: the first text among args.title, args.name,
// args.fileName and args.file_name, else the fallback.
std::string title(const nlohmann::json& args, std::string_view fallback);

// Decides the chat's end status after its final answer. Throws the store's error.
void finish(App& app, const std::string& chat);

// One run of the chat (the resumed one); stops between steps once `stop` fires.
Outcome work(std::shared_ptr<App> app, const std::string& chat, std::stop_token stop);

// Most steps of one run.
inline constexpr unsigned max_steps = 400;

// The note a run pauses with when a call may or may not have done its action.
inline constexpr std::string_view unknown_note =
    "Неизвестно, выполнилось ли действие. Проверьте и выберите, что произошло";

// work() with its own step limit (tests reach the limit in a few steps).
Outcome work_steps(std::shared_ptr<App> app, const std::string& chat, std::stop_token stop,
                   unsigned limit);

// The model request of one step, for a model served over HTTP (every kind but "account"):
// offers the tools, the system prompt and the history that fit the model's context, streams
// the answer to the interfaces as `start` and `text` events, books it and stores it. None:
// the answer was stored and the run goes on; a note: the run pauses with it (a failed or
// stopped call stores what had come first). Throws what ends the run: the endpoint's,
// the prompt's or the history's error, a failed booking or store write.
std::optional<Note> request(App& app, const Chat& chat, const Project& project,
                            const harness::Harness& harness, const Model& model,
                            const Links& links, std::stop_token cancel);

// The characters of history a request may carry: three quarters of the context's character
// budget less the system prompt's characters and the offered tools' size (description and
// compact schema bytes), never less than 2,000.
size_t history_budget(uint64_t tokens, size_t system_chars, const std::vector<ToolDef>& tools);

// After a run that was not stopped: marks the chat unread unless it is the active chat,
// then emits `attention` with its title and the note ("Готово, нужен просмотр" for review,
// "Ответ готов" otherwise). Its own failures are dropped.
void attention(App& app, const std::string& chat);

// Settles operations and chats that an earlier process left unfinished; throws the first
// store error.
void recover(App& app);

}  // namespace tovo::run
