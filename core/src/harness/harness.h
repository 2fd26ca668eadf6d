// Harnesses: agent configurations (instructions, roles, skills, MCP servers). The user's
// saved entries, as the store keeps them, are harness::Saved in store/config.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/config.h"

namespace tovo {
class Store;
}

namespace tovo::harness {

// ---- Loaded harnesses ------------------------------------------------------------------
//
// A harness is loaded from its stored record and, when it names one, its folder, laid out
// like a Claude Code plug-in, a catalogue of skills or a project with an AGENTS.md. The
// list of harnesses is rebuilt from the store and the folders on every call; nothing is
// cached. Loading reads the file system with blocking calls on the caller's thread (keep it
// off the GTK thread) and shares no state, so several loads may run at once.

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
  std::string file;  // the skill folder joined with "SKILL.md"
};

// An MCP server a harness names: a URL, a command line, or both (never neither).
struct Server {
  std::string name;     // its key in the folder's MCP file, or "hux"
  std::string url;      // empty for a program
  std::string command;  // the program and its arguments as one quoted command line
};

// A harness as the system uses it.
struct Harness {
  std::string id;  // "hux", "none", or the stored record's id
  std::string name;
  std::string path;
  std::string instructions;
  std::string version;
  bool builtin = false;
  std::vector<Role> roles;      // never empty once loaded
  std::vector<Skill> skills;    // sorted by name
  std::vector<Server> servers;
  std::vector<std::string> notes;  // problems with the folder, for the user
};

// The JSON manifest of a harness folder ("harness.json" or a plug-in's "plugin.json"); only
// ever read. Every key is optional; a role needs `id`, `emoji` and `name`.
struct Manifest {
  std::string name;
  std::string description;
  std::string version;
  std::string instructions;
  std::vector<Role> roles;
};

// Reads a manifest text strictly: a value of the wrong type, a key given twice, a role
// without a required key or anything but white space after the object throws tovo::Error
// with the reader's text ("missing field `emoji` at line 1 column 40").
Manifest read_manifest(std::string_view text);

// JSON: Harness with all ten keys; Role {id, emoji, name, instructions}; Skill {name,
// description}; Server {name, url, command}.
void to_json(nlohmann::json& j, const Role& r);
void to_json(nlohmann::json& j, const Skill& r);
void to_json(nlohmann::json& j, const Server& r);
void to_json(nlohmann::json& j, const Harness& r);

Role role(std::string_view id, std::string_view emoji, std::string_view name,
          std::string_view instructions);

// Loads a saved harness: its stored texts, then its folder (manifest, AGENTS.md or
// CLAUDE.md, skills, MCP servers, hooks). Never fails: unreadable files are skipped and what
// the user should know becomes a note. The folder's files are someone else's: a file that
// is not a regular one, is too long, or whose real path is a private place (a key file, a
// private home place, the application's data folder `data`) is skipped like a missing one.
Harness load(const Saved& saved, const std::filesystem::path& data);

// The skills in the immediate entries of a folder (each entry's SKILL.md with a named front
// matter), sorted by name; equal names all kept in listing order. A folder that cannot be
// listed has none. SKILL.md files are read as by `load`.
std::vector<Skill> skills_in(const std::string& folder, const std::filesystem::path& data);

// The servers under "mcpServers" of one parsed MCP file, in ascending order of their names;
// members with neither a command nor a URL are left out.
std::vector<Server> servers_in(const nlohmann::json& mcp);

// None, or the text of the first rule the harness breaks: "Назовите обвязку", or, for a
// harness that is not built in with blank instructions and no skills, the sentence about
// missing instructions and skills.
std::optional<std::string> validate(const Harness& harness);

// HUX first (a stored record "hux" supplies its folder), the other stored harnesses, then
// the built-in "none" ("Без обвязки"). Only a store failure fails it.
std::vector<Harness> list(Store& store, const std::filesystem::path& data);

// The harness with exactly this id, else the first of the list (HUX).
Harness get(Store& store, std::string_view id, const std::filesystem::path& data);

}  // namespace tovo::harness
