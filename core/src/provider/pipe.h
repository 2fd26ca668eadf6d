// The connection to an agent program (Claude Code, Codex) that runs as a child process and
// speaks one JSON value per line on its standard input and output, with free text on its
// standard error; and the sentence made of such a program's error text.
//
// A Pipe belongs to one thread at a time; its standard error is read by a thread of its
// own that keeps only the last line. Calls that read block.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/lib.h"
#include "base/proc.h"
#include "base/sync.h"

namespace tovo::agent {

// Most bytes of one output line that are read; the rest of a longer line is dropped and
// the line is skipped as not JSON.
inline constexpr size_t max_line = 64 * 1024 * 1024;

// Most characters of a standard-error line that reach the user.
inline constexpr size_t error_chars = 400;

class Pipe {
 public:
  // Starts the prepared command (all three streams piped). Throws "Программа провайдера
  // не запустилась" with the system's cause.
  static Pipe open(proc::Options command);

  Pipe() = default;
  Pipe(Pipe&&) noexcept = default;
  Pipe& operator=(Pipe&&) noexcept = default;
  // Kills the program's group; a program already gone is no error.
  ~Pipe();

  // Writes the compact JSON text and one line feed. False when the stop or the deadline came
  // while the program was not reading: part of the line may have gone, so the pipe is good
  // for nothing more. Throws closed() when the program is gone.
  [[nodiscard]] bool send(const nlohmann::json& value, std::stop_token stop,
                          Clock::time_point deadline = no_deadline);

  // The next output line that reads as JSON (lines that do not, an empty one, a banner, one
  // over max_line or nested too deep, are skipped). None on the stop or at the deadline.
  // At the end of output waits for the end of standard error (at most 2 s) and throws
  // closed(); a read error is thrown.
  std::optional<nlohmann::json> next(std::stop_token stop = {},
                                     Clock::time_point deadline = no_deadline);

  // "Программа провайдера закрылась раньше ответа", with ": " and the last standard-error
  // line when there is one.
  Error closed() const;

  // The program's process (group) id, or -1.
  pid_t pid() const { return child_.valid() ? child_.pid() : -1; }

 private:
  proc::Child child_;
  proc::Reader out_;
  std::shared_ptr<Locked<std::string>> last_error_;
  std::shared_ptr<Oneshot<bool>> error_ended_;  // closed when standard error has been read
  std::jthread err_;  // last: stopped and joined first on release
};

// The user's sentence for an agent program's error text (`program` is "Claude" or
// "ChatGPT"): an ended sign-in, an exhausted subscription limit, or the program's name and
// the text.
Error explain(std::string_view program, std::string_view message);

}  // namespace tovo::agent
