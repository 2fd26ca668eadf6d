/*
 * Finds the agent programs, prepares how they are started, and carries the state of a sign-in
 * between the interface and its task. command() builds on binary() and codex_home() and returns
 * options that the caller still has to spawn. Pasted codes pass through Codes, a queue guarded by
 * a mutex. A sign-in ends through finish(), called for its task, or through cancel(), which takes
 * the record away first, so a late finish() finds nothing to change.
 */
#include "usage/account.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "app/app.h"
#include "base/lib.h"

namespace tovo::account {

namespace fs = std::filesystem;

std::string title(std::string_view id) {
  if (id == "claude") return "Claude";
  if (id == "codex") return "ChatGPT";
  throw Error(fmt::format("Неизвестный вход: {}", id));
}

std::optional<fs::path> binary(App& app, std::string_view id) {
  try {
    // A setting that names a missing file is passed over, and the search goes on with the folders
    // below.
    if (auto set = app.store.setting(fmt::format("{}_path", id)); set && is_file(*set))
      return fs::path(*set);
  } catch (...) {
    // A failing read counts as no setting.
  }
  std::vector<fs::path> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    // Empty PATH entries are skipped: "/a::/b" gives /a and /b. The last entry has no colon after
    // it and ends the loop.
    while (true) {
      auto colon = rest.find(':');
      if (auto dir = rest.substr(0, colon); !dir.empty()) dirs.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const char* home = std::getenv("HOME"); home && *home)
    dirs.push_back(fs::path(home) / ".local/bin");
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  for (const auto& dir : dirs)
    if (is_file(dir / id)) return dir / id;
  return std::nullopt;
}

fs::path codex_home(App& app) {
  if (const char* set = std::getenv("TOVO_CODEX_HOME")) return fs::path(set);
  auto home = app.dir / "codex";
  fs::create_directories(home);
  auto config = home / "config.toml";
  std::error_code ec;
  (void)fs::symlink_status(config, ec);
  // symlink_status does not follow links, so even a dangling link counts as an existing config and
  // is left alone.
  if (ec) {
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    out << "# Создано Tovo Code. Токены — в системном хранилище ключей\n"
           "cli_auth_credentials_store = \"keyring\"\n";
    // Flushing first brings a buffered write error into the stream state tested next.
    out.flush();
    if (!out) throw Error(fmt::format("Не удалось записать {}", config.string()));
  }
  return home;
}

namespace {

// Whether the variable may reach an agent program: the programs' own keys and settings of
// this process must not steer them (only the Claude config folder passes).
bool passes(std::string_view name) {
  // Must come before the prefix loop, whose "CLAUDE" would reject this name.
  if (name == "CLAUDE_CONFIG_DIR") return true;
  for (std::string_view prefix : {"ANTHROPIC_", "CLAUDE", "OPENAI_", "CODEX_"})
    if (name.starts_with(prefix)) return false;
  return true;
}

}  // namespace

proc::Options command(App& app, std::string_view id) {
  auto program = binary(app, id);
  if (!program)
    throw Error(fmt::format("Программа {} не установлена", id == "claude" ? "Claude Code" : "Codex"));
  auto work = app.dir / "agent";
  fs::create_directories(work);
  std::vector<std::string> env;
  for (auto& entry : proc::environment())
    if (passes(std::string_view(entry).substr(0, entry.find('=')))) env.push_back(std::move(entry));
  // The filter has already dropped an inherited CODEX_HOME, so this is the only one in the list.
  if (id == "codex") env.push_back("CODEX_HOME=" + codex_home(app).string());
  proc::Options options;
  options.argv = {program->string()};
  options.cwd = work.string();
  options.env = std::move(env);
  options.input = "";
  options.out = proc::Sink::pipe();
  options.err = proc::Sink::pipe();
  return options;
}

void online(bool local_only) {
  if (local_only)
    throw Error(
        "Включён режим «Только на этом ПК»: вход через браузер и модели подписки недоступны");
}

bool Codes::send(std::string code) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(code));
  }
  cv_.notify_all();
  return true;
}

std::optional<std::string> Codes::recv(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait gives false only when stopped with an empty queue and not closed. Codes queued before
  // a stop or close() are still handed out; an empty queue after a true result means closed.
  if (!cv_.wait(lock, stop, [&] { return !queue_.empty() || closed_; })) return std::nullopt;
  if (queue_.empty()) return std::nullopt;
  auto code = std::move(queue_.front());
  queue_.pop_front();
  return code;
}

void Codes::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void cancel(App& app) {
  // The record is moved out first and waited on outside with(), so the ending task can still get
  // through finish().
  auto was = app.login.with([](std::optional<Login>& login) {
    std::optional<Login> out;
    out.swap(login);
    return out;
  });
  if (was) {
    was->stop.request_stop();
    // A default-constructed shared_future has no state, and waiting on it is undefined.
    if (was->ended.valid()) was->ended.wait_for(end_wait);
  }
  app.changed("accounts");
}

void finish(App& app, const std::stop_token& task, const std::optional<std::string>& failure) {
  app.login.with([&](std::optional<Login>& login) {
    // A cancelled task must not write its result into a newer sign-in recorded since.
    if (!login || task.stop_requested()) return;
    login->pending = false;
    // A sender may still hold its own pointer to the channel; closing makes its send() return
    // false.
    if (login->codes) login->codes->close();
    login->codes.reset();
    login->error = failure.value_or("");
  });
  app.changed("accounts");
}

}  // namespace tovo::account
