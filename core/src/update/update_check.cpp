// The update check: the manifest, the download, the minisign signature and the unpacking
// into a version folder.
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/app.h"
#include "base/net.h"
#include "base/record.h"
#include "update/update.h"

namespace tovo {

namespace update {
struct Package {
  std::string url;
  std::string signature;
};
// platforms stays raw JSON until find() has checked that it is an object and read each entry as a
// Package.
struct Manifest {
  std::string version;
  std::string notes;
  nlohmann::json platforms;
};
}  // namespace update

namespace record {

template <>
struct Shaped<update::Package> {
  static const Shape<update::Package>& get() {
    using update::Package;
    static const Shape<Package> shape{
        "Package", false, {field<&Package::url>("url"), field<&Package::signature>("signature")}};
    return shape;
  }
};

template <>
struct Shaped<update::Manifest> {
  static const Shape<update::Manifest>& get() {
    using update::Manifest;
    static const Shape<Manifest> shape = [] {
      Shape<Manifest> s{"Manifest", false,
                        {field<&Manifest::version>("version"), field<&Manifest::notes>("notes"),
                         field<&Manifest::platforms>("platforms")}};
      // The index follows the order of the list above: a field put before notes would shift which
      // one may be absent.
      s.fields[1].optional = true;  // notes may be left out
      return s;
    }();
    return shape;
  }
};

}  // namespace record

namespace update {

namespace fs = std::filesystem;

namespace {

#ifndef TOVO_UPDATE_URL
#define TOVO_UPDATE_URL ""
#endif
#ifndef TOVO_UPDATE_KEY
#define TOVO_UPDATE_KEY ""
#endif

// An unpacked update is a program and its page, far below these.
constexpr uint64_t unpacked_cap = 2ull << 30;
constexpr size_t entries_cap = 100'000;
constexpr size_t bundle_json_cap = 1 << 20;

const char* mismatch = "Подпись обновления не совпала, оно не установлено";

// The lines of a text file, without their line ends.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// The decoded bytes of a line of Base64 (no UTF-8 required); none when it is not Base64.
std::optional<std::string> raw64(std::string_view line) {
  line = trim(line);
  // Room for the decoded bytes, rounded up: a key line of 56 characters gets 56 / 4 * 3 + 3 = 45
  // bytes for its 42, and n cuts off the rest.
  std::string out(line.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character without reporting an
  // error, so the comparison with the line's end is what refuses trailing text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), line.data(),
                        line.size(), nullptr, &n, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != line.data() + line.size())
    return std::nullopt;
  out.resize(n);
  return out;
}

// Standard Base64 of a trimmed text taken as UTF-8 text; throws the decoder's complaint.
std::string base64(std::string_view text) {
  auto out = raw64(text);
  if (!out) throw Error("неверный Base64");
  if (!valid_utf8(*out)) throw Error("текст не в UTF-8");
  return *out;
}

struct PublicKey {
  std::string id;  // 8 bytes
  std::string pk;  // 32 bytes
};

// The comment line may be absent. The decoded key line is 2 bytes of algorithm, 8 of key id and 32
// of key, 42 together, cut apart at offsets 2 and 10.
PublicKey parse_key(std::string_view text) {
  auto ls = lines(text);
  size_t i = 0;
  if (i < ls.size() && ls[i].starts_with("untrusted comment:")) ++i;
  if (i >= ls.size()) throw Error("Ключ проверки испорчен: нет строки ключа");
  auto bytes = raw64(ls[i]);
  if (!bytes || bytes->size() != 42) throw Error("Ключ проверки испорчен: неверная длина ключа");
  if (bytes->compare(0, 2, "Ed") != 0) throw Error("Ключ проверки испорчен: неизвестный алгоритм");
  return {bytes->substr(2, 8), bytes->substr(10, 32)};
}

// The library takes no length for the signature or the key and reads 64 and 32 bytes, so callers
// must have checked both sizes.
bool ed25519(std::string_view sig, std::string_view message, const std::string& pk) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(pk.data())) == 0;
}

// Whether an archive entry's path stays inside the folder it is unpacked into.
bool inside(const fs::path& p) {
  // Expects a normalised path, where ".." can remain only at the front: "a/../b" has become "b"
  // and passes, "a/../../b" has become "../b" and is refused.
  if (p.empty() || p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

// Whether every link of the unpacked tree leads to a place inside it, resolved through the
// tree as it now is: a link's text alone cannot tell, since a link in its way (one to "..",
// say) changes where it leads.
bool links_stay_inside(const fs::path& into) {
  std::error_code ec;
  auto root = fs::canonical(into, ec);
  if (ec) return false;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec) || ec) continue;
    auto target = fs::weakly_canonical(it->path(), ec);
    if (ec) return false;
    // Paths are compared part by part. For a root ending in part-1, a target under part-10 differs
    // at that part and is refused, where a comparison of plain text would accept it.
    auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (r != root.end()) return false;
  }
  return !ec;
}

// Unpacks the tar.gz bytes into `into`, refusing entries that would land outside it.
void extract(const std::string& bytes, const fs::path& into) {
  auto fail = [] { throw Error("Обновление не распаковалось"); };
  std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_disk_new(), archive_write_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) fail();
  uint64_t total = 0;
  size_t entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(in.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK || ++entries > entries_cap) fail();
    const char* name = archive_entry_pathname(e);
    if (!name) fail();
    fs::path rel = fs::path(name).lexically_normal();
    if (rel == "." || rel == "./") continue;
    if (!inside(rel)) fail();
    // A symbolic link counts from its own folder: at bin/x the target ../lib/y gives lib/y and
    // passes, ../../y gives ../y and fails. The finished tree is examined again, as links can lead
    // through one another.
    if (const char* link = archive_entry_symlink(e); link && archive_entry_filetype(e) == AE_IFLNK) {
      fs::path target(link);
      if (target.is_absolute() || !inside((rel.parent_path() / target).lexically_normal())) fail();
    }
    // A hard link names its target from the archive's root, not from its own folder. It is
    // rewritten to start at `into`, as a relative path would count from the working directory.
    if (const char* hard = archive_entry_hardlink(e)) {
      fs::path target = fs::path(hard).lexically_normal();
      if (!inside(target)) fail();
      archive_entry_set_hardlink(e, (into / target).c_str());
    }
    archive_entry_set_pathname(e, (into / rel).c_str());
    if (archive_write_header(out.get(), e) != ARCHIVE_OK) fail();
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      rc = archive_read_data_block(in.get(), &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) fail();
      // Counts the bytes as they come out, over all entries, so an archive that swells stops at
      // the cap whatever sizes its headers give.
      total += size;
      if (total > unpacked_cap) fail();
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) fail();
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) fail();
  }
  // Closing applies what libarchive puts off to the end, such as folder times, and its error would
  // be lost in the deleter. The links are examined after it, when the tree is final.
  if (archive_write_close(out.get()) != ARCHIVE_OK) fail();
  if (!links_stay_inside(into)) fail();
}

// The package URL resolved against the manifest URL.
std::string resolve(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> h(curl_url(), curl_url_cleanup);
  // The second URL set on the same handle is resolved against the first: with a manifest at
  // /a/m.json, "b.tgz" becomes /a/b.tgz, and a full URL replaces it.
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), 0);
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(h.get(), CURLUPART_URL, &text, 0);
  if (rc != CURLUE_OK) throw Error("Адрес архива не разобран", Error(curl_url_strerror(rc)));
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

Source Source::default_source() {
  Source s{TOVO_UPDATE_URL, TOVO_UPDATE_KEY};
#ifdef TOVO_UPDATE_SEAMS
  if (const char* url = std::getenv("TOVO_UPDATE_URL")) s.url = url;
  if (const char* key = std::getenv("TOVO_UPDATE_KEY")) s.key = key;
#endif
  return s;
}

Limits Limits::from_environment() {
  Limits l;
#ifdef TOVO_UPDATE_SEAMS
  if (const char* text = std::getenv("TOVO_UPDATE_LIMITS")) {
    long v[5] = {0, 0, 0, 0, 0};
    if (std::sscanf(text, "%ld,%ld,%ld,%ld,%ld", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5) {
      l.manifest = std::chrono::milliseconds(v[0]);
      l.poll = std::chrono::milliseconds(v[1]);
      l.first_polls = static_cast<int>(v[2]);
      l.later_polls = static_cast<int>(v[3]);
      l.helper_lock = std::chrono::milliseconds(v[4]);
    }
  }
#endif
  return l;
}

// ---- Whether and how a check runs ----

bool begin_check(App& app, bool manual) {
  auto& u = app.updater;
  // Phase and time are tested and changed in one hold of both locks, so two callers cannot both
  // start a check. Taking the locks in the opposite order elsewhere could deadlock.
  std::lock_guard status_lock(u.mu_);
  std::lock_guard last_lock(u.last_mu_);
  const auto& phase = u.status_.phase;
  if (phase == "ready" || phase == "downloading" || phase == "checking") return false;
  int64_t now = now_ms();
  // The gap runs from the start of the last check, a manual one included: after one at 1,000,000,
  // an automatic check is refused at 1,599,999 and runs at 1,600,000.
  if (!manual && now - u.last_ < auto_gap_ms) return false;
  u.last_ = now;
  // Written directly, since set() would lock mu_ again.
  u.status_.phase = "checking";
  u.status_.error.clear();
  return true;
}

void check(std::shared_ptr<App> app, bool manual) {
  auto attached = app->updater.attached();
  if (!attached) return;
  // An automatic check ends quietly here; a manual one without an address goes on, so that find()
  // can report it.
  if (!manual && (attached->source.url.empty() || app->net->local_only())) return;
  if (!begin_check(*app, manual)) return;
  app->changed("update");
  try {
    auto staged = find(*app, attached->source, manual);
    set(*app, [&](Status& s) {
      if (staged) {
        s.phase = "ready";
        s.version = *staged;
      } else {
        s.phase = manual ? "uptodate" : "idle";
      }
    });
  } catch (const std::exception& e) {
    auto text = error_text(e);
    set(*app, [&](Status& s) {
      s.phase = "error";
      s.error = text;
    });
  }
}

std::optional<std::string> find(App& app, const Source& source, bool manual) {
  if (source.url.empty()) throw Error("В этой сборке не задан адрес обновлений");
  auto attached = app.updater.attached();
  if (!attached) return std::nullopt;
  const auto& running = attached->bundle;
  auto body = get(app, source.url, manifest_cap, app.updater.limits().manifest);
  Manifest manifest;
  std::map<std::string, Package> packages;
  try {
    manifest = record::from_text<Manifest>(body);
    if (!manifest.platforms.is_object())
      throw Error(record::invalid_type(manifest.platforms, "a map").text());
    // Every entry is converted, so a malformed one for another platform refuses the whole
    // manifest.
    for (const auto& [key, value] : manifest.platforms.items())
      packages[key] = record::from_value<Package>(value);
  } catch (const Error& e) {
    throw Error("Сервер обновлений ответил непонятно", e);
  }
  const auto& version = manifest.version;
  // The version later names a folder under updates/. number() lets through only digits, dots and
  // plus signs, so the name cannot lead elsewhere.
  if (!number(version)) throw Error("Сервер обновлений назвал непонятную версию");
  auto package = packages.find(platform);
  if (package == packages.end() || !newer(version)) return std::nullopt;
  Saved saved = load(app.dir);
  if (std::find(saved.failed.begin(), saved.failed.end(), version) != saved.failed.end()) {
    // An automatic check passes over a failed version in silence; a user who asked is told why
    // nothing comes.
    if (!manual) return std::nullopt;
    throw Error(fmt::format("Версия {} на этом компьютере не запустилась. Ждём следующую", version));
  }
  ready_place(running, app.dir);
  bool present = false;
  try {
    // A version folder from an earlier check is used again when its bundle passes genuine();
    // unpack() renames a folder into place only after the signature has matched.
    genuine(bundle_in(home(app.dir) / version), running, version);
    present = true;
  } catch (const Error&) {
    // Not there or not whole: downloaded afresh.
  }
  if (!present) {
    set(app, [&](Status& s) {
      s.phase = "downloading";
      s.version = version;
      s.notes = manifest.notes;
    });
    auto url = resolve(source.url, package->second.url);
    auto archive = get(app, url, archive_cap);
    const auto& signature = package->second.signature;
    // The job refers to locals of this function, so it must end before they do: get() waits for
    // it.
    app.pool
        .submit([&] { unpack(archive, signature, source.key, app.dir, running, version); })
        .get();
  }
  // Recorded only once the folder is in place, because begin() hands a staged version to the
  // helper. Clearing held lets the next start install it.
  saved.staged = version;
  saved.held = false;
  save(app.dir, saved);
  return version;
}

// ---- Fetching ----

std::string get(App& app, std::string_view url, size_t cap,
                std::optional<std::chrono::milliseconds> limit) {
  Http client = app.net->client(url);
  if (client.url().scheme() != "https" && !is_loopback(client.url()))
    throw Error("Обновления берутся только по https");
  Request request;
  request.headers = {{"cache-control", "no-cache"}};
  std::string body;
  bool head = false;
  long status = 0;
  Sink sink;
  sink.head = [&](const Response& r) {
    head = true;
    status = r.status;
    return status >= 200 && status <= 299;
  };
  sink.body = [&](std::string_view piece) {
    // Tested before appending, so the collected body never grows past the cap, whatever length the
    // server announced.
    if (body.size() + piece.size() > cap) throw Error("Ответ сервера обновлений слишком велик");
    body.append(piece);
    return true;
  };
  auto deadline = limit ? Clock::now() + *limit : no_deadline;
  try {
    client.send(request, sink, {}, deadline);
  } catch (const HttpError& e) {
    if (!head) throw Error("Нет связи с сервером обновлений", e);
    throw Error("Загрузка прервалась", e);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::stopped) throw Error("Сервер обновлений не ответил");
    throw;
  }
  if (status < 200 || status > 299) throw Error(fmt::format("Сервер обновлений ответил {}", status));
  return body;
}

// ---- Verifying and unpacking ----

void verify(std::string_view bytes, std::string_view signature, std::string_view key) {
  if (sodium_init() < 0) throw Error(mismatch);
  std::string key_text;
  try {
    // Key and signature are each Base64 of a whole text file, whose own lines hold Base64 again,
    // hence the second decoding by raw64().
    key_text = base64(key);
  } catch (const Error& e) {
    throw Error("Ключ проверки испорчен", e);
  }
  PublicKey pk = parse_key(key_text);
  std::string sig_text;
  try {
    sig_text = base64(signature);
  } catch (const Error&) {
    throw Error(mismatch);
  }
  auto ls = lines(sig_text);
  if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") ||
      !ls[2].starts_with("trusted comment: "))
    throw Error(mismatch);
  auto sig = raw64(ls[1]);
  auto global = raw64(ls[3]);
  // Only the prehashed form ("ED"); the legacy form ("Ed") signs the whole file directly.
  if (!sig || sig->size() != 74 || sig->compare(0, 2, "ED") != 0 || !global || global->size() != 64)
    throw Error(mismatch);
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. A signature made with
  // another key is refused here by its id.
  if (sig->substr(2, 8) != pk.id) throw Error(mismatch);
  unsigned char hash[crypto_generichash_BYTES_MAX];
  // The full 64-byte length matters: BLAKE2b takes the output length into the hash, so a shorter
  // one is a different hash and the signature would not match.
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  std::string_view sig64 = std::string_view(*sig).substr(10, 64);
  if (!ed25519(sig64, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash), pk.pk))
    throw Error(mismatch);
  // The prefix "trusted comment: " has 17 characters and is not signed. The second signature
  // covers the 64 signature bytes and the comment's text, which ties the comment to this archive.
  std::string trusted = std::string(sig64) + std::string(ls[2].substr(17));
  if (!ed25519(*global, trusted, pk.pk)) throw Error(mismatch);
}

void unpack(const std::string& archive, std::string_view signature, std::string_view key,
            const fs::path& data, const fs::path& running, const std::string& version) {
  // Comes first, so that nothing is written or parsed as an archive before the signature has
  // matched.
  verify(archive, signature, key);
  // A part folder left by a killed process is not the staged one, so a later begin() can remove
  // it.
  auto part = home(data) / ("part-" + new_id());
  std::error_code ec;
  fs::create_directories(part, ec);
  if (ec) throw Error(ec.message());
  try {
    extract(archive, part);
    auto app = bundle_in(part);
    genuine(app, running, version);
    auto target = home(data) / version;
    // A rename cannot replace a folder that has content, so an old copy goes first. The whole part
    // folder becomes the version folder, with the bundle one level down, where bundle_in() looks.
    fs::remove_all(target, ec);
    fs::rename(part, target, ec);
    if (ec) throw Error(ec.message());
  } catch (...) {
    fs::remove_all(part, ec);
    throw;
  }
}

void genuine(const fs::path& unpacked, const fs::path& running, const std::string& version) {
  // The manifest itself is not signed, so this keeps a correctly signed older archive from passing
  // under a newer number. The texts must be equal: "+1.2.3" does not match "1.2.3".
  if (plist(unpacked, version_key) != version) throw Error("Версия в архиве не та, что назвал сервер");
  if (plist(unpacked, id_key) != plist(running, id_key)) throw Error("В архиве другое приложение");
}

std::string plist(const fs::path& bundle, std::string_view key) {
  // An absent file, a wrong shape and a value that is not text share this error; for a version
  // folder, find() answers it with a fresh download.
  auto missing = [&] { return Error(fmt::format("В приложении нет {}", key)); };
  UniqueFd fd = open_regular(bundle / "bundle.json");
  if (!fd) throw missing();
  auto text = read_fd(fd.get(), bundle_json_cap);
  if (text.error) throw missing();
  auto value = record::outside(text.text);
  if (!value.is_object()) throw missing();
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_string()) throw missing();
  return std::string(trim(it->get<std::string>()));
}

}  // namespace update
}  // namespace tovo
