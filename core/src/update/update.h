// The self-updater: its status as the interfaces see it, the record it keeps in updates/ of
// the data folder across processes, the instance lock, the check (manifest, download,
// signature, unpacking, staging) and the install (a helper copy of the program that swaps the
// installed bundle with the staged one, watches the new version start and rolls back when it
// does not).
//
// On Linux an application bundle is an install folder holding `bin/tovo-code` and
// `bundle.json` (an object with the text keys "CFBundleShortVersionString" and
// "CFBundleIdentifier").
//
// Threads: Updater is safe from any thread; check() blocks for the whole check (run it on a
// thread of its own); the file steps block briefly.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/lib.h"
#include "base/sync.h"
#include "base/version.h"

namespace tovo {
class App;
}

namespace tovo::update {

// The version this program is.
inline constexpr const char* current_version = tovo::version;
// The platform key of this program in a manifest's `platforms`.
inline constexpr const char* platform = "linux-x86_64";
// The bundle's identifier key and version key in bundle.json.
inline constexpr const char* id_key = "CFBundleIdentifier";
inline constexpr const char* version_key = "CFBundleShortVersionString";

// JSON {phase, version, notes, error, notice, current}. phase is "off", "idle", "checking",
// "downloading", "ready", "uptodate" or "error"; version the offered one.
struct Status {
  std::string phase = "off";
  std::string version;
  std::string notes;
  std::string error;
  std::string notice;
  std::string current = current_version;
};
void to_json(nlohmann::json& j, const Status& s);

// Where updates come from: the manifest URL (empty: this build has none) and the Base64
// text of a minisign public key file.
struct Source {
  std::string url;
  std::string key;
  // The build's own source (CMake values TOVO_UPDATE_URL and TOVO_UPDATE_KEY). Test builds
  // let the environment variables of the same names replace them.
  static Source default_source();
};

// The updater's time limits; tests use small ones.
struct Limits {
  std::chrono::milliseconds manifest{30'000};  // the whole manifest fetch
  std::chrono::milliseconds poll{500};         // the helper's watch
  int first_polls = 60;                        // free polls before the new version was seen
  int later_polls = 4;                         // free polls after it was seen
  std::chrono::milliseconds helper_lock{60'000};
  // Test builds read TOVO_UPDATE_LIMITS ("manifest_ms,poll_ms,first,later,lock_ms");
  // otherwise the defaults.
  static Limits from_environment();
};

// The state the updater keeps in the application object.
class Updater {
 public:
  struct Attached {
    std::filesystem::path bundle;
    Source source;
  };

  Updater() = default;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // A copy of the status; never fails.
  Status status() const;
  // The installed bundle and the source; none when not started from a bundle.
  std::shared_ptr<const Attached> attached() const { return attached_.get(); }
  Limits limits() const;
  void set_limits(Limits limits);

 private:
  friend void attach(App& app, const std::filesystem::path& bundle, Source source);
  friend bool begin_check(App& app, bool manual);
  friend void set(App& app, const std::function<void(Status&)>& change);

  mutable std::mutex mu_;
  Status status_;  // guarded by mu_
  SetOnce<Attached> attached_;
  std::mutex last_mu_;  // taken after mu_
  int64_t last_ = 0;    // guarded by last_mu_: start of the last check that ran, ms
  Limits limits_;       // guarded by mu_
};

// The record of updates/state.json.
struct Saved {
  std::optional<std::string> staged;
  std::optional<std::string> pending;
  std::vector<std::string> failed;
  bool held = false;
  std::string notice;
};

// updates/ of the data folder.
std::filesystem::path home(const std::filesystem::path& data);
// The record; its defaults when the file is missing, unreadable or of another shape.
Saved load(const std::filesystem::path& data);
// Writes the record through state.tmp and a rename; throws the system's error.
void save(const std::filesystem::path& data, const Saved& saved);

// Takes the instance lock (flock on updates/lock), trying every 30 ms until the time-out
// (0: one attempt). The close-on-exec descriptor, or none.
UniqueFd lock(const std::filesystem::path& data, std::chrono::milliseconds timeout);

// What a process's start does: quit when a helper was started to install a staged update.
struct Begun {
  bool quit = false;
  UniqueFd lock;
};
Begun begin(const std::filesystem::path& data, const std::optional<std::filesystem::path>& bundle);
// Attaches the updater when the program runs from a bundle: phase "idle" (or "ready"), the
// record's notice moved into the status once.
void attach(App& app, const std::filesystem::path& bundle, Source source);
// Confirms that a just-installed version started. Failures are ignored.
void alive(App& app);
// Changes the status under its lock, then announces changed "update".
void set(App& app, const std::function<void(Status&)>& change);

// A version text as three numbers, or none; newer(): a number above the program's own.
std::optional<std::array<uint32_t, 3>> number(std::string_view text);
bool newer(std::string_view text);

// The first folder in `folder` that holds bundle.json; "В обновлении нет приложения" when
// none does.
std::filesystem::path bundle_in(const std::filesystem::path& folder);
// Refuses a bundle that cannot be replaced in place.
void ready_place(const std::filesystem::path& bundle, const std::filesystem::path& data);
// Starts this program as the finishing helper, detached in a process group of its own.
void helper(const std::filesystem::path& data, const std::filesystem::path& bundle);

// ---- The check ----

// Starts a check if one is due (manual: the user asked), runs it to its end and writes the
// outcome into the status. Never fails.
void check(std::shared_ptr<App> app, bool manual);
// Whether a check runs; when it does, the phase is "checking" (announced by the caller).
bool begin_check(App& app, bool manual);
// The work of a check: the staged version, or none when there is nothing to do.
std::optional<std::string> find(App& app, const Source& source, bool manual);
// The body of a GET of the URL, at most `cap` bytes; within `limit` when given.
std::string get(App& app, std::string_view url, size_t cap,
                std::optional<std::chrono::milliseconds> limit = std::nullopt);
// Verifies the archive, unpacks it into a part folder and puts it in the version folder.
void unpack(const std::string& archive, std::string_view signature, std::string_view key,
            const std::filesystem::path& data, const std::filesystem::path& running,
            const std::string& version);
// Whether the unpacked bundle is this program in the announced version.
void genuine(const std::filesystem::path& unpacked, const std::filesystem::path& running,
             const std::string& version);
// A key of the bundle's bundle.json, trimmed.
std::string plist(const std::filesystem::path& bundle, std::string_view key);
// Verifies a minisign signature (prehashed only) of the bytes with the public key file's
// text; "Подпись обновления не совпала, оно не установлено" or the key's error.
void verify(std::string_view bytes, std::string_view signature, std::string_view key);

// Bounds of a check.
inline constexpr size_t manifest_cap = 262'144;
inline constexpr size_t archive_cap = 314'572'800;
inline constexpr int64_t auto_gap_ms = 600'000;

// ---- The install ----

// Starts the helper for the staged update; the caller then ends the process.
void install(App& app);
// The helper's work (the process started with --finish-update).
void finish(const std::filesystem::path& data, const std::filesystem::path& installed,
            const Limits& limits = Limits::from_environment());
// Exchanges two paths atomically; the system's error otherwise.
void swap(const std::filesystem::path& a, const std::filesystem::path& b);
// Starts the bundle's bin/tovo-code detached in a session of its own, with this process's
// environment. True once started.
bool open(const std::filesystem::path& bundle);

}  // namespace tovo::update
