// Stand-in for the core while the application object is not part of the build: it answers
// `state` with an empty snapshot and every other method with the command interface's
// refusal of an unknown method. It keeps the shell's whole contract (open, call, settings,
// events, shutdown) so that the shell runs end to end.
#include "core_link.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "lib.h"
#include "lock.h"

namespace tovo::desktop {

namespace {

std::mutex mu;         // guards sink_ and hook_
EventSink sink_;       // guarded by mu
AssetHook hook_;       // guarded by mu
std::atomic<bool> open_{false};

nlohmann::json empty_state() {
  nlohmann::json settings = nlohmann::json::object();
  for (const char* key : {"side", "welcome", "notify", "pup", "chat_view", "active_chat", "notch",
                          "notch_monitor", "theme", "model_dirs"}) {
    settings[key] = nullptr;
  }
  return {
      {"chats", nlohmann::json::array()},
      {"engine", {{"phase", "empty"}, {"model_id", nullptr}, {"ctx", 0}, {"memory", 0}}},
      {"engine_path", nullptr},
      {"gateway", nullptr},
      {"harness", "hux"},
      {"harnesses", nlohmann::json::array()},
      {"links", nlohmann::json::array()},
      {"local_only", false},
      {"models", nlohmann::json::array()},
      {"os", "linux"},
      {"projects", nlohmann::json::array()},
      {"running", nlohmann::json::array()},
      {"settings", settings},
      {"update",
       {{"phase", "off"}, {"version", ""}, {"notes", ""}, {"error", ""}, {"notice", ""}, {"current", "0.2.0"}}},
  };
}

}  // namespace

std::optional<CoreEvent> core_event(std::string_view json) {
  auto value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return CoreEvent{std::string(json), text("type"), text("title"), text("text")};
}

void open_core(const std::filesystem::path& dir, EventSink sink) {
  if (auto err = make_dirs(dir)) {
    throw Error(fmt::format("Папка данных {} не создана", dir.string()), err.message());
  }
  std::lock_guard lock(mu);
  sink_ = std::move(sink);
  open_ = true;
}

bool core_open() { return open_; }

nlohmann::json call_core(std::string_view method, const nlohmann::json&) {
  if (!open_) throw Error("Приложение ещё не открыто");
  if (method == "state") return empty_state();
  throw Error(fmt::format("Неизвестный метод {}", method));
}

void shutdown_core() { open_ = false; }

std::optional<std::string> core_setting(std::string_view) { return std::nullopt; }

bool core_local_only() { return false; }

void set_asset_hook(AssetHook hook) {
  std::lock_guard lock(mu);
  if (!hook_) hook_ = std::move(hook);
}

void set_browser_hook(BrowserHook) {}

void start_phone(int) {}

void start_gateway(int) {}

void finish_update(const std::filesystem::path&, const std::filesystem::path&) {}

UpdateStart begin_update(const std::filesystem::path& dir, const std::optional<std::filesystem::path>&) {
  return UpdateStart{false, take_lock(dir, std::chrono::milliseconds(400))};
}

void attach_update(const std::filesystem::path&) {}

}  // namespace tovo::desktop
