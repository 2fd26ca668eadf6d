#include "import/git.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "app/app.h"
#include "base/lib.h"
#include "base/proc.h"
#include "base/record.h"
#include "tools/guard.h"
#include "tools/mode.h"
#include "tools/tools.h"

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

namespace {

// The most of git's standard output held: far beyond any answer these callers keep, but a
// repository cannot make the core hold an unbounded text.
constexpr size_t git_output_limit = size_t{64} << 20;
// A git call of the program that takes longer is waiting on something planted in the
// repository (a named pipe git reads), not working: it is ended and gives no answer.
constexpr auto git_time_limit = std::chrono::minutes(2);

constexpr size_t patch_chars = 40000;
constexpr int64_t untracked_bytes = 400000;
constexpr size_t kept_files = 200;
constexpr size_t collected_files = 1000;

const char* const binary_note = "Двоичный файл или только права";
const char* const unreadable_note = "Двоичный или большой файл";

// The names of a NUL-terminated listing (ls-files -z). A tail without its NUL is a listing
// cut at the output limit: that piece is not a whole name and is dropped.
std::vector<std::string_view> nul_names(std::string_view out) {
  std::vector<std::string_view> names;
  for (size_t start = 0;;) {
    auto end = out.find('\0', start);
    if (end == std::string_view::npos) break;
    if (end > start) names.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The lines of a text split at line feeds, a carriage return before a line feed dropped;
// a last line without a line feed counts, an empty text has none.
template <class F>
void each_line(std::string_view text, F f) {
  for (size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// The rest of the first header line that begins with `prefix`, tabs at its end removed.
std::optional<std::string_view> header_value(std::string_view header, std::string_view prefix) {
  for (size_t start = 0; start <= header.size();) {
    auto end = header.find('\n', start);
    auto line = header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.starts_with(prefix)) {
      line.remove_prefix(prefix.size());
      while (!line.empty() && line.back() == '\t') line.remove_suffix(1);
      return line;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// One file's section of the diff, after its "diff --git " marker.
Changed section(std::string_view s) {
  auto feed = s.find('\n');
  auto first = s.substr(0, feed);
  auto body = feed == std::string_view::npos ? std::string_view() : s.substr(feed + 1);
  auto header = body.substr(0, body.find("\n@@"));
  Changed c;
  if (auto v = header_value(header, "+++ b/")) c.path = *v;
  else if (auto v = header_value(header, "rename to ")) c.path = *v;
  else if (auto v = header_value(header, "--- a/")) c.path = *v;
  else if (auto b = first.rfind(" b/"); b != std::string_view::npos) c.path = first.substr(b + 3);
  else c.path = first;
  c.state = header.find("new file mode") != std::string_view::npos       ? "added"
            : header.find("deleted file mode") != std::string_view::npos ? "deleted"
            : header.find("rename to ") != std::string_view::npos        ? "renamed"
                                                                         : "modified";
  auto hunks = body.find("@@ ");
  if (hunks == std::string_view::npos) {
    c.patch = binary_note;
    return c;
  }
  auto source = body.substr(hunks);
  each_line(source, [&](std::string_view line) {
    if (line.starts_with('+')) ++c.added;
    else if (line.starts_with('-')) ++c.removed;
  });
  c.patch = clip(source, patch_chars);
  return c;
}

// Opens an untracked file under the project folder for reading without following any
// symbolic link on the way (a name git listed may be swapped for a link since) and without
// waiting on a named pipe.
UniqueFd open_untracked(const std::filesystem::path& folder, const std::string& name) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, dir.get(), name.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS)  // an older kernel: the last component is still never a link
    fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

Changed untracked(const std::filesystem::path& folder, std::string_view name) {
  Changed c;
  c.path = lossy(name);
  c.state = "added";
  c.patch = unreadable_note;
  auto fd = open_untracked(folder, std::string(name));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= untracked_bytes)
    return c;
  auto read = read_fd(fd.get(), untracked_bytes - 1);
  if (read.error != 0 || !valid_utf8(read.text)) return c;
  std::string patch;
  each_line(read.text, [&](std::string_view line) {
    ++c.added;
    patch += '+';
    patch += line;
    patch += '\n';
  });
  c.patch = clip(patch, patch_chars);
  return c;
}

}  // namespace

namespace {

// The settings every git call of the program runs with: nothing of the repository runs (its
// file-system monitor, its hooks), and no folder counts as a bare repository unless named.
const std::vector<std::pair<std::string, std::string>> git_hardening = {
    {"safe.bareRepository", "explicit"}, {"core.fsmonitor", "false"}, {"core.hooksPath", "/dev/null"}};

// Runs git in the folder for the repository serving it, named by its git directory and work
// tree: git never looks for a repository by itself.
std::optional<std::string> run_git(const mode::Repository& repo, const std::filesystem::path& folder,
                                   const std::vector<std::string>& args) {
  proc::Options options;
  options.argv = {"git", "--git-dir=" + repo.git_dirs.front().string(), "--work-tree=" + repo.work_tree.string()};
  for (auto& [name, value] : git_hardening) options.argv.insert(options.argv.end(), {"-c", name + "=" + value});
  options.argv.insert(options.argv.end(), {"-c", "core.quotePath=false", "--no-optional-locks"});
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = folder.string();
  options.env_changes = {{"GIT_TERMINAL_PROMPT", "0"}};
  options.err = proc::Sink::null();
  options.output_limit = git_output_limit;
  options.time_limit = git_time_limit;
  try {
    auto result = proc::run(options);
    if (!result.exit.success() || result.timed_out) return std::nullopt;
    if (valid_utf8(result.out)) return std::move(result.out);
    return lossy(result.out);
  } catch (...) {
    return std::nullopt;  // git missing or the folder gone: no answer, by contract
  }
}

}  // namespace

std::optional<std::string> git(const std::filesystem::path& folder,
                               const std::vector<std::string>& args) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  try {
    std::optional<mode::Repository> repo;
    auto use = guard::enter({ec ? folder : canonical}, &repo);
    if (!repo || !repo->usable) return std::nullopt;
    return run_git(*repo, folder, args);
  } catch (...) {
    return std::nullopt;  // the folder is shut: no answer, by contract
  }
}

std::optional<guard::Use> enter(const Project& project) {
  std::optional<guard::Use> use;
  try {
    use.emplace(guard::enter(mode::roots(project)));
  } catch (const Error&) {
    // Shut: the read itself says so.
  }
  return use;
}

Changes changes(const Project& project) {
  std::filesystem::path folder(project.path);
  Changes out;
  // Throws where a cage left the project shut: then nothing of it can be read safely.
  std::optional<mode::Repository> repo;
  auto use = guard::enter(mode::roots(project), &repo);
  if (!repo || !repo->usable) return out;
  auto git = [&](const std::vector<std::string>& args) { return run_git(*repo, folder, args); };
  if (!git({"rev-parse", "--git-dir"})) return out;
  out.repo = true;
  if (auto branch = git({"branch", "--show-current"})) out.branch = trim(*branch);
  bool committed = git({"rev-parse", "--verify", "HEAD"}).has_value();
  auto diff = git({"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--relative",
                   "-M", committed ? "HEAD" : "--cached"});
  if (!diff) throw Error("Git не показал изменения");
  constexpr std::string_view marker = "\ndiff --git ";
  std::string text = "\n" + *diff;
  std::string_view rest(text);
  for (auto at = rest.find(marker); at != std::string_view::npos;) {
    rest.remove_prefix(at + marker.size());
    auto next = rest.find(marker);
    out.files.push_back(section(rest.substr(0, next)));
    at = next;
  }
  if (auto listed = git({"ls-files", "--others", "--exclude-standard", "-z"})) {
    for (auto name : nul_names(*listed)) {
      out.files.push_back(untracked(folder, name));
      if (out.files.size() > collected_files) break;
    }
  }
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const Changed& a, const Changed& b) { return a.path < b.path; });
  if (out.files.size() > kept_files) {
    out.more = out.files.size() - kept_files;
    out.files.resize(kept_files);
  }
  return out;
}

// ---- Project file search ---------------------------------------------------------------

namespace {

constexpr size_t walk_paths = 20000;
constexpr size_t found_paths = 12;

std::string lower_text(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return tools::lower(s);
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

bool skipped_name(std::string_view name) {
  return name.starts_with('.') || name == "dist" || name == "Pods" || name == "build" ||
         name == "target" || name == "node_modules";
}

}  // namespace

void walk(const std::filesystem::path& root, const std::filesystem::path& folder,
                      int depth, std::vector<std::string>& list) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    if (ec) {
      ec.clear();
      continue;
    }
    if (list.size() > walk_paths) continue;
    auto name = lossy(it->path().filename().native());
    if (skipped_name(name)) continue;
    if (type == fs::file_type::directory) {
      if (depth > 0) walk(root, it->path(), depth - 1, list);
    } else if (type == fs::file_type::regular) {
      auto native = it->path().native();
      auto prefix = root.native();
      std::string_view rel(native);
      if (rel.starts_with(prefix)) rel.remove_prefix(prefix.size());
      while (rel.starts_with('/')) rel.remove_prefix(1);
      list.push_back(lossy(rel));
    }
  }
}

std::vector<std::string> find_files(const Project& project, std::string_view query) {
  std::filesystem::path root(project.path);
  std::vector<std::string> candidates;
  std::optional<std::string> listed;
  try {
    std::optional<mode::Repository> repo;
    auto use = guard::enter(mode::roots(project), &repo);
    if (repo && repo->usable) listed = run_git(*repo, root, {"ls-files", "-co", "--exclude-standard", "-z"});
  } catch (const Error&) {
    // Shut by a cage: the walk below reads names without running git.
  }
  if (listed) {
    for (auto name : nul_names(*listed)) candidates.emplace_back(name);
  } else {
    walk(root, root, 6, candidates);
  }
  std::vector<std::string> terms;
  {
    auto low = lower_text(query);
    std::string_view rest(low);
    while (!rest.empty()) {
      size_t i = 0;
      while (i < rest.size() && !is_white(utf8_at(rest, i).c)) i += utf8_at(rest, i).len;
      if (i > 0) terms.emplace_back(rest.substr(0, i));
      if (i < rest.size()) i += utf8_at(rest, i).len;
      rest.remove_prefix(i);
    }
  }
  std::string last = terms.empty() ? std::string() : terms.back();
  // Only the best 12 distinct keys are ever held, so ranking stays linear in the candidates.
  using Key = std::tuple<bool, size_t, std::string_view>;
  std::set<Key> best;
  for (const auto& c : candidates) {
    auto low = lower_text(c);
    if (!std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return low.find(t) != std::string::npos; }))
      continue;
    auto slash = low.rfind('/');
    auto file = slash == std::string::npos ? std::string_view(low) : std::string_view(low).substr(slash + 1);
    Key key{file.find(last) == std::string_view::npos, c.size(), c};
    if (best.size() == found_paths && !(key < *best.rbegin())) continue;
    best.insert(key);
    if (best.size() > found_paths) best.erase(std::prev(best.end()));
  }
  std::vector<std::string> out;
  for (const auto& [miss, size, path] : best) out.emplace_back(path);
  return out;
}

}  // namespace tovo::git

// ---- Pull and merge requests -------------------------------------------------------------

namespace tovo::git {

namespace {

bool separator(std::string_view s, size_t i, size_t& len) {
  static const std::string_view wide[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
      "\u202f", "\u205f", "\u3000"};
  char c = s[i];
  len = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r') || c == '"' || c == '`' || c == ',' || c == '(' ||
      c == ')' || c == '<' || c == '>' || c == '[' || c == ']')
    return true;
  for (auto w : wide)
    if (s.substr(i, w.size()) == w) {
      len = w.size();
      return true;
    }
  return false;
}

void examine(std::string_view token, std::vector<std::string>& links) {
  constexpr std::string_view scheme = "https://";
  if (token.size() < 8 || token.substr(0, scheme.size()) != scheme) return;
  auto rest = token.substr(scheme.size());
  for (std::string_view marker : {"/pull/", "/-/merge_requests/"}) {
    auto at = rest.find(marker);
    if (at == std::string_view::npos) continue;
    size_t end = at + marker.size();
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    if (end == at + marker.size()) continue;
    std::string link = std::string(scheme) + std::string(rest.substr(0, end));
    if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(link);
  }
}

std::optional<std::filesystem::path> find_program(std::string_view program) {
  std::error_code ec;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      auto colon = rest.find(':');
      if (auto dir = rest.substr(0, colon); !dir.empty()) {
        auto p = std::filesystem::path(dir) / program;
        if (std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    auto p = std::filesystem::path(dir) / program;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

uint64_t count(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  auto v = it->get<int64_t>();
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void mentioned(std::string_view text, std::vector<std::string>& links) {
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    if (separator(text, i, len)) {
      examine(text.substr(start, i - start), links);
      i += len;
      start = i;
    } else {
      ++i;
    }
  }
  examine(text.substr(start), links);
}

std::string tool(std::string_view program, const std::filesystem::path& folder,
                 const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  auto path = find_program(program);
  if (!path)
    throw Error(fmt::format("Нужна программа {}. {}", program,
                            program == "gh" ? "Установите GitHub CLI и выполните gh auth login"
                                            : "Установите GitLab CLI и выполните glab auth login"));
  proc::Options options;
  options.argv = {path->string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = folder.string();
  options.env_changes = {{"GH_PROMPT_DISABLED", "1"}, {"NO_COLOR", "1"}};
  // The program runs git itself: it gets the repository by name and the settings of our own
  // git calls, so it never finds one by itself or runs anything of it.
  if (auto repo = mode::repository(folder)) {
    options.env_changes.emplace_back("GIT_DIR", repo->git_dirs.front().string());
    options.env_changes.emplace_back("GIT_WORK_TREE", repo->work_tree.string());
    for (auto& [name, value] : mode::git_settings(proc::environment(), git_hardening))
      options.env_changes.emplace_back(name, value);
  }
  options.time_limit = limit;
  // A list of twenty requests is a few dozen kilobytes; more is not an answer to keep.
  options.output_limit = size_t{8} << 20;
  auto result = proc::run(options);
  if (result.timed_out) throw Error(fmt::format("{} не ответил за 25 секунд", program));
  if (result.exit.success()) return lossy(result.out);
  auto err = lossy(result.err);
  // gh says it is signed out in other words when the environment looks like automation
  // (CI set): it asks for a GH_TOKEN instead of "gh auth login".
  bool signed_out = err.find("auth login") != std::string::npos || err.find("401") != std::string::npos ||
                    err.find("GH_TOKEN environment variable") != std::string::npos;
  if (signed_out)
    throw Error(fmt::format("Вход закончился. Выполните {} auth login", program));
  auto text = trim(err);
  if (text.empty()) throw Error("Сервис не ответил");
  throw Error(clip(text.substr(0, text.find('\n')), 200));
}

Pull github(const nlohmann::json& item) {
  Pull p;
  if (!item.is_object()) return p;
  p.number = count(item, "number");
  p.title = record::text_member(item, "title");
  p.url = record::text_member(item, "url");
  p.branch = record::text_member(item, "headRefName");
  auto state = record::text_member(item, "state");
  p.state = state == "MERGED"                      ? "merged"
            : state == "CLOSED"                    ? "closed"
            : record::true_member(item, "isDraft") ? "draft"
                                                   : "open";
  auto review = record::text_member(item, "reviewDecision");
  p.review = review == "APPROVED"            ? "approved"
             : review == "REVIEW_REQUIRED"   ? "required"
             : review == "CHANGES_REQUESTED" ? "changes"
                                             : "";
  if (auto checks = item.find("statusCheckRollup"); checks != item.end() && checks->is_array()) {
    for (const auto& check : *checks) {
      std::string word = record::text_member(check, "conclusion");
      if (word.empty()) word = record::text_member(check, "state");
      if (word.empty() || word == "PENDING" || word == "EXPECTED") ++p.pending;
      else if (word == "SUCCESS" || word == "NEUTRAL" || word == "SKIPPED") ++p.passed;
      else ++p.failed;
    }
  }
  p.added = count(item, "additions");
  p.removed = count(item, "deletions");
  return p;
}

Pull gitlab(const nlohmann::json& item) {
  Pull p;
  if (!item.is_object()) return p;
  p.number = count(item, "iid");
  p.title = record::text_member(item, "title");
  p.url = record::text_member(item, "web_url");
  p.branch = record::text_member(item, "source_branch");
  auto state = record::text_member(item, "state");
  p.state = state == "merged"                        ? "merged"
            : state == "closed" || state == "locked" ? "closed"
            : record::true_member(item, "draft")     ? "draft"
                                                     : "open";
  auto pipeline = item.find("head_pipeline");
  if (pipeline == item.end() || !pipeline->is_object()) pipeline = item.find("pipeline");
  if (pipeline != item.end() && pipeline->is_object()) {
    if (auto status = pipeline->find("status"); status != pipeline->end() && status->is_string()) {
      auto s = status->get<std::string>();
      if (s == "success") p.passed = 1;
      else if (s == "failed" || s == "canceled") p.failed = 1;
      else p.pending = 1;
    }
  }
  return p;
}

// ---- A chat's pull or merge requests ---------------------------------------------------

std::optional<Pulls> PullCache::fresh(const std::string& key, int64_t now) const {
  std::lock_guard lock(mu_);
  auto it = lists_.find(key);
  if (it == lists_.end() || now - it->second.first >= fresh_ms) return std::nullopt;
  return it->second.second;
}

void PullCache::keep(const std::string& key, int64_t at, Pulls pulls) {
  std::lock_guard lock(mu_);
  std::erase_if(lists_, [&](const auto& kept) { return at - kept.second.first >= fresh_ms; });
  lists_[key] = {at, std::move(pulls)};
}

size_t PullCache::size() const {
  std::lock_guard lock(mu_);
  return lists_.size();
}

namespace {

const std::vector<std::string> github_fields = {
    "--json", "number,title,url,headRefName,state,isDraft,reviewDecision,statusCheckRollup,"
              "additions,deletions"};

// The request's `linked` flag, then current first, linked next, highest number first.
void finish_pulls(Pulls& pulls, const std::vector<std::string>& links) {
  for (auto& p : pulls.list)
    p.linked = std::find(links.begin(), links.end(), p.url) != links.end();
  std::stable_sort(pulls.list.begin(), pulls.list.end(), [](const Pull& a, const Pull& b) {
    if (a.current != b.current) return a.current;
    if (a.linked != b.linked) return a.linked;
    return a.number > b.number;
  });
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(tovo::trim(*text)) : std::string();
}

// The host of the origin's URL: "github", "gitlab", or empty for any other.
std::string host_of(std::string origin) {
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin.find("github.") != std::string::npos  ? "github"
         : origin.find("gitlab") != std::string::npos ? "gitlab"
                                                      : "";
}

// The requests of a host answer: a list, one per item, or none for anything else.
std::vector<Pull> read_pulls(const std::string& host, const std::string& output) {
  auto value = record::outside(output);
  if (value.is_discarded()) throw Error("Ответ со списком запросов не разобран");
  std::vector<Pull> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) out.push_back(host == "github" ? github(item) : gitlab(item));
  return out;
}

// Adds the requests the chat links (the first six) and the one of the current branch, when
// the host's list does not hold them, each looked up alone.
void look_up_unlisted(Pulls& out, const std::filesystem::path& folder,
                      const std::vector<std::string>& links) {
  bool hub = out.host == "github";
  std::string program = hub ? "gh" : "glab";
  std::vector<std::string> candidates(links.begin(),
                                      links.begin() + std::min<size_t>(6, links.size()));
  bool listed_branch = std::any_of(out.list.begin(), out.list.end(),
                                   [&](const Pull& p) { return p.branch == out.branch; });
  if (!out.branch.empty() && !listed_branch) candidates.push_back(out.branch);
  std::vector<std::string> listed;
  for (const auto& p : out.list) listed.push_back(p.url);
  for (const auto& target : candidates) {
    if (std::find(listed.begin(), listed.end(), target) != listed.end()) continue;
    // The programs would read a target beginning with "-" (a branch named "-x") as an
    // option; no request link or usable branch name begins so.
    if (target.starts_with('-')) continue;
    try {
      std::vector<std::string> view_args =
          hub ? std::vector<std::string>{"pr", "view", target}
              : std::vector<std::string>{"mr", "view", target, "--output", "json"};
      if (hub) view_args.insert(view_args.end(), github_fields.begin(), github_fields.end());
      auto item = record::outside(tool(program, folder, view_args));
      auto pull = hub ? github(item) : gitlab(item);
      bool known = std::any_of(out.list.begin(), out.list.end(),
                               [&](const Pull& p) { return p.url == pull.url; });
      if (pull.number != 0 && !known) out.list.push_back(std::move(pull));
    } catch (...) {
      // A request that cannot be looked up is left out silently.
    }
  }
}

}  // namespace

Pulls pulls(App& app, std::string_view id, bool fresh) {
  auto& store = app.store;
  auto chat = store.chat(id);
  auto project = store.project(chat.project_id);
  std::vector<std::string> links;
  for (const auto& m : store.messages(id)) mentioned(m.content, links);
  for (const auto& a : store.artifacts(id)) mentioned(a.link, links);
  // git, gh and glab run only once no writing cage runs in the project; a shut one is not read.
  std::optional<mode::Repository> repo;
  std::optional<guard::Use> use;
  try {
    use.emplace(guard::enter(mode::roots(project), &repo));
    if (repo && !repo->usable) repo.reset();
  } catch (const Error& e) {
    Pulls out;
    out.at = now_ms();
    out.error = error_text(e);
    return out;
  }
  auto git = [&](const std::vector<std::string>& args) {
    return repo ? run_git(*repo, project.path, args) : std::nullopt;
  };
  auto branch = trimmed(git({"branch", "--show-current"}));
  std::string joined;
  for (const auto& l : links) joined += (joined.empty() ? "" : " ") + l;
  auto key = fmt::format("{}|{}|{}", project.path, branch, joined);
  if (!fresh) {
    if (auto cached = app.pulls.fresh(key, now_ms())) {
      finish_pulls(*cached, links);
      return *cached;
    }
  }
  Pulls out;
  out.branch = branch;
  out.at = now_ms();
  out.host = host_of(trimmed(git({"remote", "get-url", "origin"})));
  if (out.host.empty()) return out;
  if (app.net->local_only()) {
    out.error = "Включён режим «Только на этом ПК»";
    return out;
  }
  bool hub = out.host == "github";
  try {
    std::vector<std::string> list_args =
        hub ? std::vector<std::string>{"pr", "list", "--state", "open", "--limit", "20"}
            : std::vector<std::string>{"mr", "list", "--output", "json", "--per-page", "20"};
    if (hub) list_args.insert(list_args.end(), github_fields.begin(), github_fields.end());
    out.list = read_pulls(out.host, tool(hub ? "gh" : "glab", project.path, list_args));
  } catch (const std::exception& e) {
    out.error = error_text(e);
  }
  if (out.error.empty()) look_up_unlisted(out, project.path, links);
  for (auto& p : out.list) p.current = !branch.empty() && p.branch == branch && p.state != "closed";
  app.pulls.keep(key, now_ms(), out);
  finish_pulls(out, links);
  return out;
}

}  // namespace tovo::git
