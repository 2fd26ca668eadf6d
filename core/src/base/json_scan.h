// A fast reader of JSON text for messages that are large and many (MCP answers): strings are
// copied in runs, not byte by byte, and nesting is bounded. It accepts exactly the JSON that
// nlohmann::json::parse accepts and builds the same value (numbers as unsigned, signed or
// floating-point the same way; a repeated object key keeps its last value), so it can stand
// in for it. Outside JSON is read through record::outside, which bounds it as stored records
// are bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovo {

// The one JSON value of the text (white space around it allowed), or none when the text is
// not JSON or nests arrays and objects deeper than `max_depth`.
std::optional<nlohmann::json> scan_json(std::string_view text, size_t max_depth);

}  // namespace tovo
