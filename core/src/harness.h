// Harnesses: agent configurations (instructions, roles, skills, MCP servers). This part
// holds the user's saved harness entries as the store keeps them.
#pragma once

#include <string>
#include <string_view>

namespace tovo::harness {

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

}  // namespace tovo::harness
