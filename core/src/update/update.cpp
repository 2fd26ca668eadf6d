#include "update/update.h"

#include "app/app.h"

namespace tovo::update {

void to_json(nlohmann::json& j, const Status& s) {
  j = nlohmann::json{{"phase", s.phase}, {"version", s.version}, {"notes", s.notes},
                     {"error", s.error}, {"notice", s.notice},   {"current", s.current}};
}

Status Updater::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::optional<std::filesystem::path> Updater::bundle() const {
  std::lock_guard lock(mu_);
  return bundle_;
}

// No update source exists in this build, so there is nothing to check.
void check(std::shared_ptr<App>, bool) {}

// No update is ever installed by this build, so no saved state names a pending version.
void alive(App&) {}

void install(App& app) {
  if (!app.updater.bundle()) throw Error("Обновлять нечего: приложение запущено из исходников");
  throw Error("Обновление ещё не скачано");
}

}  // namespace tovo::update
