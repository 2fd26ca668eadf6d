// Usage book-keeping records. Here only the rate-limit reading that the model layer
// produces; storing and showing readings lives with the rest of usage accounting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovo::usage {

// One rate-limit window reading of a provider or an account.
struct Quota {
  std::string window;                // "5h", "7d", "tokens" or "{minutes}m"
  std::string label;                 // title shown for the window, e.g. "5 часов"
  std::optional<int64_t> seconds;    // window length; none for a token allowance
  double used = 0;                   // percent of the allowance used, 0 to 100
  std::optional<int64_t> resets_at;  // epoch milliseconds
};

// JSON object {window, label, seconds, used, resets_at}; absent optionals are null.
// The sorted form lists keys in ascending order, the ordered form in field order.
void to_json(nlohmann::json& j, const Quota& q);
void to_json(nlohmann::ordered_json& j, const Quota& q);

}  // namespace tovo::usage
