// Finding key and secret files anywhere below the home folder, for the sandbox to hide.
//
// Mounts cannot match names by pattern, so the home folder is walked for entries named like
// keys or secrets. A walk of a big home folder takes long, so its result is kept per home
// folder and scope and kept current with inotify: a later command reads the queued changes
// (one read when nothing changed) instead of walking again. A walk that runs out of its
// budget reports the folders it did not reach, to be hidden whole, and goes on from there at
// the next call.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::sandbox {

// True for a name the sandbox hides wherever it is: the key folders (.ssh, .gnupg, .aws,
// .azure, .kube, .docker, Keychains), names beginning with .env, .netrc, .npmrc, .pypirc,
// .git-credentials, .figma-token, .claude.json, id_rsa or id_ed25519, and names ending in
// .pem, .p12 or .pfx. Letter case does not matter (ASCII), as for the file tools.
bool secret_name(std::string_view name);
// The two halves of secret_name: a key folder (secret with everything below it), and a key
// or secret file by its own name.
bool secret_folder(std::string_view name);
bool secret_file(std::string_view name);

// What one walk covers.
struct WalkScope {
  std::filesystem::path home;                 // canonical home folder
  std::vector<std::filesystem::path> skip;    // hidden or shown whole anyway: not walked
  std::vector<std::filesystem::path> starts;  // folders inside skipped places walked all the same
};

// How much one call may walk: entries read and time spent. A folder, once begun, is read
// to its end.
struct WalkLimits {
  size_t entries = 5'000'000;
  std::chrono::milliseconds time{1500};
};

// One walk of a scope, kept current between calls. Not thread-safe: the caller serialises.
class SecretWalk {
 public:
  explicit SecretWalk(WalkScope scope);
  ~SecretWalk();
  SecretWalk(const SecretWalk&) = delete;
  SecretWalk& operator=(const SecretWalk&) = delete;

  // The places to hide now: the secret entries found (symbolic links among them as links),
  // then the folders not reached yet, reduced to few folders by hiding their ancestors.
  std::vector<std::filesystem::path> hidden(const WalkLimits& limits = {});

  // Whether the walk follows changes (false when inotify is not available: every call then
  // walks anew).
  bool watching() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The places to hide for a scope, through walks kept for the process (the last few scopes).
// Thread-safe.
std::vector<std::filesystem::path> home_secrets(const WalkScope& scope, const WalkLimits& limits = {});

}  // namespace tovo::sandbox
