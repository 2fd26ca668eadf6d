/*
 * Turns a method name and a JSON argument object into work on the App object and its store, and
 * the outcome back into JSON. `call` finds the handler in an index built from `table`; the handler
 * reads its arguments, acts, and where it writes to the store itself usually reports the change
 * through `changed`. Failures leave as `Error` exceptions, with the argument's name put in front
 * when a strict reader refused it. Handlers run on the caller's thread; imports and the git file
 * and change lists go to the app's pool through `blocking`, which waits for them.
 */
#include "api/api.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/app.h"
#include "base/record.h"
#include "mcp/mcp.h"
#include "platform/sandbox.h"
#include "provider/accounts.h"
#include "provider/provider.h"
#include "store/attach.h"
#include "tools/mode.h"

namespace tovo::api {

using nlohmann::json;
using AppPtr = std::shared_ptr<App>;

// ---- Argument readers ------------------------------------------------------------------

namespace {

using record::member;

// Builds a new error from the text alone, so the reader's own error is not attached as a cause.
// Being noreturn, it lets `strictly` end its catch block without a return value.
[[noreturn]] void argument_error(std::string_view key, const std::exception& e) {
  throw Error(fmt::format("Параметр {}: {}", key, e.what()));
}

// The result type is whatever `read` returns. The member lookup sits inside the try as well, so an
// `Error` from either step gets the argument's name; exceptions of other types pass through
// unchanged.
template <class F>
auto strictly(const json& args, std::string_view key, F read) {
  try {
    return read(member(args, key));
  } catch (const Error& e) {
    argument_error(key, e);
  }
}

}  // namespace

// This reader and the two after it do not go through `strictly`: whatever the record helpers throw
// reaches the caller without the argument's name.
std::string text(const json& args, std::string_view key) { return record::text_member(args, key); }

bool flag(const json& args, std::string_view key) { return record::true_member(args, key); }

std::optional<std::string> opt_text(const json& args, std::string_view key) {
  return record::opt_text_member(args, key);
}

// Used where a handler must not act on a doubtful switch: a value refused for the key `on` becomes
// "Параметр on: ..." and is thrown before the handler changes anything.
template <>
bool arg<bool>(const json& args, std::string_view key) {
  return strictly(args, key, [](const json& v) { return record::from_value<bool>(v); });
}

template <>
std::vector<std::string> arg<std::vector<std::string>>(const json& args, std::string_view key) {
  return strictly(args, key,
                  [](const json& v) { return record::from_value<std::vector<std::string>>(v); });
}

// The optional is handed on as it is by m_import_run, so the import can tell a call without a list
// from one with an empty list.
template <>
std::optional<std::vector<std::string>> arg<std::optional<std::vector<std::string>>>(
    const json& args, std::string_view key) {
  return strictly(args, key, [](const json& v) {
    return record::from_value<std::optional<std::vector<std::string>>>(v);
  });
}

template <>
std::optional<std::vector<Attached>> arg<std::optional<std::vector<Attached>>>(
    const json& args, std::string_view key) {
  return strictly(args, key, [](const json& v) -> std::optional<std::vector<Attached>> {
    // Null means that no files were named and gives no list; any other value has to satisfy
    // `read_files`. m_send then turns the missing list into an empty one.
    if (v.is_null()) return std::nullopt;
    return read_files(v);
  });
}

template <>
Project arg<Project>(const json& args, std::string_view key) {
  // The record's own reader decides what a valid project is; `strictly` only adds the argument's
  // name to its error. Model and Link below work the same way.
  return strictly(args, key, [](const json& v) { return read_project(v); });
}

template <>
Model arg<Model>(const json& args, std::string_view key) {
  return strictly(args, key, [](const json& v) { return read_model(v); });
}

template <>
Link arg<Link>(const json& args, std::string_view key) {
  return strictly(args, key, [](const json& v) { return read_link(v); });
}

// Preview and save both start from this function, so the form is judged on the same trimmed name
// and instructions that are later stored.
harness::Saved harness_from(const json& args) {
  auto saved =
      strictly(args, "harness", [](const json& v) { return harness::read_saved_value(v); });
  saved.name = std::string(trim(saved.name));
  saved.instructions = std::string(trim(saved.instructions));
  return saved;
}

namespace {

// An error as plain texts, so that it crosses from a pool thread to the caller without
// sharing the exception object (whose reference count the thread checker cannot see).
struct Carried {
  // Outermost error first, innermost cause last. `of` puts the caught error itself in before it
  // follows any cause, so the list is never empty, and `raise` relies on that when it takes the
  // last element.
  std::vector<std::pair<std::string, ErrorKind>> levels;  // the sentence, then each cause

  static Carried of(const Error& e) {
    Carried c;
    // Follows the chain of causes while the caught error is still alive and copies every sentence
    // into a string of its own, so nothing here points into the exception afterwards.
    for (const Error* level = &e; level; level = level->cause())
      c.levels.emplace_back(std::string(level->what()), level->kind());
    return c;
  }
  // Rebuilds the chain from the inside out, because an error takes its cause when it is
  // constructed. With levels A, B, C it starts from C, then i is 1 and gives B caused by C, then i
  // is 0 and gives A caused by that. With a single level the loop does not run.
  [[noreturn]] void raise() const {
    Error e(levels.back().first, levels.back().second);
    for (size_t i = levels.size() - 1; i-- > 0;) e = Error(levels[i].first, e, levels[i].second);
    throw e;
  }
};

}  // namespace

// Runs the body on the app's pool and waits for its result. Because the caller stays here until
// the task ends, a body may capture the caller's locals by reference. Do not call it from a task
// of the same pool: that task would hold one worker while waiting for another.
json blocking(App& app, std::function<json()> body) {
  // The return type is written out because the branches return different types, json and Carried,
  // which a lambda could not deduce. Every exception of the body is turned into a value here, so
  // none crosses the threads as an object.
  auto task = app.pool.submit([body = std::move(body)]() -> std::variant<json, Carried> {
    try {
      return body();
    } catch (const Error& e) {
      return Carried::of(e);  // the body's own failure is the method's
    } catch (const std::exception& e) {
      // An exception of a foreign type keeps its message but is wrapped in a general sentence, so
      // callers of `blocking` have to handle only `Error` for failures of the body.
      return Carried::of(Error(fmt::format("Фоновая работа прервалась: {}", e.what())));
    } catch (...) {
      return Carried::of(Error("Фоновая работа прервалась"));
    }
  });
  auto result = task.get();
  // The failure is thrown anew on the waiting thread, with its sentences and kinds kept, so a
  // handler's caller sees it as if the body had run in place.
  if (auto* failed = std::get_if<Carried>(&result)) failed->raise();
  return std::move(std::get<json>(result));
}

// ---- Methods ---------------------------------------------------------------------------

namespace {

// A missing value becomes JSON null, so the key stays in the answer and the page can tell "not
// set" from an empty text.
template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json();
}

// The only keys m_setting writes, and the ones m_state sends as `settings`. Others, such as
// "harness", "engine_path", "gateway" and "remote", are written by handlers that also check or
// start something. Keep the size equal to the list: a larger one would leave an empty name among
// the allowed keys.
constexpr std::array<std::string_view, 10> interface_settings = {
    "side",        "welcome", "notify", "pup",   "chat_view",
    "active_chat", "notch",   "notch_monitor", "theme", "model_dirs"};

// The accepted spellings for a project's mode, compared exactly; m_project_save and
// m_mode_everywhere refuse anything else before they write.
constexpr std::array<std::string_view, 5> work_modes = {"plan", "ask", "edits", "auto", "full"};

bool is_mode(std::string_view mode) {
  return std::find(work_modes.begin(), work_modes.end(), mode) != work_modes.end();
}

// Restarts phone access after local-only mode was switched off, when its setting wants it.
// Failures go to standard error: nobody waits for this.
void remote_again(const AppPtr& app) {
  // m_local_only calls this after a switch in either direction, so with the mode on it has to stop
  // here.
  if (app->net->local_only()) return;
  std::optional<std::string> wanted;
  try {
    wanted = app->store.setting("remote");
  } catch (...) {
    return;
  }
  // A setting that was never written is an empty optional, which also differs from "1", so phone
  // access stays closed until m_remote_on has stored the wish.
  if (wanted != "1") return;
  try {
    remote::start(app, 7650);
  } catch (const std::exception& e) {
    fmt::print(stderr, "Доступ с телефона не открыт: {}\n", error_text(e));
  }
}

// -- State, settings, local-only --

// Whether commands can be caged here, for the page: the probe's answer, null until it has
// run. The first state asked starts the probe in the background, so the first page never
// waits for it; once it is known a `changed` "sandbox" makes the page ask again.
json sandbox_flag(const AppPtr& app) {
  // Tests whether an answer exists, not whether it is yes: a probe that has finished with "no"
  // also returns here, as false and not as null.
  if (auto known = sandbox::usable_known()) return *known;
  static std::atomic<bool> started{false};
  // `exchange` gives back the old value, so when several threads ask for the state at once only
  // the first of them submits the probe.
  if (!started.exchange(true)) {
    try {
      // The pool is the object's last member: it finishes this task before anything the
      // task uses is torn down, and the object is never let go of on its own pool.
      app->pool.submit([raw = app.get()] {
        // The result is dropped on purpose: the call is made so that `usable_known` has an answer
        // later. It must come before `changed`, or the page would ask again and still get null.
        sandbox::usable();
        raw->changed("sandbox");
      });
    } catch (const Error&) {
      // The pool is shut down: the program is ending and no page asks again.
    }
  }
  return nullptr;
}

// The harness list, where each user harness also carries the instruction its record keeps
// (`own_instructions`): the loaded `instructions` add the folder's AGENTS.md, so a form
// filled from them and saved again would store the folder's text as the user's own, and a
// form left empty would erase the user's text.
json listed_harnesses(Store& store, const std::filesystem::path& data) {
  json out = harness::list(store, data);
  auto stored = store.harnesses();
  for (auto& item : out) {
    // Built-in harnesses carry no `own_instructions`; a missing `builtin` field counts as false,
    // so such an item is treated as the user's.
    if (item.value("builtin", false)) continue;
    auto id = item.value("id", "");
    // Matches the two lists by id. An item without a stored record of that id is left without the
    // key.
    for (const auto& saved : stored)
      if (saved.id == id) item["own_instructions"] = saved.instructions;
  }
  return out;
}

// Gathers what the page needs to draw itself in one answer. Values that may be absent, such as the
// engine path or the gateway, are sent as null and not left out.
json m_state(const AppPtr& app, const json&) {
  auto& store = app->store;
  json settings = json::object();
  // Every allowed key appears in the answer, with null for one that was never set.
  for (auto key : interface_settings) settings[std::string(key)] = opt(store.setting(key));
  json out = json::object();
  out["projects"] = store.projects();
  out["chats"] = store.chats();
  out["models"] = store.models();
  out["links"] = store.links();
  out["harnesses"] = listed_harnesses(store, app->dir);
  out["harness"] = store.setting("harness").value_or("hux");
  out["settings"] = std::move(settings);
  out["local_only"] = app->net->local_only();
  out["running"] = app->running();
  out["engine"] = app->engine.state();
  auto path = engine::find(store, app->dir);
  out["engine_path"] = path ? json(path->string()) : json();
  out["gateway"] = opt(app->gateway.info());
  out["update"] = app->updater.status();
  out["os"] = "linux";
  out["sandbox"] = sandbox_flag(app);
  return out;
}

json m_setting(const AppPtr& app, const json& args) {
  auto key = text(args, "key");
  // The key is checked before the write, so this method cannot reach settings that have handlers
  // of their own.
  if (std::find(interface_settings.begin(), interface_settings.end(), key) ==
      interface_settings.end())
    throw Error("Такой настройки нет");
  auto value = text(args, "value");
  app->store.set_setting(key, value);
  // Opening a chat also counts as reading it. The setting is stored already at this point, so a
  // chat that cannot be read does not undo the choice.
  if (key == "active_chat") {
    std::optional<Chat> chat;
    try {
      chat = app->store.chat(value);
    } catch (...) {
      // A chat that cannot be read changes nothing.
    }
    // `chat` stays empty when the read above failed. The unread mark is touched only if it is set,
    // so moving between chats already read makes no needless write.
    if (chat && chat->unread) app->set_unread({chat->id}, false);
  }
  app->changed("settings");
  return nullptr;
}

json m_local_only(const AppPtr& app, const json& args) {
  bool on = arg<bool>(args, "on");
  // Has to come before `remote_again`, which reads the mode back from `net` and would otherwise
  // decide by the old one.
  app->set_local_only(on);
  remote_again(app);
  return nullptr;
}

// -- Chats, projects, runs --

json m_chat(const AppPtr& app, const json& args) {
  auto id = text(args, "id");
  auto& store = app->store;
  json decisions = json::array(), artifacts = json::array();
  // Decisions and artifacts are collected from every chat of the family, while messages,
  // operations and the queue below belong to the asked chat alone.
  for (const auto& member : store.family(id)) {
    for (auto& d : store.decisions(member.id)) decisions.push_back(d);
    for (auto& a : store.artifacts(member.id)) artifacts.push_back(a);
  }
  auto chat = store.chat(id);
  auto operations = store.operations(id);
  json offer;
  // Only the first operation waiting for approval decides the offer: if the second and third of
  // three are waiting, the second one's tool and arguments are used, together with the chat's
  // mode. With none waiting the offer stays null.
  for (const auto& op : operations) {
    if (op.state != "approval") continue;
    offer = mode::offer(chat.mode, op.tool, op.args).label;
    break;
  }
  json out = json::object();
  out["artifacts"] = std::move(artifacts);
  out["chat"] = chat;
  out["decisions"] = std::move(decisions);
  out["messages"] = store.messages(id);
  out["offer"] = std::move(offer);
  out["operations"] = operations;
  out["queue"] = store.queue(id);
  return out;
}

json m_chat_new(const AppPtr& app, const json& args) {
  // Arguments are read one statement at a time, so when several are bad the same one is reported
  // each time; inside a single call expression C++ leaves the order open.
  auto project = text(args, "project");
  auto parent = opt_text(args, "parent");
  // A call that names no role gets a "main" chat, while a missing parent is passed on as missing.
  auto role = opt_text(args, "role").value_or("main");
  auto brief = text(args, "brief");
  return app->new_chat(project, parent, role, brief);
}

json m_chat_fork(const AppPtr& app, const json& args) { return app->fork(text(args, "id")); }

json m_chat_text(const AppPtr& app, const json& args) {
  auto id = text(args, "id");
  auto title = text(args, "title");
  auto brief = text(args, "brief");
  app->store.set_chat_text(id, title, brief);
  // The write above goes straight to the store, so the handler has to announce it itself. Handlers
  // that work through an App method, such as m_chat_detach, send no notice of their own.
  app->changed("chats");
  return nullptr;
}

json m_chat_detach(const AppPtr& app, const json& args) {
  app->detach(text(args, "id"));
  return nullptr;
}

json m_chat_export(const AppPtr& app, const json& args) {
  auto id = text(args, "id");
  auto path = text(args, "path");
  app->export_chat(id, path);
  return nullptr;
}

json m_chats_archive(const AppPtr& app, const json& args) {
  auto ids = arg<std::vector<std::string>>(args, "ids");
  bool on = arg<bool>(args, "on");
  return app->archive(ids, on);
}

json m_chats_pin(const AppPtr& app, const json& args) {
  auto ids = arg<std::vector<std::string>>(args, "ids");
  bool on = arg<bool>(args, "on");
  return app->pin(ids, on);
}

json m_chats_unread(const AppPtr& app, const json& args) {
  auto ids = arg<std::vector<std::string>>(args, "ids");
  bool on = arg<bool>(args, "on");
  return app->set_unread(ids, on);
}

json m_chats_group(const AppPtr& app, const json& args) {
  auto ids = arg<std::vector<std::string>>(args, "ids");
  auto group = text(args, "group");
  return app->set_group(ids, group);
}

json m_chats_delete(const AppPtr& app, const json& args) {
  return app->delete_chats(arg<std::vector<std::string>>(args, "ids"));
}

json m_project_add(const AppPtr& app, const json& args) {
  return app->add_project(text(args, "path"));
}

json m_project_save(const AppPtr& app, const json& args) {
  auto project = arg<Project>(args, "project");
  // Checked before the save, so a record with an unknown mode leaves the stored project as it was.
  if (!is_mode(project.mode)) throw Error("Такого режима нет");
  app->store.save_project(project);
  app->changed("chats");
  return nullptr;
}

json m_project_remove(const AppPtr& app, const json& args) {
  app->remove_project(text(args, "id"));
  return nullptr;
}

json m_mode_everywhere(const AppPtr& app, const json& args) {
  auto mode = text(args, "mode");
  if (!is_mode(mode)) throw Error("Такого режима нет");
  // Each project is a copy, because the loop changes its mode and saves the whole record back. One
  // notice after the loop covers them all.
  for (auto project : app->store.projects()) {
    project.mode = mode;
    app->store.save_project(project);
  }
  app->changed("chats");
  return nullptr;
}

json m_set_mode(const AppPtr& app, const json& args) {
  auto id = text(args, "id");
  auto mode = text(args, "mode");
  app->set_mode(id, mode);
  return nullptr;
}

json m_set_harness(const AppPtr& app, const json& args) {
  auto id = text(args, "id");
  auto harness = text(args, "harness");
  app->set_harness(id, harness);
  return nullptr;
}

json m_set_model(const AppPtr& app, const json& args) {
  // The model is loaded before the chat is written, and the id stored is the one from the loaded
  // record, not the text of the argument.
  auto model = app->store.model(text(args, "model"));
  auto id = text(args, "id");
  app->store.set_chat_model(id, model.id);
  app->changed("chats");
  app->changed("usage");
  return nullptr;
}

json m_send(const AppPtr& app, const json& args) {
  auto id = text(args, "id");
  auto body = text(args, "text");
  auto files = arg<std::optional<std::vector<Attached>>>(args, "files").value_or(std::vector<Attached>{});
  // Takes the shared pointer where `stop` and `accept` are plain member calls, so the work it
  // starts can hold the App object beyond this request. `resume`, `approve` and `resolve` are
  // called the same way.
  bool queued = App::send_with(app, id, body, files);
  return json{{"queued", queued}};
}

json m_queue_remove(const AppPtr& app, const json& args) {
  app->store.drop_queue(text(args, "id"));
  app->changed("chat");
  return nullptr;
}

json m_resume(const AppPtr& app, const json& args) {
  App::resume(app, text(args, "id"));
  return nullptr;
}

json m_stop(const AppPtr& app, const json& args) {
  app->stop(text(args, "id"));
  return nullptr;
}

json m_accept(const AppPtr& app, const json& args) {
  app->accept(text(args, "id"));
  return nullptr;
}

json m_approve(const AppPtr& app, const json& args) {
  auto op = text(args, "op");
  // Read with the strict reader, so a value that is not accepted stops the call before anything is
  // approved or refused.
  bool allow = arg<bool>(args, "allow");
  bool remember = flag(args, "remember");
  App::approve(app, op, allow, remember);
  return nullptr;
}

json m_resolve(const AppPtr& app, const json& args) {
  auto op = text(args, "op");
  bool happened = arg<bool>(args, "happened");
  auto link = text(args, "link");
  App::resolve(app, op, happened, link);
  return nullptr;
}

json m_permits(const AppPtr& app, const json& args) {
  return app->permits(text(args, "project"));
}

json m_permit_remove(const AppPtr& app, const json& args) {
  auto project = text(args, "project");
  auto key = text(args, "key");
  app->store.drop_permit(project, key);
  app->changed("settings");
  return nullptr;
}

json m_attach(const AppPtr& app, const json& args) {
  auto name = text(args, "name");
  auto data = text(args, "data");
  return attach::save(app->dir, name, data);
}

json m_attachment(const AppPtr& app, const json& args) {
  return attach::data_url(app->dir, text(args, "id"));
}

// -- Subscription accounts --

json m_accounts(const AppPtr& app, const json&) { return account::all(*app); }

json m_account_login(const AppPtr& app, const json& args) {
  // Gets the shared pointer, while the other account calls get a plain reference: a login can then
  // keep the App object alive after this method has returned.
  return account::login(app, text(args, "id"));
}

json m_account_code(const AppPtr& app, const json& args) {
  account::code(*app, text(args, "code"));
  return nullptr;
}

json m_account_cancel(const AppPtr& app, const json&) {
  account::cancel(*app);
  return nullptr;
}

json m_account_models(const AppPtr& app, const json& args) {
  return account::models(*app, text(args, "id"));
}

json m_account_connect(const AppPtr& app, const json& args) {
  auto id = text(args, "id");
  auto wanted = arg<std::vector<std::string>>(args, "models");
  return account::connect(*app, id, wanted);
}

json m_account_remove(const AppPtr& app, const json& args) {
  account::remove(*app, text(args, "id"));
  return nullptr;
}

// -- Models, engine, usage --

json m_model_add(const AppPtr& app, const json& args) {
  auto model = arg<Model>(args, "model");
  auto key = text(args, "key");
  return app->add_model(model, key);
}

json m_model_list(const AppPtr& app, const json& args) {
  // Works on the model described in the arguments and not on a stored one, so a service can be
  // asked for its list before anything is saved.
  auto model = arg<Model>(args, "model");
  auto key = text(args, "key");
  return provider::list_models(*app->net, model, key);
}

json m_model_check(const AppPtr&, const json& args) {
  return engine::check(text(args, "path"));
}

json m_model_scan(const AppPtr&, const json& args) {
  // The folders come with the call; the stored "model_dirs" setting is not read here.
  return engine::scan(arg<std::vector<std::string>>(args, "dirs"));
}

json m_model_effort(const AppPtr& app, const json& args) {
  auto model = app->store.model(text(args, "id"));
  auto effort = text(args, "effort");
  // An empty effort is accepted and clears the choice. Anything else must be in the model's own
  // list: with "low" and "high" there, "medium" is refused and the stored model stays as it was.
  if (!effort.empty() &&
      std::find(model.efforts.begin(), model.efforts.end(), effort) == model.efforts.end())
    throw Error("Такой глубины у модели нет");
  model.effort = effort;
  app->store.save_model(model);
  app->changed("models");
  return nullptr;
}

json m_model_remove(const AppPtr& app, const json& args) {
  auto id = text(args, "id");
  // A model that the engine holds is unloaded first, while its row still exists.
  if (app->engine.state().model_id == id) app->unload();
  app->store.remove_model(id);
  try {
    // The key is kept apart from the row, under "model:" and the id, so the model "m1" has its key
    // at "model:m1". Change this name only together with the place that writes it.
    app->secrets.remove("model:" + id);
  } catch (...) {
    // The row is gone already: the page must learn that before it hears of the failure.
    app->changed("models");
    throw;
  }
  app->changed("models");
  return nullptr;
}

json m_unload(const AppPtr& app, const json&) {
  app->unload();
  return nullptr;
}

json m_engine_offer(const AppPtr& app, const json&) { return engine::offer(*app->net); }

json m_engine_install(const AppPtr& app, const json& args) {
  return engine::install(*app->net, app->dir, text(args, "version")).string();
}

json m_engine_path(const AppPtr& app, const json& args) {
  auto path = text(args, "path");
  // Runs before the setting is written, so if the check throws, the earlier path stays in use. Its
  // line is also the method's answer.
  auto line = engine::verify(path);
  app->store.set_setting("engine_path", path);
  app->changed("engine");
  return line;
}

json m_usage(const AppPtr& app, const json&) {
  std::vector<std::string> accounts;
  // Local models have no account quotas to show, so only the others contribute an account.
  for (const auto& m : app->store.models())
    if (!Model::local(m)) accounts.push_back(m.account);
  // `unique` drops only equal neighbours, so the sort has to come first: codex, claude, codex
  // becomes claude, codex, codex and then claude, codex. Several models of one account therefore
  // give one entry.
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  json quotas = json::array();
  for (const auto& account : accounts)
    quotas.push_back(
        json{{"account", account}, {"quotas", usage::quotas(app->store, account, now_ms())}});
  return json{{"periods", usage::periods_now(app->store)}, {"quotas", std::move(quotas)}};
}

json m_notch(const AppPtr& app, const json& args) {
  auto chat = opt_text(args, "chat");
  auto active = app->store.setting("active_chat");
  // A chat named in the call wins over the stored active one. If neither exists, an empty optional
  // is passed on.
  return app->notch(chat ? chat : active);
}

// -- Connections, harnesses, gateway, phone --

json m_link_save(const AppPtr& app, const json& args) {
  auto link = arg<Link>(args, "link");
  auto token = text(args, "token");
  // The token travels beside the link record, not inside it. The answer carries the link as App
  // gave it back, which need not equal the one that was sent.
  auto [saved, info] = app->save_link(link, token);
  return json{{"info", std::move(info)}, {"link", saved}};
}

json m_link_test(const AppPtr& app, const json& args) { return app->test_link(text(args, "id")); }

json m_link_remove(const AppPtr& app, const json& args) {
  app->remove_link(text(args, "id"));
  return nullptr;
}

// The running companion applications, best first; their sockets and client tokens never
// leave the core.
json m_tovo(const AppPtr&, const json&) {
  json out = json::array();
  // The fields are picked by name instead of converting the whole record, which is how sockets and
  // tokens stay out. A new field has to be added here to reach the page.
  for (const auto& c : mcp::companions())
    out.push_back(json{{"version", c.version}, {"port", c.port}, {"started_at", c.started_at}, {"ready", c.ready}});
  return out;
}

json m_harness_default(const AppPtr& app, const json& args) {
  // Looks the harness up first and stores the id of what was found, so the setting follows the
  // harness and not the text of the argument.
  auto found = harness::get(app->store, text(args, "id"), app->dir);
  app->store.set_setting("harness", found.id);
  app->changed("chats");
  return nullptr;
}

json m_harness_preview(const AppPtr& app, const json& args) {
  auto loaded = harness::load(harness_from(args), app->dir);
  // Here a validation problem is part of the answer, next to the loaded harness, so a form can
  // show both. m_harness_save throws the same problem instead. Nothing is stored.
  auto error = harness::validate(loaded);
  return json{{"error", opt(error)}, {"harness", loaded}};
}

json m_harness_save(const AppPtr& app, const json& args) {
  auto saved = harness_from(args);
  auto loaded = harness::load(saved, app->dir);
  // The loaded form is what gets validated, but `saved` is what gets stored, so text that loading
  // adds from the folder does not end up in the user's record.
  if (auto error = harness::validate(loaded)) throw Error(*error);
  // An empty id means a new harness. The id is returned at the end because the page cannot know it
  // otherwise.
  if (saved.id.empty()) saved.id = new_id();
  if (saved.id == "none") throw Error("Эту запись изменить нельзя");
  // The record "hux" keeps its fixed name whatever the form sent; for the others the name is taken
  // from the loaded harness.
  saved.name = saved.id == "hux" ? "HUX" : loaded.name;
  app->store.save_harness(saved);
  app->changed("chats");
  return saved.id;
}

json m_harness_remove(const AppPtr& app, const json& args) {
  auto id = text(args, "id");
  app->store.remove_harness(id);
  // Keeps the default from pointing at a removed harness. If no default was ever stored the
  // comparison is false and nothing is written.
  if (app->store.setting("harness") == id) app->store.set_setting("harness", "hux");
  app->changed("chats");
  return nullptr;
}

json m_gateway(const AppPtr& app, const json& args) {
  bool on = arg<bool>(args, "on");
  if (on) {
    // A gateway that already runs is left alone, so switching it on twice does not start a second
    // one.
    if (!app->gateway.info()) gateway::start(*app, 7640);
  } else {
    app->gateway.stop(app->dir);
  }
  // Written after the start or stop, so if that step throws, the stored wish does not change.
  app->store.set_setting("gateway", on ? "1" : "0");
  app->changed("links");
  return opt(app->gateway.info());
}

json m_remote(const AppPtr& app, const json& args) {
  return remote::info(*app, flag(args, "fresh"));
}

json m_remote_on(const AppPtr& app, const json& args) {
  bool on = arg<bool>(args, "on");
  if (on) {
    remote::start(app, 7650);
    // This "1" is what `remote_again` looks for when local-only mode is switched off. It is stored
    // only after the start went through.
    app->store.set_setting("remote", "1");
  } else {
    app->remote.stop();
    app->store.set_setting("remote", "0");
  }
  // Asks for fresh information, as m_remote does when `fresh` is set, because the state has just
  // been changed.
  return remote::info(*app, true);
}

json m_device_remove(const AppPtr& app, const json& args) {
  app->store.remove_device(text(args, "id"));
  app->changed("devices");
  return nullptr;
}

// -- Import, git, update --

json m_import_scan(const AppPtr& app, const json&) {
  return blocking(*app, [&app] { return json(imports::scan(*app, imports::home())); });
}

json m_import_run(const AppPtr& app, const json& args) {
  auto source = text(args, "source");
  auto keys = arg<std::optional<std::vector<std::string>>>(args, "keys");
  return blocking(*app, [&] {
    // A run requested while no scan results are held scans first; results that are already there
    // are used without another scan. The check has finished by then, so the scan is not called
    // from inside `with`.
    if (app->found.with([](const auto& found) { return found.empty(); }))
      imports::scan(*app, imports::home());
    return json(imports::run(*app, imports::home(), source, keys));
  });
}

json m_import_file(const AppPtr& app, const json& args) {
  auto path = text(args, "path");
  return blocking(*app, [&] { return json(imports::file(*app, path)); });
}

json m_import_undo(const AppPtr& app, const json& args) {
  auto batch = text(args, "batch");
  return blocking(*app, [&] { return json(imports::undo(*app, batch)); });
}

json m_files(const AppPtr& app, const json& args) {
  auto project = app->store.project(text(args, "project"));
  auto q = text(args, "q");
  // Looks unused, but it is held in a local until the handler returns, and so for as long as the
  // pool task runs. Keep it outside the lambda and do not drop the name. m_changes does the same.
  auto entered = git::enter(project);
  return blocking(*app, [&] { return json(git::find_files(project, q)); });
}

json m_changes(const AppPtr& app, const json& args) {
  auto project = app->store.project(text(args, "project"));
  auto entered = git::enter(project);
  return blocking(*app, [&] { return json(git::changes(project)); });
}

json m_pulls(const AppPtr& app, const json& args) {
  return git::pulls(*app, text(args, "id"), flag(args, "fresh"));
}

json m_update_check(const AppPtr& app, const json& args) {
  bool force = flag(args, "force");
  // Returns at once; the outcome of the check is not part of the answer. The thread is detached
  // and outlives this call, so it captures by value, and its copy of the shared pointer keeps the
  // App object alive until the check ends.
  spawn_thread("update-check", [app, force] { update::check(app, force); }).detach();
  return nullptr;
}

json m_update_alive(const AppPtr& app, const json&) {
  update::alive(*app);
  return nullptr;
}

json m_update_install(const AppPtr& app, const json&) {
  update::install(*app);
  return nullptr;
}

using Method = json (*)(const AppPtr&, const json&);

// Plain function pointers and views of string literals allow the table to be built at compile
// time, and the views stay valid for the whole program.
struct Entry {
  std::string_view name;
  Method run;
};

// The table of every method, in the interface's order.
constexpr Entry table[] = {
    {"state", m_state},
    {"setting", m_setting},
    {"local_only", m_local_only},
    {"chat", m_chat},
    {"chat_new", m_chat_new},
    {"chat_fork", m_chat_fork},
    {"chat_text", m_chat_text},
    {"chat_detach", m_chat_detach},
    {"chat_export", m_chat_export},
    {"chats_archive", m_chats_archive},
    {"chats_pin", m_chats_pin},
    {"chats_unread", m_chats_unread},
    {"chats_group", m_chats_group},
    {"chats_delete", m_chats_delete},
    {"project_add", m_project_add},
    {"project_save", m_project_save},
    {"project_remove", m_project_remove},
    {"mode_everywhere", m_mode_everywhere},
    {"set_mode", m_set_mode},
    {"set_harness", m_set_harness},
    {"set_model", m_set_model},
    {"send", m_send},
    {"queue_remove", m_queue_remove},
    {"resume", m_resume},
    {"stop", m_stop},
    {"accept", m_accept},
    {"approve", m_approve},
    {"resolve", m_resolve},
    {"permits", m_permits},
    {"permit_remove", m_permit_remove},
    {"attach", m_attach},
    {"attachment", m_attachment},
    {"accounts", m_accounts},
    {"account_login", m_account_login},
    {"account_code", m_account_code},
    {"account_cancel", m_account_cancel},
    {"account_models", m_account_models},
    {"account_connect", m_account_connect},
    {"account_remove", m_account_remove},
    {"model_add", m_model_add},
    {"model_list", m_model_list},
    {"model_check", m_model_check},
    {"model_scan", m_model_scan},
    {"model_effort", m_model_effort},
    {"model_remove", m_model_remove},
    {"unload", m_unload},
    {"engine_offer", m_engine_offer},
    {"engine_install", m_engine_install},
    {"engine_path", m_engine_path},
    {"usage", m_usage},
    {"notch", m_notch},
    {"link_save", m_link_save},
    {"link_test", m_link_test},
    {"link_remove", m_link_remove},
    {"tovo", m_tovo},
    {"harness_default", m_harness_default},
    {"harness_preview", m_harness_preview},
    {"harness_save", m_harness_save},
    {"harness_remove", m_harness_remove},
    {"gateway", m_gateway},
    {"remote", m_remote},
    {"remote_on", m_remote_on},
    {"device_remove", m_device_remove},
    {"import_scan", m_import_scan},
    {"import_run", m_import_run},
    {"import_file", m_import_file},
    {"import_undo", m_import_undo},
    {"files", m_files},
    {"changes", m_changes},
    {"pulls", m_pulls},
    {"update_check", m_update_check},
    {"update_alive", m_update_alive},
    {"update_install", m_update_install},
};

// The same count is written in `names` and `methods`. A method added to the table stops the build
// here until all of them are raised together.
static_assert(std::size(table) == 73);

// Copies the names out of the table in its order, so the published list cannot drift from what
// `call` accepts.
constexpr std::array<std::string_view, 73> names() {
  std::array<std::string_view, 73> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = table[i].name;
  return out;
}

}  // namespace

// The value is a compile-time constant, so it is ready before any code that runs at program start
// reads it.
const std::array<std::string_view, 73> methods = names();

json call(const AppPtr& app, std::string_view method, const json& args) {
  // Built on the first call; C++ makes concurrent first callers wait until it is complete, and
  // afterwards it is only read. `emplace` keeps the first of two equal names, so a repeated name
  // in the table would build but its second handler would never run.
  static const auto index = [] {
    std::unordered_map<std::string_view, Method> m;
    for (const auto& e : table) m.emplace(e.name, e.run);
    return m;
  }();
  auto it = index.find(method);
  // An unknown name fails before any argument is read. Errors thrown by a handler pass through the
  // line below unchanged.
  if (it == index.end()) throw Error(fmt::format("Неизвестный метод {}", method));
  return it->second(app, args);
}

}  // namespace tovo::api
