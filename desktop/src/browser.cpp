#include "browser.h"

#include <fmt/format.h>

#include "base/lib.h"

namespace tovo::desktop::browser {

void create() {}

nlohmann::json act(const std::string& action, const nlohmann::json&) {
  if (action == "state") return {{"tabs", nlohmann::json::array()}, {"active", nullptr}};
  throw Error(fmt::format("Неизвестное действие {}", action));
}

void apply() {}

}  // namespace tovo::desktop::browser
