// The account list with the real Claude Code and Codex (installed by scripts/setup), each in
// a home of its own and without a network: the time of the list (program lookup, the store,
// both status questions through the core's commands) against asking the same two programs
// directly ("auth status", and an app-server's handshake and "account/read" written by hand).
// One run each; the ratio is what the list adds to the programs' own start-up.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/proc.h"
#include "provider/accounts.h"
#include "support/agents.h"
#include "support/app.h"
#include "support/support.h"

using namespace tovo;
using nlohmann::json;
namespace fs = std::filesystem;

int main() {
  auto claude = test::claude_program();
  auto codex = test::codex_program();
  if (!claude || !codex) {
    std::printf("accounts: skipped, Claude Code or Codex is not installed (scripts/setup)\n");
    return 0;
  }
  test::AppFixture fx("tovo-accounts-bench");
  auto home = fx.tmp.path / "home";
  test::write(home / ".claude/.credentials.json",
              json({{"claudeAiOauth", {{"accessToken", "sk-ant-oat01-test"}, {"refreshToken", "r"},
                                       {"expiresAt", 4102444800000}, {"scopes", {"user:inference", "user:profile"}},
                                       {"subscriptionType", "max"}}}})
                  .dump());
  fs::create_directories(fx.tmp.path / "codex-home");
  ::setenv("TOVO_CODEX_HOME", (fx.tmp.path / "codex-home").c_str(), 1);
  fx.open();
  auto wrap = [&](const char* id, const fs::path& program) {
    auto wrapper = fx.tmp.path / id;
    test::write(wrapper, fmt::format("#!/bin/sh\nexport HOME='{}'\n"
                                     "exec bwrap --unshare-net --dev-bind / / '{}' \"$@\"\n",
                                     home.string(), program.string()));
    fs::permissions(wrapper, fs::perms::owner_all);
    fx.app->store.set_setting(fmt::format("{}_path", id), wrapper.string());
    return wrapper;
  };
  auto claude_wrapper = wrap("claude", *claude);
  auto codex_wrapper = wrap("codex", *codex);

  // Both programs asked directly: Claude Code's "auth status", and an app-server's handshake
  // and "account/read".
  std::string claude_answer, codex_answer;
  auto ask = [&] {
    proc::Options status;
    status.argv = {claude_wrapper.string(), "auth", "status"};
    claude_answer = proc::run(status).out;
    proc::Options server;
    server.argv = {codex_wrapper.string(), "app-server"};
    server.env_changes = {{"CODEX_HOME", (fx.tmp.path / "codex-home").string()}};
    server.input = "";
    auto child = proc::spawn(server);
    child.write_stdin(
        json({{"id", 1}, {"method", "initialize"},
              {"params", {{"clientInfo", {{"name", "bench"}, {"version", "0"}}}}}}).dump() +
        "\n");
    for (;;) {
      auto l = child.read_line();
      if (l.status != WaitStatus::ready) break;
      auto v = json::parse(l.text, nullptr, false);
      if (v.is_object() && v.value("id", json()) == 1) {
        child.write_stdin(json({{"method", "initialized"}}).dump() + "\n" +
                          json({{"id", 2}, {"method", "account/read"},
                                {"params", {{"refreshToken", false}}}}).dump() + "\n");
      } else if (v.is_object() && v.value("id", json()) == 2) {
        codex_answer = l.text;
        break;
      }
    }
  };
  ask();  // untimed: both programs' files are read from disk once before either timing

  auto t0 = std::chrono::steady_clock::now();
  auto list = account::all(*fx.app);
  auto listed = std::chrono::steady_clock::now() - t0;

  auto t1 = std::chrono::steady_clock::now();
  ask();
  auto direct = std::chrono::steady_clock::now() - t1;

  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("accounts: list of %zu accounts (claude %s, codex %s) in %.1f ms; the two status "
              "questions directly in %.1f ms; ratio %.2f\n",
              list.size(), list[0].logged_in ? "signed in" : list[0].error.c_str(),
              list[1].logged_in ? "signed in" : (list[1].error.empty() ? "signed out" : list[1].error.c_str()),
              ms(listed), ms(direct), ms(listed) / ms(direct));
  bool ok = list.size() == 2 && list[0].logged_in && list[1].error.empty() &&
            !claude_answer.empty() && !codex_answer.empty();
  return ok ? 0 : 1;
}
