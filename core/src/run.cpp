#include "run.h"

#include <optional>

#include "app.h"

namespace tovo::run {

Outcome work(std::shared_ptr<App>, const std::string&, std::stop_token) {
  throw Error("Работы с моделью в чате пока нет в этой сборке");
}

void finish(App&, const std::string&) { throw Error("Работы с моделью в чате пока нет в этой сборке"); }

std::vector<ToolDef> open_tools(const std::vector<Linked>& linked, std::string_view mode) {
  std::vector<ToolDef> out;
  for (const auto& l : linked)
    if (mode != "plan" || l.read_only) out.push_back(l.def);
  return out;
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
  try {
    if (app.store.setting("active_chat") != id) app.set_unread({id}, true);
  } catch (...) {
  }
  std::string text = chat->status == "pause"    ? chat->note
                     : chat->status == "review" ? "Готово, нужен просмотр"
                                                : "Ответ готов";
  app.emit(event::Attention{chat->id, chat->title, std::move(text)});
}

// Without the run loop nothing is ever left half-done by this build, so there is nothing
// to settle.
void recover(App&) {}

}  // namespace tovo::run
