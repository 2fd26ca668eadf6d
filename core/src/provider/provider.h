// Streaming chat with HTTP model services in the OpenAI-style and Anthropic-style APIs:
// the records a conversation travels in, the request bodies, the request utilities and
// error sentences, the rate-limit readings and the model list.
//
// The records are plain values. The functions are stateless and may be called from any
// thread; `chat` and `list_models` block on the network (never call them on the GTK
// thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/net.h"
#include "store/chats.h"
#include "store/config.h"
#include "usage/usage.h"

namespace tovo {

// One tool offered to a model: built-in, browser and MCP tools alike.
struct ToolDef {
  std::string name;         // the public name the model calls it by
  std::string description;  // shown to the model
  nlohmann::json schema;    // JSON Schema of the parameters, passed on unchanged
};

// An attached picture.
struct Image {
  std::string url;                  // "data:{media type};base64,{payload}"
  std::optional<std::string> path;  // the file it was read from, when there is one

  // Media type and payload, both viewing `url`: present only when `url` begins with
  // "data:" (case as written) and contains ";base64,"; the first ";base64," splits.
  // Nothing is validated or decoded.
  std::optional<std::pair<std::string_view, std::string_view>> parts() const;
};

// One message of model input. The system prompt travels beside the turns.
struct Turn {
  std::string role;              // "user", "assistant" or "tool"
  std::string text;              // words, answer text or a tool's result
  std::vector<ToolCall> calls;   // calls of an assistant turn
  std::string call_id;           // for a "tool" turn: the call it answers
  std::vector<Image> images;     // pictures of a user turn

  // A user turn with the text alone.
  static Turn user(std::string text);
  // Role, text and calls of a stored message; no call id and no images.
  static Turn of(const Message& message);
};

// The outcome of one model response. The caller creates it empty and keeps it; a failed
// call leaves in it what had arrived before the failure.
struct Reply {
  std::optional<int64_t> input;        // input tokens
  std::optional<int64_t> output;       // output tokens
  std::string text;                    // every text piece, in arrival order
  std::vector<ToolCall> calls;         // extended only when the stream ended properly
  std::vector<usage::Quota> quotas;    // readings of the response head, refused or not
  std::optional<std::string> id;       // the provider's response id
  bool truncated = false;              // stopped at the output token limit
  bool accepted = false;               // the answer's status was 2xx
};

// The most bytes one model answer may hold: its text with its tool calls' ids, names and
// arguments. No real answer comes near it; a model that streams on past it is cut off.
inline constexpr size_t answer_limit = size_t{32} << 20;

// The borrowed inputs of one streaming HTTP model call; the caller keeps them alive.
struct Query {
  const Net& net;                   // URL admission and the HTTP client
  const Model& model;               // protocol, auth and model name are read
  std::string_view base;            // base address of the API
  std::string_view system;          // the system prompt
  const std::vector<Turn>& turns;   // the conversation, oldest first
  const std::vector<ToolDef>& tools;
  std::stop_token cancel;           // a stop ends the call with "Остановлено"
  std::optional<std::string> key;   // the key to send, none when there is nothing to send
  size_t answer_limit = tovo::answer_limit;  // bytes the answer may hold
};

namespace provider {

// Headers as sent or received: name and value pairs, names in any letter case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Receives each piece of answer text, after it was appended to the reply's text.
using OnText = std::function<void(std::string_view)>;

// One streamed answer of the model to `query`: posts the request of the model's protocol
// ("anthropic" selects "v1/messages", any other "chat/completions"), hands each text piece
// to `on_text` as it arrives and fills `reply` (quotas as soon as the head arrives, for a
// refused answer too). Throws Error with the policy's message for a refused URL, "Модель
// недоступна: {}", the explanation of a refused answer, "Ответ оборвался: {}", "Провайдер
// прервал ответ: {}", or "Остановлено" (kind stopped) as soon as `query.cancel` fires.
// An answer that would hold more than `query.answer_limit` bytes is broken off before the
// piece that passes it ("Ответ оборвался: связь прервалась").
// On failure `reply` keeps what arrived; its calls are extended only on success. Blocks.
void chat(const Query& query, Reply& reply, const OnText& on_text);

// How long the model list may take as a whole.
inline constexpr std::chrono::milliseconds list_limit{15'000};

// A cloud model's key travels only over https or to this computer: fails with "Облачный
// адрес должен начинаться с https: иначе ключ уйдёт открытым текстом" for a cloud model at
// any other address. Models of other kinds pass.
void keep_key_private(const Model& model, const Url& url);

// The model ids a service offers ("models", or "v1/models?limit=100" for the Anthropic
// style), in the order given. The key is taken trimmed of white space; an empty one sends
// no key header. Throws Error with the policy's message, the https sentence of
// keep_key_private (nothing sent), "Сервер недоступен: {}. Проверьте, что он запущен, и
// адрес указан верно", the explanation of a refused answer, or "По этому адресу отвечает
// не API моделей"; a request that cannot be sent at all (a key no header can carry) fails
// with its own error. Blocks for at most `limit`.
std::vector<std::string> list_models(const Net& net, const Model& model, std::string_view key,
                                     std::chrono::milliseconds limit = list_limit);

// Request bodies of a streaming chat: OpenAI-style "chat/completions" and Anthropic-style
// "v1/messages". Keys are sorted; the model's reasoning effort and sampling settings are
// never sent. Never fail.
nlohmann::json openai_body(const Query& query);
nlohmann::json anthropic_body(const Query& query);

// The base without its trailing "/" characters, one "/" and the path.
std::string endpoint(std::string_view base, std::string_view path);

// The authentication headers of a request to the model: "anthropic-version" for the
// Anthropic-style protocol, then by `model.auth` the key as "x-api-key" or as a bearer
// Authorization header; no key header without a key or with auth "none". A local file's
// key is the engine's own and always goes as a bearer header.
void auth(Headers& headers, const Model& model, const std::optional<std::string>& key);

// Rate-limit readings of a response's headers at `now` (epoch ms): the "5h" and "7d"
// windows, then the token allowances of the "x-ratelimit" and "anthropic-ratelimit"
// families. Unreadable or missing headers only leave their reading out. Never fails.
std::vector<usage::Quota> quotas(const Headers& headers, int64_t now);

// The one-sentence explanation of a refused answer (status not 2xx) from its status,
// headers and body (the start of the body is enough; see `explain_limit`):
// "{sentence} (код {status}): {provider's message}".
std::string explain(int status, const Headers& headers, std::string_view body);

// How much of a refused answer's body is read for its explanation: a provider (or
// whatever answers at its address) may send an endless body.
inline constexpr size_t explain_limit = 64 * 1024;

// The explanation of a refused response whose body was read with at most
// `explain_limit` bytes (see `keep_refusal`).
std::string explain(const Response& response);

// Appends a piece of a refused answer's body to `body`, keeping at most `explain_limit`
// bytes; false once the bound is reached, so a body sink can end the transfer there.
bool keep_refusal(std::string& body, std::string_view piece);

// A short phrase naming how a transfer failed: "истекло время ожидания", "нет соединения
// с адресом" or "связь прервалась" (also for errors that are not HttpError).
std::string net_error(const std::exception& error);

// The sum and the product of numbers a peer sent, held at the ends of the 64-bit range
// instead of overflowing.
int64_t saturated_sum(int64_t a, int64_t b);
int64_t saturated_product(int64_t a, int64_t b);

// One tool call being assembled from the stream.
struct Partial {
  std::string id;
  std::string name;
  std::string arguments;  // argument JSON as streamed, parsed once at the end
};
using Partials = std::map<uint64_t, Partial>;

// The bytes an answer holds so far against its bound.
struct Held {
  size_t limit = answer_limit;
  size_t bytes = 0;
  // Counts `n` more bytes; false, counting nothing, when they would pass the limit.
  [[nodiscard]] bool add(size_t n);
  // add(), throwing HttpError (NetFailure::other), the stream's break, when it fails: the
  // caller drops the piece instead of keeping it.
  void take(size_t n);
};

// Applies one server-sent event's data to the reply. Returns true when the event marks
// the answer complete; throws Error for an event carrying an "error" member. With `held`,
// the text and the tool-call parts the event adds are counted there first.
bool event(bool anthropic, std::string_view data, Reply& reply, Partials& partials,
           const OnText& on_text, Held* held = nullptr);

// Moves the assembled calls into `reply.calls` in index order: nameless ones dropped,
// blank arguments read as {}, unreadable ones kept as {"__broken": text}, a missing id
// made up as "call_" and 12 hex digits.
void finish_calls(Partials& partials, Reply& reply);

}  // namespace provider
}  // namespace tovo
