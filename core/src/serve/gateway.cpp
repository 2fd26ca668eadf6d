#include "serve/gateway.h"

#include "app/app.h"

namespace tovo::gateway {

void to_json(nlohmann::json& j, const Info& info) {
  j = nlohmann::json{{"baseUrl", info.base_url}, {"token", info.token}};
}

std::optional<Info> Gateway::info() const {
  std::lock_guard lock(mu_);
  if (!running_) return std::nullopt;
  return running_->info;
}

void Gateway::stop(const std::filesystem::path& data) {
  std::optional<Running> was;
  {
    std::lock_guard lock(mu_);
    was.swap(running_);
  }
  if (!was) return;
  was->stop.request_stop();
  std::error_code ec;
  std::filesystem::remove(data / "link.json", ec);  // a failing delete is ignored
}

bool Gateway::record(std::stop_source stop, Info info) {
  std::lock_guard lock(mu_);
  if (running_) return false;
  running_ = Running{std::move(stop), std::move(info)};
  return true;
}

Info start(App&, uint16_t) { throw Error("Шлюза для других программ пока нет в этой сборке"); }

}  // namespace tovo::gateway
