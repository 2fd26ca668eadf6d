#include "app/app.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "api/api.h"
#include "base/memory.h"
#include "store/attach.h"
#include "tools/land.h"

namespace tovo {

namespace fs = std::filesystem;

// ---- Events ----------------------------------------------------------------------------

namespace {

// Writes the fields of an event, after its type, into either JSON form.
template <class J>
void put_event(J& j, const Event& e) {
  std::visit(
      [&j](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::Changed>) {
          j["type"] = "changed";
          j["what"] = v.what;
        } else if constexpr (std::is_same_v<T, event::Start>) {
          j["type"] = "start";
          j["chat"] = v.chat;
          j["model"] = v.model;
          j["harness"] = v.harness;
          j["at"] = v.at;
        } else if constexpr (std::is_same_v<T, event::Text>) {
          j["type"] = "text";
          j["chat"] = v.chat;
          j["text"] = v.text;
        } else if constexpr (std::is_same_v<T, event::Attention>) {
          j["type"] = "attention";
          j["chat"] = v.chat;
          j["title"] = v.title;
          j["text"] = v.text;
        } else {
          static_assert(std::is_same_v<T, event::Import>);
          j["type"] = "import";
          j["done"] = v.done;
          j["total"] = v.total;
        }
      },
      e);
}

}  // namespace

void event::to_json(nlohmann::ordered_json& j, const Event& e) {
  j = nlohmann::ordered_json::object();
  put_event(j, e);
}

void event::to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json::object();
  put_event(j, e);
}

// ---- Opening ---------------------------------------------------------------------------

namespace {

// Creates the folder and its missing parents. Folders made here are private to the user
// (0700): the data folder holds the database, attachments and the gateway's token file.
// Existing folders are left as they are. Errors carry the system's own text.
void make_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      throw Error(std::generic_category().message(errno));
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Error(std::generic_category().message(EEXIST));
}

// Threads of the blocking pool (file, git and import bodies).
constexpr size_t pool_threads = 4;

}  // namespace

void sweep_attachments(App& app) { attach::clean(app.dir, app.store); }

std::shared_ptr<App> App::open(const fs::path& dir, Secrets secrets, EventSink sink,
                               Hooks hooks) {
  keep_freed_memory();
  make_dirs(dir);
  // What an earlier process's writing cages wrote and did not land never lands.
  auto cut = land::sweep(dir);
  land::prune_refused(dir);
  auto store = Store::open(dir / "tovo-code.db");
  bool local_only = store.setting("local_only") == std::optional<std::string>("1");
  if (hooks.reap) hooks.reap(store);
  auto app = std::make_shared<App>(Token{}, dir, std::move(store), local_only, std::move(secrets),
                                   std::move(sink), std::move(hooks));
  app->remote.seams.call = api::call;
  app->cut = std::move(cut);
  if (app->hooks.browser) app->browser.set(app->hooks.browser);
  if (app->hooks.sweep) app->hooks.sweep(*app);
  // A failing repair releases the object here: nobody else holds it yet.
  if (app->hooks.recover) app->hooks.recover(*app);
  return app;
}

App::App(Token, fs::path dir_, Store store_, bool local_only, Secrets secrets_, EventSink sink_,
         Hooks hooks_)
    : dir(std::move(dir_)),
      store(std::move(store_)),
      net(std::make_shared<Net>(local_only)),
      secrets(std::move(secrets_)),
      sink(std::move(sink_)),
      hooks(std::move(hooks_)),
      pool(pool_threads) {}

// The gateway's requests use the fields below it: they must end before those go.
App::~App() {
  // A sign-in's task holds no reference to the application: told to stop, it ends its
  // program and goes without recording anything.
  login.with([](std::optional<account::Login>& l) {
    if (l) l->stop.request_stop();
  });
  gateway.stop(dir);
  remote.stop();
}

// ---- Events and lifecycle --------------------------------------------------------------

void App::emit(Event e) {
  events.send(e);
  if (!sink) return;
  try {
    sink(e);
  } catch (...) {
    // The sink's failures stay inside it: an event is announced, not delivered.
  }
}

void App::changed(std::string_view what) { emit(event::Changed{std::string(what)}); }

void App::unload() {
  {
    auto hold = engine.lock.lock();
    engine.stop_running();
  }
  try {
    store.set_setting("engine_pid", "");
  } catch (...) {
    // A stale id is harmless: the next open finds no such server and clears it.
  }
  engine.set_state(engine::State{"empty", std::nullopt, 0, 0}, [this] { changed("engine"); });
}

void App::shutdown() {
  runs.stop_all();
  // A landing cut by the process's end leaves the project part old, part new.
  land::wait_idle(std::chrono::seconds(30));
  unload();
  gateway.stop(dir);
  remote.stop();
}

std::vector<std::string> App::running() const { return runs.running(); }

// ---- Chats -----------------------------------------------------------------------------

int64_t App::each(std::string_view statement, const std::vector<std::string>& ids,
                  const Param& value) {
  return store.with([&](Db& db) {
    return db.transaction([&] {
      int64_t n = 0;
      for (const auto& id : ids) n += db.run(statement, {Param(id), value});
      return n;
    });
  });
}

int64_t App::set_unread(const std::vector<std::string>& ids, bool on) {
  auto n = each("UPDATE chats SET unread=?2 WHERE id=?1", ids, Param(on));
  changed("chats");
  return n;
}


// ---- Notch, browser (models: app_models.cpp; connections: app_links.cpp) --------------

usage::Notch App::notch(const std::optional<std::string>& chat) {
  auto runs = running();
  // The chat's model, or none when the chat or its model cannot be read.
  auto model_of = [this](const std::string& id) -> std::optional<Model> {
    try {
      auto c = store.chat(id);
      if (c.model_id) return store.model(*c.model_id);
    } catch (...) {
    }
    return std::nullopt;
  };
  auto model = chat ? model_of(*chat) : std::nullopt;
  bool is_running = chat && std::find(runs.begin(), runs.end(), *chat) != runs.end();
  std::vector<std::string> others;
  for (const auto& id : runs) {
    if (chat && id == *chat) continue;
    if (auto m = model_of(id)) others.push_back(m->name);
  }
  return usage::notch(store, model, is_running, std::move(others));
}

void App::set_browser(BrowserHook hook) { browser.set(std::move(hook)); }

nlohmann::json App::browse(const browser::Cmd& command, std::stop_token stop) {
  if (net->local_only()) throw Error("Включён режим «Только на этом ПК»: браузер выключен");
  auto hook = browser.get();
  if (!hook || !*hook) throw Error("Браузер работает только в окне Tovo Code");
  return (*hook)(command, std::move(stop));
}

void App::set_local_only(bool on) {
  store.set_setting("local_only", on ? "1" : "0");
  net->set_local_only(on);
  if (on) {
    runs.stop_all();
    clients.drop_all();
    remote.stop();
  }
  changed("models");
  changed("links");
}

}  // namespace tovo
