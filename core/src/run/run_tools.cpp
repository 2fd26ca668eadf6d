// Tool calls of a run: each call of a model answer becomes one stored operation, decided by
// the chat's work mode, and what may run is performed at once (run_perform.cpp).
#include "run/run.h"

#include "app/app.h"
#include "platform/sandbox.h"
#include "run/browse.h"
#include "tools/browser.h"
#include "tools/mode.h"
#include "tools/tools.h"

namespace tovo::run {

namespace {

using nlohmann::json;

constexpr std::string_view consent_note = "Нужно ваше согласие на действие";
constexpr std::string_view plan_refusal =
    "Включён режим «План», он только для чтения. Опиши это действие в плане";

// The meta tool call_tool reaches a linked tool by name: the operation is recorded under
// that tool with its inner arguments, so approvals and results speak of the real action.
ToolCall unwrap(const ToolCall& call) {
  if (call.name != "call_tool") return call;
  ToolCall out{call.id, "", json::object()};
  const auto& args = call.args;
  if (!args.is_object()) return out;
  if (auto it = args.find("name"); it != args.end() && it->is_string())
    out.name = it->get<std::string>();
  if (auto it = args.find("args"); it != args.end()) out.args = *it;
  // Arguments that were not JSON stay marked as such, so the model is told to fix them
  // instead of hearing that the tool does not exist.
  if (auto it = args.find("__broken"); it != args.end() && !it->is_null()) {
    if (!out.args.is_object()) out.args = json::object();
    out.args["__broken"] = *it;
  }
  return out;
}

const Linked* find_linked(const std::vector<Linked>& linked, std::string_view name) {
  for (const auto& l : linked)
    if (l.def.name == name) return &l;
  return nullptr;
}

}  // namespace

std::optional<Note> execute(App& app, const Chat& chat, const Project& project,
                            const harness::Harness& harness, const std::vector<Linked>& linked,
                            std::string_view message, std::string_view model_name,
                            const ToolCall& call, std::stop_token cancel) {
  ToolCall work = unwrap(call);
  bool is_browser = browser::is(work.name);
  const Linked* tool = find_linked(linked, work.name);

  // A call seen before (a resumed run) acts on what was stored: nothing is decided twice.
  auto op = app.store.operation_for(message, work.id);
  if (!op) {
    if (is_browser) work.args = browser::prepare(app, chat.id, work.name, std::move(work.args), cancel);
    // The mode may have changed during the run; the next call obeys the new one.
    auto mode = app.store.chat(chat.id).mode;
    if (work.args.is_object()) work.args.erase("boxed");
    if (work.name == "run_command" && mode::can_box(project, app.dir)) {
      // Where no overlay can be made (or, for the net cage, no network of its own), a writing
      // cage is no cage: the command is decided as one without a sandbox.
      auto cage = mode::cage(mode, work.args, project);
      bool possible = cage && (*cage == "read" || (*cage == "write" ? sandbox::writable(app.dir)
                                                                     : sandbox::net_possible(app.dir)));
      if (possible && work.args.is_object()) work.args["boxed"] = *cage;
    }
    std::string effect;
    if (mode::boxed(work.args) == "read")
      effect = "read";
    else if (auto builtin = tools::effect(work.name))
      effect = *builtin;
    else if (tool)
      effect = tool->read_only ? "read" : "external";
    else
      effect = "read";
    bool granted = app.permitted(chat, mode, work.name, work.args);
    auto verdict = mode::decide(mode, work.name, effect, work.args, project, granted, app.store.projects());
    bool closed = verdict == "closed";
    op = app.store.add_operation(chat.id, message, work, effect, closed ? "failed" : verdict,
                                 model_name);
    if (closed) {
      app.store.set_operation(op->id, "failed", std::string(plan_refusal));
      app.changed("chat");
      return std::nullopt;
    }
  }

  app.changed("chat");
  const auto& state = op->state;
  if (state == "approved") {
    app.store.set_operation(op->id, "running", std::nullopt);
    op->state = "running";
    app.changed("chat");
    auto note = perform(app, project, harness, linked, *op, cancel, tool);
    app.changed("chat");
    return note;
  }
  if (state == "approval") return Note{std::string(consent_note)};
  if (state == "unknown" || state == "running") return Note{std::string(unknown_note)};
  return std::nullopt;
}

}  // namespace tovo::run
