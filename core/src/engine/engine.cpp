/*
 * Holds the engine state shown to the interfaces, ends server processes, and locates and checks a
 * llama-server program. The shared data has two locks: state() and set_state() take `mu_`
 * themselves, while stop_running() takes none and relies on the caller holding `lock`. reap()
 * works from the process id kept in the store and compares it with the live command line before it
 * kills. find() only looks for a file, so the path it returns has not been run; verify() is the
 * step that starts the program.
 */
#include "engine/engine.h"

#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/lib.h"
#include "store/store.h"

namespace tovo::engine {

namespace fs = std::filesystem;

void to_json(nlohmann::json& j, const State& s) {
  j = nlohmann::json::object();
  j["phase"] = s.phase;
  // An unset model is written as null, so the key is present in every phase.
  j["model_id"] = s.model_id ? nlohmann::json(*s.model_id) : nlohmann::json();
  j["ctx"] = s.ctx;
  j["memory"] = s.memory;
}

State Engine::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Engine::set_state(State s, const std::function<void()>& changed) {
  {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }
  // Called after the block has released `mu_`: the mutex is not recursive, so a callback that
  // reads state() would otherwise deadlock. Another thread may replace the state in between, so
  // the callback can see a newer one.
  if (changed) changed();
}

void stop_child(proc::Child& child) {
  // The kill comes first because the wait would otherwise last as long as the server runs.
  child.kill_group();
  try {
    child.wait();
  } catch (...) {
    // The group is killed; a failing wait leaves nothing for us to do.
  }
}

void Engine::stop_running() {
  if (!running) return;
  // Moved to a local first, so `running` is already empty while stop_child() waits.
  auto server = std::move(*running);
  running.reset();
  stop_child(server.child);
}

namespace {

// A process id as the setting keeps it: decimal, an optional leading "+", within 32 bits.
std::optional<uint32_t> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // One plus has been removed by now, so "+42" gives 42 while "++42" and "-42" give none.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses "42x"; 4294967296 fails with a range error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The command line of a process as its words, or none when it does not exist.
std::optional<std::vector<std::string>> command_line(uint32_t pid) {
  auto read = read_small_file(fmt::format("/proc/{}/cmdline", pid));
  if (!read) return std::nullopt;
  const std::string& raw = *read;
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    // The kernel ends each argument with a NUL: "llama-server\0--offline\0" gives two words. A
    // process with an empty command line gives an empty list, which differs from none.
    if (raw[i] != '\0') continue;
    words.push_back(raw.substr(start, i - start));
    start = i + 1;
  }
  if (start < raw.size()) words.push_back(raw.substr(start));
  return words;
}

// Tests the folder itself before going down, depth first. Entries come in no fixed order, so which
// of several copies in sibling folders wins is not defined. A folder that cannot be opened counts
// as empty.
std::optional<fs::path> look(const fs::path& dir, int depth) {
  if (is_file(dir / "llama-server")) return dir / "llama-server";
  if (depth <= 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!is_dir(it->path())) continue;
    if (auto found = look(it->path(), depth - 1)) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    // Empty PATH entries are skipped and do not stand for the current folder.
    if (!dir.empty() && is_file(fs::path(dir) / program)) return fs::path(dir) / program;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void reap(Store& store) {
  std::optional<std::string> value;
  try {
    value = store.setting("engine_pid");
  } catch (...) {
    return;  // a failing read ends the clean-up silently
  }
  if (!value) return;
  auto pid = parse_pid(*value);
  if (!pid) return;
  // The system may have given the id to an unrelated program since it was stored, so the id alone
  // is not enough to kill. Zero is excluded because kill(0) would signal our own process group.
  if (auto words = command_line(*pid); *pid > 0 && words && !words->empty()) {
    bool llama = (*words)[0].find("llama-server") != std::string::npos;
    bool ours = false;
    for (size_t i = 1; i < words->size(); ++i) ours = ours || (*words)[i] == "--offline";
    if (llama && ours) ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
  try {
    store.set_setting("engine_pid", "");
  } catch (...) {
    // Nothing depends on it: the next open reads the id again and finds no such server.
  }
}

std::optional<fs::path> installed(const fs::path& data) { return look(data / "engine", 3); }

std::optional<fs::path> find(Store& store, const fs::path& data) {
  try {
    // A setting whose file is gone does not fail the search; the places below are tried next.
    if (auto set = store.setting("engine_path"); set && is_file(*set)) return fs::path(*set);
  } catch (...) {
    // A failing read counts as no setting.
  }
  if (auto p = installed(data)) return p;
  if (auto p = on_path("llama-server")) return p;
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"})
    if (is_file(fs::path(dir) / "llama-server")) return fs::path(dir) / "llama-server";
  return std::nullopt;
}

std::string verify(const fs::path& path, std::chrono::milliseconds limit) {
  proc::Options options;
  options.argv = {path.string(), "--version"};
  options.time_limit = limit;
  options.output_limit = 1 << 20;
  proc::Result result;
  try {
    result = proc::run(options);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Движок не запускается: {}", path.string()), e);
  }
  if (result.timed_out) throw Error("Движок не ответил на запрос версии");
  std::string_view text;
  // `text` is a view into `all`, so `all` must live through the loop. The exit code plays no part:
  // only a line with "version" in lower case decides.
  std::string all = result.out + result.err;
  text = all;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.find("version") != std::string_view::npos) return lossy(trim(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  throw Error(fmt::format("Это не llama-server: {}", path.string()));
}

}  // namespace tovo::engine
