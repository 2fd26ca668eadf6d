// What start-up decides before the shell exists: the update-finishing command line, the
// data folder, the installed bundle the program runs from, and PATH from the login shell.
// Everything here runs on the main thread before any other thread exists.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::desktop {

// Reads one environment variable: its value, or nullptr when unset.
using Getenv = std::function<const char*(const char*)>;

// The data folder and bundle of a `--finish-update` command line: exactly four arguments,
// the second being "--finish-update". Any other argument list is a normal start.
struct FinishArgs {
  std::filesystem::path data;
  std::filesystem::path bundle;
};
std::optional<FinishArgs> finish_args(const std::vector<std::string>& args);

// TOVO_CODE_DATA when set, used unchanged (even empty); else $XDG_DATA_HOME (when it is an
// absolute path) or ~/.local/share, joined with "ru.kestrom.tovo-code". Nothing when no home
// folder can be found.
std::optional<std::filesystem::path> data_folder(const Getenv& env);

// The install folder of the running program: the executable's folder must be "bin" and its
// parent must hold bundle.json. Nothing for a development build or when a step fails.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);
std::optional<std::filesystem::path> own_bundle();

// The login shell to ask: SHELL when set and valid UTF-8, else the shell of the user's
// account entry, else "/bin/sh".
std::string login_shell(const Getenv& env);

// The text between the first "<<" and the next ">>" of a login shell's output when it holds
// a "/"; nothing otherwise (no markers, empty, no "/", invalid UTF-8).
std::optional<std::string> path_from_output(std::string_view output);

// Runs `shell -ilc "printf '<<%s>>' \"$PATH\""` with no input and no error output, and
// returns the PATH it prints. Nothing when it cannot start, prints no usable value, or runs
// longer than `limit` (it is then killed with its process group and its output dropped).
std::optional<std::string> login_path(const std::string& shell, std::chrono::milliseconds limit);

// Sets PATH for the process from the login shell (3 s limit); leaves it unchanged when the
// shell gives nothing. Must run before any thread starts.
void import_path();

}  // namespace tovo::desktop
