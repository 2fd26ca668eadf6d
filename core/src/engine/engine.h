// The local llama.cpp engine: the one llama-server process that serves a local model file,
// the state the interfaces show for it, finding the program and cleaning up a server that
// an earlier process left behind.
//
// `Engine` lives inside the application object and is shared by every thread: its visible
// state sits behind a short mutex, the running server behind a stop-aware lock that starts,
// probes and unloads hold across their waits. Everything that runs a program blocks: keep
// it off the GTK thread.
//
// Loading a model (`Engine::ensure`), the memory check, the model scan and installing the
// engine from GitHub are not part of this build yet: they fail with a sentence saying so,
// or, where they never fail, give their empty answer.
#pragma once

#include <chrono>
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

// A found model file and an installable engine build, as the interfaces see them.
struct Found {
  std::string name;
  std::string path;
  uint64_t size = 0;
};
struct Offer {
  std::string version;
  uint64_t size = 0;
  std::string source;
};
void to_json(nlohmann::json& j, const Found& r);
void to_json(nlohmann::json& j, const Offer& r);

// The memory check of a model file ({info, ctx, need, free, total}). Not in this build
// yet: fails with a sentence saying so.
nlohmann::json check(const std::filesystem::path& path);
// Not in this build yet: finds nothing (it never fails).
std::vector<Found> scan(const std::vector<std::string>& dirs);
// Not in this build yet: fail with a sentence saying so.
Offer offer(const Net& net);
std::filesystem::path install(const Net& net, const std::filesystem::path& data,
                              std::string_view version);
// The base URL and key of a server for a model of kind "file". Not in this build yet.
std::pair<std::string, std::string> ensure(Engine& engine, Store& store,
                                           const std::filesystem::path& data, const Model& model,
                                           std::stop_token stop,
                                           const std::function<void()>& changed);

}  // namespace tovo::engine
