// Work modes: what a model may do in a chat without asking. For every tool call the run
// loop asks for the sandbox cage of a shell command (`cage`), the verdict (`decide`) and the
// always-allow choice shown while the call waits (`offer`). Beside them stand the policy
// pieces these rest on: which projects can be sandboxed, which project paths are protected
// from unasked writes, which places outside the project a model may read, and the sandbox
// profile with the lists of paths it is built from.
//
// Everything here decides over texts, JSON arguments and the file system's view of paths;
// nothing is stored and no lock is held. Safe from any thread; the functions that look at
// paths touch the disk, so keep them off the GTK thread. The home folder is read from the
// environment variable HOME at each call.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sandbox.h"
#include "store/chats.h"

namespace tovo::mode {

// ---- Decisions ----

// The always-allow choice offered with an operation that waits for the user.
struct Offer {
  std::vector<std::string> keys;  // grant or permit keys stored when the choice is taken
  std::string label;              // the choice's button
  bool chat = false;              // kept for this chat only (a grant)
  bool site = false;              // kept for a web site across all projects
  // Neither flag: kept for the whole project (a permit).
};
void to_json(nlohmann::json& j, const Offer& o);

// The sandbox cage of a run_command call ("read", "write", "net"), or none to run without
// a sandbox. mode is the chat's effective work mode; the command is args.command.
std::optional<std::string> cage(std::string_view mode, const nlohmann::json& args, const Project& project);

// Whether the command is harmless outside the sandbox (command::harmless_outside) with the
// remotes the project's own git configuration defines: a `git fetch` from anything else (a
// path, a URL, a repository a command made in the project) is not.
bool harmless_outside(const Project& project, std::string_view command);

// A `git pull` in two parts: the fetch, harmless outside the sandbox, and the merge or rebase
// of what it fetched (FETCH_HEAD), which writes the work tree and so runs in a writing cage.
struct Pull {
  std::string fetch;  // a command line harmless_outside holds for
  std::string merge;  // a shell script: `git merge` or `git rebase` as the pull would choose
};

// The parts of a command that is one `git pull` (options -q, --quiet, --rebase, --no-rebase,
// --ff-only, -p, --prune, --tags) from a remote of the project's own configuration, named or
// the current branch's; none for every other command, and for a pull whose upstream is a
// local branch (`branch.<b>.remote = .`) or a path: that one needs no network and runs
// wholly in the cage.
std::optional<Pull> split_pull(const Project& project, std::string_view command);

// The names of the remotes with a URL in the configuration file of the repository serving
// the project folder, read as a command cannot turn it: only the regular file itself, of a
// bounded size, never a file it includes (one in the work tree would be the command's) nor
// the legacy `remotes/` and `branches/` files. Empty when there is none or it cannot be read.
std::vector<std::string> remotes(const Project& project);

// The verdict of a tool call: "approved" (run now), "approval" (wait for the user) or
// "closed" (refused). effect is "read", "write" or "external" as the caller found it (a
// command in the read cage counts as "read"); granted tells whether a stored grant or
// permit already covers the offer of this call; known are the projects the program knows
// (see `guarded`). Never fails: missing or mistyped arguments count as empty texts or false
// flags.
std::string decide(std::string_view mode, std::string_view tool, std::string_view effect,
                   const nlohmann::json& args, const Project& project, bool granted,
                   const std::vector<Project>& known = {});

// The always-allow choice for a call that waits.
Offer offer(std::string_view mode, std::string_view tool, const nlohmann::json& args);

// The cage written into a run_command call under "boxed", or none.
std::optional<std::string> boxed(const nlohmann::json& args);

// ---- Places ----

// The twelve protected names of a project folder: writes below them always ask.
extern const std::array<std::string_view, 12> guarded_names;
// The private names of the home folder (compared case-insensitively, by whole components)
// and the six places below them that stay readable.
extern const std::array<std::string_view, 22> private_names;
extern const std::array<std::string_view, 6> readable_exceptions;
// Private places of a Linux home folder beside those above: the desktop keyring and the
// certificate and browser password stores, which live outside ~/.config here.
extern const std::array<std::string_view, 4> linux_private_names;

// The package caches of the home folder the net cage writes directly (none without a home
// folder).
std::vector<std::filesystem::path> package_caches();

// True only when the project can be sandboxed: the home folder and the application's data
// folder resolve, the project has a folder that resolves, no folder of the project is the
// home folder or holds it, none holds the data folder, and a cage can be made on this
// system (sandbox::usable: the first call may wait for its probe).
bool can_box(const Project& project, const std::filesystem::path& data);

// True when args.path, confined to the project, lies on a protected path of a project
// folder: any component ".git", or a path beginning with one of `guarded_names`, compared
// case-insensitively from each folder, or in a folder git would take for a git directory
// (`in_git_directory`), or one the write would make one (a `commondir`, or the last of
// `HEAD`, `objects` and `refs`, in a folder on its way). The folders of the `known` projects that lie inside the project's
// folders are protected from themselves the same way, by their stored paths, whether or not
// they exist now. A path that does not resolve is not protected.
bool guarded(const Project& project, const nlohmann::json& args, const std::vector<Project>& known = {});

// Whether a canonical folder is a git directory or lies inside one (land::in_git_directory):
// it or one of its ancestors is named `.git`, holds `HEAD` beside `objects` and `refs`
// (of any kind), or holds a `commondir`. Such a folder is never a project: every file
// in it is git's own, and its hooks and configuration run.
bool in_git_directory(const std::filesystem::path& folder);

// The canonical path a model may read: any place in the project's folders, or another
// existing place ("~/" counts from the home folder, a relative path from the project root)
// that is not private (key and secret files, credential folders, the data folder, private
// home places, the files of every process under /proc, even in a project folder). Throws Error "Такого файла нет: {}" or
// "Здесь могут лежать ключи или личные данные, модели они закрыты: {}".
std::filesystem::path readable(const Project& project, std::string_view path,
                               const std::filesystem::path& data);

// True when a canonical path is one of the private places `readable` keeps closed: a key or
// secret file, a credential folder, the data folder, a private home place or a process's
// files under /proc. For readers of
// files that others placed, whose links may point anywhere.
bool private_path(const std::filesystem::path& canonical, const std::filesystem::path& data);

// True when a path relative to the home folder is a private place. (Called `private` where
// the word is free; C++ reserves it.)
bool is_private(std::string_view relative);

// The canonical home folder from HOME, or none when unset or not resolvable.
std::optional<std::filesystem::path> home();

// The project's folders as canonical paths: the root, then each allowed folder in stored
// order; folders that do not resolve (the root included) are left out.
std::vector<std::filesystem::path> roots(const Project& project);

// ---- Sandbox ----

// The places for a command of the project in a cage. temp is the command's temporary
// folder (it must exist), data the application's data folder. Throws Error
// "Домашняя папка не найдена" without a home folder; in the read and write cages the
// system's error when the data folder does not resolve.
sandbox::Places places(const Project& project, std::string_view cage, const std::filesystem::path& temp,
              const std::filesystem::path& data);

// The arguments between the sandbox program and the command: "-p", the profile text, then
// "-D" and "P{n}={path}" for every path the profile names. No path is ever written into the
// profile text itself. Throws as `places`.
std::vector<std::string> profile(const Project& project, std::string_view cage,
                                 const std::filesystem::path& temp,
                                 const std::filesystem::path& data);

// The same arguments for places already gathered.
std::vector<std::string> profile(const sandbox::Places& places);

// The fixed profile of a command without a cage while local-only mode is on: everything
// but the network beyond this computer, name services and Apple events.
extern const std::string_view local_only_profile;

// The git directories serving a folder: none, the folder's (or an ancestor's) `.git`
// directory, or for a `.git` file ("gitdir: …") its git directory and, for a linked
// worktree, the common directory named by its `commondir`.
std::vector<std::filesystem::path> git_dirs(const std::filesystem::path& folder);

// The repository serving a folder, as `git_dirs` finds it: the folder holding the `.git`
// entry (the work tree) and the git directories. The program's own git calls name both, so
// git never finds a repository by itself: a command could have made the project folder a
// bare repository, whose configuration git would otherwise obey.
struct Repository {
  std::filesystem::path work_tree;
  std::vector<std::filesystem::path> git_dirs;  // never empty
  // False when the first git directory's `commondir` is there but no regular file (a link,
  // a named pipe): it reads as empty here, while git would follow it or wait on it. The
  // program runs no git of its own on such a repository.
  bool usable = true;
};
std::optional<Repository> repository(const std::filesystem::path& folder);

// The environment changes that give git `settings` (name, value) as `-c` would, through
// GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n, after those `env` ("NAME=value"
// entries) gives already. For git programs whose command line is not ours to change.
std::vector<std::pair<std::string, std::string>> git_settings(
    const std::vector<std::string>& env, const std::vector<std::pair<std::string, std::string>>& settings);

}  // namespace tovo::mode
