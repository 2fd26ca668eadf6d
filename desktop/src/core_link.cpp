// The link to the core: the application object, opened once and kept for the life of the
// process, and the command interface over it.
#include "core_link.h"

#include <mutex>

#include <fmt/format.h>

#include "api/api.h"
#include "app/app.h"
#include "base/lib.h"
#include "base/record.h"
#include "lock.h"
#include "serve/gateway.h"
#include "serve/remote.h"
#include "store/secrets.h"
#include "update/update.h"

namespace tovo::desktop {

namespace {

std::mutex mu;
std::shared_ptr<App> app_;  // guarded by mu; set once by open_core and kept to the end

std::shared_ptr<App> app() {
  std::lock_guard lock(mu);
  return app_;
}

// The desktop's form of an event: its JSON text with `type` first, and what the
// notification reads of `attention`.
CoreEvent desktop_form(const Event& e) {
  nlohmann::ordered_json j;
  event::to_json(j, e);
  CoreEvent out;
  out.json = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto it = j.find("type"); it != j.end() && it->is_string()) out.type = it->get<std::string>();
  if (const auto* a = std::get_if<event::Attention>(&e)) {
    out.title = a->title;
    out.text = a->text;
  }
  return out;
}

std::shared_ptr<App> need_app() {
  auto a = app();
  if (!a) throw Error("Приложение ещё не открыто");
  return a;
}

}  // namespace

std::optional<CoreEvent> core_event(std::string_view json) {
  auto value = record::outside(json);
  if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) return std::nullopt;
  using record::text_member;
  return CoreEvent{std::string(json), text_member(value, "type"), text_member(value, "title"),
                   text_member(value, "text")};
}

void open_core(const std::filesystem::path& dir, EventSink sink) {
  auto opened = App::open(dir, Secrets(), [sink = std::move(sink)](const Event& e) { sink(desktop_form(e)); });
  std::lock_guard lock(mu);
  app_ = std::move(opened);
}

bool core_open() { return app() != nullptr; }

nlohmann::json call_core(std::string_view method, const nlohmann::json& args) {
  return api::call(need_app(), method, args);
}

void shutdown_core() {
  // The object itself stays: command threads that still run keep using it until _exit.
  if (auto a = app()) a->shutdown();
}

std::optional<std::string> core_setting(std::string_view key) {
  if (!core_open()) return std::nullopt;
  try {
    return stored_setting(key);
  } catch (...) {
    return std::nullopt;  // a failed read counts as a missing value
  }
}

std::optional<std::string> stored_setting(std::string_view key) { return need_app()->store.setting(key); }

bool core_local_only() {
  auto a = app();
  return a && a->net->local_only();
}

void set_asset_hook(AssetHook hook) {
  if (auto a = app()) a->assets.set(std::move(hook));
}

void set_core_setting(std::string_view key, std::string_view value) { need_app()->store.set_setting(key, value); }

void set_browser_hook(BrowserHook hook) {
  if (auto a = app()) a->set_browser(std::move(hook));
}

void start_phone(int port) { remote::start(need_app(), static_cast<uint16_t>(port)); }

void start_gateway(int port) { gateway::start(*need_app(), static_cast<uint16_t>(port)); }

void finish_update(const std::filesystem::path& dir, const std::filesystem::path& bundle) {
  update::finish(dir, bundle);
}

UpdateStart begin_update(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& bundle) {
  auto begun = update::begin(dir, bundle);
  return UpdateStart{begun.quit, begun.lock.release()};
}

void attach_update(const std::filesystem::path& bundle) {
  if (auto a = app()) update::attach(*a, bundle, update::Source::default_source());
}

}  // namespace tovo::desktop
