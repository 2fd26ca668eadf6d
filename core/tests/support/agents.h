// Agent programs for tests: the scripted fake of tests/fakes/agent.sh set up as an
// account's program, and where the real Claude Code and Codex are installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace tovo::test {

// A fake agent program in `folder`: `play(id, steps)` writes the steps (see agent.sh) and
// sets the account's "{id}_path" to a wrapper that runs the fake with them.
struct FakeAgent {
  explicit FakeAgent(std::filesystem::path folder) : dir(std::move(folder)) {}

  void play(App& app, std::string_view id, const std::vector<std::string>& steps);
  // The lines the program received, as JSON; its arguments and environment.
  std::vector<nlohmann::json> received() const;
  std::vector<std::string> args() const;
  std::string env() const;

  std::filesystem::path dir;
  std::filesystem::path log() const { return dir / "fake.log"; }
};

// A subscription model of the protocol ("claude" or "codex"), model "m-1", not stored.
Model subscription(std::string_view protocol, std::string effort = "");

// A JSON value as one step line.
std::string line(const nlohmann::json& v);

// The installed real programs (scripts/setup puts them in a cache); none when missing.
std::optional<std::filesystem::path> claude_program();
std::optional<std::filesystem::path> codex_program();

// Whether any prompt file is left in the data folder's "agent" folder.
bool prompt_files_left(const std::filesystem::path& data);

}  // namespace tovo::test
