// The end of a run: the chat's resting status after a final answer, the attention raised
// for the user, and the start-up repair of what a crash or a quit left half done.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "run/run.h"
#include "tools/land.h"
#include "tools/mode.h"
#include "tools/tools.h"
#include "tools/tools_io.h"

namespace tovo::run {

namespace {

// The text without white space at its end (its start kept as written).
std::string_view trim_end(std::string_view text) {
  auto t = trim(text);
  if (t.empty()) return {};
  return text.substr(0, static_cast<size_t>(t.data() - text.data()) + t.size());
}

// The result line of an artifact in a final answer; brackets in the title would end the
// link text early.
std::string result_line(const Artifact& a) {
  std::string title;
  for (char c : a.title)
    if (c != '[' && c != ']') title += c;
  return fmt::format("- [{}](<{}>)", title, a.link);
}

// The whole content of a file, or none when it cannot be read.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// A file write cut off by a quit is known to have happened when the target holds exactly
// the text it was to write: then the project and the target path, otherwise none. Throws
// when the operation's chat or project cannot be read.
std::optional<std::pair<Project, std::filesystem::path>> confirmed_write(App& app,
                                                                         const Operation& op) {
  auto chat = app.store.chat(op.chat_id);
  auto project = app.store.project(chat.project_id);
  if (!op.args.is_object() || !op.args.contains("path") || !op.args["path"].is_string())
    return std::nullopt;
  if (!op.expect) return std::nullopt;
  std::filesystem::path path;
  try {
    path = tools::resolve(project, op.args["path"].get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Our writes leave a regular file behind; anything else (a pipe would block the start)
  // cannot hold the planned text.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto bytes = read_bytes(path);
  if (!bytes || tools::sha(*bytes) != *op.expect) return std::nullopt;
  return std::pair{std::move(project), std::move(path)};
}

// What a command cut by the program's end left, as far as the program knows.
std::string cut_text(App& app, const Operation& op) {
  std::string text = "Приложение закрылось во время выполнения";
  auto cage = op.tool == "run_command" ? mode::boxed(op.args) : std::nullopt;
  if (!cage || *cage == "read") return text;
  try {
    auto project = app.store.project(app.store.chat(op.chat_id).project_id);
    std::error_code ec;
    auto root = std::filesystem::weakly_canonical(project.path, ec);
    for (auto& cut : app.cut)
      if (std::find(cut.folders.begin(), cut.folders.end(), root) != cut.folders.end()) return land::cut_note(cut);
  } catch (const std::exception&) {
  }
  return text;
}

}  // namespace

void finish(App& app, const std::string& id) {
  auto messages = app.store.messages(id);
  int64_t since = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") {
      since = it->created;
      break;
    }
  }
  std::vector<Artifact> fresh;
  for (auto& a : app.store.artifacts(id))
    if (a.created >= since) fresh.push_back(std::move(a));

  if (!messages.empty() && messages.back().role == "assistant") {
    const auto& answer = messages.back();
    std::string lines;
    for (const auto& a : fresh) {
      if (answer.content.find(a.link) != std::string::npos) continue;
      if (!lines.empty()) lines += '\n';
      lines += result_line(a);
    }
    if (!lines.empty())
      app.store.run("UPDATE messages SET content=?2 WHERE id=?1",
                    {answer.id, fmt::format("{}\n\nРезультаты:\n{}", trim_end(answer.content),
                                            lines)});
  }

  bool changed = false;
  for (const auto& op : app.store.operations(id))
    if (op.effect != "read" && op.state == "done" && op.updated >= since) changed = true;

  auto chat = app.store.chat(id);
  std::string status = !fresh.empty() || changed ? "review" : chat.parent_id ? "done" : "idle";
  app.store.set_status(id, status, "");
}

void attention(App& app, const std::string& id) {
  // Attention is a courtesy after the run: an unreadable chat or a failed unread write must
  // not turn a finished run into a failure, so each step drops its own error.
  std::optional<Chat> chat;
  try {
    chat = app.store.chat(id);
  } catch (...) {
    return;
  }
  // An unreadable setting counts as naming another chat: the chat is marked all the same.
  bool open = false;
  try {
    open = app.store.setting("active_chat") == id;
  } catch (...) {
  }
  try {
    if (!open) app.set_unread({id}, true);
  } catch (...) {
  }
  std::string text = chat->status == "pause"    ? chat->note
                     : chat->status == "review" ? "Готово, нужен просмотр"
                                                : "Ответ готов";
  app.emit(event::Attention{chat->id, chat->title, std::move(text)});
}

void recover(App& app) {
  static const std::string running_sql = fmt::format("{} WHERE state=?1", op_select);
  for (const auto& op : app.store.all(running_sql, {"running"}, op_row)) {
    if (op.effect == "read") {
      // Reading again is harmless: the read simply runs when the chat resumes.
      app.store.set_operation(op.id, "approved", std::nullopt);
    } else if (op.effect == "write") {
      if (auto done = confirmed_write(app, op)) {
        auto& [project, path] = *done;
        auto shown = tools::relative(project, path);
        std::vector<std::pair<std::string, std::string>> artifacts;
        if (op.tool == "write_file") artifacts.emplace_back(shown, path.string());
        app.store.finish_operation(op, "done", fmt::format("Файл записан: {}", shown), artifacts,
                                   std::nullopt);
      } else {
        // Planned again from the stored arguments when the chat resumes.
        app.store.set_operation(op.id, "approved", std::nullopt);
      }
    } else {
      // A command or a click may or may not have happened: only the user can tell. Of a
      // command in a writing cage the program knows how far what it wrote reached the project.
      app.store.set_operation(op.id, "unknown", cut_text(app, op));
    }
  }

  for (const auto& chat : app.store.chats()) {
    if (chat.status != "work") continue;
    auto messages = app.store.messages(chat.id);
    if (!messages.empty() && messages.back().role == "assistant" &&
        messages.back().state == "done" && messages.back().calls.empty()) {
      // The answer was complete; only its ending was lost.
      finish(app, chat.id);
    } else {
      app.store.set_status(
          chat.id, "pause",
          "Приложение закрылось во время работы. Продолжить можно с этой или другой моделью");
    }
  }
}

}  // namespace tovo::run
