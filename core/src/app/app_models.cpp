// Configured models on the application object: registering and re-checking a model, the
// three probe questions, where a model is called, and the book-keeping after each reply.
#include "app/app.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "provider/agent.h"
#include "provider/provider.h"
#include "tools/tools.h"

namespace tovo {

namespace fs = std::filesystem;

namespace {

// ---- Keys and accounts ----

std::string key_name(std::string_view id) { return fmt::format("model:{}", id); }

// " · " and the first 6 hex digits of the key's SHA-256 digest: models at one host share
// an account exactly when they use the same key, and the key itself never shows.
std::string key_label(const std::optional<std::string>& key) {
  if (!key) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key->data(), key->size(), digest, &len, EVP_sha256(), nullptr);
  return fmt::format(" · {:02x}{:02x}{:02x}", digest[0], digest[1], digest[2]);
}

// Checks the address and the key of a cloud or server model, keeps a typed key and fills
// in the account and a missing name.
void admit_remote(const App& app, Model& model, std::string_view typed) {
  auto url = app.net->check(model.base_url);
  provider::keep_key_private(model, url);
  if (model.model.empty()) throw Error("Выберите модель");
  auto name = key_name(model.id);
  auto key = trim(typed);
  if (model.auth != "none") {
    if (!key.empty())
      app.secrets.set(name, key);
    else if (!app.secrets.get(name))
      throw Error("Укажите ключ или выберите «Без ключа»");
  }
  model.account = url.host() + key_label(app.secrets.get(name));
  if (model.name.empty()) model.name = model.model;
}

// Fills in what a local model file needs; the file must pass the engine's check.
void admit_file(Model& model) {
  const auto check = engine::check(model.path);
  model.protocol = "openai";
  model.model = "local";
  model.account = "этот компьютер";
  if (!model.name.empty()) return;
  const auto header = check.info.name.value_or("");
  model.name = header.empty() ? lossy(fs::path(model.path).stem().native()) : header;
}

// The wanted name, or "{name} ({n})" with the first free n from 2, among the names of the
// other stored models.
std::string unique_name(const std::string& wanted, const std::set<std::string>& taken) {
  std::string name = wanted;
  for (int n = 2; taken.count(name); ++n) name = fmt::format("{} ({})", wanted, n);
  return name;
}

// ---- Probe questions ----

constexpr std::string_view probe_system = "Отвечай как можно короче.";

// A 32 × 32 red PNG (224, 16, 16).
constexpr std::string_view red_square =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAIAAAD8GO2jAAAAKklEQVR4nGN4ICBAU8QwasGoBaMWjF"
    "owasGoBaMWjFowasGoBaMWDBULALgcAD1rtB2cAAAAAElFTkSuQmCC";

ToolDef time_tool() {
  return ToolDef{"get_time", "Узнать текущее время",
                 nlohmann::json{{"type", "object"},
                                {"properties", {{"city", {{"type", "string"}}}}},
                                {"required", {"city"}}}};
}

// Fires `stop` when `limit` passes, unless the timer is released first. `late()` tells
// whether it fired.
class Limit {
 public:
  Limit(std::chrono::milliseconds limit, std::stop_source stop)
      : thread_(spawn_thread("probe-limit", [this, limit, stop](std::stop_token released) mutable {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait_for(lock, released, limit, [] { return false; });
          if (released.stop_requested()) return;
          late_ = true;
          stop.request_stop();
        })) {}
  // Stops the timer and waits for its thread.
  void release() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  bool late() const { return late_; }

 private:
  std::atomic<bool> late_{false};
  std::jthread thread_;  // last: started once late_ exists
};

// One probe question in a conversation of its own. The reply is booked whatever the
// outcome, so readings of a refused or timed-out request are kept too.
Reply ask(App& app, const Model& model, const App::Endpoint& at, const Turn& turn,
          const std::vector<ToolDef>& tools, std::chrono::milliseconds limit) {
  int64_t started = now_ms();
  std::vector<Turn> turns{turn};
  Reply reply;
  std::stop_source question;
  std::exception_ptr failure;
  Limit timer(limit, question);
  try {
    Query query{*app.net, model, at.base, probe_system, turns, tools, question.get_token(), at.key};
    provider::chat(query, reply, [](std::string_view) {});
  } catch (...) {
    failure = std::current_exception();
  }
  timer.release();
  app.account(model, reply, "check", started);
  if (failure && timer.late()) throw Error("Модель не ответила за 2 минуты");
  if (failure) std::rethrow_exception(failure);
  return reply;
}

// Whether the reply calls get_time with a text `city`.
bool calls_time_tool(const Reply& reply) {
  for (const auto& call : reply.calls) {
    if (call.name != "get_time" || !call.args.is_object()) continue;
    auto city = call.args.find("city");
    if (city != call.args.end() && city->is_string()) return true;
  }
  return false;
}

// Whether the answer names the colour red, in any letter case.
bool names_red(std::string_view text) {
  auto lower = tools::lower(text);
  return lower.find("красн") != std::string::npos || lower.find("red") != std::string::npos;
}

}  // namespace

// ---- Registration ----

Model App::add_model(const Model& wanted, std::string_view key) {
  Model model = wanted;
  if (model.id.empty()) model.id = new_id();

  if (model.kind == "account") {
    model.caps = agent::check(*this, model);
    store.save_model(model);
    changed("models");
    return model;
  }
  if (model.kind == "file")
    admit_file(model);
  else
    admit_remote(*this, model, key);

  std::set<std::string> taken;
  bool stored = false;
  for (const auto& other : store.models()) {
    if (other.id == model.id)
      stored = true;
    else
      taken.insert(other.name);
  }
  model.name = unique_name(model.name, taken);

  try {
    model.caps = probe(model);
  } catch (...) {
    if (!stored) {
      try {
        secrets.remove(key_name(model.id));
      } catch (...) {
        // The probe's failure is what the user needs to see; a leftover key is harmless.
      }
    }
    throw;
  }
  store.save_model(model);
  changed("models");
  return model;
}

Caps App::probe(const Model& model, std::chrono::milliseconds limit) {
  // Nothing cancels a probe: it ends through the limits of its questions.
  std::stop_source never;
  auto at = endpoint(model, never.get_token());

  auto first = ask(*this, model, at, Turn::user("Ответь одним словом: готово"), {}, limit);
  if (trim(first.text).empty()) throw Error("Модель приняла запрос, но вернула пустой ответ");

  bool tools = false;
  try {
    auto reply = ask(*this, model, at, Turn::user("Который час в Москве? Вызови инструмент get_time."),
                     {time_tool()}, limit);
    tools = calls_time_tool(reply);
  } catch (...) {
    // A model that cannot take tools is still usable: only the capability is false.
  }

  bool vision = false;
  try {
    auto turn = Turn::user("Какого цвета квадрат на картинке? Одно слово.");
    turn.images.push_back(Image{std::string(red_square), std::nullopt});
    vision = names_red(ask(*this, model, at, turn, {}, limit).text);
  } catch (...) {
    // As above: no pictures, no vision.
  }

  return Caps{true, tools, vision, now_ms()};
}

// ---- Calling and book-keeping ----

App::Endpoint App::endpoint(const Model& model, std::stop_token stop) {
  if (model.kind == "file") {
    auto served = engine::ensure(engine, store, dir, model, std::move(stop),
                                 [this] { changed("engine"); });
    return {std::move(served.url), std::move(served.key), served.ctx};
  }
  uint64_t ctx = model.ctx ? model.ctx : model.kind == "cloud" ? 128'000 : 8'192;
  net->check(model.base_url);
  std::optional<std::string> key;
  if (model.auth != "none") key = secrets.get(key_name(model.id));
  return {model.base_url, std::move(key), ctx};
}

void App::account(const Model& model, const Reply& reply, std::string_view source, int64_t at) {
  usage::save_quotas(store, model.account, reply.quotas, now_ms());
  if (reply.accepted)
    usage::record(store, model, usage::Usage{reply.input, reply.output, std::string(source),
                                             reply.id, at});
  changed("usage");
}

}  // namespace tovo
