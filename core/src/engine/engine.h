// The local llama.cpp engine: the one llama-server process that serves a local model file,
// the state the interfaces show for it, finding the program and cleaning up a server that
// an earlier process left behind.
//
// `Engine` lives inside the application object and is shared by every thread: its visible
// state sits behind a short mutex, the running server behind a stop-aware lock that starts,
// probes and unloads hold across their waits. Everything that runs a program blocks: keep
// it off the GTK thread.
//
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/proc.h"
#include "base/sync.h"
#include "engine/gguf.h"
#include "store/config.h"

namespace tovo {
class Net;
class Store;
}

namespace tovo::engine {

// What the interfaces see. The phase is the empty text until the engine is first started
// or unloaded after the application opened; then "empty", "loading" or "ready".
struct State {
  std::string phase;
  std::optional<std::string> model_id;
  uint64_t ctx = 0;
  uint64_t memory = 0;  // estimated bytes of the served model
};
void to_json(nlohmann::json& j, const State& s);

// The served llama-server process.
struct Running {
  proc::Child child;  // killed with its group when dropped
  std::string model_id;
  std::string url;  // "http://127.0.0.1:{port}/v1"
  std::string key;
  uint64_t ctx = 0;
};

// Kills the child's process group and waits until the leader has exited; never fails.
void stop_child(proc::Child& child);

class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Held for the whole of a start, a probe or an unload (waits included); guards `running`.
  StopLock lock;
  std::optional<Running> running;  // guarded by lock

  // A copy of the visible state; never fails.
  State state() const;
  // Replaces the visible state under its lock, then calls `changed` once (outside the lock).
  void set_state(State s, const std::function<void()>& changed);

  // Under `lock`: takes the running server out, kills its process group and waits until the
  // leader has exited. Nothing when no server runs; never fails.
  void stop_running();
  // Under `lock`: whether a server runs for this model and its process has not exited.
  bool serving(std::string_view model_id);

 private:
  mutable std::mutex mu_;
  State state_;  // guarded by mu_
};

// Kills a llama-server that an earlier process left running: reads the setting
// "engine_pid" (a decimal process id within 32 bits, an optional leading "+"); when a
// process with that id runs whose first command-line word contains "llama-server" and one
// of whose arguments is exactly "--offline", sends it SIGKILL (without waiting), then
// stores "engine_pid" as the empty text. A failing read, a missing value or a value that
// is no number ends it without writing anything. Never fails.
void reap(Store& store);

// The llama-server program that would be used: the first existing regular file among the
// setting "engine_path", the copy installed in the data folder, "llama-server" on PATH,
// /opt/homebrew/bin and /usr/local/bin. None when there is none; never fails.
std::optional<std::filesystem::path> find(Store& store, const std::filesystem::path& data);

// A file "llama-server" in data/"engine" or up to three folder levels below it.
std::optional<std::filesystem::path> installed(const std::filesystem::path& data);

// Runs the program with "--version" (20 s at most) and gives the first line of its output
// (standard output, then standard error) that contains "version", trimmed. Fails with
// "Движок не запускается: {}", "Движок не ответил на запрос версии" or
// "Это не llama-server: {}".
std::string verify(const std::filesystem::path& path,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// ---- Memory fit ----

// The computer's memory: installed and available now (MemTotal and MemAvailable).
struct Memory {
  uint64_t total = 0;
  uint64_t available = 0;
};
// Read afresh from /proc/meminfo; zeros when it cannot be read.
Memory memory();

// Whether a model file fits, and with which context size.
struct Check {
  gguf::GgufInfo info;
  uint64_t ctx = 0;   // chosen context size in tokens
  uint64_t need = 0;  // estimated bytes at that size
  uint64_t free = 0;  // available bytes now
  uint64_t total = 0;
};
void to_json(nlohmann::json& j, const Check& c);

// Reads the header, refuses what is no chat model, and picks the largest of 32768, 16384,
// 8192, 4096 and 2048 tokens (each at most the header's own context size) whose estimate
// (file + 400 MiB + the attention cache) fits in min(three quarters of `total`,
// `available`). Fails with the header's error, the refusal's reason, or "Не хватает
// памяти: нужно около {}, сейчас свободно {}. {}".
Check check(const std::filesystem::path& path, const Memory& memory);
Check check(const std::filesystem::path& path);

// "8,5 ГБ": bytes in units of 10^9 with one decimal after a comma.
std::string gb(uint64_t bytes);

// ---- Model scan ----

// A found model file: the file name without its extension, or "model:tag" for a model of
// an Ollama store (its path then is the blob's).
struct Found {
  std::string name;
  std::string path;
  uint64_t size = 0;
  auto operator<=>(const Found&) const = default;
};
void to_json(nlohmann::json& j, const Found& r);

// The ".gguf" files (any letter case) in the folders and up to five folder levels below
// them, and the models of the Ollama stores found there; sorted, without repeats. Links
// are not followed to files, weights are never opened. Never fails.
std::vector<Found> scan(const std::vector<std::string>& dirs);

// ---- Installing the engine ----

// Where the GitHub REST API answers; tests point the installer at their own server.
inline constexpr std::string_view github_api = "https://api.github.com";

// The build for this computer in a release: the first asset "llama-…bin-ubuntu-x64.zip" or
// ".tar.gz" (JSON form: version, size, source).
struct Offer {
  std::string version;
  std::string source;
  std::string url;
  std::string name;
  std::string sha256;
  uint64_t size = 0;
};
void to_json(nlohmann::json& j, const Offer& r);

// GET of a GitHub REST API address, parsed as JSON. Fails with "GitHub недоступен.
// Установите llama.cpp сами и укажите путь", "GitHub ответил кодом {}. Повторите позже или
// укажите путь к движку", or the network policy's refusal.
nlohmann::json github(const Net& net, std::string_view url);
// The build of one release object, or none (no matching asset, or its digest is no
// "sha256:…").
std::optional<Offer> build(const nlohmann::json& release);
// The build of the newest of the fifteen latest releases that has one.
Offer offer(const Net& net, std::string_view api = github_api);
// Downloads the named release's build (every redirect admitted by the network policy, at
// most its announced size), checks its SHA-256, unpacks it into a fresh folder that then
// replaces data/"engine", and verifies the program found in it. Returns its path; the
// setting "engine_path" is not touched.
std::filesystem::path install(const Net& net, const std::filesystem::path& data,
                              std::string_view version, std::string_view api = github_api);

// ---- Starting a model ----

// A server that serves a model.
struct Served {
  std::string url;  // "http://127.0.0.1:{port}/v1"
  std::string key;
  uint64_t ctx = 0;  // context size it was started with
};

// The server for a model of kind "file": the running one when it serves this model and has
// not exited; otherwise the running one is stopped and a new one is started (memory check,
// free loopback port, fresh key, log file, readiness polled until /health answers).
// `changed` is called after every change of the visible state. Fails with "Движок
// llama.cpp не найден. …", the memory check's error, "Движок не запустился", "Движок не
// смог открыть модель ({}). {}", "Модель не загрузилась за 5 минут. Выберите модель
// меньше" (after `ready_limit`) or "Остановлено"; then the phase is "empty" and no server
// of this start runs.
Served ensure(Engine& engine, Store& store, const std::filesystem::path& data, const Model& model,
              std::stop_token stop, const std::function<void()>& changed,
              std::chrono::milliseconds ready_limit = std::chrono::minutes(5));

// Why a server exited while loading, from its log, in the user's language.
std::string reason(std::string_view log);

// A new log file "tovo-code-engine-{id}.log" in the temporary folder, created exclusively,
// readable only by its owner, never through a link. Fails with the system's error.
std::pair<UniqueFd, std::filesystem::path> tempfile_log();

}  // namespace tovo::engine
