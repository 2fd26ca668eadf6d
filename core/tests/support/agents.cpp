/*
 * Sets up scripted or real agent programs for tests and reads back what a fake one recorded.
 * `play` leaves a script and a wrapper in the folder and points the app's path setting at the
 * wrapper. When the app runs it, the fake is given the log path, and `received`, `args` and `env`
 * read that log and its two sibling files. The remaining helpers build an account model, find
 * installed programs and check for leftover prompt files.
 */
#include "support/agents.h"

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "support/support.h"

namespace tovo::test {

namespace fs = std::filesystem;

void FakeAgent::play(App& app, std::string_view id, const std::vector<std::string>& steps) {
  fs::create_directories(dir);
  std::string script;
  for (const auto& s : steps) script += s + "\n";
  write(dir / "script", script);
  auto wrapper = dir / fmt::format("{}-fake", id);
  // The wrapper fixes the fake's first two arguments, script and log, and "$@" appends the
  // caller's own unchanged. The single quotes keep paths with spaces whole.
  write(wrapper, fmt::format("#!/bin/sh\nexec '{}/tests/fakes/agent.sh' '{}' '{}' \"$@\"\n",
                             TOVO_SOURCE_DIR, (dir / "script").string(), log().string()));
  fs::permissions(wrapper, fs::perms::owner_all);
  app.store.set_setting(fmt::format("{}_path", id), wrapper.string());
}

std::vector<nlohmann::json> FakeAgent::received() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(fs::exists(log()) ? slurp(log()) : "");
  // With exceptions off, a line that is not JSON becomes a discarded value in its place, so the
  // count still matches the lines logged.
  for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l, nullptr, false));
  return out;
}

std::vector<std::string> FakeAgent::args() const {
  std::vector<std::string> out;
  std::istringstream in(slurp(fs::path(log().string() + ".args")));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string FakeAgent::env() const { return slurp(fs::path(log().string() + ".env")); }

Model subscription(std::string_view protocol, std::string effort) {
  Model m;
  m.id = new_id();
  m.name = "Подписка";
  m.kind = "account";
  m.protocol = std::string(protocol);
  m.auth = "browser";
  m.model = "m-1";
  m.effort = std::move(effort);
  m.account = protocol == "claude" ? "Claude · a@b" : "ChatGPT · a@b";
  return m;
}

std::string line(const nlohmann::json& v) { return v.dump(); }

namespace {
std::optional<fs::path> installed(const char* rel) {
  const char* home = std::getenv("HOME");
  const char* cache = std::getenv("TOVO_AGENT_CACHE");
  // TOVO_AGENT_CACHE wins and is used as it stands; otherwise HOME=/home/u gives
  // /home/u/.cache/tovo/agents.
  fs::path base = cache ? fs::path(cache) : fs::path(home ? home : "/") / ".cache/tovo/agents";
  auto p = base / "node_modules" / rel;
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return p;
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> claude_program() {
  return installed("@anthropic-ai/claude-code/bin/claude.exe");
}
std::optional<fs::path> codex_program() {
  return installed("@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex");
}

bool prompt_files_left(const fs::path& data) {
  std::error_code ec;
  // With `ec`, a folder that cannot be opened yields an empty range, so a missing one counts as no
  // files left.
  for (const auto& e : fs::directory_iterator(data / "agent", ec))
    if (e.path().extension() == ".txt") return true;
  return false;
}

}  // namespace tovo::test
