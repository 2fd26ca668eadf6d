// The run loop of one chat: each step reads the chat back from the store and acts on its
// last message (carry out pending tool calls, close the run after a final answer, or ask the
// model). Nothing of the conversation is kept between steps, so a change the user makes
// during a run (model, mode, harness) takes effect at the next step.
#include "run/run.h"

#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "run/agent.h"

namespace tovo::run {

namespace {

constexpr const char* stopped = "Остановлено";

}  // namespace

Outcome work(std::shared_ptr<App> app, const std::string& id, std::stop_token stop) {
  return work_steps(std::move(app), id, std::move(stop), max_steps);
}

Outcome work_steps(std::shared_ptr<App> handle, const std::string& id, std::stop_token stop,
                   unsigned limit) {
  App& app = *handle;
  app.store.set_status(id, "work", "");
  app.changed("chats");
  for (unsigned step = 0;; ++step) {
    if (step == limit)
      return Note{fmt::format(
          "Сделано {} шагов подряд. Проверьте ход работы и нажмите «Продолжить»", limit)};
    auto chat = app.store.chat(id);
    auto project = app.store.project(chat.project_id);
    auto harness = harness::get(app.store, chat.harness, app.dir);
    auto links = linked(app, harness.id);
    auto messages = app.store.messages(id);
    if (messages.empty()) throw Error("В чате нет поручения");
    const auto& last = messages.back();

    if (last.role == "assistant" && last.state == "done") {
      if (last.calls.empty()) {
        finish(app, id);
        return Finished{};
      }
      // The model sees the results in this same step: no step is spent on the calls alone.
      for (const auto& call : last.calls) {
        if (stop.stop_requested()) return Note{stopped};
        if (auto note = execute(app, chat, project, harness, links.tools, last.id,
                                last.model_name.value_or(""), call, stop))
          return *note;
      }
    }

    if (stop.stop_requested()) return Note{stopped};
    if (!chat.model_id || chat.model_id->empty())
      return Note{"Выберите модель, чтобы продолжить"};
    auto model = app.store.model(*chat.model_id);
    if (model.kind == "account") {
      auto outcome = agent::turn(app, chat, project, harness, model, links.tools, links.failures,
                                 stop);
      if (auto* note = std::get_if<Note>(&outcome)) return *note;
      app.changed("chat");
      continue;
    }
    if (auto note = request(app, chat, project, harness, model, links, stop)) return *note;
  }
}

std::vector<ToolDef> open_tools(const std::vector<Linked>& linked, std::string_view mode) {
  std::vector<ToolDef> out;
  for (const auto& l : linked)
    if (mode != "plan" || l.read_only) out.push_back(l.def);
  return out;
}

}  // namespace tovo::run
