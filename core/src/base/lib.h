// Shared helpers of the core: identifiers, time, text clipping and the error type.
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovo {

// One character of a UTF-8 text: its code point and its length in bytes. A damaged or
// stray byte is one character U+FFFD of length 1, so every byte belongs to some character.
struct Utf8Char {
  char32_t c;
  size_t len;
};
// The character that starts at byte i (i < s.size()).
Utf8Char utf8_at(std::string_view s, size_t i);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD; for showing
// paths and program output that may hold any bytes.
std::string lossy(std::string_view bytes);

// The first n characters (not bytes) of a UTF-8 text; never cuts inside a character.
std::string_view first_chars(std::string_view text, size_t n);

// The text without white space (the Unicode White_Space characters) at either end.
std::string_view trim(std::string_view s);

// A random version-4 UUID as 32 lower-case hex digits without dashes
// ("3f2a…"): the id of every stored row the system creates.
std::string new_id();

// Milliseconds since the Unix epoch from the wall clock (may step backwards).
int64_t now_ms();

// The first n characters (not bytes) of a UTF-8 text, followed by
// "\n[обрезано: показано n символов]" when the text was longer. Never cuts inside a
// character; a stray byte of invalid UTF-8 counts as one character.
std::string clip(std::string_view text, size_t n);

// The whole of a small file read with plain reads, or none when it cannot be read. Meant for
// the kernel's files under /proc: a process that ends while its file is read makes the read
// fail, and that must be an answer ("gone"), never an exception.
std::optional<std::string> read_small_file(const std::string& path);

// How a failure is to be understood where the difference matters.
enum class ErrorKind {
  plain,    // an ordinary failure with a sentence for the user
  stopped,  // the operation was cancelled
  lost,     // the outcome is unknown: the action may have happened (an MCP call cut off)
};

// The one error type of the core: a complete sentence for the user and an optional chain
// of causes. what() gives the sentence alone; error_text() the whole chain.
class Error : public std::runtime_error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::plain);
  Error(std::string text, const std::exception& cause, ErrorKind kind = ErrorKind::plain);
  Error(std::string text, std::string cause, ErrorKind kind = ErrorKind::plain);

  ErrorKind kind() const { return kind_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;  // shared so that Error stays cheaply copyable
};

// The sentence of an error followed by each cause after ": ". For other exceptions their
// what(); for a non-exception, a fixed text.
std::string error_text(const std::exception& e);
std::string error_text(std::exception_ptr e);

}  // namespace tovo
