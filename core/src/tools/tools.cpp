#include "tools/tools.h"

#include <algorithm>
#include <array>
#include <locale.h>
#include <system_error>
#include <vector>
#include <wctype.h>

#include <fmt/format.h>

#include "base/lib.h"

namespace tovo::tools {

namespace fs = std::filesystem;

// ---- Tool effects ----

std::optional<std::string> effect(std::string_view tool) {
  static constexpr std::array<std::string_view, 8> reading = {
      "list_dir", "read_file", "read_skill", "record_decision", "save_result", "browser_open",
      "browser_read", "browser_back"};
  static constexpr std::array<std::string_view, 3> external = {"run_command", "browser_click",
                                                               "browser_type"};
  if (std::find(reading.begin(), reading.end(), tool) != reading.end()) return "read";
  if (tool == "write_file" || tool == "edit_file") return "write";
  if (std::find(external.begin(), external.end(), tool) != external.end()) return "external";
  return std::nullopt;
}

// ---- Project folders ----

namespace {

bool has_dotdot(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
}

// The names of an absolute path, with "." and empty names (doubled or trailing slashes)
// dropped, so "a/b/" ends in "b" and "a/./b" is "a/b".
std::vector<fs::path> names_of(const fs::path& p) {
  std::vector<fs::path> out;
  for (auto& c : p.relative_path())
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

fs::path from_names(const fs::path& root, const std::vector<fs::path>& names, size_t n) {
  fs::path p = root;
  for (size_t k = 0; k < n; ++k) p /= names[k];
  return p;
}

}  // namespace

fs::path resolve(const Project& project, std::string_view path) {
  std::error_code ec;
  fs::path root = fs::canonical(project.path, ec);
  if (ec) throw Error(fmt::format("Папка проекта недоступна: {}", project.path), ec.message());

  // The system would cut a name at a NUL byte and act on a different path.
  if (auto nul = path.find('\0'); nul != std::string_view::npos) {
    std::string shown(path);
    for (; nul != std::string::npos; nul = shown.find('\0', nul)) shown.replace(nul, 1, "\\0");
    throw Error(fmt::format("Неверный путь: {}", shown));
  }
  fs::path joined = root / fs::path(path);
  if (has_dotdot(joined)) {
    (void)fs::canonical(joined, ec);
    if (ec) throw Error(fmt::format("Путь с «..» ведёт к несуществующему месту: {}", path));
  }

  // Walk up to the nearest existing ancestor; the names that do not exist yet are put back.
  auto names = names_of(joined);
  fs::path top = joined.root_path();
  size_t n = names.size();
  fs::path result;
  for (;;) {
    fs::path current = from_names(top, names, n);
    result = fs::canonical(current, ec);
    if (!ec) break;
    std::error_code lec;
    if (fs::symlink_status(current, lec).type() != fs::file_type::not_found && !lec)
      throw Error(fmt::format("Путь проходит через недействительную ссылку: {}", path));
    if (n == 0 || names[n - 1] == "..") throw Error(fmt::format("Неверный путь: {}", path));
    --n;
  }
  for (size_t k = n; k < names.size(); ++k) result /= names[k];

  if (within(result, root)) return result;
  for (auto& folder : project.allowed) {
    fs::path allowed = fs::canonical(folder, ec);
    if (!ec && within(result, allowed)) return result;
  }
  throw Error(fmt::format(
      "Путь вне разрешённых папок проекта: {}. Папку можно добавить в настройках проекта", path));
}

// ---- Path text ----

std::string lower(std::string_view text) {
  // The C.UTF-8 locale carries Unicode's case mapping; without it only ASCII is folded.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [c, len] = utf8_at(text, i);
    i += len;
    if (c >= 'A' && c <= 'Z')
      c += 'a' - 'A';
    else if (c >= 0x80 && utf8 != locale_t(0))
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    append_utf8(out, c);
  }
  return out;
}

}  // namespace tovo::tools
