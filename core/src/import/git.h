// Git and pull requests of a project folder: the records the interfaces see, the one way
// the core runs `git`, and the lookup of a chat's pull or merge requests with its cache (the
// git module's state on the application object). Everything here that runs programs
// blocks: keep it off the GTK thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/chats.h"
#include "tools/guard.h"

namespace tovo {
class App;
}

namespace tovo::git {

// One changed file of the working tree.
struct Changed {
  std::string path;
  std::string state;
  uint64_t added = 0;
  uint64_t removed = 0;
  std::string patch;
};

// The working-tree changes of a project folder.
struct Changes {
  bool repo = false;
  std::string branch;
  std::vector<Changed> files;
  uint64_t more = 0;
};

// One pull or merge request.
struct Pull {
  uint64_t number = 0;
  std::string title;
  std::string url;
  std::string branch;
  std::string state;  // open, draft, merged, closed
  std::string review;
  uint64_t passed = 0;
  uint64_t failed = 0;
  uint64_t pending = 0;
  uint64_t added = 0;
  uint64_t removed = 0;
  bool current = false;
  bool linked = false;
};

// One fetched list of a chat's pull or merge requests.
struct Pulls {
  std::string host;  // "github", "gitlab" or empty
  std::string branch;
  std::vector<Pull> list;
  std::string error;  // empty when none
  int64_t at = 0;     // ms when the fetch began
};

void to_json(nlohmann::json& j, const Changed& r);
void to_json(nlohmann::json& j, const Changes& r);
void to_json(nlohmann::json& j, const Pull& r);
void to_json(nlohmann::json& j, const Pulls& r);

// Runs `git` in the folder with fsmonitor, hooks and path quoting switched off and without
// optional locks, standard input closed and GIT_TERMINAL_PROMPT=0. The standard output when
// git exits with success, else none. Never fails.
std::optional<std::string> git(const std::filesystem::path& folder,
                               const std::vector<std::string>& args);

// Waits, on the calling thread, while a writing cage runs in the project, so that a read
// queued for the blocking pool does not hold one of its threads meanwhile; the reads take
// the gate again themselves. None where the project is shut or the wait failed: the read
// then meets that itself.
std::optional<guard::Use> enter(const Project& project);

// At most 12 paths relative to the project folder that contain every word of the query in
// any letter case (Unicode lower case), those whose file name holds the last word first,
// then shorter, then in byte order. The candidates are git's tracked and unignored files,
// or outside git a walk of the folder. Never fails: what cannot be read is left out.
std::vector<std::string> find_files(const Project& project, std::string_view query);

// Appends to `list` the regular files under `folder` as paths relative to `root`, entering
// sub-folders while `depth` is above 0. Never follows a symbolic link; skips hidden names
// and dist, Pods, build, target, node_modules; adds nothing once the list holds more than
// 20000 paths.
void walk(const std::filesystem::path& root, const std::filesystem::path& folder, int depth,
          std::vector<std::string>& list);

// The uncommitted work of the project folder: the current branch and every changed or
// untracked file with its state, line counts and clipped patch, sorted by path, at most 200
// (`more` counts the rest). Outside a repository `repo` is false. Untracked files are read
// only when regular, under 400000 bytes and UTF-8, and never through a symbolic link or
// from a named pipe. Fails with "Git не показал изменения" when the diff cannot be read.
Changes changes(const Project& project);

// Appends to `links` every pull- or merge-request link of the text that it does not hold
// yet, cut after the request's number ("https://…/pull/12", "https://…/-/merge_requests/3").
void mentioned(std::string_view text, std::vector<std::string>& links);

// Runs "gh" or "glab" in the folder (found on PATH, else in /opt/homebrew/bin or
// /usr/local/bin) with GH_PROMPT_DISABLED and NO_COLOR set, for at most `limit`, and gives
// its standard output. Fails with "Нужна программа {}. {}", "{} не ответил за 25 секунд",
// "Вход закончился. Выполните {} auth login", the first line of its error output, or
// "Сервис не ответил".
std::string tool(std::string_view program, const std::filesystem::path& folder,
                 const std::vector<std::string>& args,
                 std::chrono::milliseconds limit = std::chrono::seconds(25));

// One item of the request list or view of gh, or of glab; missing keys read as empty.
Pull github(const nlohmann::json& item);
Pull gitlab(const nlohmann::json& item);

// The fetched request lists, by project folder, current branch and the requests a chat
// links. Any thread may use it; its lock takes nothing inside it.
class PullCache {
 public:
  // How long a fetched list is answered from the cache.
  static constexpr int64_t fresh_ms = 45000;

  // The list fetched under the key less than fresh_ms before `now`; none otherwise.
  std::optional<Pulls> fresh(const std::string& key, int64_t now) const;
  // Keeps the list fetched under the key, as of `at`, and lets go of every list no longer
  // fresh at `at`: each branch and each set of links a chat names has a key of its own, so
  // lists kept for good would pile up for as long as the program runs.
  void keep(const std::string& key, int64_t at, Pulls pulls);
  // How many lists are kept.
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int64_t, Pulls>> lists_;  // guarded by mu_
};

// The pull or merge requests of the chat's project: the open ones of its origin's host
// (github or gitlab, read from the origin's URL; no host: an empty list), and those the
// chat links or its current branch names when not listed, each looked up alone (one that
// cannot be looked up is left out). Marks the current branch's requests and those the chat
// links, and sorts current first, linked next, highest number first. A list fetched for the
// same folder, branch and links less than 45 seconds ago is answered from app.pulls unless
// `fresh`. The host's failure, or local-only mode, is the list's `error`; the store's error
// for an unknown chat. Runs git, gh or glab: blocks.
Pulls pulls(App& app, std::string_view chat, bool fresh);

}  // namespace tovo::git
