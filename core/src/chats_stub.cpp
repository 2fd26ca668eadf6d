// Stand-in for the stored forms of tool calls and attachments until the record module lands.
#include <nlohmann/json.hpp>

#include "chats.h"
#include "lib.h"

namespace tovo {

namespace {

// Indent -1 keeps the text on one line. Bytes that are not valid UTF-8 become the replacement
// character, where the default handler would throw.
std::string compact(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The result points into `o`, so `o` must outlive it. A value that is no object is reported as a
// missing field too.
const nlohmann::json& field(const nlohmann::json& o, const char* key) {
  if (!o.is_object() || !o.contains(key)) throw Error(std::string("missing field `") + key + "`");
  return o.at(key);
}

std::string text_field(const nlohmann::json& o, const char* key) {
  const auto& v = field(o, key);
  if (!v.is_string()) throw Error(std::string("invalid type for `") + key + "`");
  return v.get<std::string>();
}

nlohmann::json parse(std::string_view text) {
  // With exceptions off, broken text comes back as a discarded value and gets the same error as
  // JSON that is no array.
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) throw Error("expected a JSON array");
  return v;
}

}  // namespace

std::string stored_calls(const std::vector<ToolCall>& calls) {
  // Starting from an array makes an empty list come out as [] and not null; the ordered type keeps
  // the keys in the order written below.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : calls)
    out.push_back({{"id", c.id}, {"name", c.name}, {"args", nlohmann::ordered_json(c.args)}});
  return compact(out);
}

std::string stored_files(const std::vector<Attached>& files) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& f : files)
    out.push_back({{"id", f.id}, {"name", f.name}, {"kind", f.kind}, {"size", f.size}});
  return compact(out);
}

std::vector<ToolCall> read_calls(std::string_view text) {
  std::vector<ToolCall> out;
  for (const auto& c : parse(text))
    out.push_back({text_field(c, "id"), text_field(c, "name"), field(c, "args")});
  return out;
}

std::vector<Attached> read_files(const nlohmann::json& value) {
  if (!value.is_array()) throw Error("expected a JSON array");
  std::vector<Attached> out;
  for (const auto& f : value) {
    const auto& size = field(f, "size");
    // The parser stores 12 as unsigned, so it passes; -1, 1.5 and "12" are refused.
    if (!size.is_number_unsigned()) throw Error("invalid type for `size`");
    out.push_back({text_field(f, "id"), text_field(f, "name"), text_field(f, "kind"),
                   size.get<uint64_t>()});
  }
  return out;
}

std::vector<Attached> read_files(std::string_view text) { return read_files(parse(text)); }

}  // namespace tovo
