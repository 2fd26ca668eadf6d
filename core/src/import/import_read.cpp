// The conversation readers: one conversation of a tool into the user's own prompts and the
// models' text answers.
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/record.h"
#include "import/import.h"
#include "store/store.h"

namespace tovo::imports {

namespace fs = std::filesystem;
using record::member;
using record::opt_text_member;
using record::text_member;
using record::true_member;

namespace {

// The model stays empty for a prompt; push compares models only between answers, so prompts never
// merge.
Msg prompt(std::string text, int64_t time) { return Msg{std::move(text), std::nullopt, "user", time}; }

Msg answer(std::string text, std::optional<std::string> model, int64_t time) {
  return Msg{std::move(text), std::move(model), "assistant", time};
}

// Goes through the file's lines: `head` judges a line by its first n bytes, `line` gets the
// parsed value of every kept line that is JSON.
void each_line(const fs::path& path, size_t n, const std::function<bool(std::string_view)>& head,
               const std::function<bool(std::string_view)>& whole,
               const std::function<void(const nlohmann::json&)>& line) {
  int fd = open_regular(path).release();
  // A file that cannot be opened ends the whole read; read() turns the exception into the result's
  // error.
  if (fd < 0) throw Error(std::strerror(errno));
  Lines lines(fd);
  std::string text;
  for (;;) {
    auto step = lines.next(n, head, text);
    if (step == Lines::Step::end) return;
    // `whole` may be null, in which case a line kept by `head` goes straight to the parser.
    // Otherwise it sees the full text and can still spare the cost of parsing.
    if (step != Lines::Step::kept || (whole && !whole(text))) continue;
    auto v = record::outside(text);
    // A line that is not valid JSON is skipped, so one broken line does not lose the rest of the
    // conversation.
    if (v.is_discarded()) continue;
    line(v);
  }
}

bool has(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

std::vector<Msg> read_t3(const Found& f) {
  // The key carries a "t3:" prefix that the thread_id column does not; repeated prefixes go too,
  // so "t3:t3:abc" is looked up as "abc".
  std::string_view id = f.key;
  while (id.starts_with("t3:")) id.remove_prefix(3);
  auto db = database(f.path);
  std::optional<std::string> model;
  // One model is taken for the whole thread and credited to each of its answers; it stays empty if
  // the thread has no row or no model.
  db->each("SELECT payload_json->>'$.modelSelection.model' FROM "
           "orchestration_v2_projection_threads WHERE thread_id=?1",
           {id}, [&](const Row& r) { if (!model) model = r.opt_text(0); }, Prepare::fresh);
  std::vector<Msg> out;
  // The order matters because push merges neighbouring answers; rowid settles messages with the
  // same created_at. Rows still marked as streaming are left out.
  db->each(
      "SELECT payload_json FROM orchestration_v2_projection_messages WHERE thread_id=?1 AND "
      "streaming=0 ORDER BY created_at, rowid",
      {id},
      [&](const Row& r) {
        auto v = record::outside(r.text(0));
        auto text = text_member(v, "text");
        int64_t time = when(member(v, "createdAt"));
        auto role = opt_text_member(v, "role");
        if (role == "user") {
          const auto& files = member(v, "attachments");
          // A prompt made only of attachments has blank text, which push would drop, so a
          // placeholder stands in for it.
          if (trim(text).empty() && files.is_array() && !files.empty()) text = "[вложение]";
          if (auto p = human(text)) push(out, prompt(std::move(*p), time));
        } else if (role == "assistant") {
          push(out, answer(std::move(text), model, time));
        }
      },
      Prepare::fresh);
  return out;
}

// Answers here do not name their model, so the reader carries the latest one seen in the file
// forward. The lines must therefore be handled in file order: an answer gets the model of the last
// request or config line above it.
std::vector<Msg> read_kimi(const fs::path& path) {
  std::vector<Msg> out;
  std::optional<std::string> model;
  each_line(
      path, 400,
      [](std::string_view h) {
        // A cheap test on raw text that decides only what is worth parsing; the parsed type
        // decides below. "content.part" lets through the loop events that hold answer text. A new
        // kind of line has to be added both here and in the handler.
        return has(h, "context.append_message") || has(h, "content.part") ||
               has(h, "llm.request\"") || has(h, "config.update");
      },
      nullptr,
      [&](const nlohmann::json& v) {
        int64_t time = when(member(v, "time"));
        auto type = opt_text_member(v, "type");
        if (type == "llm.request" || type == "config.update") {
          // A line naming neither field leaves the earlier model in force.
          if (auto m = opt_text_member(v, "model")) model = m;
          else if (auto a = opt_text_member(v, "modelAlias")) model = a;
        } else if (type == "context.append_message") {
          const auto& message = member(v, "message");
          if (opt_text_member(message, "role") == "user")
            if (auto p = kimi_user(message)) push(out, prompt(std::move(*p), time));
        } else if (type == "context.append_loop_event") {
          const auto& part = member(member(v, "event"), "part");
          // Parts of other types are ignored. Consecutive text parts of one model are joined by
          // push into a single answer.
          if (opt_text_member(part, "type") == "text") push(out, answer(text_member(part, "text"), model, time));
        }
      });
  return out;
}

// As in read_kimi, the model is state carried between lines: a turn_context line sets it for the
// answers that follow, until another one names a different model.
std::vector<Msg> read_codex(const fs::path& path) {
  std::vector<Msg> out;
  std::optional<std::string> model;
  each_line(
      path, 600,
      [](std::string_view h) {
        return h.size() >= 12 &&
               (has(h, "turn_context") || (has(h, "response_item") && has(h, "\"message\"")));
      },
      nullptr,
      [&](const nlohmann::json& v) {
        const auto& payload = member(v, "payload");
        int64_t time = when(member(v, "timestamp"));
        if (opt_text_member(v, "type") == "turn_context") {
          if (auto m = opt_text_member(payload, "model")) model = m;
        } else if (opt_text_member(payload, "type") == "message") {
          auto role = opt_text_member(payload, "role");
          if (role == "user") {
            if (auto p = codex_user(payload)) push(out, prompt(std::move(*p), time));
          } else if (role == "assistant") {
            push(out, answer(text_of(member(payload, "content")), model, time));
          }
        }
      });
  return out;
}

std::vector<Msg> read_claude(const fs::path& path) {
  std::vector<Msg> out;
  // Ids of lines already handled; when a line is repeated under the same uuid, the first one wins.
  // Lines without a uuid are not checked.
  std::set<std::string> seen;
  each_line(
      path, 200,
      [](std::string_view h) { return h.size() >= 11 && !has(h, "api-request"); },
      [](std::string_view line) {
        // These patterns match compact JSON only: a space after the colon would make the line be
        // skipped. They can also match inside nested text, so the type is checked again after
        // parsing.
        return has(line, "\"message\"") &&
               (has(line, "\"type\":\"user\"") || has(line, "\"type\":\"assistant\""));
      },
      [&](const nlohmann::json& v) {
        if (auto uuid = opt_text_member(v, "uuid"); uuid && !seen.insert(*uuid).second) return;
        int64_t time = when(member(v, "timestamp"));
        // claude_user gives nothing both for answers and for rejected user lines; the type check
        // below then drops the latter.
        if (auto p = claude_user(v)) {
          push(out, prompt(std::move(*p), time));
          return;
        }
        if (opt_text_member(v, "type") != "assistant" || true_member(v, "isSidechain") ||
            true_member(v, "isApiErrorMessage"))
          return;
        const auto& message = member(v, "message");
        auto model = opt_text_member(message, "model");
        // Each answer names its own model here, so nothing is carried over; a line without one, or
        // with the "<synthetic>" mark, is not taken as a model's answer.
        if (!model || *model == "<synthetic>") return;
        push(out, answer(text_of(member(message, "content")), model, time));
      });
  return out;
}

}  // namespace

// Adds a message while keeping two rules: no blank messages, and no two neighbouring answers of
// the same model. Answers "a" and "b" in a row become one, "a\n\nb", with the time of the first.
// Two answers without a model count as the same model. Whatever is dropped before reaching the
// list, such as a tool result, does not break a run of answers.
void push(std::vector<Msg>& list, Msg msg) {
  auto content = trim(msg.content);
  if (content.empty()) return;
  if (!list.empty() && list.back().role == "assistant" && msg.role == "assistant" &&
      list.back().model == msg.model) {
    list.back().content += "\n\n";
    list.back().content += content;
    return;
  }
  msg.content = std::string(content);
  list.push_back(std::move(msg));
}

// A plain string is returned untrimmed. From an array, text parts and image placeholders are
// joined by line breaks: text "a", an image and text "b" give three lines. Parts of other types,
// and blank ones, add nothing, not even an empty line.
std::string text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return "";
  std::string out;
  for (const auto& e : value) {
    auto type = opt_text_member(e, "type");
    std::string part;
    if (type == "text" || type == "input_text" || type == "output_text")
      part = text_member(e, "text");
    else if (type == "image" || type == "image_url" || type == "input_image" ||
             type == "local_image")
      part = "[изображение]";
    if (trim(part).empty()) continue;
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

std::optional<std::string> claude_user(const nlohmann::json& line) {
  if (opt_text_member(line, "type") != "user") return std::nullopt;
  if (true_member(line, "isMeta") || true_member(line, "isSidechain") || true_member(line, "isCompactSummary"))
    return std::nullopt;
  if (opt_text_member(member(line, "origin"), "kind") == "task-notification") return std::nullopt;
  const auto& content = member(member(line, "message"), "content");
  // A single tool result rejects the whole line, including any text beside it.
  if (content.is_array())
    for (const auto& e : content)
      if (opt_text_member(e, "type") == "tool_result") return std::nullopt;
  return human(text_of(content));
}

std::optional<std::string> codex_user(const nlohmann::json& payload) {
  const auto& content = member(payload, "content");
  if (!content.is_array()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& e : content) {
    // Each element is wrapped in an array of its own so that text_of applies to it alone; a part
    // rejected below then does not take the others with it.
    auto text = text_of(nlohmann::json::array({e}));
    if (text == "[изображение]") {
      parts.push_back(std::move(text));
      continue;
    }
    // Leading white space is skipped only for the tag test; human() still gets the text as it was.
    size_t lead = 0;
    while (lead < text.size() && (text[lead] == ' ' || text[lead] == '\t' || text[lead] == '\n' ||
                                  text[lead] == '\r'))
      ++lead;
    std::string_view start = std::string_view(text).substr(lead);
    // Text parts opening with an image tag are dropped, while the image element itself has already
    // left its placeholder.
    if (start.starts_with("<image") || start.starts_with("</image")) continue;
    if (auto h = human(text)) parts.push_back(std::move(*h));
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (auto& p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

// A kind other than "user" is not a prompt, except a skill activation that has display text, which
// is then used instead of the content. A missing or non-string kind is treated as an ordinary
// prompt.
std::optional<std::string> kimi_user(const nlohmann::json& message) {
  const auto& origin = member(message, "origin");
  std::optional<std::string> display;
  const auto& meta = member(origin, "clientMetadata");
  if (meta.is_array())
    for (const auto& e : meta)
      if (auto d = opt_text_member(e, "display_text")) {
        display = d;
        break;
      }
  // Blank display text counts as none, so such a skill activation is dropped.
  if (display && trim(*display).empty()) display.reset();
  const auto& kind = member(origin, "kind");
  if (kind.is_string() && kind.get<std::string>() != "user") {
    if (kind.get<std::string>() == "skill_activation" && display) return human(*display);
    return std::nullopt;
  }
  return human(text_of(member(message, "content")));
}

std::vector<Msg> read_cursor(const fs::path& path) {
  std::vector<Msg> out;
  // Every message gets the file's modification time, as no time is taken from the lines.
  int64_t time = mtime(path);
  each_line(
      path, 0, [](std::string_view) { return true; }, nullptr,
      [&](const nlohmann::json& v) {
        auto text = text_of(member(member(v, "message"), "content"));
        auto role = opt_text_member(v, "role");
        if (role == "assistant") {
          push(out, answer(std::move(text), std::nullopt, time));
        } else if (role == "user") {
          // Anything before the first <user_query> is cut off, while the tag itself stays in the
          // text given to human(). Without the tag the whole text is used.
          size_t q = text.find("<user_query>");
          if (auto p = human(q == std::string::npos ? text : text.substr(q)))
            push(out, prompt(std::move(*p), time));
        }
      });
  return out;
}

// Does not let a reader's failure escape: the caller must look at `error`, since an empty message
// list alone may also mean a conversation with nothing to keep. A source not listed here ends up
// as an error too.
Read read(const Found& found) {
  Read r;
  try {
    if (found.source == "t3") r.messages = read_t3(found);
    else if (found.source == "kimi") r.messages = read_kimi(found.path);
    else if (found.source == "codex") r.messages = read_codex(found.path);
    else if (found.source == "claude") r.messages = read_claude(found.path);
    else if (found.source == "cursor") r.messages = read_cursor(found.path);
    else throw Error(fmt::format("Неизвестная среда {}", found.source));
  } catch (...) {
    r.messages.clear();
    r.error = std::current_exception();
  }
  return r;
}

}  // namespace tovo::imports
