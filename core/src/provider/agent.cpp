/*
 * Probes a subscription model by running one short turn with a tool, and flattens a conversation
 * into a single prompt. The probe starts a driver, then reads its events until the turn is done,
 * noting text and tool calls and booking usage and quotas on the way. One stop token, fired by a
 * timer thread, is handed to every start, read and answer, and a stop caused by it is turned into
 * the time-limit error.
 */
#include "provider/agent.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "provider/driver.h"

namespace tovo::agent {

// A single turn is passed on unframed and untrimmed. With three turns, the first two go into the
// frame and the third follows it as the message to answer.
std::string transcript(const std::vector<Turn>& turns) {
  if (turns.empty()) return "";
  if (turns.size() == 1) return turns.front().text;
  std::string out =
      "Ниже переписка этой задачи до текущего момента. Она для сведения, отвечать нужно на "
      "последнее сообщение.\n\n<переписка>\n";
  for (size_t i = 0; i + 1 < turns.size(); ++i)
    out += fmt::format("[{}]\n{}\n\n", turns[i].role == "user" ? "Пользователь" : "Исполнитель",
                       trim(turns[i].text));
  out += fmt::format("</переписка>\n\nПоследнее сообщение пользователя:\n{}", turns.back().text);
  return out;
}

Caps check(App& app, const Model& model, std::chrono::milliseconds limit) {
  // The limit is a stop that a timer fires: every wait of the check ends with it.
  std::stop_source expired;
  // Destroying the jthread requests its stop and joins it, so a check that ends early does not sit
  // out the limit.
  std::jthread timer([&expired, limit](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so the wait returns false on timeout and on stop alike; the
    // second test tells them apart.
    if (!cv.wait_for(lock, done, limit, [] { return false; }) && !done.stop_requested())
      expired.request_stop();
  });
  auto token = expired.get_token();
  auto late = [] { return Error("Модель не ответила за 3 минуты"); };

  ToolDef get_time{"get_time", "Узнать текущее время",
                   {{"type", "object"},
                    {"properties", {{"city", {{"type", "string"}}}}},
                    {"required", {"city"}}}};
  std::optional<Driver> driver;
  try {
    driver.emplace(Driver::start(app, model, "Отвечай как можно короче.",
                                 "Который час в Москве? Вызови инструмент get_time и назови время.",
                                 {}, {get_time}, token));
  } catch (const Error& e) {
    // A stop can come only from the timer here, so it is reported as lateness; other errors pass
    // unchanged.
    if (e.kind() == ErrorKind::stopped && token.stop_requested()) throw late();
    throw;
  }
  bool answered = false;
  bool called = false;
  // A write the program does not take ends at the limit too.
  try {
    for (;;) {
      auto got = driver->next(token);
      if (!got) throw late();
      if (auto* text = std::get_if<event::Text>(&*got)) {
        // Blank text does not count as an answer.
        if (!trim(text->text).empty()) answered = true;
      } else if (auto* call = std::get_if<event::Call>(&*got)) {
        if (call->call.name == "get_time") called = true;
        // Any call is answered, also one of another name, because the program waits for the result
        // before it goes on.
        driver->answer(call->reply_to, "12:30", true, token);
      } else if (auto* reply = std::get_if<event::Reply>(&*got)) {
        app.account(model, reply->reply, "check", now_ms());
      } else if (auto* quotas = std::get_if<event::Quotas>(&*got)) {
        usage::save_quotas(app.store, model.account, quotas->quotas, now_ms());
      } else if (std::holds_alternative<event::Done>(*got)) {
        break;
      }
    }
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::stopped && token.stop_requested()) throw late();
    throw;
  }
  // A tool call alone is not enough: the turn must also have brought text.
  if (!answered) throw Error("Модель приняла запрос, но не ответила");
  return Caps{true, called, std::nullopt, now_ms()};
}

}  // namespace tovo::agent
