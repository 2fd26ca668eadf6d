#include "harness/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/record.h"
#include "store/store.h"
#include "tools/mode.h"

namespace tovo {
namespace record {

template <>
struct Shaped<harness::Role> {
  static const Shape<harness::Role>& get() {
    using harness::Role;
    static const Shape<Role> shape = [] {
      Shape<Role> s{"Role", false,
                    {field<&Role::id>("id"), field<&Role::emoji>("emoji"),
                     field<&Role::name>("name"), field<&Role::instructions>("instructions")}};
      s.fields[3].optional = true;  // a role may come without its own instruction
      return s;
    }();
    return shape;
  }
};

template <>
struct Shaped<harness::Manifest> {
  static const Shape<harness::Manifest>& get() {
    using harness::Manifest;
    static const Shape<Manifest> shape{
        "Manifest", true,
        {field<&Manifest::name>("name"), field<&Manifest::description>("description"),
         field<&Manifest::version>("version"), field<&Manifest::instructions>("instructions"),
         field<&Manifest::roles>("roles")}};
    return shape;
  }
};

}  // namespace record

namespace harness {

Manifest read_manifest(std::string_view text) { return record::from_text<Manifest>(text); }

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

constexpr const char* note_no_hux =
    "Навыки HUX на диске не найдены. Укажите папку установленного плагина HUX";
constexpr const char* note_hooks = "Хуки плагина не запускаются: они написаны под Claude Code";

// The appended AGENTS.md or CLAUDE.md is cut to this many characters.
constexpr size_t agents_limit = 20000;
// Of AGENTS.md or CLAUDE.md only the head is read: bytes enough for one character more
// than is kept, so that the cut still shows.
constexpr size_t agents_bytes = (agents_limit + 1) * 4;
// A manifest, instruction file, SKILL.md or MCP file is a short text; a larger file is
// taken for none.
constexpr size_t file_limit = 1 << 20;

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

bool blank(std::string_view s) { return trim(s).empty(); }

// How much of a file read_text takes.
struct Limit {
  size_t bytes = file_limit;
  bool head = false;  // a longer file gives its first bytes (whole characters); else none
};

// The text of a regular file, or none when it is missing, not a plain file (a folder, a
// pipe that could block), longer than the limit, unreadable or not UTF-8. Its text goes
// into every run's system prompt, so a file whose real path is a private place (a link
// from a plug-in to a key file, `data` included) is none too; links elsewhere are followed.
// Every failed read simply moves on to the next candidate.
std::optional<std::string> read_text(const fs::path& path, const fs::path& data,
                                     Limit limit = {}) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The place the opened file really is: no link can be swapped between check and read.
  std::error_code ec;
  auto real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), ec);
  if (ec || mode::private_path(real, data)) return std::nullopt;
  // At most one byte past the limit is read, to learn that the file is longer.
  std::string text;
  char buf[65536];
  while (text.size() <= limit.bytes) {
    auto n = ::read(fd.get(), buf, std::min(sizeof buf, limit.bytes + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  if (text.size() > limit.bytes) {
    if (!limit.head) return std::nullopt;
    text.resize(limit.bytes);
    // A character cut at the end is left out.
    size_t start = text.size();
    while (start > 0 && text.size() - start < 4 && (text[start - 1] & 0xC0) == 0x80) --start;
    if (start > 0 && utf8_at(text, start - 1).len != text.size() - start + 1) text.resize(start - 1);
  }
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows symbolic links
}

// The last component of a path, or "Обвязка" when it has none ("/", ".", "a/.."). A
// trailing separator and "." components are ignored.
std::string folder_name(std::string_view path) {
  std::string_view last;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last.empty() || last == "..") return "Обвязка";
  return std::string(last);
}

// ---- Manifest ----

// Takes the first readable manifest into the harness. An unreadable one is a note and gives
// nothing; the lower-ranked files are then not tried.
void apply_manifest(Harness& h, const fs::path& dir, const fs::path& data) {
  static const char* const names[] = {"harness.json", ".claude-plugin/plugin.json",
                                      "plugin.json"};
  for (const char* name : names) {
    auto text = read_text(dir / name, data);
    if (!text) continue;
    Manifest m;
    try {
      m = read_manifest(*text);
    } catch (const std::exception& e) {
      h.notes.push_back(fmt::format("{} не разобран: {}", name, error_text(e)));
      return;
    }
    bool hux = h.id == "hux";
    h.version = m.version;
    if (h.name.empty()) h.name = m.name;
    if (!hux && !m.roles.empty()) h.roles = m.roles;
    if (!h.instructions.empty()) return;
    if (std::string_view(name) == "harness.json") {
      h.instructions = m.instructions;
      // A bare file name points to the instruction text kept beside the manifest.
      if (!h.instructions.empty() && h.instructions.find_first_of("\n/\\") == std::string::npos)
        if (auto file = read_text(dir / h.instructions, data)) h.instructions = std::move(*file);
    }
    if (h.instructions.empty() && !hux) h.instructions = m.description;
    return;
  }
}

// Appends the first readable AGENTS.md or CLAUDE.md to the instructions.
void apply_agents(Harness& h, const fs::path& dir, const fs::path& data) {
  for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
    auto text = read_text(dir / name, data, {agents_bytes, true});
    if (!text) continue;
    h.instructions = std::string(trim(h.instructions + "\n\n" + clip(*text, agents_limit)));
    return;
  }
}

// The servers of the first MCP file that reads and parses; a broken one counts as absent.
std::vector<Server> folder_servers(const fs::path& dir, const fs::path& data) {
  for (const char* name : {".mcp.json", "mcp.json"}) {
    auto text = read_text(dir / name, data);
    if (!text) continue;
    try {
      return servers_in(record::from_text<nlohmann::json>(*text));
    } catch (const std::exception&) {
      // Not JSON: the next file is tried.
    }
  }
  return {};
}

bool has_entry(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// One argument of a server's command line: unchanged unless it holds a space or a quote,
// else in double quotes with inner double quotes escaped.
std::string quoted(const std::string& arg) {
  if (arg.find_first_of(" \"'") == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// ---- SKILL.md front matter ----

struct Front {
  std::string name;
  std::string description;
};

// Strips a value's enclosing double quotes; nothing inside is unescaped.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// The name and description of a SKILL.md's "---" front matter, a small subset of YAML:
// "key: value" lines and indented continuation lines of a description. None without one.
std::optional<Front> front_matter(std::string_view text) {
  if (text.size() <= 2 || text.substr(0, 3) != "---") return std::nullopt;
  std::string_view rest = text.substr(3);
  if (size_t end = rest.find("\n---"); end != std::string_view::npos) rest = rest.substr(0, end);
  Front f;
  bool more = false;  // indented lines continue the description
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('\n', i);
    bool last = j == std::string_view::npos;
    if (last) j = rest.size();
    std::string_view line = rest.substr(i, j - i);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    i = j + 1;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (more) (f.description += ' ') += trim(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      more = false;
      continue;
    }
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value = unquote(trim(line.substr(colon + 1)));
    if (key == "description") {
      bool block = value == ">" || value == "|" || value == ">-" || value == "|-";
      f.description = block ? std::string() : std::string(value);
      more = true;
    } else {
      if (key == "name") f.name = std::string(value);
      more = false;
    }
  }
  f.description = std::string(trim(f.description));
  return f;
}

// The HUX record when the store holds none: its default folder only when it has skills.
Saved default_hux() {
  Saved s{"hux", "HUX", "", ""};
  if (const char* home = std::getenv("HOME"); home && *home) {
    fs::path dir = fs::path(home) / ".claude/hux/hux";
    if (is_folder(dir / "skills")) s.path = dir.string();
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

void to_json(nlohmann::json& j, const Role& r) {
  j = nlohmann::json{
      {"id", r.id}, {"emoji", r.emoji}, {"name", r.name}, {"instructions", r.instructions}};
}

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

std::vector<Skill> skills_in(const std::string& folder, const fs::path& data) {
  std::vector<Skill> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    fs::path file = it->path() / "SKILL.md";
    auto text = read_text(file, data);
    if (!text) continue;
    auto front = front_matter(*text);
    if (!front || front->name.empty()) continue;
    out.push_back(Skill{std::move(front->name), std::move(front->description), file.string()});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Skill& a, const Skill& b) { return a.name < b.name; });
  return out;
}

std::vector<Server> servers_in(const nlohmann::json& mcp) {
  std::vector<Server> out;
  if (!mcp.is_object()) return out;
  auto members = mcp.find("mcpServers");
  if (members == mcp.end() || !members->is_object()) return out;
  // nlohmann::json keeps object members in ascending byte order of their names.
  for (const auto& [name, m] : members->items()) {
    Server s{name, record::text_member(m, "url"), record::text_member(m, "command")};
    if (auto args = m.find("args"); args != m.end() && args->is_array())
      for (const auto& a : *args)
        if (a.is_string()) (s.command += ' ') += quoted(a.get_ref<const std::string&>());
    if (s.url.empty() && s.command.empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

Harness load(const Saved& saved, const fs::path& data) {
  Harness h;
  h.id = saved.id;
  h.name = saved.name;
  h.path = saved.path;
  h.instructions = saved.instructions;
  h.builtin = saved.id == "hux";
  h.roles = h.builtin ? hux_roles() : std::vector<Role>{default_role()};
  if (h.path.empty()) {
    if (h.builtin) h.notes.push_back(note_no_hux);
    return h;
  }
  fs::path dir(h.path);
  if (!is_folder(dir)) {
    h.notes.push_back("Папка не найдена: " + h.path);
    return h;
  }
  apply_manifest(h, dir, data);
  if (h.name.empty()) h.name = folder_name(h.path);
  if (!h.builtin) apply_agents(h, dir, data);
  for (const char* sub : {"skills", ".claude/skills", ""}) {
    h.skills = skills_in((dir / sub).string(), data);
    if (!h.skills.empty()) break;
  }
  h.servers = folder_servers(dir, data);
  if (has_entry(dir / "hooks")) h.notes.push_back(note_hooks);
  return h;
}

std::optional<std::string> validate(const Harness& harness) {
  if (blank(harness.name)) return "Назовите обвязку";
  if (harness.builtin || !blank(harness.instructions) || !harness.skills.empty())
    return std::nullopt;
  return "В обвязке нет ни инструкции, ни навыков. Впишите инструкцию или выберите папку, где "
         "есть skills/<имя>/SKILL.md, AGENTS.md или harness.json";
}

std::vector<Harness> list(Store& store, const fs::path& data) {
  auto stored = store.harnesses();
  Saved hux_saved = default_hux();
  if (auto it = std::find_if(stored.begin(), stored.end(),
                             [](const Saved& s) { return s.id == "hux"; });
      it != stored.end()) {
    hux_saved = *it;  // the user's own HUX record, whatever its folder
    stored.erase(it);
  }
  auto hux = load(hux_saved, data);
  if (std::none_of(hux.servers.begin(), hux.servers.end(),
                   [](const Server& s) { return s.name == "hux"; }))
    hux.servers.push_back(Server{"hux", hux_server_url, ""});
  hux.instructions = std::string(trim(std::string(hux_text) + "\n" + hux.instructions));

  std::vector<Harness> out;
  out.reserve(stored.size() + 2);
  out.push_back(std::move(hux));
  for (const auto& s : stored) out.push_back(load(s, data));
  out.push_back(none());
  return out;
}

Harness get(Store& store, std::string_view id, const fs::path& data) {
  auto all = list(store, data);
  for (auto& h : all)
    if (h.id == id) return std::move(h);
  return std::move(all.front());
}

}  // namespace tovo::harness
