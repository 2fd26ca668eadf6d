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

  // Receives the program's events until it is done: streams its text, books its usage and
  // quotas, and performs each tool call, answering the program. The error that ended the
  // loop early, or none when the program finished.
  std::optional<LoopError> receive(Driver& driver) {
    unsigned calls = 0;
    for (;;) {
      std::optional<DriverEvent> got;
      try {
        got = driver.next(cancel);
      } catch (const std::exception& e) {
        return LoopError{error_text(e)};
      }
      if (!got) return LoopError{stopped_note};
      if (auto* text = std::get_if<event::Text>(&*got)) {
        if (!held.add(text->text.size())) return LoopError{broken_note};
        pending += text->text;
        app.emit(tovo::event::Text{chat.id, text->text});
      } else if (std::holds_alternative<event::Break>(*got)) {
        if (!pending.empty() && held.add(2)) {
          pending += "\n\n";
          app.emit(tovo::event::Text{chat.id, "\n\n"});
        }
      } else if (auto* reply = std::get_if<event::Reply>(&*got)) {
        app.account(model, reply->reply, "chat", started);
      } else if (auto* quotas = std::get_if<event::Quotas>(&*got)) {
        usage::save_quotas(app.store, model.account, quotas->quotas, now_ms());
        app.changed("usage");
      } else if (auto* call = std::get_if<event::Call>(&*got)) {
        if (++calls > max_calls)
          return LoopError{fmt::format(
              "Сделано {} действий подряд. Проверьте ход работы и нажмите «Продолжить»",
              max_calls)};
        if (call->call.id.empty()) call->call.id = "call_" + new_id();
        using nlohmann::json;
        auto args = call->call.args.dump(-1, ' ', false, json::error_handler_t::replace).size();
        if (!held.add(args)) return LoopError{broken_note};
        auto message = app.store.add_message(chat.id, "assistant", trim(pending), {call->call},
                                             "done", author());
        pending.clear();
        held.bytes = 0;
        app.changed("chat");
        auto answer = perform(message, call->call);
        if (!answer) return LoopError{stopped_note};
        try {
          driver.answer(call->reply_to, answer->first, answer->second, cancel);
        } catch (const std::exception& e) {
          return LoopError{error_text(e)};
        }
        start_event();
      } else {
        return std::nullopt;  // Done
      }
    }
  }

  // Ends the turn: books what Claude Code had not reported yet, ends the program and stores
  // the answer received, as an error or a stop when the loop ended early.
  run::Outcome close(std::optional<Driver>& driver, const std::optional<LoopError>& failed) {
    if (auto* claude = driver->claude())
      if (auto left = claude->take_pending()) app.account(model, *left, "chat", started);
    driver.reset();

    auto answer = std::string(trim(pending));
    if (failed) {
      if (!answer.empty())
        app.store.add_message(chat.id, "assistant", answer, {},
                              cancel.stop_requested() ? "stopped" : "error", author());
      return run::Note{failed->text};
    }
    if (answer.empty())
      return run::Note{
          "Модель закончила без ответа. Нажмите «Продолжить» или уточните поручение"};
    app.store.add_message(chat.id, "assistant", answer, {}, "done", author());
    return run::Finished{};
  }
};

// What the agent program is started with: the turn's offer, with the sentences that keep it
// to this program's tools, and the chat so far as one prompt with the pictures of its last
// message.
struct Start {
  context::Offer offer;
  std::string prompt;
  std::vector<Image> images;
};

Start prepare(App& app, const Chat& chat, const Project& project, const harness::Harness& harness,
              const Model& model, const std::vector<run::Linked>& linked,
              const std::vector<std::string>& failures) {
  Start out;
  out.offer = context::offer(app, chat, project, harness, linked, failures, context_tokens, true,
                             false);
  out.offer.system +=
      "\n\nФайлы, команды и подключения доступны только через инструменты Tovo Code. В их "
      "именах может быть приставка mcp__tovo__.";
  if (model.protocol == "codex")
    out.offer.system +=
        " Встроенный apply_patch здесь не работает: файлы меняй через edit_file и write_file.";

  auto turns = context::turns(app, chat.id, false, true, history_chars);
  out.prompt = transcript(turns);
  if (!turns.empty()) out.images = turns.back().images;
  return out;
}

}  // namespace

run::Outcome turn(App& app, const Chat& chat, const Project& project,
                  const harness::Harness& harness, const Model& model,
                  const std::vector<run::Linked>& linked,
                  const std::vector<std::string>& failures, std::stop_token cancel) {
  auto start = prepare(app, chat, project, harness, model, linked, failures);
  Turn t{app, chat, project, harness, model, linked, cancel, {}, {app.hooks.limits.answer}, 0};
  t.start_event();

  std::optional<Driver> driver;
  try {
    driver.emplace(Driver::start(app, model, start.offer.system, start.prompt, start.images,
                                 start.offer.tools, cancel));
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::stopped) return run::Note{stopped_note};
    throw;
  }
  if (cancel.stop_requested()) return run::Note{stopped_note};

  auto failed = t.receive(*driver);
  return t.close(driver, failed);
}

}  // namespace tovo::agent
