#include "store/attach.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/lib.h"
#include "store/store.h"

namespace tovo::attach {

namespace fs = std::filesystem;

namespace {

// The operating system's own sentence for an error number.
std::string os_text(int err) { return std::strerror(err); }

// ---- Base64

int8_t symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with canonical padding, nothing else: no white space, no line breaks,
// no missing "=", no stray bits in the last symbol. Throws the reason as plain text.
std::string decode_base64(std::string_view text) {
  if (text.size() % 4 != 0)
    throw Error(fmt::format("длина {} не кратна четырём", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t at = 0; at < text.size(); at += 4) {
    bool last = at + 4 == text.size();
    size_t pad = 0;
    if (last) pad = text[at + 3] != '=' ? 0 : text[at + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      auto c = static_cast<unsigned char>(text[at + k]);
      int8_t v = 0;
      if (k < 4 - pad) {
        v = symbol_value(c);
        if (v < 0) {
          if (c == '=') throw Error(fmt::format("знак «=» не на своём месте (позиция {})", at + k));
          throw Error(fmt::format("недопустимый байт 0x{:02x} в позиции {}", c, at + k));
        }
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    // Bits past the last whole byte must be zero, or two texts would give the same bytes.
    if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0))
      throw Error(fmt::format("лишние биты в последнем знаке (позиция {})", at + 3 - pad));
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  // In chunks, since the encoder counts in int; each chunk a whole number of groups.
  constexpr size_t chunk = 3 * 1024 * 1024;
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    auto piece = bytes.substr(at, chunk);
    std::string block((piece.size() + 2) / 3 * 4 + 1, '\0');  // the encoder adds a zero
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()),
                            reinterpret_cast<const unsigned char*>(piece.data()),
                            static_cast<int>(piece.size()));
    out.replace(written, static_cast<size_t>(n), block.data(), static_cast<size_t>(n));
    written += static_cast<size_t>(n);
  }
  return out;
}

// ---- UTF-8

// The last part of an uploaded name without control characters, at most `max_name`
// characters; "файл" when nothing but blanks is left.
std::string display_name(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos)
    name = name.substr(cut + 1);
  std::string out;
  size_t count = 0;
  bool blank = true;
  for (size_t at = 0; at < name.size() && count < max_name;) {
    auto [c, n] = utf8_at(name, at);  // U+FFFD for a damaged byte
    at += n;
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    append_utf8(out, c);
    ++count;
    blank = blank && is_white(c);
  }
  return blank ? "файл" : out;
}

// ---- files

// Creates the folder and its missing parents, each private to the user (0700 before the
// umask): attachments hold what the user pasted, and the data folder may be shared. A
// folder that exists keeps its permissions.
void make_private_folder(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return;
  int err = errno;
  if (err == ENOENT && p.has_relative_path() && p.parent_path() != p) {
    make_private_folder(p.parent_path());
    if (::mkdir(p.c_str(), 0700) == 0) return;
    err = errno;
  }
  struct stat st {};
  if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw Error(os_text(err));
}

void write_file(const fs::path& p, std::string_view bytes) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw Error(os_text(errno));
  if (int err = write_all(fd.get(), bytes)) throw Error(os_text(err));
  if (::close(fd.release()) != 0) throw Error(os_text(errno));
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> mime(std::string_view b) {
  using namespace std::string_view_literals;
  if (b.starts_with("\x89PNG"sv)) return std::pair{"image/png"sv, "png"sv};
  if (b.starts_with("\xFF\xD8\xFF"sv)) return std::pair{"image/jpeg"sv, "jpg"sv};
  if (b.starts_with("GIF8"sv)) return std::pair{"image/gif"sv, "gif"sv};
  if (b.size() >= 12 && b.starts_with("RIFF"sv) && b.substr(8, 4) == "WEBP"sv)
    return std::pair{"image/webp"sv, "webp"sv};
  return std::nullopt;
}

fs::path path(const fs::path& dir, std::string_view id) {
  bool ok = !id.empty() && id.find("..") == std::string_view::npos;
  for (char c : id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    ok = ok && allowed;
  }
  if (!ok) throw Error("Неверный номер вложения");
  return dir / "attachments" / std::string(id);
}

Attached save(const fs::path& dir, std::string_view name, std::string_view data) {
  if (data.size() > max_base64) throw Error("Файл больше 10 МБ");
  std::string bytes;
  try {
    bytes = decode_base64(data);
  } catch (const Error& e) {
    throw Error("Файл не прочитан", e);
  }
  std::string shown = display_name(name);

  std::string_view kind = "image", ext;
  if (auto m = mime(bytes)) {
    ext = m->second;
  } else {
    if (bytes.size() > max_text)
      throw Error(fmt::format(
          "«{}»: текстовые файлы принимаются до 400 КБ. Большой файл положите в папку проекта",
          shown));
    if (bytes.find('\0') != std::string::npos || !valid_utf8(bytes))
      throw Error(fmt::format("«{}»: принимаются картинки PNG, JPEG, GIF, WebP и текстовые "
                              "файлы. Остальное положите в папку проекта",
                              shown));
    kind = "text";
    ext = "txt";
  }

  std::string id = fmt::format("{}.{}", new_id(), ext);
  auto target = path(dir, id);
  make_private_folder(target.parent_path());
  write_file(target, bytes);
  return Attached{std::move(id), std::move(shown), std::string(kind), bytes.size()};
}

std::string data_url(const fs::path& dir, std::string_view id) {
  auto read = read_file(path(dir, id));
  if (read.error) throw Error("Вложение не найдено", os_text(read.error));
  auto m = mime(read.text);
  return fmt::format("data:{};base64,{}", m ? m->first : "text/plain", encode_base64(read.text));
}

void clean(const fs::path& dir, Store& store) {
  std::vector<std::string> lists;
  try {
    lists = store.with([](Db& db) {
      return db.all("SELECT files FROM messages WHERE files<>'[]' UNION ALL SELECT files FROM queue",
                    {}, [](const Row& r) { return r.text(0); }, Prepare::fresh);
    });
  } catch (const std::exception&) {
    return;  // which files are listed is unknown: deleting now could lose one a message shows
  }
  std::unordered_set<std::string> listed;
  for (const auto& text : lists) {
    try {
      for (auto& f : read_files(text)) listed.insert(std::move(f.id));
    } catch (const std::exception&) {
      // a list that does not read names nothing
    }
  }

  auto folder = dir / "attachments";
  UniqueFd owned(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned) return;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(owned.get()), ::closedir);
  if (!d) return;
  int fd = owned.release();  // the stream owns it now: closedir closes it
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  const int64_t keep = std::chrono::nanoseconds(keep_for).count();
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto age = ns(now) - ns(st.st_mtim);
    if (age < 0 || age <= keep) continue;
    if (listed.count(std::string(name))) continue;
    ::unlinkat(fd, e->d_name, 0);  // a sub-folder or a refusal stays; the sweep goes on
  }
}

}  // namespace tovo::attach
