/*
 * Builds an nlohmann::json value from text by recursive descent, in one forward pass. All methods
 * share one cursor, at_: each starts reading there, leaves it behind what it consumed, and never
 * moves it back. value() picks a reader by the first byte, and object() and array() call it again
 * for their items, passing the depth along. A false from a reader travels up unchanged and ends
 * the scan, so half-built output is dropped in whole() and does not reach the caller.
 */
#include "base/json_scan.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/lib.h"

namespace tovo {

namespace {

using nlohmann::json;

class Scanner {
 public:
  Scanner(std::string_view text, size_t max_depth) : s_(text), max_depth_(max_depth) {}

  // Runs once per Scanner, since nothing sets the cursor back. White space after the value is
  // allowed, but any other byte left over makes the result none: "1 2" fails at the 2.
  std::optional<json> whole() {
    if (s_.starts_with("\xEF\xBB\xBF")) at_ = 3;  // a byte order mark is skipped, as nlohmann does
    json out;
    if (!value(out, 0)) return std::nullopt;
    blank();
    if (at_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  void blank() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }

  // substr() shortens itself at the end of the text, so a cut-off "tru" simply compares unequal.
  // The cursor moves only on a match.
  bool word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // `depth` counts the containers around this value, 0 at the top. With max_depth 1, "[1]" passes
  // (array() gets 1) and "[[1]]" fails (the inner array() gets 2); max_depth 0 leaves only
  // scalars.
  bool value(json& out, size_t depth) {
    blank();
    if (at_ >= s_.size()) return false;
    switch (s_[at_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      // The output is set before the word is checked, which is harmless because a false result
      // discards it. Letters past the word stay unread: in "truex" the x makes the caller fail.
      case 't': out = true; return word("true");
      case 'f': out = false; return word("false");
      case 'n': out = nullptr; return word("null");
      default: return number(out);
    }
  }

  bool object(json& out, size_t depth) {
    // Tested before anything is consumed or built, so the recursion, and with it the stack, is
    // bounded by max_depth_ whatever the text holds.
    if (depth > max_depth_) return false;
    ++at_;
    out = json::object();
    blank();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      blank();
      std::string key;
      // Also reached after a comma, so a trailing comma fails here: in {"a":1,} the closing brace
      // is not a quote.
      if (at_ >= s_.size() || s_[at_] != '"' || !string(key)) return false;
      blank();
      if (at_ >= s_.size() || s_[at_] != ':') return false;
      ++at_;
      json item;
      if (!value(item, depth)) return false;
      // Assigning through operator[] is what lets a later duplicate key replace the earlier value;
      // an emplace would keep the first.
      out[std::move(key)] = std::move(item);
      blank();
      if (at_ >= s_.size()) return false;
      char c = s_[at_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool array(json& out, size_t depth) {
    if (depth > max_depth_) return false;
    ++at_;
    out = json::array();
    blank();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      json item;
      // After a comma a value is required: in "[1,]" the bracket goes to number(), which refuses
      // it.
      if (!value(item, depth)) return false;
      out.push_back(std::move(item));
      blank();
      if (at_ >= s_.size()) return false;
      char c = s_[at_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // Four hex digits after "\u".
  bool hex4(char32_t& out) {
    // The cursor never passes the end of the text, so this unsigned subtraction cannot wrap.
    if (s_.size() - at_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[at_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      out = out * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  bool escape(std::string& out) {
    if (at_ >= s_.size()) return false;
    switch (s_[at_++]) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    char32_t c = 0;
    if (!hex4(c)) return false;
    if (c >= 0xDC00 && c <= 0xDFFF) return false;  // a low surrogate alone
    if (c >= 0xD800 && c <= 0xDBFF) {               // must be followed by its low half
      char32_t low = 0;
      if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    // append_utf8() does not check for surrogates, so the tests above are what keeps the output
    // valid UTF-8.
    append_utf8(out, c);
    return true;
  }

  // A string from its opening quote; plain bytes are copied a run at a time.
  bool string(std::string& out) {
    // Skips the quote without looking: both callers have already seen it under the cursor.
    ++at_;
    for (;;) {
      size_t run = at_;
      while (at_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[at_]);
        // The four reasons to end a run: a control character, the closing quote, an escape, or a
        // byte that needs UTF-8 checking.
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++at_;
      }
      out.append(s_.substr(run, at_ - run));
      if (at_ >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        ++at_;
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        auto ch = utf8_at(s_, at_);
        // utf8_at() gives U+FFFD both for damage and for a real one in the text; only the real one
        // is spelled with these three bytes.
        bool real = ch.c != 0xFFFD || s_.substr(at_, 3) == "\xEF\xBF\xBD";
        if (!real) return false;
        out.append(s_.substr(at_, ch.len));
        at_ += ch.len;
      } else {
        return false;  // a control character must be escaped
      }
    }
  }

  bool digits() {
    size_t start = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool number(json& out) {
    size_t start = at_;
    bool negative = at_ < s_.size() && s_[at_] == '-';
    if (negative) ++at_;
    // A leading zero stands alone. In "01" the 1 stays unread and the caller fails on it, as it
    // expects a comma, a bracket or the end.
    if (at_ < s_.size() && s_[at_] == '0') {
      ++at_;
    } else if (at_ >= s_.size() || s_[at_] < '1' || s_[at_] > '9' || !digits()) {
      return false;
    }
    bool fraction = false, exponent = false;
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
      fraction = true;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return false;
      exponent = true;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + at_;
    if (!fraction && !exponent) {
      if (negative) {
        int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        // 18446744073709551615 still fits here; one more makes from_chars report a range error,
        // and control falls through to the double below.
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return true;
        }
      }
    }
    // A fraction, an exponent or an integer too large for 64 bits: a double. Past a double's
    // range (rare), the standard parser decides: too large is no number, too small is zero.
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc()) {
      out = d;
      return true;
    }
    // Exceptions are switched off, so a refusal comes back as a discarded value. "1e400" takes
    // this path: out of range above, discarded here, false to the caller.
    auto slow = json::parse(std::string(first, last), nullptr, false);
    if (slow.is_discarded()) return false;
    out = std::move(slow);
    return true;
  }

  // A view, not a copy: the text must stay alive and unchanged while the scanner runs.
  std::string_view s_;
  size_t at_ = 0;
  size_t max_depth_;
};

}  // namespace

std::optional<nlohmann::json> scan_json(std::string_view text, size_t max_depth) {
  return Scanner(text, max_depth).whole();
}

}  // namespace tovo
