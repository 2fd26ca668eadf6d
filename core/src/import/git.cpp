#include "import/git.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/proc.h"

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
  options.argv = {"git",
                  "-c",
                  "core.fsmonitor=false",
                  "-c",
                  "core.hooksPath=/dev/null",
                  "-c",
                  "core.quotePath=false",
                  "--no-optional-locks"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = folder.string();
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

std::string str(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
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
  options.time_limit = limit;
  auto result = proc::run(options);
  if (result.timed_out) throw Error(fmt::format("{} не ответил за 25 секунд", program));
  if (result.exit.success()) return std::move(result.out);
  if (result.err.find("auth login") != std::string::npos ||
      result.err.find("401") != std::string::npos)
    throw Error(fmt::format("Вход закончился. Выполните {} auth login", program));
  auto text = trim(result.err);
  if (text.empty()) throw Error("Сервис не ответил");
  throw Error(clip(text.substr(0, text.find('\n')), 200));
}

Pull github(const nlohmann::json& item) {
  Pull p;
  if (!item.is_object()) return p;
  p.number = count(item, "number");
  p.title = str(item, "title");
  p.url = str(item, "url");
  p.branch = str(item, "headRefName");
  auto state = str(item, "state");
  auto draft = item.find("isDraft");
  p.state = state == "MERGED"   ? "merged"
            : state == "CLOSED" ? "closed"
            : (draft != item.end() && draft->is_boolean() && draft->get<bool>()) ? "draft"
                                                                                 : "open";
  auto review = str(item, "reviewDecision");
  p.review = review == "APPROVED"            ? "approved"
             : review == "REVIEW_REQUIRED"   ? "required"
             : review == "CHANGES_REQUESTED" ? "changes"
                                             : "";
  if (auto checks = item.find("statusCheckRollup"); checks != item.end() && checks->is_array()) {
    for (const auto& check : *checks) {
      std::string word = check.is_object() ? str(check, "conclusion") : "";
      if (word.empty() && check.is_object()) word = str(check, "state");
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
  p.title = str(item, "title");
  p.url = str(item, "web_url");
  p.branch = str(item, "source_branch");
  auto state = str(item, "state");
  auto draft = item.find("draft");
  p.state = state == "merged"                         ? "merged"
            : state == "closed" || state == "locked" ? "closed"
            : (draft != item.end() && draft->is_boolean() && draft->get<bool>()) ? "draft"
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

}  // namespace tovo::git
