#include "provider/pipe.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/record.h"

namespace tovo::agent {

namespace {

// How long the end of output waits for the end of standard error, whose last line names
// the cause: a program's own children may hold it open after the program has gone.
constexpr auto closing_wait = std::chrono::seconds(2);

// Bytes of a standard-error line kept: enough for clip() to tell that a line is longer
// than error_chars characters (four bytes at most each), never the whole of a flood.
constexpr size_t error_bytes = (error_chars + 1) * 4;

}  // namespace

Pipe Pipe::open(proc::Options command) {
  Pipe pipe;
  try {
    pipe.child_ = proc::spawn(command);
  } catch (const std::exception& e) {
    throw Error("Программа провайдера не запустилась", e);
  }
  pipe.out_ = pipe.child_.take_stdout();
  pipe.out_.limit_lines(max_line);
  pipe.last_error_ = std::make_shared<Locked<std::string>>();
  pipe.error_ended_ = std::make_shared<Oneshot<bool>>();
  auto err = pipe.child_.take_stderr();
  err.cut_lines(error_bytes);
  pipe.err_ = std::jthread([err = std::move(err), last = pipe.last_error_,
                            ended = pipe.error_ended_](std::stop_token stop) mutable {
    try {
      for (;;) {
        auto line = err.read_line(stop);
        if (line.status != WaitStatus::ready) break;
        auto text = clip(line.text, error_chars);
        last->with([&](std::string& v) { v = std::move(text); });
      }
    } catch (...) {
      // A read error ends the reading; the last line stays.
    }
    ended->close();
  });
  return pipe;
}

Pipe::~Pipe() {
  if (child_.valid()) child_.kill_group();
}

Error Pipe::closed() const {
  std::string last = last_error_ ? last_error_->with([](const std::string& v) { return v; }) : "";
  if (last.empty()) return Error("Программа провайдера закрылась раньше ответа");
  return Error("Программа провайдера закрылась раньше ответа", last);
}

bool Pipe::send(const nlohmann::json& value, std::stop_token stop, Clock::time_point deadline) {
  auto line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  WaitStatus status;
  try {
    if (!child_.valid()) throw closed();
    status = child_.write_stdin(line, stop, deadline);
  } catch (...) {
    throw closed();
  }
  return status == WaitStatus::ready;
}

std::optional<nlohmann::json> Pipe::next(std::stop_token stop, Clock::time_point deadline) {
  for (;;) {
    auto line = out_.read_line(stop, deadline);
    if (line.status == WaitStatus::closed) {
      if (error_ended_) error_ended_->wait(stop, std::min(deadline, Clock::now() + closing_wait));
      throw closed();
    }
    if (line.status != WaitStatus::ready) return std::nullopt;
    auto value = record::outside(line.text);
    if (!value.is_discarded()) return value;
  }
}

Error explain(std::string_view program, std::string_view message) {
  std::string lower(message);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (lower.find(w) != std::string::npos) return true;
    return false;
  };
  if (has({"not logged in", "/login", "log in", "unauthorized", "401", "authentication",
           "sign in"}))
    return Error(fmt::format(
        "Вход в {} закончился. Войдите снова: Настройки → Модели → Добавить модель", program));
  if (has({"limit reached", "usage limit", "usagelimit", "rate limit", "hit your limit"}))
    return Error(fmt::format(
        "Лимит подписки {} исчерпан. Дождитесь сброса или выберите другую модель. {}", program,
        clip(message, 200)));
  return Error(fmt::format("{}: {}", program, clip(message, 400)));
}

}  // namespace tovo::agent
