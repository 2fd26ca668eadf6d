// The application object's control of chat runs (one run thread per chat family, kept in
// the registry `runs`, sending and the queue) and of the user's answers to operations
// (approvals, outcomes of interrupted actions, standing permissions).
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "tools/browser.h"
#include "tools/mode.h"

namespace tovo {

namespace {

using nlohmann::json;

constexpr std::string_view busy_text =
    "В этой задаче уже работает исполнитель. Остановите его или дождитесь ответа";
constexpr std::string_view archived_text = "Чат в архиве. Верните его, чтобы продолжить";
constexpr std::string_view new_title = "Новая задача";
constexpr size_t title_chars = 60;

// ---- Texts ----



// The title a first message gives: its first line without the line break, or the first
// file's name when there is no text.
std::string title_of(std::string_view text, const std::vector<Attached>& files) {
  if (text.empty()) return std::string(first_chars(files.empty() ? "" : files.front().name, title_chars));
  auto line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(first_chars(line, title_chars));
}

// The readable text of a standing permission's key.
std::string permit_text(std::string_view key) {
  if (key.starts_with("$ ")) return fmt::format("Команда {}", key.substr(2));
  if (key.starts_with("browser_act ")) return fmt::format("Действия на сайте {}", key.substr(12));
  if (key.starts_with("browser_read ")) return fmt::format("Чтение сайта {}", key.substr(13));
  if (key.ends_with("__*")) return fmt::format("Подключение {}", key.substr(0, key.size() - 3));
  std::string out;
  for (size_t at = 0; at < key.size();) {
    if (key.substr(at, 2) == "__") {
      out += " · ";
      at += 2;
    } else {
      out += key[at++];
    }
  }
  return out;
}

// ---- Sending ----

// App::send_with, telling through `stored` whether the message reached the chat's messages
// before a failure: the queue's continuation must not queue such a message again.
bool send(const std::shared_ptr<App>& app, std::string_view id, std::string_view raw,
          const std::vector<Attached>& files, bool& stored) {
  auto text = std::string(trim(raw));
  if (text.empty() && files.empty()) throw Error("Напишите поручение");
  auto chat = app->store.chat(id);
  if (!chat.archived) {
    auto running = app->running();
    if (std::find(running.begin(), running.end(), chat.id) != running.end()) {
      app->store.push_queue(chat.id, text, files);
      app->changed("chat");
      return true;
    }
  }
  if (app->store.chat(id).archived) throw Error(std::string(archived_text));
  if (auto busy = app->idle(id)) throw *busy;
  for (const auto& op : app->store.operations(chat.id))
    if (op.state == "unknown" || op.state == "approval")
      throw Error("Сначала ответьте на вопрос о действии выше");
  if (app->store.messages(chat.id).empty()) {
    auto title = chat.title == new_title ? title_of(text, files) : chat.title;
    auto brief = chat.brief.empty() ? text : chat.brief;
    app->store.set_chat_text(chat.id, title, brief);
  }
  auto message = app->store.add_message(chat.id, "user", text, {}, "done", std::nullopt);
  stored = true;
  if (!files.empty()) app->store.set_message_files(message, files);
  app->changed("chat");
  App::resume(app, chat.id);
  return false;
}

// ---- The run thread ----

// After a run that ended neither stopped nor paused: sends the chat's oldest queued
// message, which starts the next run. Nothing here reaches a caller.
void send_next(const std::shared_ptr<App>& app, const std::string& chat) {
  Queued next;
  try {
    auto c = app->store.chat(chat);
    if (c.status == "pause" || c.archived) return;
    auto queue = app->store.queue(chat);
    if (queue.empty()) return;
    // Taken only when still there: the user may have removed it meanwhile.
    if (app->store.drop_queue(queue.front().id) == 0) return;
    next = std::move(queue.front());
  } catch (...) {
    return;
  }
  bool stored = false;
  try {
    send(app, chat, next.text, next.files, stored);
  } catch (...) {
    auto text = error_text(std::current_exception());
    // A message that reached the chat stays there; queuing it again would send the same
    // instruction twice.
    if (!stored) {
      try {
        app->store.push_queue(chat, next.text, next.files);
      } catch (...) {
      }
    }
    try {
      app->store.set_status(chat, "pause", text);
    } catch (...) {
    }
  }
}

// The life of one run: the run itself, the pause note, attention, leaving the registry,
// the queue, the closing announcements.
void run_thread(const std::shared_ptr<App>& app, const std::string& chat, const std::string& root,
                const std::stop_source& source) {
  auto stop = source.get_token();
  std::optional<std::string> note;
  try {
    auto outcome = app->hooks.work(app, chat, stop);
    if (auto* n = std::get_if<run::Note>(&outcome)) note = n->text;
  } catch (...) {
    note = error_text(std::current_exception());
  }
  if (note) {
    try {
      app->store.set_status(chat, "pause", *note);
    } catch (...) {
    }
  }
  if (!stop.stop_requested() && app->hooks.attention) {
    try {
      app->hooks.attention(*app, chat);
    } catch (...) {
    }
  }
  // Before the queue: the next message's run registers under the same root.
  app->runs.release(root, source);
  if (!stop.stop_requested()) send_next(app, chat);
  app->changed("chats");
  app->changed("chat");
}

// ---- Answers ----

// The checks of an answer that will resume the chat: not archived, family not running.
void check_resumable(App& app, std::string_view chat_id) {
  auto chat = app.store.chat(chat_id);
  if (chat.archived) throw Error(std::string(archived_text));
  if (auto busy = app.idle(chat_id)) throw *busy;
}

// After an answer: the agent turn waiting on the operation reads it again; without one,
// the chat's run continues.
void carry_on(const std::shared_ptr<App>& app, bool waits, const std::string& chat) {
  if (waits)
    app->runs.notify_decided();
  else
    App::resume(app, chat);
}

}  // namespace

// ---- Runs ------------------------------------------------------------------------------

std::string App::root(std::string_view chat) { return run::root(store, chat); }

std::optional<Error> App::idle(std::string_view chat) {
  try {
    if (runs.busy(store, chat)) return Error(std::string(busy_text));
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

void App::resume(const std::shared_ptr<App>& app, std::string_view id) {
  auto chat = app->store.chat(id);
  if (chat.archived) throw Error(std::string(archived_text));
  if (auto busy = app->idle(id)) throw *busy;
  auto root = app->root(id);
  std::stop_source source;
  // Checked again under the lock: of two resumes at once only one gets here first.
  if (!app->runs.claim(root, chat.id, source)) throw Error(std::string(busy_text));
  try {
    spawn_thread("run", [app, chat = chat.id, root, source] {
      run_thread(app, chat, root, source);
    }).detach();
  } catch (...) {
    // No thread, so nobody would ever take the entry out and the family would stay busy.
    app->runs.release(root, source);
    throw;
  }
}

void App::stop(std::string_view id) { runs.stop(store, id); }

void App::accept(std::string_view id) {
  if (auto busy = idle(id)) throw *busy;
  store.set_status(id, "done", "");
  changed("chats");
}

bool App::send_with(const std::shared_ptr<App>& app, std::string_view id, std::string_view text,
                    const std::vector<Attached>& files) {
  bool stored = false;
  return send(app, id, text, files, stored);
}

// ---- Approvals and standing permissions ------------------------------------------------

void App::approve(const std::shared_ptr<App>& app, std::string_view op_id, bool allow,
                  bool remember) {
  auto op = app->store.operation(op_id);
  bool waits = app->runs.awaited(op.id);
  // A waiting turn means the family runs by definition: it is woken, not resumed.
  if (!waits) check_resumable(*app, op.chat_id);
  if (op.state != "approval") throw Error("На это действие уже ответили");
  if (allow && remember) {
    auto chat = app->store.chat(op.chat_id);
    auto offer = mode::offer(chat.mode, op.tool, op.args);
    // A failure part-way leaves the operation unanswered, so the user can answer again.
    for (const auto& key : offer.keys) {
      if (offer.chat)
        app->store.grant(chat.id, key);
      else
        app->store.permit(offer.site ? "" : chat.project_id, key);
    }
  }
  app->store.set_operation(op.id, allow ? "approved" : "rejected", std::nullopt);
  carry_on(app, waits, op.chat_id);
}

void App::resolve(const std::shared_ptr<App>& app, std::string_view op_id, bool happened,
                  std::string_view link) {
  auto op = app->store.operation(op_id);
  bool waits = app->runs.awaited(op.id);
  if (!waits) check_resumable(*app, op.chat_id);
  if (op.state != "unknown") throw Error("Исход этого действия уже известен");
  if (happened) {
    auto where = std::string(trim(link));
    std::vector<std::pair<std::string, std::string>> artifacts;
    if (where.starts_with("http")) artifacts.emplace_back(op.tool, where);
    app->store.finish_operation(
        op, "done",
        fmt::format("Связь прервалась, но пользователь проверил: действие выполнено. Не повторяй "
                    "его. {}",
                    where),
        artifacts, std::nullopt);
  } else {
    app->store.set_operation(op.id, "failed",
                             "Пользователь проверил: действие не выполнено. Его можно повторить");
  }
  carry_on(app, waits, op.chat_id);
}

bool App::permitted(const Chat& chat, std::string_view mode, std::string_view tool,
                    const json& args) {
  auto offer = mode::offer(mode, tool, args);
  // An offer without keys names nothing a permit could hold, so it proves nothing: such a
  // call needs a grant of its own.
  if (!offer.chat && !offer.keys.empty()) {
    std::string project = offer.site ? "" : chat.project_id;
    bool held = true;
    for (const auto& key : offer.keys) {
      if (!store.permitted(project, key)) {
        held = false;
        break;
      }
    }
    if (held) return true;
  }
  std::string key = mode::boxed(args)      ? fmt::format("{} в песочнице", tool)
                    : browser::is(tool) ? browser::grant_key(tool, args)
                                        : std::string(tool);
  return store.granted(chat.id, key);
}

json App::permits(std::string_view project) {
  json out = json::array();
  auto list = [&](const std::string& under) {
    for (const auto& key : store.permits(under))
      out.push_back({{"key", key}, {"project", under}, {"text", permit_text(key)}});
  };
  list(std::string(project));
  // The site-wide permits are the empty project's own: listed once.
  if (!project.empty()) list("");
  return out;
}

}  // namespace tovo
