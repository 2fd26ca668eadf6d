// The application object: the one owner of all live state of the core (the store, the
// secrets, the network policy, the local engine, the gateway, the phone server, the MCP
// client pool, the registry of running chat runs, the event channels, the updater and a
// few caches), and `Event`, the one notification the core sends to the desktop windows and
// the phone.
//
// `App::open` builds it once per process; it is shared by reference counting (the desktop
// shell, the servers and every run thread hold it). Every field is safe to use from any
// thread. The state objects guard themselves (the run registry `runs`, the MCP pool
// `clients`, the pull-request cache `pulls`; the other maps and caches sit behind a
// `Locked`), each lock held only for a look or a change, never across a wait; only the
// engine's own lock is held across its waits (engine/engine.h). Lock order: the run
// registry's lock may be held while the store's lock is taken, never the reverse; the
// store's lock is innermost.
//
// How the object grows: a subsystem adds free functions in its own folder that take `App&`,
// and at most one state object of its own, held by `App` as a field. It adds no new `App`
// methods.
//
// Calls that touch the store, the engine or a program block: keep them off the GTK thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/lib.h"
#include "base/net.h"
#include "base/sync.h"
#include "engine/engine.h"
#include "harness/harness.h"
#include "import/git.h"
#include "import/import.h"
#include "mcp/mcp.h"
#include "mcp/pool.h"
#include "run/registry.h"
#include "run/run.h"
#include "serve/gateway.h"
#include "serve/remote.h"
#include "store/chats.h"
#include "store/config.h"
#include "store/secrets.h"
#include "store/store.h"
#include "tools/browser.h"
#include "tools/land.h"
#include "update/update.h"
#include "usage/account.h"
#include "usage/usage.h"

namespace tovo {

// ---- Events ----------------------------------------------------------------------------

namespace event {

// A kind of data changed; `what` is one of "chats", "chat", "models", "links", "settings",
// "usage", "accounts", "devices", "engine", "update".
struct Changed {
  std::string what;
};
// A run of this chat starts a model answer.
struct Start {
  std::string chat;
  std::string model;
  std::string harness;
  int64_t at = 0;
};
// Text streamed into the chat.
struct Text {
  std::string chat;
  std::string text;
};
// The chat needs the user; the desktop raises a system notification.
struct Attention {
  std::string chat;
  std::string title;
  std::string text;
};
// Progress of a chat import.
struct Import {
  uint64_t done = 0;
  uint64_t total = 0;
};

}  // namespace event

using Event = std::variant<event::Changed, event::Start, event::Text, event::Attention,
                           event::Import>;

namespace event {
// (Here, so that the JSON library finds them for the variant.)
// The text form for the desktop: `type` first, then the fields in declaration order.
void to_json(nlohmann::ordered_json& j, const Event& e);
// The value form for the phone: the same keys, held sorted.
void to_json(nlohmann::json& j, const Event& e);
}  // namespace event

// Where every event goes after the broadcast channel. Called on the emitting thread, from
// any thread; it must not block long.
using EventSink = std::function<void(const Event&)>;

// Capacity of the broadcast channel the phone's event streams read.
inline constexpr size_t event_capacity = 512;

// ---- Hooks from the desktop ------------------------------------------------------------

// The desktop's access to the web page's files: path → (media type, bytes), or none.
using Assets =
    std::function<std::optional<std::pair<std::string, std::string>>(std::string_view path)>;

// The desktop's handler of in-app browser commands: answers one command with a JSON value
// or throws. Blocks until the page has answered, for at most the desktop's own limit, and
// gives up at once when `stop` fires (throwing Error "Остановлено" of kind stopped): the
// caller waits on its own thread, and a page that never answers must not hold it.
using BrowserHook = std::function<nlohmann::json(const browser::Cmd& command, std::stop_token stop)>;

class App;

// The start-up sweep of attachment files that no message lists any more.
void sweep_attachments(App& app);

// Sizes the core holds to; tests set small ones.
struct Limits {
  // The bytes one model answer may hold (see provider::chat).
  size_t answer = answer_limit;
};

// The seams of the application object. The defaults are the real modules (or, where a
// module is not in this build, its placeholder); a test replaces single hooks.
struct Hooks {
  // One run of a chat (the run thread calls it).
  std::function<run::Outcome(std::shared_ptr<App>, const std::string& chat, std::stop_token)>
      work = run::work;
  // After a run that was not stopped: mark unread and ask for the user's attention.
  std::function<void(App&, const std::string& chat)> attention = run::attention;
  // The start-up repair of unfinished operations and chats; a failure fails open.
  std::function<void(App&)> recover = run::recover;
  // The clean-up of a llama-server an earlier process left running.
  std::function<void(Store&)> reap = engine::reap;
  // Removing attachment files no message refers to; never fails.
  std::function<void(App&)> sweep = sweep_attachments;
  // Installed as the browser hook at open when set (the desktop installs its own later).
  BrowserHook browser;
  // The chat import's worker count, conversation reader and export bound.
  imports::Seams imports;
  Limits limits;
};

// ---- The application object ------------------------------------------------------------

class App {
  struct Token {};  // only open() builds an App

 public:
  // Creates the data folder (with missing parents), opens the store in it, reads the
  // local-only switch, cleans up a left-over engine, builds the object, sweeps attachments
  // and repairs what an earlier process left unfinished. Fails with the system's text when
  // the folder cannot be created, with the store's error, or with the repair's error; then
  // the object is released and nothing stays running. Starts no thread and emits nothing.
  static std::shared_ptr<App> open(const std::filesystem::path& dir, Secrets secrets,
                                   EventSink sink, Hooks hooks = {});

  App(Token, std::filesystem::path dir, Store store, bool local_only, Secrets secrets,
      EventSink sink, Hooks hooks);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Offers a copy to the broadcast channel (dropped when no phone listens), then calls the
  // sink on this thread. Never fails: the sink's own failures stay inside it.
  void emit(Event e);
  // emit() of a `changed` event.
  void changed(std::string_view what);

  // Stops the local engine: waits for the engine lock (a start in progress ends first),
  // kills a running server and waits for it, stores "engine_pid" as "", sets the phase
  // "empty" and emits one `changed` "engine", also when nothing ran. Never fails.
  void unload();

  // At the end of the process: fires every run's stop source, waits up to 30 s for the
  // writing cages the stop ends to land what they wrote (a landing cut midway leaves some
  // of it landed and some not), unloads the engine, stops the gateway (removing its token
  // file) and phone access. Never fails.
  void shutdown();

  // ---- Runs (the registry `runs` is keyed by the root chat of each family) ----

  // The chats whose runs are going on, one per running family; order not defined.
  std::vector<std::string> running() const;
  // The id of the root of the chat's family; the store's error for an unknown chat.
  std::string root(std::string_view chat);
  // None when the chat's family has no run; otherwise the busy error "В этой задаче уже
  // работает исполнитель…", or the error of finding the root. Reads the store under the
  // runs lock.
  std::optional<Error> idle(std::string_view chat);

  // ---- Operations on chats, projects and runs ----
  // (Those marked "placeholder" answer with a sentence saying they are not in this build.)

  // "UPDATE ... WHERE id=?1" with ?2 = value for every id, in one transaction; the number
  // of rows changed. The first error rolls everything back.
  int64_t each(std::string_view statement, const std::vector<std::string>& ids,
               const Param& value);
  // Marks chats read or unread and announces changed "chats".
  int64_t set_unread(const std::vector<std::string>& ids, bool on);

  // Adds the folder at the path (its canonical form) as a project, or returns the project
  // stored for it. Fails with "Папка не найдена: {reason}", "Это не папка" or "Корень диска
  // проектом быть не может". Announces changed "chats".
  Project add_project(std::string_view path);
  // Deletes the project's chats (as delete_chats), then the project and its permits.
  void remove_project(std::string_view id);
  // A chat of the project; with a parent, a role chat in the parent's family that takes the
  // parent's model, harness and own mode. The role falls back to the harness's first one.
  Chat new_chat(std::string_view project, const std::optional<std::string>& parent,
                std::string_view role, std::string_view brief);
  // A new top-level chat with a copy of the chat's history; actions still open in the
  // source are rejected in the copy. The source does not change.
  Chat fork(std::string_view id);
  // Makes a role chat the root of its own family; refused while the family runs.
  void detach(std::string_view id);
  // Writes the chat as readable text to the file at the path (replacing it).
  void export_chat(std::string_view id, std::string_view path);
  // The chats of the ids with all their descendants, each once; unknown ids are skipped.
  std::vector<Chat> with_nested(const std::vector<std::string>& ids);
  // Archives the chats with their descendants (stopping their runs), or restores them with
  // the descendants archived in the same step. The number of chats changed.
  int64_t archive(const std::vector<std::string>& ids, bool on);
  // Pins (not archived chats) or unpins; the number of chats changed.
  int64_t pin(const std::vector<std::string>& ids, bool on);
  // Puts the chats in the group (trimmed, at most 60 characters; empty: no group).
  int64_t set_group(const std::vector<std::string>& ids, std::string_view group);
  // Deletes the chats with their descendants, remembering their import keys; refused while
  // one of them runs. The number of chats deleted.
  int64_t delete_chats(const std::vector<std::string>& ids);
  // The chat's own mode; "ask" also drops its grants. "Такого режима нет" for other texts.
  void set_mode(std::string_view id, std::string_view mode);
  // "Обвязка не найдена" for an id no harness has.
  void set_harness(std::string_view id, std::string_view harness);
  // Asks the run of the chat's family to stop (its token only; the run ends itself at its
  // next check). A family that does not run is left alone.
  void stop(std::string_view id);
  // Marks the chat's result accepted (status done, empty note); refused while its family
  // runs. Announces changed "chats".
  void accept(std::string_view id);
  // The standing permissions of the project, then the site-wide ones: objects with `key`,
  // `project` and a readable `text`.
  nlohmann::json permits(std::string_view project);
  // Whether a stored grant or permit already covers a tool call of the chat in its
  // effective mode.
  bool permitted(const Chat& chat, std::string_view mode, std::string_view tool,
                 const nlohmann::json& args);
  // The calls below take the shared handle: they may start a chat's run thread.
  // Starts the chat's run thread and returns at once; refused for an archived chat and
  // while its family runs (two at once: one starts, the other gets the busy error).
  static void resume(const std::shared_ptr<App>& app, std::string_view id);
  // Takes a user message: true when it was queued because this very chat runs, false when
  // it was stored and the run started.
  static bool send_with(const std::shared_ptr<App>& app, std::string_view id,
                        std::string_view text, const std::vector<Attached>& files);
  // Allows or rejects an operation waiting for consent (with `remember`, also stores its
  // offer as a grant or permits), then wakes the agent turn waiting on it or, when none
  // does, resumes the chat.
  static void approve(const std::shared_ptr<App>& app, std::string_view op, bool allow,
                      bool remember);
  // Records whether an operation of unknown outcome happened, then wakes or resumes as
  // approve() does.
  static void resolve(const std::shared_ptr<App>& app, std::string_view op, bool happened,
                      std::string_view link);

  // ---- Models, connections, notch, browser ----

  // Registers the model the user entered, or checks a stored one again (same id): fills in
  // the id, name and account, keeps the key in the keychain under "model:{id}", asks the
  // model what it can do and stores the record with those capabilities. A model of kind
  // "account" is checked by its agent program instead. Nothing is stored when a step fails;
  // a key written for a model that was not stored before is removed again when the check
  // fails. Announces changed "models". Blocks for up to three probe questions.
  Model add_model(const Model& model, std::string_view key);

  // How long one probe question may take.
  static constexpr std::chrono::milliseconds probe_limit{120'000};
  // Asks the model three short questions, each in a conversation of its own and each
  // limited to `limit`: whether it answers (its failure, an empty answer or the limit fail
  // the probe), whether it calls a tool and whether it sees a picture (their failures only
  // make those capabilities false). Every question is booked with account(), source
  // "check", whatever its outcome. A local file's engine is started and left running.
  Caps probe(const Model& model, std::chrono::milliseconds limit = probe_limit);

  // Where and with which key the model is called, and its context size in tokens. A local
  // file is served by the engine first (announcing changed "engine" at every change of its
  // phase), and the size is the one the server was started with; any other kind is
  // admitted by the network policy, and its key is the keychain secret "model:{id}" (none
  // with auth "none" or when nothing is stored), its size the model's `ctx`, else 128,000
  // for a cloud model and 8,192 otherwise. Fails with the engine's error, the refusal or the
  // keychain's error.
  struct Endpoint {
    std::string base;
    std::optional<std::string> key;
    uint64_t ctx = 0;
  };
  Endpoint endpoint(const Model& model, std::stop_token stop);
  // Books one model reply: stores its quota readings for the model's account, counts it as
  // usage when it was accepted (`source` "chat" or "check", `at` the request's start), then
  // announces changed "usage". Stops at the first store error, announcing nothing.
  void account(const Model& model, const Reply& reply, std::string_view source, int64_t at);
  // Saves the connection the user entered and proves at once that it works: gives a new
  // connection an id, checks its way by kind ("stdio": the command splits; "http": the
  // network policy admits the URL, and a token, typed or kept from an earlier save, goes
  // only over https or to a loopback host; "tovo": nothing), its name (not blank, and no
  // other connection's tool-name prefix equal to its own), keeps a typed token (trimmed; an
  // empty one keeps the earlier token) in the keychain as "link:{id}", stores the record and
  // runs test_link. When the test fails, a new connection is removed again with its token
  // and a re-saved one gets its earlier record and token back; the test's error is thrown
  // (or the store's, when it cannot undo). Announces changed "links" only on success.
  // Returns the stored record and the test's summary. Blocks for the handshake.
  std::pair<Link, nlohmann::json> save_link(const Link& link, std::string_view token);
  // Connects the stored connection afresh (its pooled client is dropped first; a failed test
  // leaves none) and returns what its server offers: {closed, read, server, tools, write},
  // the counts of its closed-world, read-only and other tools. "Подключение не найдено" for
  // an id no connection has. Announces nothing.
  nlohmann::json test_link(std::string_view id);
  // Drops the pooled client, deletes the record, then the token "link:{id}", stopping at
  // the first failure; then announces changed "links". An unknown id is no error.
  void remove_link(std::string_view id);
  // The pooled client of the saved connection, or a new one (mcp::connect) put into the
  // pool under the link's id. A failure is the connection's error; the pool is untouched.
  // The pool's lock is never held while connecting.
  std::shared_ptr<mcp::Client> connect(const Link& link, std::stop_token stop = {});
  // The notch summary of the chat (none: no chat); a missing chat or model is no error.
  usage::Notch notch(const std::optional<std::string>& chat);

  // Stores the browser hook unless one is stored already (the first stays).
  void set_browser(BrowserHook hook);
  // Hands one command to the in-app browser and waits for its answer. Fails with
  // "Включён режим «Только на этом ПК»: браузер выключен" in local-only mode and with
  // "Браузер работает только в окне Tovo Code" when no hook is installed.
  // A stop ends the wait as the hook promises.
  nlohmann::json browse(const browser::Cmd& command, std::stop_token stop = {});

  // Switches local-only mode: stores the setting first (its error changes nothing), sets
  // the policy flag; switching on stops every run, drops every MCP client and stops phone
  // access. Announces changed "models", then changed "links".
  void set_local_only(bool on);

  // ---- Fields, in the order the rest of the core knows them ----

  const std::filesystem::path dir;  // the data folder
  Store store;
  const std::shared_ptr<Net> net;
  const Secrets secrets;
  engine::Engine engine;
  gateway::Gateway gateway;
  mcp::Pool clients;   // live MCP clients by connection id
  run::Registry runs;  // runs by root chat id, and the operations live turns wait on
  const EventSink sink;
  Broadcast<Event> events{event_capacity};
  remote::Remote remote;
  update::Updater updater;
  SetOnce<Assets> assets;
  Locked<std::vector<imports::Found>> found;
  git::PullCache pulls;  // the chats' pull-request lists fetched lately
  SetOnce<BrowserHook> browser;
  Locked<std::optional<account::Login>> login;
  // The commands an earlier process left in writing cages, as the start's sweep found them.
  std::vector<land::Cut> cut;
  std::atomic<bool> importing{false};

  const Hooks hooks;
  // The blocking pool: leaf work of files, git and imports. Nothing run on it waits for it.
  ThreadPool pool;
};

}  // namespace tovo
