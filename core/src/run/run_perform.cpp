// Performing an operation: the built-in tools, the in-app browser and the linked MCP tools,
// each outcome stored with the operation in one step. A tool that fails is a result the
// model reads; only the store failing is an error of the run.
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "base/record.h"
#include "run/browse.h"
#include "run/context.h"
#include "run/run.h"
#include "tools/browser.h"
#include "tools/mode.h"
#include "tools/tools.h"
#include "tools/tools_io.h"

namespace tovo::run {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using record::text_member;
using Artifacts = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view broken_text =
    "Параметры вызова не разобраны как JSON. Повтори вызов с правильными параметрами";
constexpr std::string_view no_tool_text =
    "Такого инструмента сейчас нет: подключение выключено, недоступно или относится к другой "
    "обвязке";
constexpr std::string_view stopped_text = "Остановлено во время выполнения";

// What a tool body gives back when it succeeds.
struct Done {
  std::string result;
  Artifacts artifacts;
  std::optional<std::string> decision;
};

Done save_result(const Project& project, const json& args) {
  auto link = tools::text(args, "link");
  if (!link.starts_with("https://") && !link.starts_with("http://")) {
    auto path = tools::resolve(project, link);
    std::error_code ec;
    if (!fs::exists(path, ec)) throw Error(fmt::format("Такого файла нет: {}", link));
    link = lossy(path.string());
  }
  return {"Записано в карточку задачи", {{text_member(args, "title", "Результат"), link}}, {}};
}

// The digest of the new text is stored before the file is touched, so that a crash between
// the two can be told apart from a write that reached the disk.
Done write(App& app, const Project& project, const Operation& op) {
  auto planned = tools::plan_write(project, op.tool, op.args);
  app.store.run("UPDATE operations SET expect=?2 WHERE id=?1", {op.id, tools::sha(planned.text)});
  tools::commit_write(planned);
  auto rel = tools::relative(project, planned.path);
  Done done{fmt::format("{}: {}", planned.created ? "Создан файл" : "Изменён файл", rel), {}, {}};
  if (planned.created) done.artifacts.emplace_back(rel, lossy(planned.path.string()));
  return done;
}

std::vector<tools::Skill> skills_of(const harness::Harness& harness) {
  std::vector<tools::Skill> out;
  out.reserve(harness.skills.size());
  for (const auto& s : harness.skills) out.push_back({s.name, s.description, s.file});
  return out;
}

// Waits for the browser on the run's own thread, never on the shared blocking pool: pages
// that do not answer would otherwise hold its few workers from file, git and import work.
// The browser gives up its wait as soon as the stop fires.
std::optional<std::string> browse_until_stopped(App& app, const Operation& op,
                                                std::stop_token cancel) {
  try {
    return browser::perform(app, op, std::move(cancel));
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::stopped) return std::nullopt;
    throw;
  }
}

// The MCP call. A connection that failed once is dropped from the pool, so the next step
// connects afresh. An action cut off on the way may have happened: unless the server
// declared it read-only, the user is asked what became of it.
std::optional<Note> call_linked(App& app, const Operation& op, const Linked& tool,
                                std::stop_token cancel) {
  mcp::Answer answer;
  try {
    answer = tool.client->call(tool.tool, op.args, cancel);
  } catch (const std::exception& e) {
    app.clients.forget(tool.client);
    auto* error = dynamic_cast<const Error*>(&e);
    bool stopped = error && error->kind() == ErrorKind::stopped;
    auto text = stopped ? std::string(stopped_text) : error_text(e);
    if (mcp::is_lost(e) && !tool.read_only) {
      app.store.set_operation(op.id, "unknown", text);
      return Note{std::string(unknown_note)};
    }
    app.store.finish_operation(op, "failed", text, {}, std::nullopt);
    return std::nullopt;
  }
  Artifacts artifacts;
  if (!answer.is_error && !tool.read_only)
    for (auto& link : tools::links(answer.text)) artifacts.emplace_back(title(op.args, tool.tool), link);
  app.store.finish_operation(op, answer.is_error ? "failed" : "done", answer.text, artifacts,
                             std::nullopt);
  return std::nullopt;
}

}  // namespace

std::string title(const json& args, std::string_view fallback) {
  if (args.is_object())
    for (const char* key : {"title", "name", "fileName", "file_name"})
      if (auto it = args.find(key); it != args.end() && it->is_string())
        return it->get<std::string>();
  return std::string(fallback);
}

std::optional<Note> perform(App& app, const Project& project, const harness::Harness& harness,
                            const std::vector<Linked>& linked, const Operation& op,
                            std::stop_token cancel, const Linked* tool) {
  auto finish = [&](std::string_view state, std::string_view result, const Artifacts& artifacts = {},
                    const std::optional<std::string>& decision = std::nullopt) {
    app.store.finish_operation(op, state, result, artifacts, decision);
    return std::optional<Note>();
  };
  const auto& args = op.args;
  const auto& name = op.tool;

  if (args.is_object())
    if (auto it = args.find("__broken"); it != args.end() && !it->is_null())
      return finish("failed", broken_text);

  if (name == "run_command") {
    auto local_only = app.net->local_only();
    auto sandbox = tools::Sandbox::choose(mode::boxed(args), local_only);
    std::optional<tools::CommandResult> ran;
    try {
      guard::Options guard;
      guard.known = app.store.projects();
      ran = tools::run_command(project, tools::text(args, "command"), sandbox, app.dir, cancel, tools::command_limit,
                               guard);
    } catch (const std::exception& e) {
      return finish("failed", fmt::format("{}. Часть команды могла выполниться", error_text(e)));
    }
    auto result = ran->text + tools::result_note(sandbox, ran->ok, ran->text);
    return finish(ran->ok ? "done" : "failed", result);
  }

  if (name == "record_decision" || name == "save_result" || name == "find_tools" ||
      name == "write_file" || name == "edit_file") {
    std::optional<Done> done;
    try {
      if (name == "record_decision") {
        auto text = tools::text(args, "text");
        done = Done{"Записано", {}, text};
      } else if (name == "save_result") {
        done = save_result(project, args);
      } else if (name == "find_tools") {
        std::vector<ToolDef> defs;
        defs.reserve(linked.size());
        for (const auto& l : linked) defs.push_back(l.def);
        done = Done{context::find_tools(defs, text_member(args, "query")), {}, {}};
      } else {
        done = write(app, project, op);
      }
    } catch (const std::exception& e) {
      return finish("failed", error_text(e));
    }
    return finish("done", done->result, done->artifacts, done->decision);
  }

  if (browser::is(name)) {
    std::optional<std::string> text;
    try {
      text = browse_until_stopped(app, op, cancel);
    } catch (const std::exception& e) {
      return finish("failed", error_text(e));
    }
    if (!text) return finish("failed", stopped_text);
    return finish("done", *text);
  }

  if (tools::effect(name)) {
    std::string text;
    try {
      text = tools::read(project, name, args, skills_of(harness), app.dir);
    } catch (const std::exception& e) {
      return finish("failed", error_text(e));
    }
    return finish("done", text);
  }

  if (tool && tool->client) return call_linked(app, op, *tool, cancel);
  return finish("failed", no_tool_text);
}

}  // namespace tovo::run
