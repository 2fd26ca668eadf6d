/*
 * Turns the user's stored harness records into ready Harness values and writes those out as JSON.
 * The Shaped specialization maps Saved to its JSON keys for the reading and writing functions. At
 * run time list splits the "hux" record from the others, load fills in each harness, and a fixed
 * "none" entry closes the list. get and its fallback rely on that order.
 */
#include "harness.h"

#include <cstdlib>
#include <filesystem>

#include "record.h"
#include "store.h"

namespace tovo {
namespace record {

template <>
struct Shaped<harness::Saved> {
  static const Shape<harness::Saved>& get() {
    using harness::Saved;
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid. C++ makes this initialization thread-safe.
    static const Shape<Saved> shape{"Saved", true,
                                    {field<&Saved::id>("id"), field<&Saved::name>("name"),
                                     field<&Saved::path>("path"), field<&Saved::instructions>("instructions")}};
    return shape;
  }
};

}  // namespace record

namespace harness {

Saved read_saved(std::string_view text) { return record::from_text<Saved>(text); }
std::string stored_saved(const Saved& s) { return record::stored(s); }

}  // namespace harness
}  // namespace tovo

// ---- Loaded harnesses ------------------------------------------------------------------

namespace tovo::harness {

namespace {

namespace fs = std::filesystem;

// The maker's HUX service; only its scheme and the path "/mcp" are fixed.
constexpr const char* hux_server_url = "https://hux.kestrom.ru/mcp";

constexpr const char* hux_text =
    "Обвязка HUX.\n"
    "- Сначала итог, подробности по просьбе. Неудачу, пропущенное и поправку к своим словам "
    "говори прямо.\n"
    "- Если задача подходит под навык, сначала прочитай его инструментом read_skill и работай "
    "по тексту, а не по памяти.\n"
    "- Навык просит вызвать инструмент сервиса HUX — ищи его среди подключённых. Сервис не "
    "подключён или отказал — скажи об этом и остановись, методику по памяти не пересказывай.\n"
    "- Публикации, письма, деньги и удаление — только после явного согласия на конкретное "
    "действие.\n"
    "- Принятые решения сразу записывай инструментом record_decision, готовый результат и "
    "ссылку — save_result.";

// U+200D joins a person and an object into a single emoji, so dropping it would show two separate
// pictures. The id "main" is also the one default_role uses.
std::vector<Role> hux_roles() {
  return {
      role("main", "\U0001F935", "Альфред",
           "Ты — Альфред, универсальный помощник и начальник штаба. Говоришь вежливо, сухо и "
           "коротко, на «вы»."),
      role("cto", "\U0001F9D1\u200D\U0001F52C", "СТО",
           "Ты — технический директор: архитектура, выбор решений, риски и качество кода."),
      role("devops", "\U0001F9D1\u200D\U0001F527", "DevOps",
           "Ты — DevOps: сборка, серверы, выкладка, проверка «поднялось ли» и откат."),
      role("designops", "\U0001F9D1\u200D\U0001F3A8", "DesignOps",
           "Ты — DesignOps: макеты, дизайн-система, токены, библиотеки и передача в "
           "разработку."),
      role("pm", "\U0001F9D1\u200D\U0001F4BC", "ПМ",
           "Ты — проджект-менеджер: задачи, сроки, статусы и отчёты."),
  };
}

Role default_role() { return role("main", "\U0001F4AC", "Исполнитель", ""); }

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// Narrows the view from both ends and copies only at the end, so the result owns its text and may
// outlive the argument. Inner whitespace stays: " \n a b\t" gives "a b".
std::string trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The HUX record when the store holds none: its default folder only when it has skills.
Saved default_hux() {
  Saved s{"hux", "HUX", "", ""};
  // With HOME unset or empty the path stays empty, and load then answers with the note asking for
  // a folder.
  if (const char* home = std::getenv("HOME"); home && *home) {
    fs::path dir = fs::path(home) / ".claude/hux/hux";
    std::error_code ec;
    // The error_code overload returns false on a file system error instead of throwing.
    if (fs::is_directory(dir / "skills", ec)) s.path = dir.string();
  }
  return s;
}

Harness none() {
  Harness h;
  h.id = "none";
  h.name = "Без обвязки";
  h.builtin = true;
  h.roles = {default_role()};
  return h;
}

}  // namespace

// nlohmann::json finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their types. The Harness overload relies on the other three to convert its vectors.
void to_json(nlohmann::json& j, const Role& r) {
  j = nlohmann::json{
      {"id", r.id}, {"emoji", r.emoji}, {"name", r.name}, {"instructions", r.instructions}};
}

// The skill's file path is left out on purpose: it is for use inside the core only.
void to_json(nlohmann::json& j, const Skill& r) {
  j = nlohmann::json{{"name", r.name}, {"description", r.description}};
}

void to_json(nlohmann::json& j, const Server& r) {
  j = nlohmann::json{{"name", r.name}, {"url", r.url}, {"command", r.command}};
}

void to_json(nlohmann::json& j, const Harness& r) {
  j = nlohmann::json{{"id", r.id},         {"name", r.name},         {"path", r.path},
                     {"instructions", r.instructions},               {"version", r.version},
                     {"builtin", r.builtin}, {"roles", r.roles},     {"skills", r.skills},
                     {"servers", r.servers}, {"notes", r.notes}};
}

Role role(std::string_view id, std::string_view emoji, std::string_view name,
          std::string_view instructions) {
  return Role{std::string(id), std::string(emoji), std::string(name), std::string(instructions)};
}

Saved read_saved_value(const nlohmann::json& value) { return record::from_value<Saved>(value); }

// Fills the harness in stages and returns early once nothing more can be learned. A missing folder
// becomes a note instead of an error, so one bad record does not stop list from building the rest.
Harness load(const Saved& saved) {
  Harness h;
  h.id = saved.id;
  h.name = saved.name;
  h.path = saved.path;
  h.instructions = saved.instructions;
  // Derived from the id alone, as Saved has no such field; it also picks the role set and lets
  // validate pass without instructions.
  h.builtin = saved.id == "hux";
  h.roles = h.builtin ? hux_roles() : std::vector<Role>{default_role()};
  if (h.path.empty()) {
    // Only the built-in harness gets a note here, since another one may consist of instructions
    // alone.
    if (h.builtin)
      h.notes.push_back("Навыки HUX на диске не найдены. Укажите папку установленного плагина HUX");
    return h;
  }
  std::error_code ec;
  if (!fs::is_directory(h.path, ec)) {
    h.notes.push_back("Папка не найдена: " + h.path);
    return h;
  }
  if (h.name.empty()) {
    // Normalizing is purely textual and follows no links. "/a/b/" keeps its trailing slash, so its
    // filename is empty and the parent path "/a/b" gives "b". "/" has no name at all and "a/.."
    // normalizes to ".", so both take the fallback.
    auto name = fs::path(h.path).lexically_normal().filename();
    if (name.empty()) name = fs::path(h.path).lexically_normal().parent_path().filename();
    h.name = name.empty() || name == ".." || name == "." ? "Обвязка" : name.string();
  }
  return h;
}

std::optional<std::string> validate(const Harness& harness) {
  if (blank(harness.name)) return "Назовите обвязку";
  // Instructions made only of whitespace count as missing, the same as empty ones.
  if (harness.builtin || !blank(harness.instructions) || !harness.skills.empty())
    return std::nullopt;
  return "В обвязке нет ни инструкции, ни навыков. Впишите инструкцию или выберите папку, где "
         "есть skills/<имя>/SKILL.md, AGENTS.md или harness.json";
}

std::vector<Harness> list(Store& store) {
  auto stored = store.harnesses();
  Saved hux_saved = default_hux();
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    if (it->id != "hux") continue;
    hux_saved = *it;
    // The record is copied before erase, and the loop ends right after it because erase
    // invalidates the iterator.
    stored.erase(it);
    break;
  }
  auto hux = load(hux_saved);
  bool named = false;
  for (const auto& s : hux.servers) named = named || s.name == "hux";
  // The fixed server is added only if no server is called "hux" yet, so one the harness already
  // has keeps its own address.
  if (!named) hux.servers.push_back(Server{"hux", hux_server_url, ""});
  // The fixed rules come first and the harness's own text follows on a new line. When that text is
  // empty, trim removes the newline left at the end.
  hux.instructions = trim(std::string(hux_text) + "\n" + hux.instructions);

  std::vector<Harness> out;
  out.push_back(std::move(hux));
  for (const auto& s : stored) out.push_back(load(s));
  out.push_back(none());
  return out;
}

Harness get(Store& store, std::string_view id) {
  auto all = list(store);
  for (auto& h : all)
    if (h.id == id) return std::move(h);
  // The list holds at least the "hux" and "none" entries, so front() has an element to return. The
  // id must match exactly: "HUX" is not "hux" and reaches this line unless a stored record has
  // that id.
  return std::move(all.front());
}

}  // namespace tovo::harness
