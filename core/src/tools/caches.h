// The package caches the net cage writes: cargo's registry and git checkouts (with its lock and
// last-use files) and npm's cache.
//
// What a command downloads there would run later outside every cage: a `build.rs` planted in
// cargo's unpacked sources runs at the user's next `cargo build`, and a package document and
// tarball planted in npm's cache install, with their scripts, at the user's `npm install
// --offline`. So the net cage writes them, as it writes the project, through overlays whose upper
// folders are private to the command, and once nothing of the cage runs only content named by its
// own hash lands, after that hash is checked:
// - npm: `_cacache/content-v2/<algorithm>/<2>/<2>/<rest>`, whose bytes hash to the hex digest the
//   three names spell (what npm reads by the integrity a package document or a lock file names);
// - cargo: `registry/cache/<index>/<name>-<version>.crate`, whose SHA-256 is the checksum the
//   user's own copy of that registry's index gives for that name and version (no entry there, or
//   one that does not parse: the file does not land).
// Everything else the command wrote there stays out: npm's index (`_cacache/index-v5`, the keys
// that name content), cargo's index, unpacked sources (`registry/src`) and git checkouts (`git/`),
// its lock and last-use files, and every deletion. Nothing that lands replaces a file already
// there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sandbox.h"
#include "tools/land.h"

namespace tovo::caches {

// How the net cage writes its caches.
struct Mounts {
  // The folders to overlay: each cache folder, and the folder of each cache file (cargo's lock and
  // last-use files lie beside its registry), each once, none inside another.
  std::vector<std::filesystem::path> overlaid;
  // The cache places that lie under an overlay (the project's or one of `overlaid`): only these may
  // be writable in the cage.
  std::vector<sandbox::Place> writable;
};

// The mounts for the cache places (`caches`) of a net cage whose project's folders are overlaid at
// `taken` (canonical), with its layers in the data folder `data` (canonical). A cache folder that
// holds one of those, or lies inside one, gets no overlay of its own, nor does one that holds the
// data folder (an overlay cannot have its upper folder inside its lower one); a cache place under
// no overlay is not writable at all.
Mounts mounts(const std::vector<sandbox::Place>& caches, const std::vector<std::filesystem::path>& taken,
              const std::filesystem::path& data);

// What a landing of the caches did.
struct Landed {
  size_t landed = 0;                // files that landed
  size_t refused = 0;               // files named as content whose bytes did not match
  std::vector<std::string> failed;  // what could not be applied, with the reason
};

// Lands the content of the caches' layers (made over Mounts::overlaid) that is named by its own
// hash, checked as above, into the real caches of the home folder `home` (canonical). Call only
// once nothing of the cage runs. Never throws: failures are named in `failed`.
Landed land(const std::vector<land::Layer>& layers, const std::filesystem::path& home);

// ---- The checks, for the landing and its tests ----

// The hex digest a path below `_cacache` names as npm's content, with its algorithm ("sha1",
// "sha256", "sha384" or "sha512"); none for any other path.
struct Digest {
  std::string algorithm;
  std::string hex;
};
std::optional<Digest> content_name(const std::filesystem::path& rel);

// The folder below a registry index's `.cache` that holds the entries of a crate: cargo's layout by
// the lower-case name ("1/a", "3/s/syn", "se/rd/serde").
std::filesystem::path index_path(std::string_view name);

// The checksum (lower-case hex SHA-256) that one of cargo's index cache files (`bytes`) gives for
// the crate `name` at `version`; none when it holds no such entry or does not parse.
std::optional<std::string> index_checksum(std::string_view bytes, std::string_view name, std::string_view version);

// The ways a `.crate` file's name splits into a crate name and a version, in order.
std::vector<std::pair<std::string, std::string>> crate_names(std::string_view file);

}  // namespace tovo::caches
