// Configuration records: models, MCP connections, saved harnesses and paired devices.
// Models, connections and saved harnesses are stored whole as JSON bodies; their readers and
// writers stand next to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovo {

// What a model was found to be able to do; null while not probed.
struct Caps {
  std::optional<bool> chat;
  std::optional<bool> tools;
  std::optional<bool> vision;
  std::optional<int64_t> checked_at;
};

// A configured model.
struct Model {
  std::string id;
  std::string name;
  std::string kind;      // account, cloud, server, file
  std::string protocol;  // openai, anthropic; claude or codex for kind account
  std::string auth;      // bearer, x-api-key, none; browser for kind account
  std::string base_url;
  std::string model;
  std::string path;
  uint64_t ctx = 0;
  Caps caps;
  std::optional<double> price_in;
  std::optional<double> price_out;
  std::optional<std::string> currency;
  std::string account;
  std::string effort;
  std::vector<std::string> efforts;

  // True when the model runs on this computer: kind "file", or a base URL that parses with
  // a loopback host (127.0.0.0/8, ::1, "localhost" in any case). An empty or unparsable
  // address is not local. (Defined in store_config.cpp.)
  static bool local(const Model& model);
};

// A connection to an MCP server or a companion application.
struct Link {
  std::string id;
  std::string name;
  std::string kind;  // http, stdio, tovo
  std::string url;
  std::string command;
  bool enabled = false;
  std::string harness;
};

// A paired phone.
struct Device {
  std::string id;
  std::string name;
  int64_t created = 0;
  int64_t seen = 0;
};

// Interface forms (keys sorted, every field present, null for an absent optional).
void to_json(nlohmann::json& j, const Caps& r);
void to_json(nlohmann::json& j, const Model& r);
void to_json(nlohmann::json& j, const Link& r);
void to_json(nlohmann::json& j, const Device& r);

// Stored bodies: compact JSON, keys in field order. Never fail.
std::string stored_model(const Model& m);
std::string stored_link(const Link& l);

// Lenient readers (object or array form, missing keys take their defaults); a mistyped or
// null required value fails with tovo::Error carrying the reader's text.
Model read_model(std::string_view text);
Model read_model(const nlohmann::json& value);
Link read_link(std::string_view text);
Link read_link(const nlohmann::json& value);
// A std::string or a literal is a text (both would also convert to a JSON value).
inline Model read_model(const std::string& text) { return read_model(std::string_view(text)); }
inline Model read_model(const char* text) { return read_model(std::string_view(text)); }
inline Link read_link(const std::string& text) { return read_link(std::string_view(text)); }
inline Link read_link(const char* text) { return read_link(std::string_view(text)); }

namespace harness {

// A stored user harness: the body of a `harnesses` row, whose key is its id.
struct Saved {
  std::string id;
  std::string name;
  std::string path;  // the harness folder
  std::string instructions;
};

// Reads a stored body (object or array form). A missing key reads as the empty text and
// unknown keys are skipped; a body that does not read throws tovo::Error with the reader's
// text ("invalid type: null, expected a string at line 1 column 10").
Saved read_saved(std::string_view text);

// The stored body: compact JSON with the keys id, name, path, instructions. Never fails.
std::string stored_saved(const Saved& s);

// A saved harness from a JSON value (a method argument): missing keys read as empty texts;
// a value of another kind fails with the reader's text.
Saved read_saved_value(const nlohmann::json& value);

}  // namespace harness

}  // namespace tovo
