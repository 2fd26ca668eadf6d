/*
 * Makes random ids, reads the clock in milliseconds, cuts text at character boundaries and builds
 * errors that carry a chain of causes. An Error holds its cause as another shared Error, and
 * error_text follows that chain to join the messages into one line. The exception_ptr form
 * rethrows what it holds to reach the same path.
 */
#include "lib.h"

#include <chrono>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace tovo {

std::string new_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw Error("Системный генератор случайных чисел не ответил");
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // variant 10xx (RFC 9562)
  static constexpr char hex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (int i = 0; i < 16; ++i) {
    id[2 * i] = hex[b[i] >> 4];
    id[2 * i + 1] = hex[b[i] & 0x0f];
  }
  return id;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Length in bytes of the character that starts at s[i]; 1 for a stray or damaged byte.
size_t char_len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  return n;
}

}  // namespace

// Counts characters, not bytes, and adds the note only when something is left over: a text of
// exactly n characters comes back unchanged.
std::string clip(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < text.size(); ++count) {
    if (count == n) return fmt::format("{}\n[обрезано: показано {} символов]", text.substr(0, at), n);
    at += char_len(text, at);
  }
  return std::string(text);
}

Error::Error(std::string text, ErrorKind kind) : std::runtime_error(std::move(text)), kind_(kind) {}

Error::Error(std::string text, const std::exception& cause, ErrorKind kind)
    : std::runtime_error(std::move(text)), kind_(kind) {
  // An Error is copied whole so its own causes stay in the chain; another exception leaves only
  // its text.
  if (auto* e = dynamic_cast<const Error*>(&cause))
    cause_ = std::make_shared<const Error>(*e);
  else
    cause_ = std::make_shared<const Error>(std::string(cause.what()));
}

Error::Error(std::string text, std::string cause, ErrorKind kind)
    : std::runtime_error(std::move(text)), kind_(kind),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

std::string error_text(const std::exception& e) {
  std::string out = e.what();
  auto* err = dynamic_cast<const Error*>(&e);
  // "save" caused by "disk full" reads "save: disk full".
  for (auto* c = err ? err->cause() : nullptr; c; c = c->cause()) {
    out += ": ";
    out += c->what();
  }
  return out;
}

std::string error_text(std::exception_ptr e) {
  try {
    // A null pointer, like a thrown value that is not a std::exception, ends in the general text
    // below.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return error_text(x);
  } catch (...) {
  }
  return "Неизвестная ошибка";
}

}  // namespace tovo
