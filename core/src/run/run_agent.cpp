// One model step through a subscription account's agent program: what it is offered, the
// program's events, the tool calls performed here (with the wait for the user's consent)
// and what is stored of its answer.
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "provider/agent.h"
#include "provider/driver.h"
#include "run/agent.h"
#include "run/context.h"
#include "tools/mode.h"
#include "tools/tools_io.h"

namespace tovo::agent {

namespace {

// Wherever a context size is asked for, a subscription model is given this many tokens.
constexpr uint64_t context_tokens = 200'000;
constexpr size_t history_chars = 250'000;
constexpr size_t answer_chars = 100'000;
constexpr const char* stopped_note = "Остановлено";
// The program streamed more than any real answer holds.
constexpr const char* broken_note = "Ответ оборвался: связь прервалась";

// The loop ends with this: the text received so far is kept and the turn pauses.
struct LoopError {
  std::string text;
};

// Removes the operation from the awaited set however the wait ends.
struct Awaiting {
  App& app;
  std::string op;
  Awaiting(App& a, std::string id) : app(a), op(std::move(id)) { app.runs.await(op); }
  ~Awaiting() { app.runs.unawait(op); }
  Awaiting(const Awaiting&) = delete;
  Awaiting& operator=(const Awaiting&) = delete;
};

struct Turn {
  App& app;
  const Chat& chat;
  const Project& project;
  const harness::Harness& harness;
  const Model& model;
  const std::vector<run::Linked>& linked;
  std::stop_token cancel;
  std::string pending;
  provider::Held held;  // the answer being received: its text and its call's arguments
  int64_t started = 0;

  std::optional<std::pair<std::string, std::string>> author() const {
    return std::pair{model.name, harness.name};
  }

  void start_event() {
    started = now_ms();
    app.emit(tovo::event::Start{chat.id, model.name, harness.name, started});
  }

  // Performs one call of the stored message; the answer text and whether it succeeded, or
  // the loop error when the run was stopped.
  std::optional<std::pair<std::string, bool>> perform(const std::string& message,
                                                      const ToolCall& call) {
    for (;;) {
      auto note = run::execute(app, chat, project, harness, linked, message, model.name, call,
                               cancel);
      if (!note) {
        if (cancel.stop_requested()) return std::nullopt;
        break;
      }
      auto op = app.store.operation_for(message, call.id);
      if (!op) throw Error("Действие не записано в журнал");
      Awaiting awaiting(app, op->id);
      app.store.set_status(chat.id, "pause", note->text);
      run::attention(app, chat.id);
      app.changed("chats");
      app.changed("chat");
      auto before = op->state;
      bool decided = false;
      while (!decided) {
        auto seen = app.runs.decisions();
        if (app.store.operation(op->id).state != before) {
          decided = true;
          break;
        }
        app.runs.wait_decided(seen, cancel, Clock::now() + std::chrono::seconds(1));
        if (cancel.stop_requested()) return std::nullopt;
      }
      app.store.set_status(chat.id, "work", "");
      app.changed("chats");
    }
    auto op = app.store.operation_for(message, call.id);
    auto text = clip(context::outcome(op ? &*op : nullptr), answer_chars);
    return std::pair{std::move(text), op && op->state == "done"};
  }
};

}  // namespace

run::Outcome turn(App& app, const Chat& chat, const Project& project,
                  const harness::Harness& harness, const Model& model,
                  const std::vector<run::Linked>& linked,
                  const std::vector<std::string>& failures, std::stop_token cancel) {
  bool boxed = mode::can_box(project, app.dir);
  auto hook = app.browser.get();
  bool browser_on = hook && *hook && !app.net->local_only();
  auto offered = context::fit_tools(
      tools::definitions(!harness.skills.empty(), browser_on, chat.mode, boxed),
      run::open_tools(linked, chat.mode), context_tokens);

  auto system = context::system(app.store, project, chat, harness, context_tokens, true, false,
                                boxed);
  for (const auto& failure : failures)
    system += fmt::format("\nПодключение недоступно — {}", failure);
  system +=
      "\n\nФайлы, команды и подключения доступны только через инструменты Tovo Code. В их "
      "именах может быть приставка mcp__tovo__.";
  if (model.protocol == "codex")
    system +=
        " Встроенный apply_patch здесь не работает: файлы меняй через edit_file и write_file.";

  auto turns = context::turns(app, chat.id, false, true, history_chars);
  auto prompt = transcript(turns);
  std::vector<Image> images;
  if (!turns.empty()) images = turns.back().images;

  Turn t{app, chat, project, harness, model, linked, cancel, {}, {app.hooks.limits.answer}, 0};
  t.start_event();

  std::optional<Driver> driver;
  try {
    driver.emplace(Driver::start(app, model, system, prompt, images, offered, cancel));
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::stopped) return run::Note{stopped_note};
    throw;
  }
  if (cancel.stop_requested()) return run::Note{stopped_note};

  std::optional<LoopError> failed;
  unsigned calls = 0;
  for (;;) {
    std::optional<DriverEvent> got;
    try {
      got = driver->next(cancel);
    } catch (const std::exception& e) {
      failed = LoopError{error_text(e)};
      break;
    }
    if (!got) {
      failed = LoopError{stopped_note};
      break;
    }
    if (auto* text = std::get_if<event::Text>(&*got)) {
      if (!t.held.add(text->text.size())) {
        failed = LoopError{broken_note};
        break;
      }
      t.pending += text->text;
      app.emit(tovo::event::Text{chat.id, text->text});
    } else if (std::holds_alternative<event::Break>(*got)) {
      if (!t.pending.empty() && t.held.add(2)) {
        t.pending += "\n\n";
        app.emit(tovo::event::Text{chat.id, "\n\n"});
      }
    } else if (auto* reply = std::get_if<event::Reply>(&*got)) {
      app.account(model, reply->reply, "chat", t.started);
    } else if (auto* quotas = std::get_if<event::Quotas>(&*got)) {
      usage::save_quotas(app.store, model.account, quotas->quotas, now_ms());
      app.changed("usage");
    } else if (auto* call = std::get_if<event::Call>(&*got)) {
      if (++calls > max_calls) {
        failed = LoopError{fmt::format(
            "Сделано {} действий подряд. Проверьте ход работы и нажмите «Продолжить»", max_calls)};
        break;
      }
      if (call->call.id.empty()) call->call.id = "call_" + new_id();
      using nlohmann::json;
      auto args = call->call.args.dump(-1, ' ', false, json::error_handler_t::replace).size();
      if (!t.held.add(args)) {
        failed = LoopError{broken_note};
        break;
      }
      auto message = app.store.add_message(chat.id, "assistant", trim(t.pending), {call->call},
                                           "done", t.author());
      t.pending.clear();
      t.held.bytes = 0;
      app.changed("chat");
      auto answer = t.perform(message, call->call);
      if (!answer) {
        failed = LoopError{stopped_note};
        break;
      }
      try {
        driver->answer(call->reply_to, answer->first, answer->second, cancel);
      } catch (const std::exception& e) {
        failed = LoopError{error_text(e)};
        break;
      }
      t.start_event();
    } else {
      break;  // Done
    }
  }

  if (auto* claude = driver->claude())
    if (auto left = claude->take_pending()) app.account(model, *left, "chat", t.started);
  driver.reset();

  auto answer = std::string(trim(t.pending));
  if (failed) {
    if (!answer.empty())
      app.store.add_message(chat.id, "assistant", answer, {},
                            cancel.stop_requested() ? "stopped" : "error", t.author());
    return run::Note{failed->text};
  }
  if (answer.empty())
    return run::Note{
        "Модель закончила без ответа. Нажмите «Продолжить» или уточните поручение"};
  app.store.add_message(chat.id, "assistant", answer, {}, "done", t.author());
  return run::Finished{};
}

}  // namespace tovo::agent
