// The model request of a run step for models served over HTTP: what the model is offered
// (tools, system prompt, history within its context), the streamed answer and what is
// stored of it.
#include <algorithm>
#include <exception>
#include <utility>

#include "app/app.h"
#include "run/context.h"
#include "run/run.h"

namespace tovo::run {

namespace {

constexpr size_t min_history = 2'000;

// The bytes a tool takes in the request as the budget counts them: its description and its
// compact schema (the name is small and left out).
size_t tool_bytes(const std::vector<ToolDef>& tools) {
  size_t n = 0;
  for (const auto& t : tools)
    n += t.description.size() +
         t.schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  return n;
}

}  // namespace

size_t history_budget(uint64_t tokens, size_t system_chars, const std::vector<ToolDef>& tools) {
  auto budget = context::chars_of(3 * tokens / 4);
  auto used = static_cast<uint64_t>(system_chars) + tool_bytes(tools);
  auto left = budget > used ? budget - used : 0;
  return static_cast<size_t>(std::max<uint64_t>(left, min_history));
}

std::optional<Note> request(App& app, const Chat& chat, const Project& project,
                            const harness::Harness& harness, const Model& model,
                            const Links& links, std::stop_token cancel) {
  auto endpoint = app.endpoint(model, cancel);
  // A capability not yet checked counts as present: the check is a courtesy, not a gate.
  bool tools_on = model.caps.tools.value_or(true);
  bool images_on = model.caps.vision.value_or(true);
  auto offer = context::offer(app, chat, project, harness, links.tools, links.failures,
                              endpoint.ctx, tools_on, true);
  auto budget = history_budget(endpoint.ctx, context::count_chars(offer.system), offer.tools);
  auto turns = context::turns(app, chat.id, tools_on, images_on, budget);

  Query query{*app.net, model, endpoint.base, offer.system, turns,
              offer.tools, cancel, endpoint.key, app.hooks.limits.answer};
  Reply reply;
  auto at = now_ms();
  app.emit(event::Start{chat.id, model.name, harness.name, at});
  std::exception_ptr failure;
  try {
    provider::chat(query, reply, [&](std::string_view piece) {
      app.emit(event::Text{chat.id, std::string(piece)});
    });
  } catch (...) {
    failure = std::current_exception();
  }
  // A refused answer is booked too: its quota readings tell the user why.
  app.account(model, reply, "chat", at);

  auto author = std::make_optional(std::pair{model.name, harness.name});
  if (failure) {
    app.store.add_message(chat.id, "assistant", reply.text, {},
                          cancel.stop_requested() ? "stopped" : "error", author);
    return Note{error_text(failure)};
  }
  if (trim(reply.text).empty() && reply.calls.empty())
    return Note{"Модель вернула пустой ответ. Повторите запрос или выберите другую модель"};
  if (reply.truncated && reply.calls.empty()) {
    app.store.add_message(chat.id, "assistant", reply.text, {}, "stopped", author);
    return Note{"Ответ упёрся в предел длины. Нажмите «Продолжить», чтобы получить остаток"};
  }
  app.store.add_message(chat.id, "assistant", reply.text, reply.calls, "done", author);
  app.changed("chat");
  return std::nullopt;
}

}  // namespace tovo::run
