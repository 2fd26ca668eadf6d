// The system prompt of a model step and the project's rule files.
#include <algorithm>
#include <filesystem>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/lib.h"
#include "run/context.h"
#include "store/store.h"
#include "tools/mode.h"
#include "tools/tools.h"
#include "tools/tools_io.h"

namespace tovo::context {

namespace fs = std::filesystem;

namespace {

// Picks the text on what the work mode allows; system() adds it only when tools are offered. The
// match is exact, and a mode that matches nothing gets the last return. So does "auto" without a
// sandbox, because its own text describes one.
std::string_view mode_rules(std::string_view mode, bool can_box) {
  if (mode == "plan")
    return can_box
               ? "Режим «План»: только чтение. Файлы, подключения и сайты менять нельзя, команды "
                 "идут в песочнице без сети и записи. Изучи проект и предложи план: что "
                 "изменится, в каких файлах, как проверить. Пользователь прочитает его и сам "
                 "включит выполнение."
               : "Режим «План»: только чтение. Файлы, команды, подключения и сайты менять нельзя. "
                 "Изучи проект и предложи план: что изменится, в каких файлах, как проверить. "
                 "Пользователь прочитает его и сам включит выполнение.";
  if (mode == "ask")
    return "Режим «С подтверждением»: о записи файлов, командах и внешних действиях приложение "
           "спросит пользователя само. Отдельно в тексте разрешения не проси.";
  if (mode == "auto" && can_box)
    return "Режим «Авто»: работай без остановок и лишних вопросов. Файлы проекта меняй сам. "
           "Команды идут в песочнице: читать можно почти весь компьютер, писать только в папки "
           "проекта и временную папку, сети нет. Установке пакетов сеть даётся сама, другой "
           "команде с сетью передай network: true, но из личных файлов она увидит только "
           "проект. full: true снимает песочницу, и приложение спросит пользователя: используй "
           "его, только когда без записи вне проекта, входов пользователя или запуска программ "
           "не обойтись, например для git push.";
  if (mode == "full")
    return "Режим «Полный доступ»: приложение ни о чём не спрашивает. Перед необратимым "
           "действием (удаление, публикация, отправка, оплата), которого пользователь не "
           "просил, остановись и спроси его в тексте.";
  return "Режим «Правки»: файлы проекта меняются без вопросов, о командах и внешних действиях "
         "приложение спросит пользователя само. Отдельно в тексте разрешения не проси.";
}

std::string_view state_word(std::string_view state) {
  if (state == "done") return "сделано";
  if (state == "failed") return "не получилось";
  if (state == "unknown") return "исход неизвестен";
  if (state == "rejected") return "пользователь отказал";
  // Catch-all for every other state. task_state() drops "approval" and "approved" beforehand, or
  // they would be shown as in progress here.
  return "выполняется";
}

// What an operation acted on: its `path`, else its `command`, else nothing.
std::string target(const nlohmann::json& args) {
  if (!args.is_object()) return {};
  // A string `path` wins over `command`. A value of another type is passed over, so {"path": 5,
  // "command": "ls"} gives "ls".
  for (const char* key : {"path", "command"})
    if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// One section of the task state: items with their time, the last `keep` shown.
struct Section {
  std::string_view label;
  size_t keep;
  // The time comes first in the pair, so the default ordering sorts by age and compares texts only
  // at equal times.
  std::vector<std::pair<int64_t, std::string>> items;

  void write(std::string& out) {
    if (items.empty()) return;
    std::sort(items.begin(), items.end());
    out += fmt::format("\n{}:\n", label);
    // Prints the newest `keep` items, oldest first: 20 items with keep 15 start at index 5. The
    // comparison guards the subtraction, which would wrap when there are fewer items than `keep`.
    for (size_t i = items.size() > keep ? items.size() - keep : 0; i < items.size(); ++i)
      out += fmt::format("- {}\n", clip(items[i].second, 500));
  }
};

// Collects from the whole family before writing, so entries of different chats are merged by time
// and each cap holds for the family together, not per chat.
void task_state(Store& store, const std::vector<Chat>& family, std::string& out) {
  Section decisions{"Решения", 60, {}};
  Section results{"Результаты и ссылки", 40, {}};
  Section changes{"Последние изменения и внешние действия", 15, {}};
  for (const auto& c : family) {
    for (auto& d : store.decisions(c.id)) decisions.items.emplace_back(d.created, std::move(d.text));
    for (const auto& a : store.artifacts(c.id))
      results.items.emplace_back(a.created, fmt::format("{}: {}", a.title, a.link));
    for (const auto& op : store.operations(c.id)) {
      // Operations with the effect "read" or in one of the two approval states are left out;
      // failed and rejected ones stay listed.
      if (op.effect == "read" || op.state == "approval" || op.state == "approved") continue;
      changes.items.emplace_back(op.updated, fmt::format("{} {}: {}", op.tool,
                                                         clip(target(op.args), 160),
                                                         state_word(op.state)));
    }
  }
  decisions.write(out);
  results.write(out);
  changes.write(out);
}

// The other chats' newest final answers, in family order.
void last_answers(Store& store, const std::vector<Chat>& family, const Chat& chat,
                  std::string& out) {
  for (const auto& c : family) {
    if (c.id == chat.id) continue;
    auto messages = store.messages(c.id);
    // Searches from the end, so the first hit is the newest. A message with calls is a step in the
    // middle of the work, not a final answer. A chat without a hit adds nothing.
    auto it = std::find_if(messages.rbegin(), messages.rend(), [](const Message& m) {
      return m.role == "assistant" && m.calls.empty() && m.state == "done";
    });
    if (it != messages.rend())
      out += fmt::format("\nПоследний ответ чата «{}»: {}\n", c.title, clip(it->content, 800));
  }
}

}  // namespace

// Appends the sections in a fixed order, from the role down to the family's records. The harness
// text, project rules and briefs are clipped to shares of one character budget derived from
// `tokens`. The records in task_state() and last_answers() have fixed caps instead, which do not
// shrink with a smaller context.
std::string system(Store& store, const Project& project, const Chat& chat,
                   const harness::Harness& harness, uint64_t tokens, bool tools,
                   bool local_only, bool can_box) {
  auto family = store.family(chat.id);
  const size_t budget = chars_of(tokens);
  std::string out;

  if (!harness.roles.empty()) {
    auto it = std::find_if(harness.roles.begin(), harness.roles.end(),
                           [&](const harness::Role& r) { return r.id == chat.role; });
    // A role id the harness does not have falls back to its first role; front() needs the check
    // for an empty list above.
    const auto& role = it != harness.roles.end() ? *it : harness.roles.front();
    out += role.instructions.empty() ? fmt::format("Твоя роль: {}.", role.name) : role.instructions;
    out += "\n";
  }
  out += fmt::format("Ты работаешь в приложении Tovo Code над проектом «{}» на компьютере "
                     "пользователя. Отвечай на языке пользователя.\n",
                     project.name);
  if (!harness.instructions.empty())
    out += fmt::format("\n# Обвязка «{}»\n{}\n", harness.name,
                       clip(harness.instructions, budget / 5));

  if (tools) {
    if (!harness.skills.empty()) {
      // Splits an eighth of the budget between the skills, held to 40 to 300 characters each. With
      // a budget of 8,000, 10 skills get 100 each, 2 get 300 instead of 500, and 100 get 40
      // instead of 10, so a long list can exceed the eighth. The check above also prevents a
      // division by zero.
      size_t each = std::clamp<size_t>(budget / 8 / harness.skills.size(), 40, 300);
      out += "\n# Навыки (читай через read_skill)\n";
      for (const auto& s : harness.skills)
        out += fmt::format("- {}: {}\n", s.name, first_chars(s.description, each));
      out += "Сообщение, которое начинается с /имя-навыка, — просьба сначала прочитать этот "
             "навык и работать по нему.\n";
    }
    out += fmt::format("\n{}\n", mode_rules(chat.mode, can_box));
  } else {
    out += "\nИнструменты этой модели недоступны: файлы и команды ты не видишь. Не говори, что "
           "прочитал или изменил что-то.\n";
  }
  if (local_only) out += "\nВключён режим «Только на этом ПК»: внешняя сеть закрыта.\n";
  if (auto r = rules(project, budget / 5); !r.empty())
    out += fmt::format("\n# Правила проекта\n{}\n", r);

  out += "\n# Состояние задачи\nЗадачу могла вести другая модель. Это записи приложения, им "
         "можно верить.\n";
  out += fmt::format("Поручение: {}\n",
                     clip(chat.brief.empty() ? chat.title : chat.brief, budget / 10));
  const Chat& root = family.front();
  // In the root chat this line would only repeat the assignment above.
  if (root.id != chat.id)
    out += fmt::format("Общая задача: {}\n",
                       clip(root.brief.empty() ? root.title : root.brief, budget / 20));
  task_state(store, family, out);
  last_answers(store, family, chat, out);
  return out;
}

// ---- Project rules ----

namespace {

// The candidate files in reading order: AGENTS.md, CLAUDE.md, then the rules folder's
// Markdown files sorted by path. Entries that are no regular files are left out here.
std::vector<fs::path> rule_files(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> out;
  for (const char* name : {"AGENTS.md", "CLAUDE.md"})
    if (fs::is_regular_file(root / name, ec)) out.push_back(root / name);
  std::vector<fs::path> folder;
  // A missing folder sets `ec` at once and the body does not run; an error while advancing ends
  // the loop and keeps the files found so far.
  for (fs::directory_iterator it(root / ".claude" / "hux" / "rules", ec), end; !ec && it != end;
       it.increment(ec)) {
    // Separate from `ec`, which the loop condition reads: a failed type check must skip one entry,
    // not end the loop.
    std::error_code type_ec;
    if (it->path().extension() == ".md" && fs::is_regular_file(it->path(), type_ec))
      folder.push_back(it->path());
  }
  // Directory iteration has no defined order, and the order decides which files get room in
  // rules().
  std::sort(folder.begin(), folder.end());
  out.insert(out.end(), folder.begin(), folder.end());
  return out;
}

// Whether the file really lies in one of the project's folders (after following links).
bool inside(const fs::path& file, const std::vector<fs::path>& roots) {
  std::error_code ec;
  // Compares the real location, so a link that leads out of the project is refused while one into
  // another of its folders passes. A path that cannot be resolved counts as outside.
  auto real = fs::canonical(file, ec);
  if (ec) return false;
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& r) { return within(real, r); });
}

}  // namespace

// Joins the rule files in reading order, earlier ones taking room first. The limit is soft: only a
// file's text is clipped to the room left, while headings and marks come on top.
std::string rules(const Project& project, size_t limit) {
  const auto roots = mode::roots(project);
  std::string out;
  size_t written = 0;  // characters of `out`
  for (const auto& file : rule_files(project.path)) {
    if (!inside(file, roots)) continue;
    // `written` can therefore pass `limit`, and the unsigned subtraction would wrap without this
    // check.
    size_t room = limit > written ? limit - written : 0;
    std::string piece;
    // With less than 200 characters left a file is only named, without being read. At limit 1,000
    // with 850 written, the room is 150 and the mark is added.
    if (room >= 200) {
      std::string text;
      try {
        text = tools::read_text(file);
      } catch (const std::exception&) {
        continue;  // an unreadable rule file is passed over without a mark
      }
      // An empty rule file says nothing; a bare heading would only cost room.
      if (trim(text).empty()) continue;
      piece = fmt::format("\n## {}\n{}\n", file.filename().string(), clip(trim(text), room));
    } else {
      piece = fmt::format("\n[не поместилось: {}]", file.string());
    }
    written += count_chars(piece);
    out += piece;
  }
  // Drops the newline that the first piece starts with. If nothing was gathered the result is
  // empty, and system() then omits the heading.
  return std::string(trim(out));
}

}  // namespace tovo::context
