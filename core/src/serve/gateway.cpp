#include "serve/gateway.h"

#include "app/app.h"

namespace tovo::gateway {

void to_json(nlohmann::json& j, const Info& info) {
  j = nlohmann::json{{"baseUrl", info.base_url}, {"token", info.token}};
}

std::optional<Info> Gateway::info() const { return running_.info(); }

void Gateway::stop(const std::filesystem::path& data) {
  if (!running_.stop()) return;
  std::error_code ec;
  std::filesystem::remove(data / "link.json", ec);  // a failing delete is ignored
}

bool Gateway::record(std::stop_source stop, Info info) {
  return running_.record(std::move(stop), std::move(info));
}

Info start(App&, uint16_t) { throw Error("Шлюза для других программ пока нет в этой сборке"); }

}  // namespace tovo::gateway
