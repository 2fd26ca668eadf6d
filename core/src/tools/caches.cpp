#include "tools/caches.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/record.h"
#include "tools/beneath.h"

namespace tovo::caches {

namespace fs = std::filesystem;

namespace {

// Content past this size does not land: no package npm or cargo fetches comes near it, and checking
// it would cost a read of all of it.
constexpr off_t kMaxContent = off_t(1) << 30;
// An index cache file past this size is not read: the largest crates' hold a few megabytes.
constexpr size_t kMaxIndexFile = 64 << 20;

struct Algorithm {
  std::string_view name;
  size_t hex;  // length of the hex digest
};
constexpr std::array<Algorithm, 4> algorithms = {{{"sha1", 40}, {"sha256", 64}, {"sha384", 96}, {"sha512", 128}}};

bool lower_hex(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A name a command may have given a folder that stands for itself: not empty, no "." or "..", no
// hidden name (the landing's own temporary files begin with a dot).
bool plain(std::string_view name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos;
}

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes what `fd` gives from its start to its end; with `copy_to`, writes it there too. None when
// a read or write fails.
std::optional<std::string> hash_fd(int fd, std::string_view algorithm, int copy_to = -1) {
  const EVP_MD* md = EVP_get_digestbyname(std::string(algorithm).c_str());
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  if (lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return std::nullopt;
    if (copy_to >= 0 && write_all(copy_to, std::string_view(buf.data(), static_cast<size_t>(n))) != 0)
      return std::nullopt;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return std::nullopt;
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Opens the folder `rel` below the open folder `base`, making each missing folder on the way; no
// link is followed and `base` is never left.
UniqueFd make_beneath(int base, const fs::path& rel) {
  UniqueFd at(fcntl(base, F_DUPFD_CLOEXEC, 3));
  if (!at) land::fail(errno);
  for (auto& part : rel) {
    if (!plain(part.string())) land::fail(EINVAL);
    if (mkdirat(at.get(), part.c_str(), 0755) != 0 && errno != EEXIST) land::fail(errno);
    at.reset(land::open_folder(at.get(), part.c_str()));
    if (!at) land::fail(errno);
  }
  return at;
}

// One landing over a cache's upper and real folders.
class Lander {
 public:
  Lander(int real, const fs::path& real_path, Landed& out) : real_(real), real_path_(real_path), out_(out) {}

  // Lands the file `name` of the upper folder `from` at `rel`/`name` of the real cache when its
  // bytes hash to `hex` by `algorithm`.
  void offer(int from, const std::string& name, const fs::path& rel, std::string_view algorithm, std::string_view hex) {
    auto path = real_path_ / rel / name;
    try {
      UniqueFd src(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      if (!src) return;  // a whiteout, a link or nothing: never content
      struct stat st {};
      if (fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxContent) return;
      // A file the overlay copied up only in part holds none of its bytes.
      if (land::overlay_attr(from, name.c_str(), "metacopy")) return;
      if (hash_fd(src.get(), algorithm) != hex) {
        ++out_.refused;
        return;
      }
      UniqueFd dir = make_beneath(real_, rel);
      if (land::stat_at(dir.get(), name.c_str())) return;  // there already: never replaced
      std::string aside = fmt::format(".tovo-landing-{}", new_id());
      UniqueFd dst(openat(dir.get(), aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!dst) land::fail(errno);
      // What lands is what was hashed on the way, whatever the first read saw.
      bool same = hash_fd(src.get(), algorithm, dst.get()) == hex;
      int err = !same ? 0 : linkat(dir.get(), aside.c_str(), dir.get(), name.c_str(), 0) == 0 ? 0 : errno;
      unlinkat(dir.get(), aside.c_str(), 0);
      if (!same) {
        ++out_.refused;
      } else if (err == 0) {
        ++out_.landed;
      } else if (err != EEXIST) {
        land::fail(err);
      }
    } catch (const std::exception& e) {
      out_.failed.push_back(fmt::format("{} ({})", path.string(), error_text(e)));
    }
  }

  int real() const { return real_; }

 private:
  int real_;
  fs::path real_path_;
  Landed& out_;
};

// The entries of a folder of the upper layer that are folders with plain names, opened.
std::vector<std::pair<std::string, UniqueFd>> folders_in(int at) {
  std::vector<std::pair<std::string, UniqueFd>> out;
  for (auto& n : land::names_in(at)) {
    if (!plain(n)) continue;
    UniqueFd fd(land::open_folder(at, n.c_str()));
    if (fd) out.emplace_back(n, std::move(fd));
  }
  return out;
}

// npm's content: content-v2/<algorithm>/<2 hex>/<2 hex>/<rest of the hex digest>.
void land_npm(int upper, Lander& lander) {
  UniqueFd content(land::open_folder(upper, "content-v2"));
  if (!content) return;
  for (auto& [algo, algo_fd] : folders_in(content.get()))
    for (auto& [a, a_fd] : folders_in(algo_fd.get()))
      for (auto& [b, b_fd] : folders_in(a_fd.get()))
        for (auto& rest : land::names_in(b_fd.get())) {
          fs::path rel = fs::path("content-v2") / algo / a / b;
          if (auto d = content_name(rel / rest)) lander.offer(b_fd.get(), rest, rel, d->algorithm, d->hex);
        }
}

// cargo's downloads: cache/<index>/<name>-<version>.crate, checked against the real registry's
// index/<index>/.cache.
void land_crates(int upper, Lander& lander) {
  UniqueFd cache(land::open_folder(upper, "cache"));
  if (!cache) return;
  for (auto& [index, index_fd] : folders_in(cache.get())) {
    UniqueFd entries(land::open_beneath(lander.real(), fs::path("index") / index / ".cache"));
    if (!entries) continue;  // the user's cargo never read this registry's index
    for (auto& file : land::names_in(index_fd.get())) {
      for (auto& [name, version] : crate_names(file)) {
        auto where = index_path(name);
        UniqueFd folder(land::open_beneath(entries.get(), where.parent_path()));
        if (!folder) continue;
        // Read with no link followed and without waiting on a pipe.
        UniqueFd fd(openat(folder.get(), where.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto bytes = read_fd(fd.get(), kMaxIndexFile);
        if (bytes.error != 0) continue;
        if (auto sum = index_checksum(bytes.text, name, version)) {
          lander.offer(index_fd.get(), file, fs::path("cache") / index, "sha256", *sum);
          break;
        }
      }
    }
  }
}

}  // namespace

Mounts mounts(const std::vector<sandbox::Place>& caches, const std::vector<fs::path>& taken, const fs::path& data) {
  Mounts m;
  std::vector<fs::path> candidates;
  std::vector<std::pair<sandbox::Place, fs::path>> found;  // each existing place and its real path
  for (auto& c : caches) {
    auto e = sandbox::look(c.path);
    if (!e) continue;
    found.emplace_back(c, e->path);
    auto folder = e->folder ? e->path : e->path.parent_path();
    bool overlaps = within(data, folder) || std::any_of(taken.begin(), taken.end(), [&](auto& t) {
                      return within(folder, t) || within(t, folder);
                    });
    if (!overlaps && std::find(candidates.begin(), candidates.end(), folder) == candidates.end())
      candidates.push_back(folder);
  }
  for (auto& f : candidates)
    if (std::none_of(candidates.begin(), candidates.end(), [&](auto& g) { return g != f && within(f, g); }))
      m.overlaid.push_back(f);
  for (auto& [place, real] : found) {
    auto under = [&](auto& folder) { return within(real, folder); };
    if (std::any_of(m.overlaid.begin(), m.overlaid.end(), under) || std::any_of(taken.begin(), taken.end(), under))
      m.writable.push_back(place);
  }
  return m;
}

Landed land(const std::vector<land::Layer>& layers, const fs::path& home) {
  Landed out;
  if (home.empty() || !home.is_absolute()) return out;
  enum class Kind { npm, crates };
  const std::pair<const char*, Kind> roots[] = {{".npm/_cacache", Kind::npm}, {".cargo/registry", Kind::crates}};
  for (auto& [name, kind] : roots) {
    auto root = sandbox::look(home / name);
    if (!root || !root->folder) continue;
    auto layer = std::find_if(layers.begin(), layers.end(), [&](auto& l) { return within(root->path, l.real); });
    if (layer == layers.end()) continue;
    try {
      auto inner = root->path.lexically_relative(layer->real);
      UniqueFd upper_base(open(layer->upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!upper_base) land::fail(errno);
      UniqueFd upper(land::open_beneath(upper_base.get(), inner));
      if (!upper) {
        if (errno == ENOENT) continue;  // the command wrote nothing there
        land::fail(errno);
      }
      UniqueFd real_base(open(layer->real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!real_base) land::fail(errno);
      UniqueFd real = land::open_beneath_or_throw(real_base.get(), inner);
      Lander lander(real.get(), root->path, out);
      if (kind == Kind::npm)
        land_npm(upper.get(), lander);
      else
        land_crates(upper.get(), lander);
    } catch (const std::exception& e) {
      out.failed.push_back(fmt::format("{} ({})", root->path.string(), error_text(e)));
    }
  }
  return out;
}

std::optional<Digest> content_name(const fs::path& rel) {
  std::vector<std::string> parts;
  for (auto& p : rel) parts.push_back(p.string());
  if (parts.size() != 5 || parts[0] != "content-v2") return std::nullopt;
  auto algo = std::find_if(algorithms.begin(), algorithms.end(), [&](auto& a) { return a.name == parts[1]; });
  if (algo == algorithms.end()) return std::nullopt;
  std::string hex = parts[2] + parts[3] + parts[4];
  if (parts[2].size() != 2 || parts[3].size() != 2 || hex.size() != algo->hex || !lower_hex(hex)) return std::nullopt;
  return Digest{std::string(algo->name), hex};
}

fs::path index_path(std::string_view name) {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  switch (key.size()) {
    case 1:
      return fs::path("1") / key;
    case 2:
      return fs::path("2") / key;
    case 3:
      return fs::path("3") / key.substr(0, 1) / key;
    default:
      return fs::path(key.substr(0, 2)) / key.substr(2, 2) / key;
  }
}

std::optional<std::string> index_checksum(std::string_view bytes, std::string_view name, std::string_view version) {
  // One byte of the cache's format (3), four of the index's schema, then NUL-ended texts: the index
  // file's own version, then a version and its JSON entry for each version.
  if (bytes.size() < 5 || bytes[0] != 3) return std::nullopt;
  bytes.remove_prefix(5);
  auto next = [&]() -> std::optional<std::string_view> {
    auto end = bytes.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    auto text = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    return text;
  };
  if (!next()) return std::nullopt;
  while (auto listed = next()) {
    auto entry = next();
    if (!entry) return std::nullopt;
    auto json = record::outside(*entry, 8);
    if (record::text_member(json, "name") != name || record::text_member(json, "vers") != version) continue;
    auto sum = record::text_member(json, "cksum");
    if (sum.size() != 64 || !lower_hex(sum)) return std::nullopt;
    return sum;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> crate_names(std::string_view file) {
  std::vector<std::pair<std::string, std::string>> out;
  constexpr std::string_view suffix = ".crate";
  if (file.size() <= suffix.size() || file.substr(file.size() - suffix.size()) != suffix) return out;
  auto stem = file.substr(0, file.size() - suffix.size());
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  for (size_t dash = stem.find('-'); dash != std::string_view::npos; dash = stem.find('-', dash + 1)) {
    auto name = stem.substr(0, dash), version = stem.substr(dash + 1);
    if (name.empty() || version.empty() || version[0] < '0' || version[0] > '9') continue;
    if (!std::all_of(name.begin(), name.end(), name_char)) continue;
    out.emplace_back(name, version);
  }
  return out;
}

}  // namespace tovo::caches
