// Configuration records: models, MCP connections and paired devices. Models and connections
// are stored whole as JSON bodies; their readers and writers stand next to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace tovo
