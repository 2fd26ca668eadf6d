// Finding the engine's build on GitHub, downloading it and putting it in place.
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/net.h"
#include "base/record.h"
#include "engine/engine.h"

namespace tovo::engine {

namespace fs = std::filesystem;
using nlohmann::json;

void to_json(json& j, const Offer& r) {
  j = json{{"version", r.version}, {"size", r.size}, {"source", r.source}};
}

namespace {

constexpr std::string_view releases = "/repos/ggml-org/llama.cpp/releases";
constexpr std::string_view suffix = "bin-ubuntu-x64";
// A release list is a few hundred kilobytes; more is no answer of the API.
constexpr size_t answer_limit = 16 << 20;
// The download's bound when the release does not give the asset's size.
constexpr uint64_t download_cap = uint64_t(2) << 30;
// Everything an archive may unpack to; a llama.cpp build is a few hundred megabytes.
constexpr uint64_t unpack_cap = uint64_t(4) << 30;
constexpr int max_redirects = 10;

const char* const unreachable = "GitHub недоступен. Установите llama.cpp сами и укажите путь";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

Error system_error(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// Removes a folder with everything in it; a failure leaves it behind.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The address `location` names, read against the address it came from.
std::string resolve(const Url& from, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url_dup(from.handle()),
                                                         curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return location;  // Net::check then refuses it with its own sentence
  char* out = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return location;
  std::string text(out);
  curl_free(out);
  return text;
}

// The download written to `file` while its SHA-256 is computed; every redirect is admitted
// by the network policy before it is followed, and more than `limit` bytes break it off.
std::string download(const Net& net, std::string url, const fs::path& file, uint64_t limit) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) throw system_error(file.native(), errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || !EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr))
    throw Error("Не удалось посчитать контрольную сумму");
  for (int hop = 0;; ++hop) {
    auto http = net.client(url);
    uint64_t got = 0;
    std::optional<std::string> next;
    Sink sink;
    sink.head = [&](const Response& head) {
      if (head.status >= 300 && head.status < 400) {
        if (auto location = head.header("location")) next = resolve(http.url(), *location);
        return false;
      }
      if (head.status >= 400)
        throw Error(fmt::format("Сервер загрузки ответил кодом {}", head.status));
      return true;
    };
    sink.body = [&](std::string_view piece) {
      got += piece.size();
      if (got > limit) throw Error("Загрузка прервалась", Error("файл больше объявленного размера"));
      EVP_DigestUpdate(md.get(), piece.data(), piece.size());
      if (int err = write_all(fd.get(), piece)) throw system_error(file.native(), err);
      return true;
    };
    Response head;
    try {
      head = http.send(Request{"GET", {{"user-agent", "tovo-code"}}, ""}, sink);
    } catch (const HttpError& e) {
      throw Error("Загрузка прервалась", e);
    }
    if (head.status >= 300 && head.status < 400) {
      if (!next) throw Error(fmt::format("Сервер загрузки ответил кодом {}", head.status));
      if (hop >= max_redirects) throw Error("Загрузка прервалась", Error("слишком много переадресаций"));
      url = *next;
      continue;
    }
    break;
  }
  if (::close(fd.release()) != 0) throw system_error(file.native(), errno);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct WriteDisk {
  archive* a = archive_write_disk_new();
  ~WriteDisk() { archive_write_free(a); }
};

// Unpacks a .tar.gz or .zip into `dir`: no entry may name an absolute path, climb out with
// "..", or reach through a link; set-id bits are dropped and the process's mask applies.
void unpack(const fs::path& archive_path, const fs::path& dir) {
  ReadArchive in;
  WriteDisk out;
  archive_read_support_format_tar(in.a);
  archive_read_support_format_zip(in.a);
  archive_read_support_filter_gzip(in.a);
  // Entries get the folder's absolute path put in front of them below, after the check
  // for absolute names that the library's own flag would otherwise make.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    throw Error(archive_error_string(in.a) ? archive_error_string(in.a) : "archive");
  // The entries are written below the folder's real path, so no link above it is in the
  // way of the link check.
  const fs::path root = fs::canonical(dir);
  auto inside = [&](const char* name) -> std::string {
    if (!name || !*name || name[0] == '/') throw Error(fmt::format("недопустимое имя {}", name ? name : ""));
    return (root / name).string();
  };
  uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) throw Error(archive_error_string(in.a));
    archive_entry_set_pathname(entry, inside(archive_entry_pathname(entry)).c_str());
    if (const char* link = archive_entry_hardlink(entry))
      archive_entry_set_hardlink(entry, inside(link).c_str());
    if (archive_write_header(out.a, entry) < ARCHIVE_WARN) throw Error(archive_error_string(out.a));
    const void* block;
    size_t size;
    la_int64_t offset;
    while ((r = archive_read_data_block(in.a, &block, &size, &offset)) == ARCHIVE_OK) {
      total += size;
      if (total > unpack_cap) throw Error("архив распаковывается в слишком большой объём");
      if (archive_write_data_block(out.a, block, size, offset) < ARCHIVE_WARN)
        throw Error(archive_error_string(out.a));
    }
    if (r != ARCHIVE_EOF) throw Error(archive_error_string(in.a));
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) throw Error(archive_error_string(out.a));
  }
  if (archive_write_close(out.a) != ARCHIVE_OK) throw Error(archive_error_string(out.a));
}

}  // namespace

json github(const Net& net, std::string_view url) {
  auto http = net.client(url);
  Response r;
  try {
    r = http.fetch(Request{"GET", {{"user-agent", "tovo-code"}}, ""}, {}, answer_limit);
  } catch (const HttpError&) {
    throw Error(unreachable);
  }
  if (r.status < 200 || r.status > 299)
    throw Error(fmt::format("GitHub ответил кодом {}. Повторите позже или укажите путь к движку",
                            r.status));
  auto value = r.truncated ? json(json::value_t::discarded) : record::outside(r.body);
  if (value.is_discarded()) throw Error("Ответ GitHub не разобран");
  return value;
}

std::optional<Offer> build(const json& release) {
  if (!release.is_object()) return std::nullopt;
  auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return std::nullopt;
  for (const auto& asset : *assets) {
    if (!asset.is_object()) continue;
    auto name = record::text_member(asset, "name");
    // A name with a slash could lead the archive's write out of its folder.
    if (name.size() <= 5 || name.compare(0, 6, "llama-") != 0 ||
        name.find('/') != std::string::npos)
      continue;
    if (!ends_with(name, std::string(suffix) + ".zip") &&
        !ends_with(name, std::string(suffix) + ".tar.gz"))
      continue;
    auto digest = record::text_member(asset, "digest");
    if (digest.size() <= 6 || digest.compare(0, 7, "sha256:") != 0) return std::nullopt;
    Offer offer;
    offer.version = record::text_member(release, "tag_name");
    offer.source = "github.com/ggml-org/llama.cpp";
    offer.url = record::text_member(asset, "browser_download_url");
    offer.name = name;
    offer.sha256 = digest.substr(7);
    auto size = asset.find("size");
    if (size != asset.end() && size->is_number_unsigned()) offer.size = size->get<uint64_t>();
    return offer;
  }
  return std::nullopt;
}

Offer offer(const Net& net, std::string_view api) {
  auto list = github(net, fmt::format("{}{}?per_page=15", api, releases));
  if (list.is_array())
    for (const auto& release : list)
      if (auto found = build(release)) return *found;
  throw Error(
      "В последних выпусках llama.cpp нет сборки для этой системы. Установите движок сами и "
      "укажите путь");
}

fs::path install(const Net& net, const fs::path& data, std::string_view version,
                 std::string_view api) {
  bool good = !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-';
  });
  if (!good) throw Error("Неверная версия движка");
  auto release = github(net, fmt::format("{}{}/tags/{}", api, releases, version));
  auto found = build(release);
  if (!found) throw Error(fmt::format("В выпуске {} нет сборки для этой системы", version));
  net.check(found->url);

  // The archive is streamed into the fresh folder it unpacks in, so it is never held whole.
  auto temp = data / fmt::format("engine-{}", new_id());
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) throw Error(ec.message());
  auto archive_path = temp / found->name;
  std::string digest;
  try {
    digest = download(net, found->url, archive_path, found->size ? found->size : download_cap);
  } catch (...) {
    remove_tree(temp);
    throw;
  }
  if (digest != found->sha256) {
    remove_tree(temp);
    throw Error("Контрольная сумма не совпала, файл удалён. Повторите установку");
  }
  try {
    unpack(archive_path, temp);
  } catch (const std::exception& e) {
    remove_tree(temp);
    throw Error("Архив движка не распаковался", e);
  }
  fs::remove(archive_path, ec);
  remove_tree(data / "engine");
  fs::rename(temp, data / "engine", ec);
  if (ec) throw Error(ec.message());
  auto program = installed(data);
  if (!program) throw Error("В архиве нет llama-server");
  verify(*program);
  return *program;
}

}  // namespace tovo::engine
