// What a model sees of a chat at each step: the system prompt with the project's rule files
// and the recorded state of the task, the history as model turns cut to a character budget,
// and the tools offered within the context (one by one, or behind a keyword search).
//
// Sizes are counted in characters at 2.5 characters per token of the model's context. The
// functions keep no state and may be called from any thread; `system`, `rules` and `turns`
// read the store and the disk (keep them off the GTK thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/harness.h"
#include "provider/provider.h"
#include "store/chats.h"

namespace tovo {
class App;
class Store;
namespace run {
struct Linked;
}
}  // namespace tovo

namespace tovo::context {

// ---- Tools ----

// Most linked tools ever offered one by one.
inline constexpr size_t max_linked = 100;

// The tools offered to the model: the built-in tools followed by every linked tool when
// their names, descriptions and compact schemas take at most a quarter of the character
// budget of `tokens` and there are at most `max_linked` of them; otherwise the built-in
// tools followed by the two meta tools `find_tools` and `call_tool`. No linked tools: the
// built-in tools alone. Never fails.
std::vector<ToolDef> fit_tools(std::vector<ToolDef> builtin, std::vector<ToolDef> linked,
                               uint64_t tokens);

// The result text of a `find_tools` call over the linked tools: the six best matches of the
// query's words (name matches outrank description matches) with their descriptions and
// parameters, or, when nothing matches, "Ничего не нашлось. Все имена: …". `query` is the
// call's `query` argument (the caller passes the empty text when it is missing or not a
// text). Never fails.
std::string find_tools(const std::vector<ToolDef>& linked, std::string_view query);

// ---- System prompt ----

// The system prompt of one model step for the chat: role, application and project, harness
// instructions and skills, the work mode's rules (or, with `tools` off, that there are no
// tools), the local-only note, the project's rule files, and the task's state gathered over
// the whole chat family (decisions, results, recent changes, other chats' last answers).
// Every part that can grow is clipped to a share of the budget of `tokens`. `can_box` picks
// the mode texts that speak of the sandbox. Throws the store's error ("Чат не найден" when
// the chat is gone).
std::string system(Store& store, const Project& project, const Chat& chat,
                   const harness::Harness& harness, uint64_t tokens, bool tools,
                   bool local_only, bool can_box);

// The project's own rule files as one text of about `limit` characters (possibly empty):
// AGENTS.md and CLAUDE.md of the project root, then the Markdown files of
// `.claude/hux/rules`, each under a "## {name}" heading; files that find no room are only
// named; empty files are left out. Only regular files whose real place lies in the
// project's folders are read: a rule file linking elsewhere is passed over, so a cloned
// project cannot send other files of the computer to a model. Never fails: unreadable files
// are skipped.
std::string rules(const Project& project, size_t limit);

// ---- One model turn ----

// What a model is offered for one turn: the tools and the system prompt.
struct Offer {
  std::vector<ToolDef> tools;  // empty with tools off
  std::string system;
};

// The offer of one turn of the chat in a context of `tokens` tokens. With `tools` on: the
// built-in tools (skills with the harness's skills, the browser tools while a browser is
// there and local-only mode is off) and the linked tools the chat's mode opens, fitted as by
// `fit_tools`. The system prompt is `system`'s, telling of local-only mode only with
// `local_note`, then a line "Подключение недоступно — {failure}" for each failed
// connection. Throws `system`'s errors.
Offer offer(App& app, const Chat& chat, const Project& project, const harness::Harness& harness,
            const std::vector<run::Linked>& linked, const std::vector<std::string>& failures,
            uint64_t tokens, bool tools, bool local_note);

// ---- History ----

// The text that answers a tool call: "Не выполнялось" without an operation, the error or
// refusal sentence for a failed or rejected one, otherwise its stored result ("Готово" when
// that is blank).
std::string outcome(const Operation* operation);

// Appends the stored attachments (store/attach.h) of one message to a model input turn, in
// list order: a picture as an Image when `vision` is on and the file reads, otherwise a note
// in the text; a text file's content clipped to `limit` characters. Never fails: a missing or unreadable file
// gives a note or an empty text.
void load_attachments(const std::filesystem::path& dir, const std::vector<Attached>& files,
                      Turn& turn, bool vision, size_t limit);

// The chat's stored conversation as model turns, oldest first, cut from the oldest end to
// `budget` characters (the newest message with its tool results always stays): a "tool"
// turn answers every call, attachments are loaded (pictures only when `images` is on and only
// for the last two user messages), and with `tools` off the calls and their results are
// folded into the assistant's text. A lead-in note stands first when the start was cut or
// does not begin with the user; a final "continue" prompt follows an assistant turn. Throws
// the store's error.
std::vector<Turn> turns(App& app, std::string_view chat, bool tools, bool images, size_t budget);

// ---- Sizes ----

// The character budget of a context of `tokens` tokens: tokens × 2.5, rounded down.
uint64_t chars_of(uint64_t tokens);

// The number of characters (not bytes) of a UTF-8 text; a damaged byte counts as one.
size_t count_chars(std::string_view text);

}  // namespace tovo::context
