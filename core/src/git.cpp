/*
 * Runs the git program in a project folder and shapes its results as JSON. git() builds one
 * command line from fixed options and the caller's arguments, and returns the standard output only
 * when the exit was successful; every failure looks the same to the caller, an empty optional,
 * with the error text discarded.
 */
#include "git.h"

#include "lib.h"
#include "proc.h"

namespace tovo::git {

void to_json(nlohmann::json& j, const Changed& r) {
  j = nlohmann::json{{"path", r.path},   {"state", r.state}, {"added", r.added},
                     {"removed", r.removed}, {"patch", r.patch}};
}

void to_json(nlohmann::json& j, const Changes& r) {
  j = nlohmann::json{{"repo", r.repo}, {"branch", r.branch}, {"files", r.files}, {"more", r.more}};
}

void to_json(nlohmann::json& j, const Pull& r) {
  j = nlohmann::json{{"number", r.number},   {"title", r.title},     {"url", r.url},
                     {"branch", r.branch},   {"state", r.state},     {"review", r.review},
                     {"passed", r.passed},   {"failed", r.failed},   {"pending", r.pending},
                     {"added", r.added},     {"removed", r.removed}, {"current", r.current},
                     {"linked", r.linked}};
}

void to_json(nlohmann::json& j, const Pulls& r) {
  j = nlohmann::json{{"host", r.host}, {"branch", r.branch}, {"list", r.list},
                     {"error", r.error}, {"at", r.at}};
}

std::optional<std::string> git(const std::filesystem::path& folder,
                               const std::vector<std::string>& args) {
  proc::Options options;
  // Options given with -c override the repository's own configuration, so neither its file monitor
  // nor its hooks start programs here. quotePath=false prints non-ASCII paths as they are instead
  // of as octal escapes. Without optional locks, a background status does not get in the way of a
  // git the user runs.
  options.argv = {"git",
                  "-c",
                  "core.fsmonitor=false",
                  "-c",
                  "core.hooksPath=/dev/null",
                  "-c",
                  "core.quotePath=false",
                  "--no-optional-locks"};
  // Global options must stand before the subcommand, so the caller's arguments go last.
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = folder.string();
  // Makes git fail instead of waiting for a password at a terminal.
  options.env_changes = {{"GIT_TERMINAL_PROMPT", "0"}};
  options.err = proc::Sink::null();
  try {
    auto result = proc::run(options);
    if (!result.exit.success()) return std::nullopt;
    return std::move(result.out);
  } catch (...) {
    return std::nullopt;  // git missing or the folder gone: no answer, by contract
  }
}

std::vector<std::string> find_files(const Project&, std::string_view) { return {}; }

Changes changes(const Project&) { throw Error("Просмотра изменений git пока нет в этой сборке"); }

}  // namespace tovo::git
