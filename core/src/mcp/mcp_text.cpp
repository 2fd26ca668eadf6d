// The two texts of connection rules: a command line's words and a tool's public name.
#include <openssl/evp.h>

#include <cstdint>

#include <fmt/format.h>

#include "base/lib.h"
#include "mcp/mcp.h"

namespace tovo::mcp {

namespace {

// Decodes one UTF-8 character at `i` (advancing i); a damaged byte reads as U+FFFD.
uint32_t next_char(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xD0 >> 5 is 6, so two bytes. A stray continuation
  // byte, or one from 0xF8 up, falls through to 1 and is caught below as damaged.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut short by the end of the text counts as damaged, which also keeps the s[i + k]
  // reads below inside the view.
  if (i + len > s.size()) len = 1;
  if (len == 1 && b >= 0x80) {
    ++i;
    return 0xfffd;
  }
  uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont >> 6) != 2) {
      // Skips the lead byte only, so the byte that broke the sequence is decoded afresh: 0xD0
      // followed by 'A' gives U+FFFD, then 'A'.
      ++i;
      return 0xfffd;
    }
    c = (c << 6) | (cont & 0x3f);
  }
  i += len;
  return c;
}

// Works by character, not by byte: a two-byte Cyrillic letter becomes one underscore. The result
// is pure ASCII, so public_name may cut it at any byte.
std::string clean(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = next_char(s, i);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int k = 0; k < len; ++k) out += fmt::format("{:02x}", digest[k]);
  return out;
}

}  // namespace

// Quotes switch the state without ending a word, so a"b c"d is the single word ab cd. Outside
// double quotes a backslash is an ordinary character.
std::vector<std::string> split_command(std::string_view command) {
  enum class Quote { none, single, dbl } quote = Quote::none;
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  auto end_word = [&] {
    if (started || !word.empty()) words.push_back(std::move(word));
    word.clear();
    started = false;
  };
  for (size_t i = 0; i < command.size();) {
    size_t at = i;
    uint32_t c = next_char(command, i);
    // The original bytes are what goes into the word, so a damaged byte passes through unchanged
    // instead of as U+FFFD.
    std::string_view raw = command.substr(at, i - at);
    switch (quote) {
      case Quote::none:
        if (is_white(c)) {
          end_word();
        } else if (c == '\'' || c == '"') {
          quote = c == '\'' ? Quote::single : Quote::dbl;
          // Lets a quoted empty string count as a word: end_word would otherwise drop it.
          started = true;
        } else {
          word += raw;
        }
        break;
      case Quote::single:
        if (c == '\'') quote = Quote::none;
        else word += raw;
        break;
      case Quote::dbl:
        if (c == '\\' && i < command.size() && command[i] == '"') {
          word += '"';
          ++i;
        } else if (c == '"') {
          quote = Quote::none;
        } else {
          word += raw;
        }
        break;
    }
  }
  if (quote != Quote::none) throw Error("В команде не закрыта кавычка");
  end_word();
  if (words.empty()) throw Error("Команда подключения не указана");
  return words;
}

std::string public_name(std::string_view server, std::string_view tool) {
  std::string name = clean(server) + "__" + clean(tool);
  if (name.size() <= 64) return name;
  // 55 + 1 + 8 makes exactly 64. The hash covers the whole cleaned name, so long names that share
  // their first 55 characters still come out different.
  return name.substr(0, 55) + "_" + sha256_hex(name).substr(0, 8);
}

}  // namespace tovo::mcp
