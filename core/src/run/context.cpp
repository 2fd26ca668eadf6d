// The tool budget with its keyword search, and the history turns.
#include "run/context.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "base/lib.h"
#include "run/run.h"
#include "store/attach.h"
#include "tools/mode.h"
#include "tools/tools.h"
#include "tools/tools_io.h"

namespace tovo::context {

namespace {

using nlohmann::json;

// One line without indentation. The default error handler throws on text that is not valid UTF-8;
// replacing the damaged bytes lets the size counts and the search work with any schema or
// arguments.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The room a linked tool takes in the request, in bytes.
size_t tool_size(const ToolDef& def) {
  return def.name.size() + def.description.size() + compact(def.schema).size();
}

// The connection part of a public tool name: what stands before the first "__".
std::string_view server_of(std::string_view name) {
  // For example, "files__read" gives "files"; a name without "__" stands for itself.
  auto at = name.find("__");
  return at == std::string_view::npos ? name : name.substr(0, at);
}

std::vector<ToolDef> meta_tools(const std::vector<ToolDef>& linked) {
  // The set names each connection once and in sorted order, so the description does not depend on
  // the order of the linked tools.
  std::set<std::string, std::less<>> servers;
  for (const auto& def : linked) servers.emplace(server_of(def.name));
  std::string names;
  for (const auto& s : servers) names += (names.empty() ? "" : ", ") + s;

  ToolDef find{
      "find_tools",
      fmt::format("Найти инструменты подключений ({}) по словам. Вернёт имена, описания и "
                  "параметры.",
                  names),
      {{"type", "object"},
       {"properties",
        {{"query",
          {{"type", "string"}, {"description", "Слова по-английски или имя подключения"}}}}},
       {"required", {"query"}}}};
  // nlohmann reads a brace list made up only of pairs with a text first as an object, and any
  // other list as an array. That is why {"name", "args"} becomes the array that "required" needs,
  // while the lists of pairs around it become objects.
  ToolDef call{"call_tool", "Вызвать инструмент подключения, найденный через find_tools.",
               {{"type", "object"},
                {"properties", {{"name", {{"type", "string"}}}, {"args", {{"type", "object"}}}}},
                {"required", {"name", "args"}}}};
  return {std::move(find), std::move(call)};
}

// Letters and digits in the Unicode sense; the C.UTF-8 locale carries the classes. Without
// it only ASCII letters and digits count.
bool is_word_char(char32_t c) {
  // Created once, on the first call, even when several threads arrive together, and kept for the
  // life of the process. Passing it to iswalnum_l leaves the program's own locale alone.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return utf8 != locale_t(0) && iswalnum_l(static_cast<wint_t>(c), utf8);
}

// The lower-cased query cut at every character that is neither a letter nor a digit;
// pieces under two bytes are no words.
std::vector<std::string> words(std::string_view query) {
  // Names and descriptions are lowered by the same function in `find_tools`; the plain substring
  // search there depends on it.
  auto text = tools::lower(query);
  std::vector<std::string> out;
  size_t start = 0;
  auto piece = [&](size_t end) {
    // The length is in bytes: a single Latin letter is dropped, while a single Cyrillic letter
    // takes two bytes and stays. The empty pieces between neighbouring separators fall out here
    // too.
    if (end - start >= 2) out.push_back(text.substr(start, end - start));
  };
  for (size_t i = 0; i < text.size();) {
    auto [c, len] = utf8_at(text, i);
    if (!is_word_char(c)) {
      // The piece ends before the separator and the next one starts after all of its bytes.
      // "read_file x" gives "read" and "file"; the "x" is too short.
      piece(i);
      start = i + len;
    }
    i += len;
  }
  // The last word has no separator behind it to close it.
  piece(text.size());
  return out;
}

}  // namespace

// Multiplying first keeps the half: 3 tokens give 15 / 2 = 7, while dividing first would give 5.
uint64_t chars_of(uint64_t tokens) { return tokens * 5 / 2; }

size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) i += utf8_at(text, i).len;
  return n;
}

// ---- Tools ----

std::vector<ToolDef> fit_tools(std::vector<ToolDef> builtin, std::vector<ToolDef> linked,
                               uint64_t tokens) {
  // With nothing linked, the meta tools would have nothing to search or call.
  if (linked.empty()) return builtin;
  size_t total = 0;
  for (const auto& def : linked) total += tool_size(def);
  // For 32000 tokens the budget is 80000, so the linked tools may take 20000. Passing either bound
  // puts all of them behind the search; they are never offered in part.
  bool fits = total <= chars_of(tokens) / 4 && linked.size() <= max_linked;
  auto extra = fits ? std::move(linked) : meta_tools(linked);
  builtin.insert(builtin.end(), std::make_move_iterator(extra.begin()),
                 std::make_move_iterator(extra.end()));
  return builtin;
}

std::string find_tools(const std::vector<ToolDef>& linked, std::string_view query) {
  auto ws = words(query);
  std::vector<std::pair<int, const ToolDef*>> scored;
  if (!ws.empty()) {
    for (const auto& def : linked) {
      auto name = tools::lower(def.name);
      auto description = tools::lower(def.description);
      int score = 0;
      for (const auto& w : ws) {
        // A word counts wherever it occurs, even inside a longer one, and can score in both
        // places. "read file" against the name "fs__read_file" with the description "Read a file"
        // gives 4 + 4 = 8. A word repeated in the query scores again.
        if (name.find(w) != std::string::npos) score += 3;
        if (description.find(w) != std::string::npos) score += 1;
      }
      // The pointers reach into `linked`, which must stay unchanged until the result is written.
      if (score > 0) scored.emplace_back(score, &def);
    }
  }
  // Reached both when the query held no usable word and when no tool matched; the names give the
  // model something to search for next.
  if (scored.empty()) {
    std::string names;
    for (const auto& def : linked) names += (names.empty() ? "" : ", ") + def.name;
    return "Ничего не нашлось. Все имена: " + clip(names, 4'000);
  }
  // Stable, so tools with equal scores keep their linked order and the cut at six picks the same
  // ones each time.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out;
  for (size_t i = 0; i < scored.size() && i < 6; ++i) {
    const auto& def = *scored[i].second;
    if (i) out += "\n\n";
    out += fmt::format("{}\n{}\nПараметры: {}", def.name, clip(def.description, 500),
                       clip(compact(def.schema), 2'000));
  }
  return out;
}

// ---- History ----

std::string outcome(const Operation* op) {
  if (!op) return "Не выполнялось";
  std::string text = op->state == "failed"     ? "Ошибка: " + op->result
                     : op->state == "rejected" ? "Пользователь не разрешил это действие. " + op->result
                                               : op->result;
  // Only a stored result can be blank here, as the sentences for failed and rejected operations
  // are never empty. The trimming serves the test alone; the text is returned as stored.
  if (trim(text).empty()) return "Готово";
  return text;
}

namespace {

size_t turn_size(const Turn& turn) {
  size_t n = count_chars(turn.text);
  // Each call adds its arguments in bytes and a flat 20, so one with empty arguments {} costs 22.
  // Pictures are not counted and never push older messages out of the budget.
  for (const auto& call : turn.calls) n += compact(call.args).size() + 20;
  return n;
}

}  // namespace

Offer offer(App& app, const Chat& chat, const Project& project, const harness::Harness& harness,
            const std::vector<run::Linked>& linked, const std::vector<std::string>& failures,
            uint64_t tokens, bool tools, bool local_note) {
  bool boxed = mode::can_box(project, app.dir);
  bool local_only = app.net->local_only();
  // Read once, so the browser tools and the prompt's local-only note go by the same answer;
  // `boxed` is shared between the tools and the prompt in the same way.
  Offer out;
  if (tools) {
    auto hook = app.browser.get();
    bool browser_on = hook && *hook && !local_only;
    out.tools = fit_tools(tools::definitions(!harness.skills.empty(), browser_on, chat.mode, boxed),
                          run::open_tools(linked, chat.mode), tokens);
  }
  out.system = system(app.store, project, chat, harness, tokens, tools, local_note && local_only,
                      boxed);
  for (const auto& failure : failures)
    out.system += fmt::format("\nПодключение недоступно — {}", failure);
  return out;
}

void load_attachments(const std::filesystem::path& dir, const std::vector<Attached>& files, Turn& turn,
                      bool vision, size_t limit) {
  for (const auto& f : files) {
    if (f.kind == "image") {
      std::optional<std::string> url;
      if (vision) {
        try {
          url = attach::data_url(dir, f.id);
        } catch (const std::exception&) {
          // noted in the text below, like a picture the model cannot see
        }
      }
      if (url)
        turn.images.push_back(Image{std::move(*url), attach::path(dir, f.id).string()});
      else
        turn.text += fmt::format("\n[изображение «{}» не передано]", f.name);
      continue;
    }
    std::string content;
    try {
      auto read = read_file(attach::path(dir, f.id));
      // Content that is not valid UTF-8 is left out whole, as JSON text cannot carry it. The
      // heading with the file's name is still added below.
      if (!read.error && valid_utf8(read.text)) content = std::move(read.text);
    } catch (const std::exception&) {
      // an id that names no file reads as an empty text
    }
    turn.text += fmt::format("\n\n[файл «{}»]\n{}", f.name, clip(content, limit));
  }
}

std::vector<Turn> turns(App& app, std::string_view chat, bool tools, bool images, size_t budget) {
  auto ops = app.store.operations(chat);
  auto messages = app.store.messages(chat);

  // The first operation of each (message, call) pair, in order of creation.
  std::map<std::pair<std::string_view, std::string_view>, const Operation*> answered;
  // The keys are views and the values pointers into `ops`, so `ops` must not change while the map
  // is in use. try_emplace leaves an existing entry alone, which is what keeps the first
  // operation.
  for (const auto& op : ops) answered.try_emplace({op.message_id, op.call_id}, &op);

  size_t n = messages.size();
  // users[i]: user messages from message i (included) to the end.
  std::vector<size_t> users(n + 1, 0);
  // Counted from the end: the roles user, assistant, user give 2, 1, 1 and the closing 0.
  for (size_t i = n; i-- > 0;) users[i] = users[i + 1] + (messages[i].role == "user" ? 1 : 0);

  std::vector<std::vector<Turn>> groups;
  for (size_t i = 0; i < n; ++i) {
    const auto& m = messages[i];
    // A failed message without content is passed over together with its calls, so it leaves no
    // empty turn.
    if (m.state == "error" && m.content.empty()) continue;
    Turn turn = Turn::of(m);
    if (m.state != "done") turn.text += "\n[ответ оборван]";
    // A user message counts itself, so the last two have 1 and 2, and the third from the end has 3
    // and gets notes in place of its pictures.
    load_attachments(app.dir, m.files, turn, images && users[i] < 3, budget / 4);

    // The last 12 messages get the larger share: with 20 messages these are indexes 8 to 19.
    // Adding to `i` rather than subtracting from `n` avoids unsigned wrap-around in chats shorter
    // than 12.
    size_t limit = i + 12 >= n ? budget / 4 : 1'500;
    std::vector<Turn> answers;
    for (const auto& call : m.calls) {
      auto it = answered.find({m.id, call.id});
      // A call without an operation still gets an answer, because the model services refuse a
      // history in which a tool call has no result.
      const Operation* op = it == answered.end() ? nullptr : it->second;
      answers.push_back(Turn{"tool", clip(outcome(op), limit), {}, call.id, {}});
    }

    // A message and the answers to its calls form one group. The cut below works on whole groups,
    // so it cannot part a call from its result.
    std::vector<Turn> group;
    if (tools) {
      group.push_back(std::move(turn));
      for (auto& a : answers) group.push_back(std::move(a));
    } else {
      // `answers` was filled in call order, so equal indexes belong together. Folded results are
      // held to 1500 characters even in recent messages.
      for (size_t k = 0; k < turn.calls.size() && k < answers.size(); ++k)
        turn.text += fmt::format("\n[инструмент {}: {}]", turn.calls[k].name,
                                 clip(answers[k].text, 1'500));
      turn.calls.clear();
      group.push_back(std::move(turn));
    }
    groups.push_back(std::move(group));
  }

  // Keep the newest group whatever its size, then older ones while the total fits.
  size_t first = groups.size();
  size_t total = 0;
  while (first > 0) {
    size_t size = 0;
    for (const auto& t : groups[first - 1]) size += turn_size(t);
    // The first test spares the newest group. The walk stops at the first group that does not fit,
    // so the history has no gaps: with a budget of 100 and sizes 10, 60, 50 from oldest to newest,
    // only the 50 stays, although the 10 would fit.
    if (first < groups.size() && total + size > budget) break;
    total += size;
    --first;
  }
  bool dropped = first > 0;

  std::vector<Turn> out;
  for (size_t g = first; g < groups.size(); ++g)
    for (auto& t : groups[g]) out.push_back(std::move(t));
  // The note is also added when nothing was cut but the history opens with another role. It sends
  // the model to the task state in the system prompt.
  if (dropped || (!out.empty() && out.front().role != "user"))
    out.insert(out.begin(), Turn::user("[Начало переписки не поместилось. Поручение, решения и "
                                       "результаты — в состоянии задачи выше.]"));
  // An empty history gets this prompt alone, so the result always holds at least one turn. After a
  // user or tool turn the model already has something to answer.
  if (out.empty() || out.back().role == "assistant")
    out.push_back(Turn::user("Продолжай с того места, где остановился."));
  return out;
}

}  // namespace tovo::context
