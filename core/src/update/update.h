// The self-updater's place in the application object: its status as the interfaces see it,
// behind its own lock. Safe from any thread.
//
// Checking, downloading and installing updates are not part of this build yet: a check
// does nothing, confirming a start does nothing, and installing refuses because the
// program was not started from an installed bundle.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/version.h"

namespace tovo {
class App;
}

namespace tovo::update {

// The version this program is.
inline constexpr const char* current_version = tovo::version;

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

class Updater {
 public:
  Updater() = default;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // A copy of the status; never fails.
  Status status() const;
  // The installed bundle the program runs from; none when started from a build folder.
  std::optional<std::filesystem::path> bundle() const;

 private:
  mutable std::mutex mu_;
  Status status_;                                 // guarded by mu_
  std::optional<std::filesystem::path> bundle_;  // guarded by mu_
};

// Starts a detached check (manual: the user asked). Returns at once; never fails.
void check(std::shared_ptr<App> app, bool manual);
// Confirms that a just-installed version started. Failures are ignored.
void alive(App& app);
// Installs the staged update. Fails with "Обновлять нечего: приложение запущено из
// исходников" when the program does not run from a bundle.
void install(App& app);

}  // namespace tovo::update
