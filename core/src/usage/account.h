// Subscription accounts of the two agent programs (Claude Code, Codex): their titles, where
// their programs are, how they are started, and the sign-in in progress kept in the
// application object. Asking the programs (status, sign-in, models) is in
// provider/accounts.h. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc.h"

namespace tovo {
class App;
}

namespace tovo::account {

// "Claude" for "claude", "ChatGPT" for "codex"; any other id fails with
// "Неизвестный вход: {id}".
std::string title(std::string_view id);

// The agent program of the account: the setting "{id}_path", then the program name on
// PATH, ~/.local/bin, /opt/homebrew/bin and /usr/local/bin; the first existing file.
// None when there is none; never fails.
std::optional<std::filesystem::path> binary(App& app, std::string_view id);

// The Codex home passed to the program as CODEX_HOME: TOVO_CODEX_HOME when that is set
// (even empty; nothing is created then), else the folder "codex" of the data folder, made
// with its parents, with a "config.toml" that keeps the sign-in in the system keychain
// written when none is there (an existing one is never rewritten). Throws the I/O error.
std::filesystem::path codex_home(App& app);

// The command of the account's program, not yet started and without arguments: working
// folder "agent" of the data folder (made with its parents), this process's environment
// without the names beginning "ANTHROPIC_", "CLAUDE", "OPENAI_" or "CODEX_" (CLAUDE_CONFIG_DIR
// stays), CODEX_HOME for Codex, all three streams piped. Throws "Программа {} не
// установлена" ("Claude Code" or "Codex"), or the I/O error of the folders.
proc::Options command(App& app, std::string_view id);

// Refuses local-only mode with "Включён режим «Только на этом ПК»: вход через браузер и
// модели подписки недоступны"; the sign-in and the subscription's models need the network.
void online(bool local_only);

// Codes the user pastes into a running sign-in, from the method to the sign-in task.
class Codes {
 public:
  // Queues a code; false once the reading side has gone (close()).
  bool send(std::string code);
  // The next code; none once stopped or closed.
  std::optional<std::string> recv(std::stop_token stop);
  // The reading side is gone: later sends fail.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

// The sign-in in progress (or finished, with its error) of one account.
struct Login {
  std::string kind;  // "claude" or "codex"
  std::string url;
  std::string error;
  std::stop_source stop;
  std::shared_ptr<Codes> codes;  // none for Codex, and once the sign-in ended
  bool pending = false;
  // Ready once the sign-in's task has let its program go (killed and reaped).
  std::shared_future<void> ended;
};

// How long cancel() waits for an abandoned sign-in's program to be gone.
inline constexpr std::chrono::milliseconds end_wait{10'000};

// Takes the recorded sign-in out of the application object, fires its stop source and
// waits (up to end_wait) until its program is gone, so that a new sign-in never meets the
// old one's program (Codex's sign-in listens on a fixed port); then announces changed
// "accounts". Never fails.
void cancel(App& app);

// The end of a sign-in task: when a sign-in is recorded and the task's own stop has not
// been requested, clears pending, drops the code channel and records the failure text
// (empty on success); then announces changed "accounts".
void finish(App& app, const std::stop_token& task, const std::optional<std::string>& failure);

}  // namespace tovo::account
