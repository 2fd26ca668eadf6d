// The file side of the built-in tools: reading files, folders and skills, the crash-safe
// two-step write, the write fingerprint, design links and the tool definitions.
#include "tools/tools_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/lib.h"
#include "base/record.h"
#include "tools/browser.h"
#include "tools/mode.h"
#include "tools/tools.h"

namespace tovo::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr uintmax_t kMaxRead = 5'000'000;
constexpr size_t kReadClip = 60'000;
constexpr size_t kListShown = 500;
constexpr int64_t kDefaultLimit = 2000;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// A non-negative integer argument, or none.
std::optional<int64_t> count_arg(const json& args, std::string_view name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX));
  }
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    if (v >= 0) return v;
  }
  return std::nullopt;
}

// Removes a name from a folder when it goes out of scope, unless released.
struct UnlinkAt {
  int dir;
  std::string name;
  ~UnlinkAt() {
    if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);  // nothing more can be done about a failure
  }
};

// Opens the folder `name` inside the folder `dir` without following a link: a link there
// fails with ELOOP. O_PATH needs no read permission on the folder, as a path did not.
int open_folder_at(int dir, const char* name) {
  int fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) {
    // With O_PATH a link at the name is refused as "not a folder": tell the two apart.
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
  }
  return fd;
}

Error through_link(const fs::path& target, bool reading = false) {
  auto what = reading ? "Файл не прочитан" : "Файл не записан";
  return Error(fmt::format("{}: {}", what, target.string()), "путь к файлу идёт через ссылку");
}

// The folder that holds `target`, reached from "/" one name at a time with no link followed:
// the canonical project folder `folder`, then the names below it. A link put on the path
// after it was confined fails the walk instead of leading out of the folder. With `create`,
// missing folders below `folder` are made (0777 before the mask); `folder` itself never is.
// Throws "Файла нет: {target}" for a missing folder without `create`, the link error (worded
// for `reading` or writing), or the system's error.
UniqueFd open_parent(const fs::path& folder, const fs::path& target, bool create, bool reading = false) {
  auto names = [](const fs::path& p) {
    std::vector<std::string> out;
    for (auto& c : p.relative_path())
      if (!c.empty()) out.push_back(c.string());
    return out;
  };
  auto all = names(target.parent_path());
  size_t own = names(folder).size();
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw Error(system_text(errno));
  for (size_t k = 0; k < all.size(); ++k) {
    const char* name = all[k].c_str();
    if (all[k] == "." || all[k] == "..") throw Error("Неверный путь");
    UniqueFd next(open_folder_at(dir.get(), name));
    int err = next ? 0 : errno;
    if (err == ENOENT && create && k >= own) {
      // EEXIST: made meanwhile, and opened below like any folder (a link there fails).
      if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) throw Error(system_text(errno));
      next.reset(open_folder_at(dir.get(), name));
      err = next ? 0 : errno;
    }
    if (err == ELOOP) throw through_link(target, reading);
    if (err == ENOENT && !create) throw Error(fmt::format("Файла нет: {}", target.string()));
    if (err) throw Error(system_text(err));
    dir = std::move(next);
  }
  return dir;
}

// The text of an open file under read_text's rules; `path` names it in the errors.
std::string text_of(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Error(fmt::format("Файла нет: {}", path.string()));
  if (S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > kMaxRead)
    throw Error("Файл больше 5 МБ, целиком в чат не читается");
  // A file that grows while read, or a device without a size, is held to the same limit.
  auto read = read_fd(fd, kMaxRead);
  if (read.error == EFBIG) throw Error("Файл больше 5 МБ, целиком в чат не читается");
  if (read.error) throw Error(system_text(read.error));
  if (!valid_utf8(read.text)) throw Error("Это не текстовый файл");
  return std::move(read.text);
}

// Why a checked path could not be opened with `flags`: a folder for O_DIRECTORY, else a file.
Error open_error(const fs::path& path, int flags, int err) {
  if (flags & O_DIRECTORY)
    return Error("Папка не читается", err == ELOOP ? "путь к папке идёт через ссылку" : system_text(err));
  if (err == ELOOP) return through_link(path, true);
  if (err == ENOENT) return Error(fmt::format("Файла нет: {}", path.string()));
  return Error(system_text(err));
}

// A canonical path opened with `flags` (O_RDONLY, O_DIRECTORY) as it was when it was made
// canonical: every name from "/" is taken without following a link, so a folder, a parent or
// the file itself swapped for a link since fails with the link error instead of being
// followed somewhere else.
UniqueFd open_unlinked(const fs::path& canonical, int flags) {
  int final_flags = flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (!canonical.has_filename()) {
    UniqueFd root(::open("/", final_flags));
    if (!root) throw open_error(canonical, flags, errno);
    return root;
  }
  UniqueFd dir = open_parent(canonical, canonical, false, true);
  UniqueFd fd(::openat(dir.get(), canonical.filename().c_str(), final_flags));
  if (!fd) throw open_error(canonical, flags, errno);
  return fd;
}

// A path that mode::readable let through, opened so that what is read is what was checked.
// In a project folder it is opened beneath the folder without following a link. Elsewhere
// links may lead anywhere, so it is opened first and the place the descriptor really holds
// is checked against the private places; an unknowable place counts as private.
UniqueFd open_checked(const Project& project, const fs::path& checked, const fs::path& data, int flags) {
  auto folders = mode::roots(project);
  if (std::any_of(folders.begin(), folders.end(), [&](auto& f) { return within(checked, f); }))
    return open_unlinked(checked, flags);
  UniqueFd fd(::open(checked.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw open_error(checked, flags, errno);
  auto real = real_path(fd.get());
  if (!real || mode::private_path(*real, data))
    throw Error(fmt::format("Здесь могут лежать ключи или личные данные, модели они закрыты: {}",
                            checked.string()));
  return fd;
}

// The file to be edited, read the way it will be written: beneath its project folder, no
// link followed. A link swapped in after the path was confined cannot carry another file's
// text (a private one, say) into the project.
std::string read_beneath(const fs::path& folder, const fs::path& target) {
  UniqueFd dir = open_parent(folder, target, false);
  UniqueFd fd(::openat(dir.get(), target.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ELOOP) throw through_link(target);
  if (!fd && errno == ENOENT) throw Error(fmt::format("Файла нет: {}", target.string()));
  if (!fd) throw Error(system_text(errno));
  return text_of(fd.get(), target);
}

// The names in an open folder, a folder's with "/" after it (a link to a folder counts as
// one). Throws "Папка не читается" with the system's error.
std::vector<std::string> folder_entries(UniqueFd fd) {
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) throw Error("Папка не читается", system_text(errno));
  fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    bool is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    entries.push_back(lossy(name) + (is_dir ? "/" : ""));
  }
  return entries;
}

std::string list_dir(const Project& project, const json& args, const fs::path& data) {
  fs::path folder = mode::readable(project, record::text_member(args, "path", "."), data);
  std::vector<std::string> entries = folder_entries(open_checked(project, folder, data, O_RDONLY | O_DIRECTORY));
  if (entries.empty()) return "Папка пуста";
  std::sort(entries.begin(), entries.end());
  size_t total = entries.size();
  if (total > kListShown) entries.resize(kListShown);
  std::string out;
  for (size_t k = 0; k < entries.size(); ++k) {
    if (k) out += '\n';
    out += entries[k];
  }
  if (total > kListShown) out += fmt::format("\n[показано {} из {}]", kListShown, total);
  return out;
}

std::string read_file(const Project& project, const json& args, const fs::path& data) {
  fs::path file = mode::readable(project, text(args, "path"), data);
  std::string content = text_of(open_checked(project, file, data, O_RDONLY).get(), file);

  int64_t offset = std::max<int64_t>(count_arg(args, "offset").value_or(1), 1);
  int64_t limit = count_arg(args, "limit").value_or(kDefaultLimit);

  std::vector<std::string_view> lines;
  std::string_view rest = content;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto total = static_cast<int64_t>(lines.size());
  std::string shown;
  int64_t count = 0;
  for (int64_t k = offset; k <= total && count < limit; ++k, ++count) {
    if (count) shown += '\n';
    shown += lines[static_cast<size_t>(k - 1)];
  }
  std::string out = clip(shown, kReadClip);
  int64_t last = offset + count - 1;
  if (last < total) out += fmt::format("\n[строки {}–{} из {}]", offset, last, total);
  return out;
}

std::string read_skill(const json& args, const std::vector<Skill>& skills) {
  std::string name = text(args, "name");
  auto skill = std::find_if(skills.begin(), skills.end(), [&](const Skill& s) { return s.name == name; });
  if (skill == skills.end()) throw Error(fmt::format("Навыка «{}» в обвязке нет", name));

  std::error_code ec;
  fs::path folder = fs::canonical(skill->file.parent_path(), ec);
  if (ec) throw Error(ec.message());
  std::string file = record::text_member(args, "file", "SKILL.md");
  if (file.find('\0') != std::string::npos) throw Error("В навыке нет такого файла");
  fs::path target = fs::canonical(folder / fs::path(file), ec);
  if (ec) throw Error("В навыке нет такого файла");
  if (!within(target, folder)) throw Error("Файл вне папки навыка");
  return clip(text_of(open_unlinked(target, O_RDONLY).get(), target), kReadClip);
}

// The project folder (root first, then the allowed ones) that holds a confined path.
fs::path holder(const Project& project, const fs::path& target, std::string_view written) {
  for (auto& folder : mode::roots(project))
    if (within(target, folder)) return folder;
  // The folder went away since the path was confined.
  throw Error(fmt::format(
      "Путь вне разрешённых папок проекта: {}. Папку можно добавить в настройках проекта", written));
}

}  // namespace

// ---- Temp ----

Temp& Temp::operator=(Temp&& other) noexcept {
  if (this != &other) {
    Temp gone(std::move(path_));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

Temp::~Temp() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);  // a folder that cannot be removed is left to the system
}

// ---- Small helpers ----

std::string sha(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned k = 0; k < n; ++k) {
    out += hex[digest[k] >> 4];
    out += hex[digest[k] & 0xf];
  }
  return out;
}

std::string text(const json& args, std::string_view name) {
  if (args.is_object())
    if (auto it = args.find(name); it != args.end() && it->is_string()) return it->get<std::string>();
  throw Error(fmt::format("Не передан параметр {}", name));
}

std::string relative(const Project& project, const fs::path& path) {
  std::error_code ec;
  fs::path root = fs::canonical(project.path, ec);
  if (!ec && within(path, root)) {
    auto rest = path.lexically_relative(root);
    return rest == "." ? std::string() : lossy(rest.string());
  }
  return lossy(path.string());
}

namespace {

bool link_key(std::string_view key) {
  std::string k;
  for (char c : key)
    if (c != '-' && c != '_') k += c;
  k = lower(k);
  static constexpr std::array<std::string_view, 6> keys = {"url",     "link",    "weburl",
                                                            "fileurl", "htmlurl", "shareurl"};
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

void walk(const json& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (auto& e : v) walk(e, out);
  } else if (v.is_object()) {
    for (auto& [key, member] : v.items()) {  // nlohmann::json keeps keys sorted
      if (link_key(key) && member.is_string()) {
        auto& s = member.get_ref<const std::string&>();
        if (s.size() > 7 && s.rfind("https://", 0) == 0) {
          out.push_back(s);
          continue;
        }
      }
      walk(member, out);
    }
  }
}

// Unicode white space, as the words of a text are split.
size_t space_at(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(i, p.size()) == p; };
  static constexpr std::array<std::string_view, 7> multi = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
      "\xe2\x81\x9f"};
  for (auto m : multi)
    if (starts(m)) return m.size();
  if (starts("\xe3\x80\x80")) return 3;
  // U+2000..U+200A
  if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8a)
    return 3;
  return 0;
}

bool design_link(std::string_view w) {
  static constexpr std::array<std::string_view, 2> hosts = {"https://www.figma.com/", "https://figma.com/"};
  static constexpr std::array<std::string_view, 5> kinds = {"design/", "file/", "board/", "slides/",
                                                            "make/"};
  for (auto h : hosts) {
    if (w.rfind(h, 0) != 0) continue;
    auto rest = w.substr(h.size());
    for (auto k : kinds)
      if (rest.rfind(k, 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> links(std::string_view text) {
  std::vector<std::string> found;
  auto parsed = record::outside(text);
  if (!parsed.is_discarded()) walk(parsed, found);

  static constexpr std::string_view breaks = "\"'()<>[]`";
  static constexpr std::string_view trailing = ".,;:!\\";
  std::string word;
  auto take = [&]() {
    while (!word.empty() && trailing.find(word.back()) != std::string_view::npos) word.pop_back();
    if (design_link(word)) found.push_back(word);
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    if (size_t n = space_at(text, i)) {
      take();
      i += n;
    } else if (breaks.find(text[i]) != std::string_view::npos) {
      take();
      ++i;
    } else {
      word += text[i++];
    }
  }
  take();

  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& l : found) {
    if (out.size() == 5) break;
    if (seen.insert(l).second) out.push_back(l);
  }
  return out;
}

// ---- Reading ----

std::string read_text(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) throw Error(fmt::format("Файла нет: {}", path.string()));
  // Non-blocking: a named pipe without a writer must not hold the run forever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw Error(system_text(errno));
  return text_of(fd.get(), path);
}

std::string read(const Project& project, std::string_view tool, const json& args,
                 const std::vector<Skill>& skills, const fs::path& data) {
  if (tool == "list_dir") return list_dir(project, args, data);
  if (tool == "read_file") return read_file(project, args, data);
  if (tool == "read_skill") return read_skill(args, skills);
  throw Error(fmt::format("Неизвестный инструмент {}", tool));
}

// ---- Writing ----

Planned plan_write(const Project& project, std::string_view tool, const json& args) {
  std::string written = text(args, "path");
  fs::path target = resolve(project, written);
  fs::path folder = holder(project, target, written);
  if (tool == "write_file") {
    std::error_code ec;
    bool created = fs::status(target, ec).type() == fs::file_type::not_found || ec;
    return {target, text(args, "content"), created, folder};
  }
  std::string old_text = text(args, "old");
  std::string new_text = text(args, "new");
  std::string current = read_beneath(folder, target);
  size_t at = old_text.empty() ? std::string::npos : current.find(old_text);
  if (at == std::string::npos) throw Error("Фрагмент в файле не найден. Прочитай файл заново");
  size_t count = 0;
  for (size_t p = at; p != std::string::npos; p = current.find(old_text, p + old_text.size())) ++count;
  if (count > 1)
    throw Error(fmt::format(
        "Фрагмент встречается {} раза, нужен единственный. Добавь соседние строки", count));
  current.replace(at, old_text.size(), new_text);
  return {target, std::move(current), false, folder};
}

void commit_write(const Planned& planned, const WriteHooks& hooks) {
  const fs::path& target = planned.path;
  fs::path folder = planned.folder.empty() ? target.root_path() : planned.folder;
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || target.parent_path().empty() ||
      !within(target.parent_path(), folder))
    throw Error("Неверный путь");
  UniqueFd dir = open_parent(folder, target, true);

  auto failed = [&](const std::string& cause) {
    return Error(fmt::format("Файл не записан: {}", target.string()), cause);
  };
  // A fresh name, made exclusively: nothing that appeared under it is written through.
  std::string temp = ".tovo-code-" + new_id();
  UniqueFd fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) throw failed(system_text(errno));
  UnlinkAt guard{dir.get(), temp};
  if (int err = write_all(fd.get(), planned.text)) throw failed(system_text(err));
  if (::fsync(fd.get()) != 0) throw failed(system_text(errno));
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw through_link(target);
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) throw failed(system_text(errno));
  }
  if (::close(fd.release()) != 0) throw failed(system_text(errno));
  if (hooks.before_rename) {
    try {
      hooks.before_rename(target.parent_path() / temp);
    } catch (const std::exception& e) {
      throw failed(error_text(e));
    }
  }
  // Both names count from the folder already open: the rename lands where the walk went.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) throw failed(system_text(errno));
  guard.name.clear();
  // The rename lives in the folder's entries: make it durable too. A file system that cannot
  // sync a folder has written the rename anyway.
  UniqueFd entries(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (entries) (void)::fsync(entries.get());
}

// ---- Tool definitions ----

namespace {

json param(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

ToolDef tool(std::string name, std::string description, json properties, std::vector<std::string> required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  return {std::move(name), std::move(description), std::move(schema)};
}

std::string_view command_description(std::string_view mode, bool can_box) {
  if (mode == "plan") return "Выполнить команду в корне проекта без сети и записи на диск: поиск, чтение, история git.";
  if (mode == "auto" && can_box)
    return "Выполнить команду в корне проекта. Она идёт в песочнице: читает почти всё, пишет только в "
           "папки проекта, без сети.";
  if (mode == "full") return "Выполнить команду в корне проекта.";
  return "Выполнить команду в корне проекта. Пользователь подтверждает запуск.";
}

}  // namespace

std::vector<ToolDef> definitions(bool has_skills, bool browser_on, std::string_view mode, bool can_box) {
  bool plan = mode == "plan";
  std::vector<ToolDef> out;
  out.push_back(tool("list_dir", "Список файлов и папок.",
                     {{"path", param("string", "Папка относительно корня проекта или полный путь, точка — корень")}},
                     {"path"}));
  out.push_back(tool("read_file", "Прочитать текстовый файл.",
                     {{"path", param("string", "Путь относительно корня проекта или полный")},
                      {"offset", param("integer", "С какой строки, от 1")},
                      {"limit", param("integer", "Сколько строк")}},
                     {"path"}));
  if (!plan) {
    out.push_back(tool("write_file", "Создать файл или заменить его целиком.",
                       {{"path", param("string", "Путь относительно корня проекта")},
                        {"content", param("string", "Полное содержимое")}},
                       {"path", "content"}));
    out.push_back(tool("edit_file", "Заменить в файле один точный фрагмент.",
                       {{"path", param("string", "Путь")},
                        {"old", param("string", "Фрагмент, который встречается в файле ровно один раз")},
                        {"new", param("string", "Чем заменить")}},
                       {"path", "old", "new"}));
  }
  out.push_back(tool("record_decision",
                     "Записать принятое решение: его увидит любая модель, которая продолжит задачу.",
                     {{"text", param("string", "Решение и причина, одной-двумя фразами")}}, {"text"}));
  out.push_back(tool("save_result", "Записать готовый результат в карточку задачи: ссылку или путь к файлу.",
                     {{"title", param("string", "Что это")},
                      {"link", param("string", "Ссылка https или путь к файлу проекта")}},
                     {"title", "link"}));
  if (!plan || can_box) {
    json props = {{"command", param("string", "Команда оболочки")}};
    if (mode == "auto" && can_box) {
      props["network"] = param("boolean", "true — команде нужна сеть. Из личных файлов она увидит только проект");
      props["full"] = param("boolean",
                            "true — снять песочницу: запись вне проекта, входы пользователя, запуск программ. "
                            "Пользователя спросят");
    }
    out.push_back(tool("run_command", std::string(command_description(mode, can_box)), std::move(props),
                       {"command"}));
  }
  if (has_skills)
    out.push_back(tool("read_skill", "Прочитать навык обвязки или файл внутри его папки.",
                       {{"name", param("string", "Имя навыка")},
                        {"file", param("string", "Файл в папке навыка, по умолчанию SKILL.md")}},
                       {"name"}));
  if (browser_on)
    for (auto& def : browser::definitions())
      if (!plan || effect(def.name) == "read") out.push_back(std::move(def));
  return out;
}

}  // namespace tovo::tools
