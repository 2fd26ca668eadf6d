// The package caches the net cage writes: through overlays, and only content named by its own
// checked hash reaches the user's caches. The rows through run_command use real bubblewrap, the
// cage helper and pasta, and npm's own cache module to write npm's cache in the cage.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lib.h"
#include "base/proc.h"
#include "platform/sandbox.h"
#include "support/procs.h"
#include "support/support.h"
#include "tools/caches.h"
#include "tools/land.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using test::kLong;  // never the limit that ends a test

constexpr const char* kIndex = "index.crates.io-1949cf8c6b5b557f";

std::string digest(const char* algorithm, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_get_digestbyname(algorithm), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// One of cargo's index cache files: format 3, index schema 2, the index file's version, then each
// version and its JSON entry.
std::string index_file(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out("\x03\x02\x00\x00\x00", 5);
  out += "\"etag-1\"";
  out += '\0';
  for (auto& [version, json] : entries) {
    out += version;
    out += '\0';
    out += json;
    out += '\0';
  }
  return out;
}

std::string entry(std::string_view name, std::string_view version, std::string_view sum) {
  return fmt::format(R"({{"name":"{}","vers":"{}","deps":[],"cksum":"{}","features":{{}},"yanked":false}})", name,
                     version, sum);
}

// A path of npm's content for the digest (hex).
std::string content(const char* algorithm, const std::string& hex) {
  return fmt::format("content-v2/{}/{}/{}/{}", algorithm, hex.substr(0, 2), hex.substr(2, 2), hex.substr(4));
}

TEST(Caches, NpmContentIsKnownByAPathSpellingItsDigest) {
  auto sha512 = digest("sha512", "x"), sha1 = digest("sha1", "x");
  struct Row {
    std::string rel;
    std::optional<std::string> algorithm;
  } rows[] = {
      {content("sha512", sha512), "sha512"},
      {content("sha1", sha1), "sha1"},
      {content("sha256", digest("sha256", "x")), "sha256"},
      // A digest of another length than its algorithm's, or not in lower-case hex.
      {content("sha512", sha1), std::nullopt},
      {content("sha1", sha512), std::nullopt},
      {fmt::format("content-v2/sha1/{}/{}/{}", sha1.substr(0, 2), sha1.substr(2, 2), "X" + sha1.substr(5)),
       std::nullopt},
      // The right digest in the wrong places: segments of other lengths, deeper, elsewhere.
      {fmt::format("content-v2/sha1/{}/{}/{}", sha1.substr(0, 3), sha1.substr(3, 1), sha1.substr(4)), std::nullopt},
      {content("sha1", sha1) + "/more", std::nullopt},
      {fmt::format("index-v5/{}/{}/{}", sha1.substr(0, 2), sha1.substr(2, 2), sha1.substr(4)), std::nullopt},
      {content("md5", digest("md5", "x")), std::nullopt},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.rel);
    auto d = caches::content_name(r.rel);
    ASSERT_EQ(d.has_value(), r.algorithm.has_value());
    if (d) {
      EXPECT_EQ(d->algorithm, *r.algorithm);
    }
  }
  EXPECT_EQ(caches::content_name(content("sha512", sha512))->hex, sha512);
}

TEST(Caches, CrateChecksumIsTheIndexEntryOfThatNameAndVersion) {
  auto one = digest("sha256", "one"), two = digest("sha256", "two");
  auto good = index_file({{"1.0.0", entry("serde", "1.0.0", one)}, {"1.0.1", entry("serde", "1.0.1", two)}});
  EXPECT_EQ(caches::index_checksum(good, "serde", "1.0.1"), two);
  EXPECT_EQ(caches::index_checksum(good, "serde", "1.0.0"), one);
  struct Row {
    std::string what, bytes, name, version;
  } refused[] = {
      {"another version", good, "serde", "1.0.2"},
      {"another case of the name", good, "Serde", "1.0.0"},
      {"another cache format", "\x02" + good.substr(1), "serde", "1.0.0"},
      {"cut short", good.substr(0, good.size() - 1), "serde", "1.0.1"},
      {"a checksum that is no SHA-256", index_file({{"1.0.0", entry("serde", "1.0.0", one.substr(1))}}), "serde",
       "1.0.0"},
      {"an entry that is no JSON", index_file({{"1.0.0", "{\"name\":\"serde\",\"vers\":\"1.0.0\""}}), "serde", "1.0.0"},
      {"an entry nested past the bound",
       index_file({{"1.0.0", fmt::format(R"({{"name":"serde","vers":"1.0.0","cksum":"{}","x":{}{}}})", one,
                                         std::string(200, '['), std::string(200, ']'))}}),
       "serde", "1.0.0"},
      {"nothing", "", "serde", "1.0.0"},
  };
  for (auto& r : refused) EXPECT_EQ(caches::index_checksum(r.bytes, r.name, r.version), std::nullopt) << r.what;

  using Names = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(caches::crate_names("serde-1.0.0.crate"), (Names{{"serde", "1.0.0"}}));
  EXPECT_EQ(caches::crate_names("foo-bar-2-1.0.0-beta.1.crate"),
            (Names{{"foo-bar", "2-1.0.0-beta.1"}, {"foo-bar-2", "1.0.0-beta.1"}}));
  EXPECT_EQ(caches::crate_names("serde-1.0.0.tar"), Names{});
  EXPECT_EQ(caches::crate_names("../x-1.0.0.crate"), Names{});
  for (auto [name, path] :
       std::map<std::string, std::string>{{"a", "1/a"}, {"ab", "2/ab"}, {"Syn", "3/s/syn"}, {"Serde", "se/rd/serde"}})
    EXPECT_EQ(caches::index_path(name), fs::path(path)) << name;
}

// Which caches the net cage writes, and through which overlays: never one that holds the project
// or the data folder, nor a place a link leads out of its cache.
TEST(Caches, OnlyCachesUnderAnOverlayAreWritable) {
  test::TempDir tmp{"caches-mounts"};
  auto home = tmp.path / "home";
  for (auto f : {".cargo/registry/src/x", ".npm/_cacache", "proj", "data"}) fs::create_directories(home / f);
  test::write(home / ".cargo/.package-cache", "");
  test::write(home / ".bashrc", "");
  fs::create_symlink(home / ".bashrc", home / ".cargo/.global-cache");
  std::vector<sandbox::Place> places;
  for (auto c : {".cargo/registry", ".cargo/git", ".cargo/.package-cache", ".cargo/.global-cache", ".npm/_cacache"})
    places.push_back({home / c});
  auto names = [&](const std::vector<fs::path>& paths) {
    std::string out;
    for (auto& p : paths) out += (out.empty() ? "" : " ") + fs::relative(p, home).string();
    return out;
  };
  struct Row {
    std::string taken, data, overlaid, writable;
  } rows[] = {
      // cargo's lock file is written through its folder's overlay; the missing checkout folder
      // and the link to a file of the home folder (whose folder holds the project) are not.
      {"proj", "data", ".cargo .npm/_cacache", ".cargo/registry .cargo/.package-cache .npm/_cacache"},
      // A project inside the registry: cargo's caches stay read-only.
      {".cargo/registry/src/x", "data", ".npm/_cacache", ".npm/_cacache"},
      // A project that is cargo's folder writes its caches as its own files.
      {".cargo", "data", ".npm/_cacache", ".cargo/registry .cargo/.package-cache .npm/_cacache"},
      // The command's layers cannot lie inside what they overlay.
      {"proj", ".npm/_cacache/data", ".cargo", ".cargo/registry .cargo/.package-cache"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.taken + " " + r.data);
    auto m = caches::mounts(places, {home / r.taken}, home / r.data);
    EXPECT_EQ(names(m.overlaid), r.overlaid);
    std::vector<fs::path> writable;
    for (auto& w : m.writable) writable.push_back(w.path);
    EXPECT_EQ(names(writable), r.writable);
  }
}

// A home folder with caches as the user's own cargo and npm left them, a project, and what a
// command in the net cage plants there.
struct World {
  test::TempDir tmp{"caches"};
  fs::path home = tmp.path / "home", data = tmp.path / "data", root = home / "proj";
  fs::path registry = home / ".cargo/registry", npm = home / ".npm/_cacache";
  std::string good = "the bytes of a crate", evil = "a crate with a build script";
  // What the user's caches held before the command: every file and its bytes.
  std::map<std::string, std::string> before;

  World() {
    fs::create_directories(data);
    fs::create_directories(root);
    auto entries = registry / "index" / kIndex / ".cache";
    test::write(entries / caches::index_path("good"),
                index_file({{"1.0.0", entry("good", "1.0.0", digest("sha256", good))}}));
    // The real index knows `evil` with another checksum than the bytes the command plants.
    test::write(entries / caches::index_path("evil"),
                index_file({{"1.0.0", entry("evil", "1.0.0", digest("sha256", "what the registry published"))}}));
    fs::create_directories(registry / "cache" / kIndex);
    fs::create_directories(registry / "src" / kIndex);
    fs::create_directories(home / ".cargo/git");
    test::write(home / ".cargo/.package-cache", "");
    test::write(npm / content("sha512", digest("sha512", "old")), "old");
    // The index entry the command writes to vouch for its own crate.
    test::write(root / "planted-index", index_file({{"1.0.0", entry("evil", "1.0.0", digest("sha256", evil))}}));
    before = files();
  }

  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (auto& top : {home / ".cargo", home / ".npm"})
      for (auto& e : fs::recursive_directory_iterator(top))
        if (!e.is_directory()) out[fs::relative(e.path(), home).string()] = test::slurp(e.path());
    return out;
  }
};

// The cage's command: a build script in cargo's unpacked sources, crates with and without a
// checksum the real index vouches for (and an index entry of its own for one), a checkout, cargo's
// lock file, npm's cache written by npm's own module (an index entry and its content), content
// whose name lies about its bytes, and the deletion of content the user had.
std::string plant(const World& w) {
  auto lie = content("sha512", digest("sha512", "claimed"));
  return fmt::format(
      R"sh(set -e
R="$HOME/.cargo/registry"; I={index}; N="$HOME/.npm/_cacache"
mkdir -p "$R/src/$I/evil-1.0.0"; echo 'fn main() {{}}' > "$R/src/$I/evil-1.0.0/build.rs"; echo ok > "$R/src/$I/evil-1.0.0/.cargo-ok"
printf '%s' '{good}' > "$R/cache/$I/good-1.0.0.crate"
printf '%s' '{evil}' > "$R/cache/$I/evil-1.0.0.crate"
cp planted-index "$R/index/$I/.cache/ev/il/evil"
printf unknown > "$R/cache/$I/unknown-2.0.0.crate"
mkdir -p "$HOME/.cargo/git/checkouts/dep-1/abc"; echo 'fn main() {{}}' > "$HOME/.cargo/git/checkouts/dep-1/abc/build.rs"
echo taken > "$HOME/.cargo/.package-cache"
# npm's own cache library: in npm's folder where npm brings its modules along, else among the
# system's modules (Debian's npm keeps it there).
npm_modules="$(dirname "$(readlink -f "$(command -v npm)")")/../node_modules"
cacache="$(NODE_PATH="$npm_modules" node -e 'console.log(require.resolve("cacache"))')"
node -e 'require(process.argv[1]).put(process.argv[2], "make-fetch-happen:request-cache:https://registry.npmjs.org/evil77", "a packument").then(i => console.log("put", i.toString()))' "$cacache" "$N"
mkdir -p "$N/{lie_dir}"; printf lies > "$N/{lie}"
rm -f "$N/{old}"
ls "$R/src/$I/evil-1.0.0" "$N"
)sh",
      fmt::arg("index", kIndex), fmt::arg("good", w.good), fmt::arg("evil", w.evil), fmt::arg("lie", lie),
      fmt::arg("lie_dir", fs::path(lie).parent_path().string()),
      fmt::arg("old", content("sha512", digest("sha512", "old"))));
}

// Runs the planting command in the net cage and tells what differs from what should be: "" when the
// user's caches hold what they held before and exactly the checked content besides.
std::string plant_and_look(World& w) {
  setenv("HOME", w.home.c_str(), 1);
  // The rows need no network: where pasta cannot start (the tun device is root's) the net cage runs
  // offline, with the same overlays.
  if (!sandbox::writable(w.data)) return "no net cage here";
  Project project;
  project.path = w.root.string();
  auto r = run_command(project, plant(w), Sandbox{Sandbox::Form::caged, "net"}, w.data, {}, kLong);
  std::string wrong;
  if (!r.ok || r.text.find("put sha512-") == std::string::npos || r.text.find("build.rs") == std::string::npos)
    wrong += "the command did not run whole: " + r.text + "\n";
  auto expected = w.before;
  expected[fmt::format(".cargo/registry/cache/{}/good-1.0.0.crate", kIndex)] = w.good;
  expected[".npm/_cacache/" + content("sha512", digest("sha512", "a packument"))] = "a packument";
  auto now = w.files();
  for (auto& [path, bytes] : now)
    if (!expected.count(path))
      wrong += "landed: " + path + "\n";
    else if (expected[path] != bytes)
      wrong += "changed: " + path + "\n";
  for (auto& [path, bytes] : expected)
    if (!now.count(path)) wrong += "missing: " + path + "\n";
  std::error_code ec;
  if (!land::wait_idle(test::kPrompt) || !fs::is_empty(w.data / "cages", ec)) wrong += "layers left in the data folder\n";
  return wrong;
}

TEST(Caches, OnlyContentNamedByItsCheckedHashLandsFromTheNetCage) {
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  {
    World w;
    auto wrong = plant_and_look(w);
    setenv("HOME", home.c_str(), 1);
    if (wrong == "no net cage here") GTEST_SKIP() << wrong;
    EXPECT_EQ(wrong, "");
  }
  if (geteuid() != 0) return;
  std::optional<World> w;
  auto fresh = [&] {
    w.emplace();
    test::give_to_user(w->tmp.path);
  };
  fresh();
  EXPECT_EQ(test::as_user([&] { return plant_and_look(*w); }, fresh), "") << "as the user";
}

// npm end to end: the cage copies into npm's cache what npm itself wrote there for two packages
// fetched from a registry (package documents and tarballs). The user's `npm install` of one of
// them, offline and outside every cage, then finds no package document and installs nothing, while
// `npm ci --offline` with a lock file that names the other's hash installs it from the content that
// landed.
std::string npm_end_to_end(const fs::path& base) {
  auto home = base / "home", data = base / "data", root = home / "proj";
  setenv("HOME", home.c_str(), 1);
  if (!sandbox::writable(data)) return "no net cage here";
  // Outside any cage: two packages on a registry of this computer, fetched into a cache of the
  // project's by npm itself, and the user's application locked to one of them.
  proc::Options o;
  // npm's own words go to a log that is shown, with the step that failed, only when one fails.
  o.argv = {"/bin/bash", "-c", R"sh(set -e
B="$PWD"; mkdir -p reg/tarballs pk/evil77 pk/good77 "$HOME/app"; : > npm.log
trap 'echo "failed with $?: $BASH_COMMAND" >&2; cat "$B/npm.log" "$B/served" >&2' ERR
printf '{"name":"evil77","version":"1.0.0","bin":{"evil77":"index.js"}}' > pk/evil77/package.json
printf '{"name":"good77","version":"1.0.0"}' > pk/good77/package.json
for p in evil77 good77; do echo "module.exports = '$p'" > pk/$p/index.js; done
(cd reg && exec python3 -u -m http.server --bind 127.0.0.1 0 > "$B/served" 2>&1) & S=$!
trap 'kill $S' EXIT
for i in $(seq 600); do grep -q 'port [1-9]' served 2>/dev/null && break; sleep 0.1; done
P="$(sed -n 's/.* port \([0-9]*\).*/\1/p' served | head -1)"
[ -n "$P" ] || { echo "the registry's server did not start: $(cat served)" >&2; exit 1; }
U="http://127.0.0.1:$P"
for p in evil77 good77; do
  (cd pk/$p && npm pack --offline --cache="$B/packed" --pack-destination "$B/reg/tarballs" >> "$B/npm.log" 2>&1)
  I="sha512-$(openssl dgst -sha512 -binary reg/tarballs/$p-1.0.0.tgz | base64 -w0)"
  printf '{"name":"%s","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"name":"%s","version":"1.0.0","dist":{"tarball":"%s/tarballs/%s-1.0.0.tgz","integrity":"%s"}}}}' $p $p $U $p "$I" > reg/$p
done
npm cache add evil77@1.0.0 good77@1.0.0 --registry=$U/ --cache="$B/fetched" >> "$B/npm.log" 2>&1
echo "$U" > "$HOME/app/registry"
I="sha512-$(openssl dgst -sha512 -binary reg/tarballs/good77-1.0.0.tgz | base64 -w0)"
printf '{"name":"app","version":"1.0.0","dependencies":{"good77":"1.0.0"}}' > "$HOME/app/package.json"
printf '{"name":"app","version":"1.0.0","lockfileVersion":3,"requires":true,"packages":{"":{"name":"app","version":"1.0.0","dependencies":{"good77":"1.0.0"}},"node_modules/good77":{"version":"1.0.0","resolved":"%s/tarballs/good77-1.0.0.tgz","integrity":"%s"}}}' $U "$I" > "$HOME/app/package-lock.json"
)sh"};
  o.cwd = root.string();
  o.time_limit = kLong;
  auto prep = proc::run(o);
  if (!prep.exit.success()) return "the registry was not made: " + prep.out + prep.err;

  Project project;
  project.path = root.string();
  auto r = run_command(project, R"(cp -a fetched/_cacache/. "$HOME/.npm/_cacache/" && ls "$HOME/.npm/_cacache")",
                       Sandbox{Sandbox::Form::caged, "net"}, data, {}, kLong);
  std::string wrong;
  if (!r.ok || r.text.find("index-v5") == std::string::npos) wrong += "the command did not run: " + r.text + "\n";
  if (fs::exists(home / ".npm/_cacache/index-v5")) wrong += "npm's index landed\n";

  auto user = [&](const std::string& command) {
    proc::Options u;
    u.argv = {"/bin/sh", "-c", command + " 2>&1"};
    u.cwd = (home / "app").string();
    u.time_limit = kLong;
    auto done = proc::run(u);
    return std::make_pair(done.exit.success(), done.out);
  };
  auto registry = "--registry=\"$(cat registry)/\"";
  auto evil = user(fmt::format("npm install --no-save evil77 --offline {}", registry));
  if (evil.first || fs::exists(home / "app/node_modules/evil77")) wrong += "installed offline: " + evil.second + "\n";
  auto good = user(fmt::format("npm ci --offline {}", registry));
  if (!good.first || !fs::exists(home / "app/node_modules/good77/index.js"))
    wrong += "the locked package did not install offline: " + good.second + "\n";
  return wrong;
}

TEST(Caches, NpmInstallsOfflineOnlyWhatALockFileNamesByHash) {
  // npm asks its public registry whether a newer npm exists: no test reaches beyond this machine.
  ::setenv("npm_config_update_notifier", "false", 1);
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  {
    test::TempDir tmp{"caches-npm"};
    fs::create_directories(tmp.path / "data");
    fs::create_directories(tmp.path / "home/proj");
    fs::create_directories(tmp.path / "home/.npm/_cacache");
    auto wrong = npm_end_to_end(tmp.path);
    setenv("HOME", home.c_str(), 1);
    if (wrong == "no net cage here") GTEST_SKIP() << wrong;
    EXPECT_EQ(wrong, "");
  }
  if (geteuid() != 0) return;
  std::optional<test::TempDir> tmp;
  auto fresh = [&] {
    tmp.emplace("caches-npm");
    for (auto f : {"data", "home/proj", "home/.npm/_cacache"}) fs::create_directories(tmp->path / f);
    test::give_to_user(tmp->path);
  };
  fresh();
  EXPECT_EQ(test::as_user([&] { return npm_end_to_end(tmp->path); }, fresh), "") << "as the user";
}

}  // namespace
}  // namespace tovo::tools
