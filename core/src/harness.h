// Harnesses: agent configurations (instructions, roles, skills, MCP servers). This part
// holds the user's saved harness entries as the store keeps them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovo {
class Store;
}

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

// ---- Loaded harnesses ------------------------------------------------------------------
//
// The list of harnesses is rebuilt from the store and the folders on every call; nothing is
// cached. Loading reads the file system with blocking calls on the caller's thread.
//
// Reading a harness folder (manifest, instruction files, skills, MCP servers, hooks) is not
// part of this build yet: a loaded harness carries its stored texts, its starting roles,
// the notes about a missing folder, and a name taken from the folder when none is stored.

// A role of a harness; each role works in a chat of its own.
struct Role {
  std::string id;
  std::string emoji;
  std::string name;
  std::string instructions;
};

// A skill: a folder with a SKILL.md; `file` never leaves the core.
struct Skill {
  std::string name;
  std::string description;
  std::string file;
};

// An MCP server a harness names: a URL, a command line, or both.
struct Server {
  std::string name;
  std::string url;
  std::string command;
};

// A harness as the system uses it.
struct Harness {
  std::string id;  // "hux", "none", or the stored record's id
  std::string name;
  std::string path;
  std::string instructions;
  std::string version;
  bool builtin = false;
  std::vector<Role> roles;
  std::vector<Skill> skills;
  std::vector<Server> servers;
  std::vector<std::string> notes;
};

// JSON: Harness with all ten keys; Role {id, emoji, name, instructions}; Skill {name,
// description}; Server {name, url, command}.
void to_json(nlohmann::json& j, const Role& r);
void to_json(nlohmann::json& j, const Skill& r);
void to_json(nlohmann::json& j, const Server& r);
void to_json(nlohmann::json& j, const Harness& r);

Role role(std::string_view id, std::string_view emoji, std::string_view name,
          std::string_view instructions);

// A saved harness from a JSON value (a method argument): missing keys read as empty texts;
// a value of another kind fails with the reader's text.
Saved read_saved_value(const nlohmann::json& value);

// Loads a saved harness; never fails.
Harness load(const Saved& saved);

// None, or the text of the first rule the harness breaks: "Назовите обвязку", or, for a
// harness that is not built in with blank instructions and no skills, the sentence about
// missing instructions and skills.
std::optional<std::string> validate(const Harness& harness);

// HUX first (a stored record "hux" supplies its folder), the other stored harnesses, then
// the built-in "none" ("Без обвязки"). Only a store failure fails it.
std::vector<Harness> list(Store& store);

// The harness with exactly this id, else the first of the list (HUX).
Harness get(Store& store, std::string_view id);

}  // namespace tovo::harness
