/*
 * Decides whether a tool call runs, waits for the user's approval or is closed, and in which cage
 * a command runs, then builds that cage's list of places and its macOS sandbox profile. The
 * decisions rest on the chat's mode, the call's effect, the protected names and the remotes in the
 * project's git configuration. The tables of private names serve both the check of single reads
 * and the places of a cage. Git directories are found once per call by walking up from the
 * project's first root, and places() gathers the paths that profile() turns into rules. Nothing is
 * kept between calls: HOME, the file system and git are asked anew.
 */
#include "tools/mode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/proc.h"
#include "base/record.h"
#include "platform/sandbox.h"
#include "platform/secrets_walk.h"
#include "tools/browser.h"
#include "tools/command.h"
#include "tools/judge.h"
#include "tools/land.h"
#include "tools/tools.h"

namespace tovo::mode {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- Decisions ----

namespace {

// A member that is JSON null counts as missing, and so does each member of arguments that are not
// an object.
bool has_arg(const json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && !it->is_null();
}

const char* const approved = "approved";
const char* const approval = "approval";
const char* const closed = "closed";

// The order settles conflicts: plan closes what is not a read before the grant is looked at, so a
// granted click in plan mode is still closed. Reads pass freely in plan and auto, while in ask and
// edits they need a grant like the rest.
std::string decide_browser(std::string_view mode, std::string_view effect, const json& args, bool granted) {
  if (mode == "full") return approved;
  if (effect == "read" && (mode == "plan" || mode == "auto")) return approved;
  if (mode == "plan") return closed;
  // A call whose site could not be found is let through: it fails at once with its problem.
  if (has_arg(args, "problem") || granted) return approved;
  return approval;
}

}  // namespace

void to_json(json& j, const Offer& o) {
  j = json{{"keys", o.keys}, {"label", o.label}, {"chat", o.chat}, {"site", o.site}};
}

// Only a string counts: {"boxed": true} gives none, and the call is then treated as not boxed.
std::optional<std::string> boxed(const json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("boxed");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Gives the cage's name, or none for a command that runs without one. Plan is tested first, so a
// "full" argument cannot lift its read cage.
std::optional<std::string> cage(std::string_view mode, const json& args, const Project& project) {
  auto command = record::text_member(args, "command");
  if (mode == "plan") return "read";
  if (mode == "full" || record::true_member(args, "full")) return std::nullopt;
  if (mode == "ask" || mode == "edits") {
    if (command::reads(command)) return "read";
    return std::nullopt;
  }
  // Tested before the network and write cases, so a command judged harmless gets no cage even when
  // it also fetches. Modes not named above, auto among them, end up here.
  if (harmless_outside(project, command)) return std::nullopt;
  if (record::true_member(args, "network") || command::fetches(command)) return "net";
  return "write";
}

// The first matching rule wins, so the order is the policy. Reads pass in each mode, then full
// approves the rest, and plan closes what is left before any grant is considered. Moving the grant
// check above the plan line would let an earlier approval open writes in plan mode.
std::string decide(std::string_view mode, std::string_view tool, std::string_view effect,
                   const json& args, const Project& project, bool granted, const std::vector<Project>& known) {
  if (browser::is(tool)) return decide_browser(mode, effect, args, granted);
  auto command = record::text_member(args, "command");
  const char* asked = granted ? approved : approval;
  if (effect == "read") return approved;
  if (mode == "full") return approved;
  if (mode == "plan") return closed;
  // Reads as (wipes && !granted) ? approval : approved. It stands before the ask rule, so a boxed
  // call runs without a question even in ask mode unless its command wipes something.
  if (boxed(args)) return command::wipes(command) && !granted ? approval : approved;
  if (mode == "ask") return asked;
  // Must stay after the ask rule, which asks about harmless commands too, and before the external
  // rule, which would ask about this one.
  if ((mode == "auto" || mode == "edits") && tool == "run_command" && harmless_outside(project, command))
    return approved;
  if (effect == "external") return asked;
  // What remains is the tool's own writing: it goes through unless its path is guarded, and then a
  // grant is needed.
  return guarded(project, args, known) && !granted ? approval : approved;
}

// Builds what the user may allow beyond this one call. In the braced results the last two values
// are `chat` and `site`; both false goes with the label for the whole project. The branches run
// from special to general, and the last one offers the tool's own name.
Offer offer(std::string_view mode, std::string_view tool, const json& args) {
  const std::string in_chat = "Разрешать в этом чате";
  if (browser::is(tool)) {
    if (mode == "ask") return {{browser::grant_key(tool, args)}, in_chat, true, false};
    return {{browser::grant_key(tool, args)}, "Разрешать на этом сайте", false, true};
  }
  // The boxed key differs from the plain tool name, so allowing "run_command" in the sandbox does
  // not produce the key used for running it without one.
  if (boxed(args)) return {{fmt::format("{} в песочнице", tool)}, in_chat, true, false};
  if (mode == "ask" || tools::effect(tool) == "write") return {{std::string(tool)}, in_chat, true, false};
  if (tool == "run_command") {
    auto names = command::names(record::text_member(args, "command"));
    // When the command's names cannot be told, the only key left is the whole tool, so the offer
    // is limited to this chat.
    if (!names) return {{"run_command"}, in_chat, true, false};
    Offer o;
    // One key per name: for the names npm and git the keys are "$ npm" and "$ git", and the label
    // lists both.
    for (auto& n : *names) o.keys.push_back(fmt::format("$ {}", n));
    o.label = fmt::format("Разрешать {} в проекте", fmt::format("«{}»", fmt::join(*names, "», «")));
    return o;
  }
  // The text before "__" is the server. "notes__list" holds no risky word, so the offer is
  // "notes__*", which covers the server's other tools too; "notes__delete" falls through to a key
  // of its own. Words match anywhere in the rest, so "list_shared" counts as risky through
  // "share", which only makes the offer narrower.
  if (auto cut = tool.find("__"); cut != std::string_view::npos) {
    static constexpr std::array<std::string_view, 13> risky = {
        "delete", "remove", "archive", "destroy", "drop", "publish", "send",
        "share",  "pay",    "purchase", "invite", "transfer", "merge"};
    auto rest = tools::lower(tool.substr(cut + 2));
    bool safe = std::none_of(risky.begin(), risky.end(),
                             [&](std::string_view w) { return rest.find(w) != std::string::npos; });
    if (safe) {
      auto server = tool.substr(0, cut);
      return {{fmt::format("{}__*", server)}, fmt::format("Разрешать {} в проекте", server), false, false};
    }
  }
  return {{std::string(tool)}, fmt::format("Разрешать {} в проекте", fmt::format("«{}»", tool)), false, false};
}

// ---- Places ----

const std::array<std::string_view, 12> guarded_names = {
    ".git/hooks", ".git/config", ".git/commondir", ".git/modules", ".claude/settings.json",
    ".claude/settings.local.json", ".claude/hooks", ".mcp.json", ".vscode", ".idea", ".husky",
    ".envrc"};

// Relative to the home folder and compared by whole lower-case components. is_private() uses the
// list for single reads and places() hides the same names from the read and write cages, so an
// entry added here acts on both.
const std::array<std::string_view, 22> private_names = {
    ".config", ".netrc", ".npmrc", ".pypirc", ".git-credentials", ".pgpass", ".my.cnf",
    ".vault-token", ".mcp-auth", ".android-keys", ".aside", ".figma-token",
    ".emulator_console_auth_token", ".claude.json", ".codex", ".gemini", ".kimi-code", ".cursor",
    ".zsh_history", ".bash_history", ".password-store", "Library"};

// Each entry lies below a name of private_names (".config" or "Library") and wins over it; an
// entry outside those names would change nothing in is_private().
const std::array<std::string_view, 6> readable_exceptions = {
    ".config/git", "Library/Mobile Documents", "Library/Logs", "Library/pnpm", "Library/Developer",
    "Library/Fonts"};

// Checked by is_private() on each platform, not only on Linux.
const std::array<std::string_view, 4> linux_private_names = {".local/share/keyrings", ".pki", ".mozilla",
                                                             ".thunderbird"};

namespace {

// The components of a relative path text, without "." and empty ones.
std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  // "a//./b/" gives {"a", "b"}. The bound is <= so that at may reach the text's end, where the
  // last piece is empty and dropped. ".." is kept as a component, since links cannot be resolved
  // from text alone.
  while (at <= text.size()) {
    auto slash = text.find('/', at);
    if (slash == std::string_view::npos) slash = text.size();
    auto c = text.substr(at, slash - at);
    if (!c.empty() && c != ".") out.emplace_back(c);
    at = slash + 1;
  }
  return out;
}

// Whether the components begin with those of name.
bool begins_with(const std::vector<std::string>& parts, std::string_view name) {
  // Whole components are compared, so ".config" matches ".config/gh" but not ".configs/gh".
  auto want = components(name);
  if (want.size() > parts.size()) return false;
  return std::equal(want.begin(), want.end(), parts.begin());
}

// A path below folder as lower-case components.
std::vector<std::string> lower_relative(const fs::path& path, const fs::path& folder) {
  // Call only for a path within the folder: for another one the result would begin with "..".
  return components(tools::lower(lossy(path.lexically_relative(folder).string())));
}

// The files of a process under /proc: its environment (this program's keys among them),
// memory, command line, open files, maps and threads. "self" and "thread-self" resolve to
// the process number, and so do the links to them (/dev/fd, /proc/net, /proc/mounts). The
// files of the machine (/proc/cpuinfo, /proc/meminfo, ...) stay readable.
bool process_place(const fs::path& canonical) {
  // Walks "/", "proc" and then the next name: "/proc/1234/environ" gives "1234" and is closed,
  // while "/proc" alone ends too early and is not. The path must already be canonical, or a link
  // elsewhere could lead here unnoticed.
  auto it = canonical.begin();
  if (it == canonical.end() || *it != "/" || ++it == canonical.end() || *it != "proc") return false;
  if (++it == canonical.end()) return false;
  auto name = it->string();
  return name == "self" || name == "thread-self" ||
         (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

// Takes a canonical path. The first checks hold wherever the file lies; the private names of the
// home folder come last and are skipped when no home is known.
bool private_place(const fs::path& canonical, const std::optional<fs::path>& home, const fs::path& data) {
  auto text = tools::lower(lossy(canonical.string()));
  auto parts = components(text);
  // The same names the sandbox hides: a key folder anywhere on the path, a key file by name.
  for (auto& c : parts)
    if (sandbox::secret_folder(c)) return true;
  if (!parts.empty() && sandbox::secret_file(parts.back())) return true;

  if (text.rfind("/volumes/", 0) == 0 && text.find("/library/application support/") != std::string::npos)
    return true;

  // Both sides are lowered, so another spelling of the data folder still matches on a file system
  // that ignores case. When the folder cannot be resolved, this check is skipped.
  std::error_code ec;
  auto data_dir = fs::canonical(data, ec);
  if (!ec && within(fs::path(text), fs::path(tools::lower(lossy(data_dir.string())))))
    return true;

  if (home && within(canonical, *home))
    return is_private(lossy(canonical.lexically_relative(*home).string()));
  return false;
}

}  // namespace

// Canonical, so that it can be compared with other canonical paths. An unset or empty HOME, or one
// that does not exist, gives none, and each caller has to handle that.
std::optional<fs::path> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  std::error_code ec;
  auto p = fs::canonical(h, ec);
  if (ec) return std::nullopt;
  return p;
}

// The project's own folder comes first when it exists, and callers take front() as the folder
// whose repository serves the project. Folders that cannot be resolved are left out without an
// error, so the result may be empty and front() needs a check.
std::vector<fs::path> roots(const Project& project) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (auto root = fs::canonical(project.path, ec); !ec) out.push_back(root);
  for (auto& folder : project.allowed)
    if (auto p = fs::canonical(folder, ec); !ec) out.push_back(p);
  return out;
}

bool private_path(const fs::path& canonical, const fs::path& data) {
  return process_place(canonical) || private_place(canonical, home(), data);
}

// Takes a path relative to the home folder. ".config/gh/hosts.yml" is private through ".config";
// ".config/git/ignore" is too, but the exception ".config/git" opens it again. The home folder
// itself has no components and is not private. The prefix test also covers names such as
// ".claude.json.backup".
bool is_private(std::string_view relative) {
  auto parts = components(tools::lower(lossy(relative)));
  if (parts.empty()) return false;
  auto lowered = [](std::string_view n) { return tools::lower(n); };
  bool named = std::any_of(private_names.begin(), private_names.end(),
                           [&](auto n) { return begins_with(parts, lowered(n)); }) ||
               std::any_of(linux_private_names.begin(), linux_private_names.end(),
                           [&](auto n) { return begins_with(parts, lowered(n)); }) ||
               parts.front().rfind(".claude.json", 0) == 0;
  if (!named) return false;
  return std::none_of(readable_exceptions.begin(), readable_exceptions.end(),
                      [&](auto n) { return begins_with(parts, lowered(n)); });
}

// A root that holds the home or the data folder rules the box out: the command could then write
// all of home, or the very folder that holds its private layers. sandbox::usable() is asked last,
// once the path checks have passed.
bool can_box(const Project& project, const fs::path& data) {
  auto h = home();
  std::error_code ec;
  auto data_dir = fs::canonical(data, ec);
  if (!h || ec) return false;
  auto folders = roots(project);
  if (folders.empty()) return false;
  bool apart = std::none_of(folders.begin(), folders.end(), [&](const fs::path& root) {
    return within(*h, root) || within(data_dir, root);
  });
  return apart && sandbox::usable();
}

bool in_git_directory(const fs::path& folder) { return land::in_git_directory(folder); }

// Tells whether a write to the "path" argument needs approval. Without a text path, or with a
// target outside the roots, the answer is false: this guards only names inside the project's
// folders.
bool guarded(const Project& project, const json& args, const std::vector<Project>& known) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return false;
  fs::path target;
  try {
    target = tools::resolve(project, args["path"].get<std::string>());
  } catch (const Error&) {
    return false;  // the writing tool reports its own error when it runs
  }
  auto folders = roots(project);
  if (std::none_of(folders.begin(), folders.end(), [&](auto& r) { return within(target, r); })) return false;
  // Every name in a git directory is git's own: there are no work files to write. A write
  // that makes one, one marker after another, is the same.
  if (land::in_git_directory(target.parent_path())) return true;
  // Roots may be nested, so each one that holds the target is tried. A `.git` component at any
  // depth guards the target: "sub/.GIT/info/exclude" becomes {"sub", ".git", "info", "exclude"}
  // and matches.
  for (auto& r : folders) {
    if (within(target, r) && land::makes_git_directory(target, r)) return true;
    auto parts = within(target, r) ? lower_relative(target, r) : std::vector<std::string>();
    if (std::find(parts.begin(), parts.end(), ".git") != parts.end()) return true;
  }
  return land::protected_name(target, land::guarded_folders(folders, known));
}

// Gives the path to read or throws Error. A path inside the project's folders is closed only when
// it belongs to a process; the private names are checked for paths outside them. The order
// matters: asking private_place() first would close a project that itself lies below a private
// name.
fs::path readable(const Project& project, std::string_view path, const fs::path& data) {
  // "~/…" names the home folder. Confined as a project path it would always "resolve" to a
  // new name "~" inside the project, and no home file could ever be read.
  auto h = home();
  bool from_home = path.substr(0, 2) == "~/" && h;
  // operator/ drops its left side when the right one is absolute, so "/etc/hosts" stays as it is
  // and "src/a.c" is taken from the project's folder.
  fs::path candidate = from_home ? *h / fs::path(path.substr(2)) : fs::path(project.path) / fs::path(path);
  auto refuse = [&] {
    return Error(fmt::format("Здесь могут лежать ключи или личные данные, модели они закрыты: {}",
                             candidate.string()));
  };
  auto confined = [&](std::string_view p) -> std::optional<fs::path> {
    try {
      return tools::resolve(project, p);
    } catch (const Error&) {
      return std::nullopt;  // not in the project's folders: readable unless private
    }
  };
  // A process's files stay closed even in a project folder that holds /proc: they are
  // never the user's project, and the program's own environment carries its keys.
  auto checked = [&](const fs::path& inside) {
    if (process_place(inside)) throw refuse();
    return inside;
  };
  if (!from_home)
    if (auto inside = confined(path)) return checked(*inside);
  std::error_code ec;
  auto canonical = fs::canonical(candidate, ec);
  // System calls stop at a NUL, so canonical() would have resolved only the part before it, which
  // may be another file than the one named.
  if (ec || path.find('\0') != std::string_view::npos)
    throw Error(fmt::format("Такого файла нет: {}", candidate.string()));
  if (from_home)
    if (auto inside = confined(canonical.string())) return checked(*inside);  // a home path into the project
  // Judged on the canonical path, so a link with a harmless name is refused when it leads to a
  // private file.
  if (process_place(canonical) || private_place(canonical, h, data)) throw refuse();
  return canonical;
}

// ---- Sandbox ----

namespace {

// Relative to the home folder. profile() opens these for reading after its denials, so the entries
// below private names, ".config/git" and "Library/pnpm", stay readable.
constexpr std::array<std::string_view, 18> tool_folders = {
    ".cargo", ".rustup", ".nvm", ".volta", ".bun/bin", ".deno/bin", ".pyenv", ".rbenv", ".asdf",
    ".local/bin", ".local/lib", ".local/share/uv", ".local/share/mise", ".pub-cache", ".npm/_cacache",
    ".config/git", "go", "Library/pnpm"};

// Of the cages, only net gets these as writable places; places() leaves the list empty for the
// others.
constexpr std::array<std::string_view, 6> cache_folders = {
    ".cargo/registry", ".cargo/git", ".cargo/.package-cache", ".cargo/.package-cache-mutate",
    ".cargo/.global-cache", ".npm/_cacache"};

}  // namespace

// Gives the paths whether or not they exist, and an empty list when no home is known.
std::vector<fs::path> package_caches() {
  auto h = home();
  std::vector<fs::path> out;
  if (h)
    for (auto n : cache_folders) out.push_back(*h / n);
  return out;
}

namespace {

// Joins names without asking whether they exist, so a rule also covers a file that is created
// after the profile was built.
template <size_t N>
std::vector<sandbox::Place> under(const fs::path& folder,
                                  const std::array<std::string_view, N>& names) {
  std::vector<sandbox::Place> out;
  for (auto n : names) out.push_back({folder / n});
  return out;
}

// A `.git` file or a `commondir` names one folder; git reads no more than a line of either.
constexpr size_t kGitFileBytes = 64 * 1024;

// The text of a file a command could have planted, trimmed; empty when it is not a regular
// file (a link, a named pipe that would hold the reader for ever), larger than a `.git`
// file ever is, or cannot be read.
std::string read_trimmed(const fs::path& file) {
  auto read = read_regular(file, kGitFileBytes);
  if (read.error != 0) return {};
  auto s = std::move(read.text);
  auto a = s.find_first_not_of(" \t\n\r\f\v");
  if (a == std::string::npos) return {};
  auto b = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(a, b - a + 1);
}

// Whether a git directory's `commondir` is missing or a regular file: git reads it itself,
// and would follow a link or wait on a named pipe there.
bool plain_commondir(const fs::path& git_dir) {
  struct stat st {};
  return ::lstat((git_dir / "commondir").c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

// Follows links, so a HEAD that is a link to a regular file counts.
bool head_file(const fs::path& git_dir) {
  std::error_code ec;
  return fs::is_regular_file(git_dir / "HEAD", ec);
}

}  // namespace

// Walks up to the nearest `.git` and gives the work folder with its git directories, the own one
// first and the common one last; callers rely on that order, reading HEAD from front() and config
// from back(). For a worktree whose `.git` says "gitdir: /r/.git/worktrees/w" and whose commondir
// says "../..", they are /r/.git/worktrees/w and /r/.git. The nearest `.git` decides: if it cannot
// be used, the answer is none and no outer repository is tried.
std::optional<Repository> repository(const fs::path& folder) {
  std::error_code ec;
  fs::path f = folder;
  for (;;) {
    if (fs::exists(f / ".git", ec)) break;
    // The root folder is its own parent, which ends the walk.
    if (!f.has_parent_path() || f.parent_path() == f) return std::nullopt;
    f = f.parent_path();
  }
  fs::path dot_git = f / ".git";
  if (fs::is_directory(dot_git, ec)) return Repository{f, {dot_git}, plain_commondir(dot_git)};

  auto content = read_trimmed(dot_git);
  if (content.rfind("gitdir:", 0) != 0) return std::nullopt;
  auto rest = content.substr(7);
  // find_first_not_of gives npos for a blank rest, and min turns that into erasing the whole text.
  // A relative path is then taken from the folder holding the `.git` file, as git does.
  rest.erase(0, std::min(rest.size(), rest.find_first_not_of(" \t\n\r\f\v")));
  auto g = fs::canonical(f / rest, ec);
  if (ec || !head_file(g)) return std::nullopt;

  // A linked worktree names the main repository's git directory in commondir. A git
  // directory without one (a submodule's) is served by itself alone.
  bool plain = plain_commondir(g);
  auto common = read_trimmed(g / "commondir");
  if (common.empty()) return Repository{f, {g}, plain};
  auto c = fs::canonical(g / common, ec);
  // A common directory that is missing, has no HEAD or is the same directory adds nothing, so the
  // git directory stands alone.
  if (ec || !head_file(c) || c == g) return Repository{f, {g}, plain};
  return Repository{f, {g, c}, plain};
}

namespace {

// A repository's configuration is a few kilobytes; git itself reads any size, but a file this
// large is no configuration a user wrote by hand.
constexpr size_t kConfigBytes = 1 << 20;

}  // namespace

namespace {

// What `git config --file - --no-includes ARGS…` prints for the configuration of the
// repository serving the project's first folder, none where it cannot be read. git reads
// its own syntax: it gets the text, not the path, and no include is followed.
std::optional<std::string> config(const Project& project, std::vector<std::string> args,
                                  std::optional<Repository>* repo_out = nullptr) {
  auto folders = roots(project);
  if (folders.empty()) return std::nullopt;
  auto repo = repository(folders.front());
  // Handed out before the configuration is read, so a caller learns of the repository even when
  // the function then gives none.
  if (repo_out) *repo_out = repo;
  if (!repo) return std::nullopt;
  // The configuration lives in the common directory: the last of the git directories.
  auto read = read_regular(repo->git_dirs.back() / "config", kConfigBytes);
  if (read.error != 0) return std::nullopt;
  proc::Options o;
  o.argv = {"git", "config", "--file", "-", "--no-includes"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // git starts outside the project, and the configuration reaches it only through its input.
  o.cwd = "/";
  o.input = std::move(read.text);
  o.err = proc::Sink::null();
  o.time_limit = std::chrono::seconds(10);
  o.output_limit = kConfigBytes;
  try {
    auto r = proc::run(o);
    // `git config` also exits with an error when no key matches, so a missing setting and an
    // unreadable one both give none. Cut output is dropped as a whole, since its last entry could
    // be half a name.
    if (!r.exit.success() || r.truncated) return std::nullopt;
    return std::move(r.out);
  } catch (const std::exception&) {
    return std::nullopt;  // git missing
  }
}

}  // namespace

// With -z git prints each entry as key, newline, value, NUL. "remote.origin.url" has 17
// characters; without the 7 of the head and the 4 of the tail, "origin" is left. Names with dots
// survive, as only the two ends are cut. A remote with two urls is listed twice.
std::vector<std::string> remotes(const Project& project) {
  auto listed = config(project, {"-z", "--get-regexp", R"(^remote\..*\.url$)"});
  if (!listed) return {};  // no remote can be told from a path
  std::vector<std::string> out;
  std::string_view rest(*listed);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    auto entry = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    auto key = entry.substr(0, entry.find('\n'));
    constexpr std::string_view head = "remote.", tail = ".url";
    // The length test keeps head and tail from overlapping and drops an empty name, so the
    // subtraction below cannot wrap around.
    if (key.size() <= head.size() + tail.size() || !key.starts_with(head) || !key.ends_with(tail)) continue;
    out.emplace_back(key.substr(head.size(), key.size() - head.size() - tail.size()));
  }
  return out;
}

// Splits a plain `git pull` into a fetch and a merge or rebase of FETCH_HEAD, so that the two can
// run apart. "git pull -q origin main" becomes "git fetch -q origin main" and "git merge -q
// FETCH_HEAD" once --no-rebase is given too. Gives none for anything not fully understood: several
// commands, a redirection that writes, an unknown option or remote.
std::optional<Pull> split_pull(const Project& project, std::string_view command) {
  auto p = command::parts(command);
  if (!p || p->writes || p->commands.size() != 1) return std::nullopt;
  auto& w = p->commands.front();
  if (w.size() < 2 || w[0] != "git" || w[1] != "pull") return std::nullopt;
  std::vector<std::string> fetch_options, merge_options, words;
  std::optional<bool> rebase;
  for (size_t k = 2; k < w.size(); ++k) {
    auto& x = w[k];
    // Quiet goes to both halves, prune and tags only to the fetch, and --ff-only only to the
    // merge. Of several rebase options the last one wins.
    if (x == "-q" || x == "--quiet") {
      fetch_options.push_back("-q");
      merge_options.push_back("-q");
    } else if (x == "-p" || x == "--prune" || x == "--tags") {
      fetch_options.push_back(x);
    } else if (x == "--rebase" || x == "-r") {
      rebase = true;
    } else if (x == "--no-rebase") {
      rebase = false;
    } else if (x == "--ff-only") {
      merge_options.push_back(x);
    } else if (x.empty() || x[0] == '-') {
      return std::nullopt;
    } else {
      words.push_back(x);
    }
  }
  auto known = remotes(project);
  if (words.empty()) {
    // The current branch's upstream: only a remote of the configuration is fetched outside.
    std::optional<Repository> repo;
    // Called only for the repository it hands out; the listing itself is not used.
    config(project, {"--list"}, &repo);
    if (!repo) return std::nullopt;
    // The first git directory is the worktree's own, so this is the branch checked out in this
    // folder. "ref: refs/heads/main" gives "main"; a detached HEAD holds a commit id instead and
    // ends the split.
    auto head = read_regular(repo->git_dirs.front() / "HEAD", 4096);
    constexpr std::string_view ref = "ref: refs/heads/";
    if (head.error != 0 || !head.text.starts_with(ref)) return std::nullopt;
    auto branch = head.text.substr(ref.size());
    branch = branch.substr(0, branch.find_first_of("\r\n"));
    auto remote = config(project, {"--get", fmt::format("branch.{}.remote", branch)});
    if (!remote) return std::nullopt;
    words.push_back(remote->substr(0, remote->find('\n')));
    // Fetched from its own remote, the branch's upstream is what FETCH_HEAD marks for merging.
  }
  // The first word must be the name of a configured remote, so a URL or a path given directly is
  // not split.
  if (std::find(known.begin(), known.end(), words.front()) == known.end()) return std::nullopt;
  Pull out;
  std::vector<std::string> fetch = {"git", "fetch"};
  fetch.insert(fetch.end(), fetch_options.begin(), fetch_options.end());
  fetch.insert(fetch.end(), words.begin(), words.end());
  out.fetch = command::quote(fetch);
  // The rebuilt fetch goes through the same judge as any command, so branch words that passed the
  // option loop still have to be accepted there.
  if (!command::harmless_outside(out.fetch, known)) return std::nullopt;
  auto merge = command::quote(merge_options);
  auto merging = fmt::format("git merge{}{} FETCH_HEAD", merge.empty() ? "" : " ", merge);
  auto rebasing = fmt::format("git rebase{} FETCH_HEAD", std::find(merge_options.begin(), merge_options.end(), "-q") ==
                                                                 merge_options.end()
                                                             ? ""
                                                             : " -q");
  if (rebase)
    out.merge = *rebase ? rebasing : merging;
  else
    // As the pull would: the branch's own choice, else the repository's, else a merge.
    out.merge = fmt::format(
        "if [ \"$(git config --bool branch.\"$(git symbolic-ref -q --short HEAD)\".rebase || "
        "git config --bool pull.rebase)\" = true ]; then {}; else {}; fi",
        rebasing, merging);
  return out;
}

// remotes() starts git, so it is asked only when the command names a repository.
bool harmless_outside(const Project& project, std::string_view command) {
  if (!command::names_repository(command)) return command::harmless_outside(command);
  return command::harmless_outside(command, remotes(project));
}

// Gives the variables to add to env so that git takes the settings on top of inherited ones. With
// GIT_CONFIG_COUNT=2 in env, one setting becomes GIT_CONFIG_KEY_2 and GIT_CONFIG_VALUE_2, and the
// count becomes 3. Starting again at 0 would overwrite the inherited pairs.
std::vector<std::pair<std::string, std::string>> git_settings(
    const std::vector<std::string>& env, const std::vector<std::pair<std::string, std::string>>& settings) {
  // An inherited count is kept, so the settings it gives stay; one git cannot read (not a
  // number) would make it refuse to run, and is replaced.
  size_t count = 0;
  for (auto& entry : env) {
    std::string_view e(entry);
    if (!e.starts_with("GIT_CONFIG_COUNT=")) continue;
    // 17 is the length of "GIT_CONFIG_COUNT=". At most six digits are taken, so the sum below
    // cannot overflow; when the variable occurs twice, the last one counts.
    auto digits = e.substr(17);
    count = 0;
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    for (char c : digits) count = count * 10 + static_cast<size_t>(c - '0');
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [name, value] : settings) {
    out.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", count), name);
    out.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", count), value);
    ++count;
  }
  out.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));
  return out;
}

std::vector<fs::path> git_dirs(const fs::path& folder) {
  auto repo = repository(folder);
  return repo ? repo->git_dirs : std::vector<fs::path>();
}

// Gathers the paths of one cage. Throws Error when the home or the temp folder cannot be found,
// and for the read and write cages when the data folder cannot be.
sandbox::Places places(const Project& project, std::string_view cage, const fs::path& temp,
                       const fs::path& data) {
  auto h = home();
  if (!h) throw Error("Домашняя папка не найдена");
  sandbox::Places p;
  // An unknown cage name falls back to "read", which gets no write rules for the roots.
  p.cage = cage == "write" || cage == "net" ? std::string(cage) : "read";
  bool net = p.cage == "net";

  auto folders = roots(project);
  for (auto& r : folders) p.roots.push_back({r});
  std::error_code ec;
  auto temp_dir = fs::canonical(temp, ec);
  if (ec) throw Error(fmt::format("Временная папка команды недоступна: {}", temp.string()), ec.message());
  p.temp.push_back({temp_dir});
  // Only the first root's repository is served; its git directories may lie outside the roots, as
  // a linked worktree's do.
  auto gits = folders.empty() ? std::vector<fs::path>() : git_dirs(folders.front());
  for (auto& g : gits) p.git.push_back({g});
  p.tools = under(*h, tool_folders);

  // Guards these names in each git directory itself, since the names below the roots do not reach
  // one that lies elsewhere.
  for (auto& g : gits)
    for (auto n : {"hooks", "config", "commondir", "modules"}) p.guard.push_back({g / n});
  for (auto& r : folders) {
    for (auto n : guarded_names) p.guard.push_back({r / n});
    // Literal means the `.git` entry alone: it cannot be replaced, while git can still write
    // objects and refs below it.
    p.guard.push_back({r / ".git", true});
  }

  // The net cage closes whole trees such as /Users in its profile, so it needs none of these
  // lists.
  if (!net) {
    p.private_home = under(*h, private_names);
    auto data_dir = fs::canonical(data, ec);
    if (ec) throw Error(ec.message());
    p.data.push_back({data_dir});
    p.allowed = under(*h, readable_exceptions);
    p.linux_private = under(*h, linux_private_names);
  }
  p.gitconfig.push_back({*h / ".gitconfig", true});
  p.credentials = {{*h / ".cargo/credentials", true}, {*h / ".cargo/credentials.toml", true}};
  if (net) p.caches = under(*h, cache_folders);
  return p;
}

namespace {

// Opens each profile. The last matching rule wins in this language, so the text goes from broad to
// narrow and the order in which profile() appends its parts is part of the meaning. The denials
// name file-read-data, so contents are closed while names and attributes stay visible.
constexpr std::string_view head =
    R"sb((version 1)(deny default)
(allow process-exec process-fork)(allow signal (target same-sandbox))(allow process-info* (target same-sandbox))
(allow sysctl-read)(allow ipc-posix-sem)(allow pseudo-tty)
(allow file-read* file-write* file-ioctl (literal "/dev/ptmx") (regex #"^/dev/ttys[0-9]+$"))
(allow file-write-data file-ioctl (literal "/dev/null") (literal "/dev/zero") (literal "/dev/tty") (literal "/dev/dtracehelper"))
(allow mach-lookup (global-name "com.apple.system.opendirectoryd.libinfo") (global-name "com.apple.system.logger") (global-name "com.apple.system.notification_center"))
(allow file-read*)
(deny file-read-data (subpath "/private/var/folders") (subpath "/private/var/root"))
)sb";

// Closes whole trees in place of single private names; the allow rule for roots, temp, tools and
// git that follows opens the needed parts again.
constexpr std::string_view net_personal =
    R"sb((deny file-read-data (subpath "/Users") (subpath "/Volumes") (subpath "/private/tmp"))
)sb";

constexpr std::string_view secret_files =
    R"sb((deny file-read-data (regex #"/\.(env|netrc|npmrc|pypirc|git-credentials|figma-token|claude\.json)[^/]*$" #"^/Volumes/.*/Library/Application Support/" #"\.(pem|p12|pfx)$" #"/id_(rsa|ed25519)[^/]*$" #"/(\.ssh|\.gnupg|\.aws|\.azure|\.kube|\.docker|Keychains)(/|$)"))
)sb";

// A format template: its one slot takes the temp references. The sh-thd names are the files in
// which bash keeps here-documents.
constexpr std::string_view temp_rule =
    R"sb((allow file-read-data file-write* {} (regex #"^/private/(var/)?tmp/sh-thd[^/]*$"))(allow file-write-data (literal "/private/var/tmp"))
)sb";

// The slots are guard, roots and temp. The regex extends the guard to git directories at any depth
// below the roots. The last line opens temp again, which matters when the temp folder lies inside
// a root.
constexpr std::string_view guard_rule =
    R"sb((deny file-write* {} (require-all (require-any {}) (regex #"/\.git/(hooks|config|commondir)(/|$)")))
(allow file-write* {})
)sb";

// The denied localhost ports must follow the general outbound rule, or that rule would open them
// again. Listening is possible only on localhost.
constexpr std::string_view network =
    R"sb((allow network-outbound (remote ip "*:*") (literal "/private/var/run/mDNSResponder"))
(allow network-inbound network-bind (local ip "localhost:*"))(allow system-socket)
(deny network-outbound (remote ip "localhost:3845") (remote ip "localhost:7640") (remote ip "localhost:7650") (remote ip "localhost:7651") (remote ip "localhost:9222"))
(allow mach-lookup (global-name "com.apple.dnssd.service") (global-name "com.apple.SystemConfiguration.configd") (global-name "com.apple.SystemConfiguration.DNSConfiguration") (global-name "com.apple.trustd.agent"))
)sb";

// Numbers the paths of the profile in the order they are added and gives each list's
// references ("(subpath (param \"P3\"))" joined by single spaces).
struct Parameters {
  // The index is the parameter's number: values[3] is passed as P3.
  std::vector<std::string> values;

  // Numbers run on across lists: after a list of two places, the next one starts at P2. Paths
  // travel as parameters and not in the text, so a quote or bracket in a folder's name cannot
  // change the rules. An empty list gives "".
  std::string add(const std::vector<sandbox::Place>& list) {
    std::string refs;
    for (auto& place : list) {
      if (!refs.empty()) refs += ' ';
      refs += fmt::format("({} (param \"P{}\"))", place.literal ? "literal" : "subpath", values.size());
      values.push_back(lossy(place.path.string()));
    }
    return refs;
  }
};

}  // namespace

// Stands apart from the cages: all is allowed except network beyond localhost. The lookups and
// Apple events are closed as well because through them another process could be asked to reach the
// network on the command's behalf.
const std::string_view local_only_profile =
    R"sb((version 1)(allow default)
(deny network*)
(allow network* (local ip "localhost:*"))
(allow network-outbound (remote ip "localhost:*"))
(deny mach-lookup (global-name "com.apple.dnssd.service") (global-name-regex #"^com\.apple\.lsd") (global-name-regex #"^com\.apple\.coreservices") (global-name-regex #"launchservices") (global-name "com.apple.nsurlsessiond") (global-name-regex #"^com\.apple\.networkd"))
(deny appleevent-send))sb";

// Gives the arguments "-p", the text, then "-D" and "Pn=path" for each parameter. Registering a
// list only numbers its paths; a list the cage's text does not use, such as the guard in a read
// cage, still has its parameters passed.
std::vector<std::string> profile(const sandbox::Places& p) {
  bool net = p.cage == "net", write = p.cage == "write";
  Parameters params;
  auto roots = params.add(p.roots);
  auto temp = params.add(p.temp);
  auto git = params.add(p.git);
  auto tools = params.add(p.tools);
  auto guard = params.add(p.guard);
  auto private_home = params.add(p.private_home);
  auto data = params.add(p.data);
  auto allowed = params.add(p.allowed);
  auto gitconfig = params.add(p.gitconfig);
  auto credentials = params.add(p.credentials);
  // The write cage gets /private/tmp where the net cage gets the package caches.
  auto caches = write ? std::string(R"((subpath "/private/tmp"))") : params.add(p.caches);

  std::string text(head);
  if (net) {
    text += net_personal;
  } else {
    // The exceptions follow the denial, or ".config/git" would stay closed with ".config". A rule
    // without any path applies to every file, so these lists must not be empty here; places()
    // fills them for the read and write cages.
    text += fmt::format("(deny file-read-data {} {})\n(allow file-read-data {})\n", private_home, data, allowed);
    text += secret_files;
  }
  text += fmt::format("(allow file-read-data {} {} {} {} {})\n", roots, temp, tools, git, gitconfig);
  // Must come after the allow rule above, because ".cargo" is among the opened tool folders and
  // holds these credential files.
  text += fmt::format("(deny file-read-data {})\n", credentials);
  text += fmt::format(fmt::runtime(temp_rule), temp);
  if (write || net) {
    // The guard has to follow this rule, since it takes back parts of the roots and git
    // directories that are opened here. A read cage gets neither.
    text += fmt::format("(allow file-write* {} {} {})\n", roots, git, caches);
    text += fmt::format(fmt::runtime(guard_rule), guard, roots, temp);
  }
  if (net) text += network;

  std::vector<std::string> args{"-p", std::move(text)};
  for (size_t n = 0; n < params.values.size(); ++n) {
    args.push_back("-D");
    args.push_back(fmt::format("P{}={}", n, params.values[n]));
  }
  return args;
}

std::vector<std::string> profile(const Project& project, std::string_view cage, const fs::path& temp,
                                 const fs::path& data) {
  return profile(places(project, cage, temp, data));
}

}  // namespace tovo::mode
