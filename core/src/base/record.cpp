/*
 * Parses JSON text with one forward cursor into typed values or a nlohmann tree, checks values
 * that are already parsed, and writes values back as JSON. The readers share the text s_, the
 * cursor i_ and the nesting budget depth_: a reader peeks past whitespace, picks a branch from the
 * next byte, then consumes. An object goes through enter, then next_key, colon and a value in
 * turn, then end_map and leave. Problems travel as thrown Failure values; those raised without a
 * position gain one through place, and the first position given is kept. Number kinds survive
 * parsing, so later conversions can tell a wrong type from a value out of range.
 */
#include "base/record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json_scan.h"

namespace tovo::record {

namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_string = "EOF while parsing a string";

// Characters a failure text shows as \u{…}: controls and the invisible format characters.
bool unprintable(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff;
}

// A text quoted the way failure texts show a string value: "a\"b\n".
std::string shown(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [c, len] = utf8_at(s, i);  // U+FFFD for a damaged sequence
    i += len;
    uint32_t cp = c;
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (unprintable(cp)) out += fmt::format("\\u{{{:x}}}", cp);
        else append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

// Takes an int because peek() is negative at the end of the text, and that must simply count as
// not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string Failure::text() const {
  // Zero marks a failure with no position yet. Lines set by placed() start at 1, so the two cannot
  // be confused.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string unexpected(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // nlohmann keeps unsigned and signed integers as separate types, so each is fetched in its own
    // width; reading a large unsigned value as signed would print it negative.
    case T::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case T::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case T::number_float: {
      double f = v.get<double>();
      if (std::isnan(f)) return "floating point `NaN`";
      if (std::isinf(f)) return f > 0 ? "floating point `inf`" : "floating point `-inf`";
      return fmt::format("floating point `{}`", float_text(f));
    }
    case T::string: return "string " + shown(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    default: return "null";
  }
}

// Carries no position, since a parsed value no longer knows where it came from; Text::place can
// add one.
Failure invalid_type(const nlohmann::json& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", unexpected(found), expected)};
}

namespace detail {

Failure missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }
Failure duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }
Failure invalid_length(size_t n, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", n, expected)};
}
std::string struct_name(std::string_view name) { return fmt::format("struct {}", name); }
std::string struct_length(std::string_view name, size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

}  // namespace detail

// ---- Text: positions -------------------------------------------------------------------

namespace {

// Line and column of the byte index i, as the failure texts count them: the column is the
// number of bytes from the start of the line up to i.
Failure placed(std::string_view s, size_t i, std::string message) {
  size_t line = 1, start = 0;
  for (size_t k = 0; k < i; ++k)
    if (s[k] == '\n') {
      ++line;
      start = k + 1;
    }
  return {std::move(message), line, i - start};
}

}  // namespace

// For a byte that is already consumed: i_ then equals the number of bytes up to and including it,
// which makes the column count from 1.
Failure Text::error(std::string message) const { return placed(s_, i_, std::move(message)); }

// For a byte that was looked at but not consumed, hence the extra 1. At the end of the text there
// is no such byte, and the clamp keeps the position at the text's length.
Failure Text::peek_error(std::string message) const {
  return placed(s_, std::min(s_.size(), i_ + 1), std::move(message));
}

Failure Text::place(Failure f) const {
  // A failure may pass through several enclosing containers on its way out. Keeping an existing
  // position means the innermost, most exact one is reported.
  if (f.line != 0) return f;
  return error(std::move(f.message));
}

int Text::peek_ws() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  return peek();
}

// Matches the rest of a word whose first letter the caller has already eaten. Each byte is
// consumed before it is compared, so a failure points at the wrong byte. What follows the word is
// not examined: "nullx" matches and leaves the x for the next read.
void Text::ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= s_.size()) throw error(std::string(eof_value));
    if (s_[i_++] != want) throw error("expected ident");
  }
}

// ---- Text: numbers ---------------------------------------------------------------------

Text::Number Text::number_from(bool positive) {
  size_t start = positive ? i_ : i_ - 1;  // a negative number's '-' is already eaten
  // The scan settles the kind as it goes: whole for a non-negative integer that fits 64 bits,
  // negative for one below zero that fits, fraction for the rest. For a negative number the caller
  // must have eaten the '-', because start steps back over it.
  if (i_ >= s_.size()) throw error(std::string(eof_value));
  int c = static_cast<unsigned char>(s_[i_++]);
  uint64_t sig = 0;
  bool big = false;  // more digits than an unsigned 64-bit integer holds
  if (c == '0') {
    // JSON allows no leading zeros, so "0" may stand alone or before a point or exponent, while
    // "01" fails at the 1.
    if (is_digit(peek())) throw peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    while (is_digit(peek())) {
      auto d = static_cast<uint64_t>(peek() - '0');
      // UINT64_MAX is 18446744073709551615. Once sig is 1844674407370955161, a next digit of 5
      // still fits and 6 does not. The test must come before the multiplication, which would wrap
      // silently.
      if (!big && sig >= UINT64_MAX / 10 && (sig > UINT64_MAX / 10 || d > UINT64_MAX % 10)) big = true;
      if (!big) sig = sig * 10 + d;
      ++i_;
    }
  } else {
    throw error("invalid number");
  }
  // An integer too long for 64 bits becomes a float: sig is abandoned and the value is parsed
  // again from the text below.
  bool is_float = big;
  if (peek() == '.') {
    is_float = true;
    ++i_;
    if (!is_digit(peek())) throw peek_error(peek() < 0 ? std::string(eof_value) : "invalid number");
    while (is_digit(peek())) ++i_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    if (i_ >= s_.size()) throw error(std::string(eof_value));
    // The first exponent digit is consumed as it is tested, so a failure counts the bad byte:
    // "1ex" fails at column 3.
    if (!is_digit(static_cast<unsigned char>(s_[i_++]))) throw error("invalid number");
    while (is_digit(peek())) ++i_;
  }
  Number n{Number::whole};
  if (!is_float) {
    if (positive) {
      n.u = sig;
      return n;
    }
    // The negation of a count beyond the signed range (and of -0) is kept as a float.
    auto neg = static_cast<int64_t>(0 - sig);
    // For sig = 5 this is -5. For sig = 2^63 it is exactly INT64_MIN and still fits. For sig =
    // 2^63 + 1 the wrapped result is positive, and for 0 it is zero, so both fall through to the
    // float.
    if (neg < 0) {
      n.kind = Number::negative;
      n.i = neg;
      return n;
    }
    n.kind = Number::fraction;
    n.f = -static_cast<double>(sig);
    return n;
  }
  n.kind = Number::fraction;
  // The slice includes the '-', which from_chars accepts, so n.f gets its sign here. from_chars
  // also ignores the locale, so the decimal point is a dot everywhere.
  std::string_view text = s_.substr(start, i_ - start);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n.f);
  if (ec == std::errc::result_out_of_range) {
    // Too small to hold reads as zero; too large to hold fails.
    size_t e = text.find_first_of("eE");
    // from_chars gives the same error in both directions and leaves n.f unset, so the exponent's
    // sign decides: 1e-400 gives 0, -1e-400 gives -0, and 1e400 fails.
    bool tiny = e != std::string_view::npos && text.substr(e + 1, 1) == "-";
    if (!tiny) throw error("number out of range");
    n.f = positive ? 0.0 : -0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    throw error("invalid number");
  }
  return n;
}

// Stores the number under its own nlohmann type instead of turning it into a double, so large
// integers stay exact and get() can still tell 1 from 1.0.
nlohmann::json Text::any_number(bool positive) {
  Number n = number_from(positive);
  switch (n.kind) {
    case Number::whole: return n.u;
    case Number::negative: return n.i;
    default: return n.f;
  }
}

namespace {

std::string number_unexpected(uint64_t u) { return fmt::format("integer `{}`", u); }
std::string number_unexpected(int64_t i) { return fmt::format("integer `{}`", i); }

}  // namespace

uint64_t Text::u64() {
  int c = peek_ws();
  if (c < 0) throw peek_error(std::string(eof_value));
  if (c != '-' && !is_digit(c)) throw invalid_type_here("u64");
  // Eaten before number_from, which expects to start on the first digit.
  if (c == '-') ++i_;
  Number n = number_from(c != '-');
  if (n.kind == Number::whole) return n.u;
  // A negative integer has the right type but lies out of range, so the text says "invalid value".
  // Anything held as a float, such as 1.0 or -0, is reported as an invalid type instead.
  if (n.kind == Number::negative) throw error(fmt::format("invalid value: {}, expected u64", number_unexpected(n.i)));
  throw error(fmt::format("invalid type: {}, expected u64", unexpected(n.f)));
}

int64_t Text::i64() {
  int c = peek_ws();
  if (c < 0) throw peek_error(std::string(eof_value));
  if (c != '-' && !is_digit(c)) throw invalid_type_here("i64");
  if (c == '-') ++i_;
  Number n = number_from(c != '-');
  if (n.kind == Number::negative) return n.i;
  if (n.kind == Number::whole) {
    // Only the positive side needs a check: 9223372036854775807 passes and 9223372036854775808
    // fails. Negative numbers below the signed range already arrive as floats and are refused
    // further down.
    if (n.u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(n.u);
    throw error(fmt::format("invalid value: {}, expected i64", number_unexpected(n.u)));
  }
  throw error(fmt::format("invalid type: {}, expected i64", unexpected(n.f)));
}

// Accepts integers as well as fractions. An integer beyond 2^53 may be rounded to the nearest
// double.
double Text::f64() {
  int c = peek_ws();
  if (c < 0) throw peek_error(std::string(eof_value));
  if (c != '-' && !is_digit(c)) throw invalid_type_here("f64");
  if (c == '-') ++i_;
  Number n = number_from(c != '-');
  switch (n.kind) {
    case Number::whole: return static_cast<double>(n.u);
    case Number::negative: return static_cast<double>(n.i);
    default: return n.f;
  }
}

// ---- Text: strings ---------------------------------------------------------------------

unsigned Text::hex4() {
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ >= s_.size()) throw error(std::string(eof_string));
    char c = s_[i_++];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else throw error("invalid escape");
    // Each digit shifts the earlier ones up by four bits: "00e9" runs through 0, 0, 14 and ends at
    // 14 * 16 + 9 = 233.
    n = n * 16 + d;
  }
  return n;
}

// Decodes one escape into out. The backslash has already been eaten by raw_string.
void Text::escape(std::string& out) {
  if (i_ >= s_.size()) throw error(std::string(eof_string));
  char c = s_[i_++];
  switch (c) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: throw error("invalid escape");
  }
  unsigned n = hex4();
  if (n >= 0xdc00 && n <= 0xdfff) throw error("lone leading surrogate in hex escape");
  // Outside the surrogate range the four digits are a whole character. From d800 to dbff they are
  // only the upper half of one, and the code below needs the other half.
  if (n < 0xd800 || n > 0xdbff) {
    append_utf8(out, n);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char want : {'\\', 'u'}) {
    if (i_ >= s_.size()) throw error(std::string(eof_string));
    if (s_[i_++] != want) throw error("unexpected end of hex escape");
  }
  unsigned n2 = hex4();
  if (n2 < 0xdc00 || n2 > 0xdfff) throw error("lone leading surrogate in hex escape");
  append_utf8(out, (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
}

// Starts just after the opening quote and ends just after the closing one.
std::string Text::raw_string() {
  std::string out;
  for (;;) {
    // Plain bytes are copied in whole runs, up to a quote, backslash or control character. The
    // unsigned cast matters where char is signed: bytes from 0x80 up would otherwise be negative
    // and count as controls.
    size_t run = i_;
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
    out.append(s_.substr(run, i_ - run));
    if (i_ >= s_.size()) throw error(std::string(eof_string));
    char c = s_[i_++];
    if (c == '"') break;
    if (c == '\\') escape(out);
    else throw error("control character (\\u0000-\\u001F) found while parsing a string");
  }
  // Runs are copied without looking at their encoding, so the finished string is checked once
  // here. A failure therefore points just past the closing quote, not at the damaged byte.
  if (!valid_utf8(out)) throw error("invalid unicode code point");
  return out;
}

// The expected text is used only in the failure message when the next value is not a string.
std::string Text::string(std::string_view expected) {
  int c = peek_ws();
  if (c < 0) throw peek_error(std::string(eof_value));
  if (c != '"') throw invalid_type_here(expected);
  ++i_;
  return raw_string();
}

// ---- Text: other values ----------------------------------------------------------------

bool Text::boolean() {
  int c = peek_ws();
  if (c < 0) throw peek_error(std::string(eof_value));
  if (c == 't' || c == 'f') {
    ++i_;
    ident(c == 't' ? "rue" : "alse");
    return c == 't';
  }
  throw invalid_type_here("a boolean");
}

// Consumes nothing but whitespace when it returns false, so the caller can go on to a typed read
// of the same value. The end of the text also gives false, leaving that read to report it.
bool Text::null() {
  if (peek_ws() != 'n') return false;
  ++i_;
  ident("ull");
  return true;
}

nlohmann::json Text::any() {
  int c = peek_ws();
  if (c < 0) throw peek_error(std::string(eof_value));
  switch (c) {
    case 'n': ++i_; ident("ull"); return nullptr;
    case 't': ++i_; ident("rue"); return true;
    case 'f': ++i_; ident("alse"); return false;
    case '-': ++i_; return any_number(false);
    case '"': ++i_; return raw_string();
    case '[': {
      auto v = nlohmann::json::array();
      read_seq(*this, [&] { v.push_back(any()); });
      return v;
    }
    case '{': {
      auto v = nlohmann::json::object();
      // Stands outside the try block, so hitting the nesting limit is reported at the opening
      // brace without passing through after_failure.
      enter();
      try {
        bool first = true;
        std::string key;
        while (next_key(first, key)) {
          colon();
          // A repeated key overwrites the earlier value, so {"a":1,"a":2} gives 2.
          v[key] = any();
        }
      } catch (Failure& f) {
        throw after_failure(std::move(f), true);
      }
      try {
        // next_key stops in front of the closing brace without eating it; this call consumes it.
        end_map();
      } catch (Failure& f) {
        throw place(std::move(f));
      }
      leave();
      return v;
    }
    default:
      // The digit is not eaten first, unlike the '-' above, because number_from needs it as its
      // first digit.
      if (is_digit(c)) return any_number(true);
      throw peek_error("expected value");
  }
}

// Builds the value and drops it, so a skipped value must be as well formed as one that is kept.
void Text::skip() { (void)any(); }

void Text::end() {
  if (peek_ws() >= 0) throw peek_error("trailing characters");
}

// Scalars are read in full so that the message can show them and the position falls after them:
// asking for a u64 at the start of "true" reports column 4. Arrays and maps are only named, with
// the cursor still in front of the bracket. If the wrong-typed value is itself malformed, that
// failure is thrown instead of the one normally returned.
Failure Text::invalid_type_here(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n': ++i_; ident("ull"); found = "null"; break;
    case 't': ++i_; ident("rue"); found = "boolean `true`"; break;
    case 'f': ++i_; ident("alse"); found = "boolean `false`"; break;
    case '-': ++i_; found = unexpected(any_number(false)); break;
    case '"': ++i_; found = "string " + shown(raw_string()); break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (!is_digit(c)) return peek_error("expected value");
      found = unexpected(any_number(true));
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---- JSON from outside ----------------------------------------------------------------

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  // One static null serves each miss, so returning a reference is valid. On a hit the reference
  // points into object and lasts no longer than it does, so object must not be a temporary if the
  // result is kept.
  static const nlohmann::json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

std::string text_or(const nlohmann::json& value, std::string_view fallback) {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

std::string text_member(const nlohmann::json& object, std::string_view key,
                        std::string_view fallback) {
  return text_or(member(object, key), fallback);
}

// Unlike text_member, this lets the caller tell a missing or non-text member from an empty string.
std::optional<std::string> opt_text_member(const nlohmann::json& object, std::string_view key) {
  const auto& m = member(object, key);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

// Only a real JSON true counts; a missing member, null, 1 and "true" all give false.
bool true_member(const nlohmann::json& object, std::string_view key) {
  const auto& m = member(object, key);
  return m.is_boolean() && m.get<bool>();
}

nlohmann::json outside(std::string_view text, int depth) {
  // The clamp comes before the cast because a negative depth would turn into a huge limit.
  auto value = scan_json(text, static_cast<size_t>(std::max(depth, 0)));
  // A discarded value is not an object, so member() finds nothing in it and the text helpers give
  // their fallbacks. Callers that must notice bad input can test is_discarded().
  return value ? std::move(*value) : nlohmann::json(nlohmann::json::value_t::discarded);
}

// ---- Text: structures ------------------------------------------------------------------

void Text::enter() {
  // A budget of n lets n - 1 containers be open at once: with depth_ at 3, the third nested
  // bracket brings it to 0 and fails. The bracket is consumed only after the check.
  if (--depth_ == 0) throw peek_error("recursion limit exceeded");
  ++i_;
}

// Returns true with the cursor on the next element, or false in front of ']', which end_seq then
// consumes. The caller sets first to true before the loop and passes the same variable each time.
bool Text::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  // A comma before any element does not count as a separator: in "[,1]" it is left in place, and
  // the element's own reader rejects it.
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) throw peek_error("expected `,` or `]`");
    first = false;
  } else {
    throw peek_error("EOF while parsing a list");
  }
  // Reached with ']' only after a comma, as in "[1,]"; a bracket seen at the start has already
  // returned.
  if (c == ']') throw peek_error("trailing comma");
  if (c < 0) throw peek_error(std::string(eof_value));
  return true;
}

// Follows the same protocol as next_element but also reads the key, leaving the cursor in front of
// the colon. After "{,", the comma is taken as the start of a key and fails as not a string.
bool Text::next_key(bool& first, std::string& key) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) throw peek_error("expected `,` or `}`");
    first = false;
  } else {
    throw peek_error("EOF while parsing an object");
  }
  if (c == '"') {
    ++i_;
    key = raw_string();
    return true;
  }
  if (c == '}') throw peek_error("trailing comma");
  if (c >= 0) throw peek_error("key must be a string");
  throw peek_error(std::string(eof_value));
}

void Text::colon() {
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return;
  }
  throw peek_error(c >= 0 ? "expected `:`" : "EOF while parsing an object");
}

// Also catches a reader that stopped early: after taking one element of "[1,2]" it finds the comma
// and reports trailing characters.
void Text::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++i_;
    return;
  }
  if (c == ',') {
    ++i_;
    throw peek_error(peek_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  throw peek_error(c >= 0 ? "trailing characters" : "EOF while parsing a list");
}

void Text::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++i_;
    return;
  }
  if (c == ',') throw peek_error("trailing comma");
  throw peek_error(c >= 0 ? "trailing characters" : "EOF while parsing an object");
}

// Moves the cursor past the closing bracket, or past a comma in a list, before placing f, so a
// failure without a position is reported there. One that already has a position keeps it.
Failure Text::after_failure(Failure f, bool map) {
  int c = peek_ws();
  if (map) {
    if (c == '}') ++i_;
  } else if (c == ']') {
    ++i_;
  } else if (c == ',') {
    ++i_;
    peek_ws();
  }
  return place(std::move(f));
}

// ---- JSON values -----------------------------------------------------------------------

void get(const nlohmann::json& in, std::string& v) {
  if (!in.is_string()) throw invalid_type(in, "a string");
  v = in.get<std::string>();
}

void get(const nlohmann::json& in, uint64_t& v) {
  // is_number_integer() is also true for unsigned values, so this test must come first. The signed
  // branch still accepts zero and above, since a tree built in code may hold 5 as a signed
  // integer.
  if (in.is_number_unsigned()) {
    v = in.get<uint64_t>();
  } else if (in.is_number_integer()) {
    auto i = in.get<int64_t>();
    if (i < 0) throw Failure{fmt::format("invalid value: {}, expected u64", number_unexpected(i))};
    v = static_cast<uint64_t>(i);
  } else {
    throw invalid_type(in, "u64");
  }
}

void get(const nlohmann::json& in, int64_t& v) {
  if (in.is_number_unsigned()) {
    auto u = in.get<uint64_t>();
    // Without this check, values above INT64_MAX would wrap to negative in the cast.
    if (u > static_cast<uint64_t>(INT64_MAX))
      throw Failure{fmt::format("invalid value: {}, expected i64", number_unexpected(u))};
    v = static_cast<int64_t>(u);
  } else if (in.is_number_integer()) {
    v = in.get<int64_t>();
  } else {
    throw invalid_type(in, "i64");
  }
}

void get(const nlohmann::json& in, double& v) {
  // Takes integers too, like Text::f64.
  if (!in.is_number()) throw invalid_type(in, "f64");
  v = in.get<double>();
}

void get(const nlohmann::json& in, bool& v) {
  if (!in.is_boolean()) throw invalid_type(in, "a boolean");
  v = in.get<bool>();
}

// ---- Writing ---------------------------------------------------------------------------

void put(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Copies a whole multi-byte character at once. Damaged input is replaced one byte at a time,
      // so the output stays valid UTF-8 whatever comes in.
      size_t len = utf8_at(s, i).len;  // 1 only for a damaged sequence
      if (len == 1) out += "\xef\xbf\xbd";  // U+FFFD
      else out.append(s.substr(i, len));
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void put(std::string& out, uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void put(std::string& out, int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void put(std::string& out, bool v) { out += v ? "true" : "false"; }

void put(std::string& out, double v) {
  // JSON has no form for NaN or infinity. The null written here does not read back as a double:
  // f64 and get() both refuse it.
  if (!std::isfinite(v)) out += "null";
  else out += float_text(v);
}

std::string float_text(double v) {
  // Zero compares equal to -0, so the sign bit is tested to keep them apart.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // The shortest digits that read back, then laid out: plain decimals for magnitudes
  // from 1e-5 to below 1e16, exponent form outside ("1e-7", "1.5e300").
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  // Gathers the digits without the point: 1500 arrives as "1.5e+03" and leaves "15", with the
  // exponent 3 read below.
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars rejects a leading '+', so the start moves one further when there is one.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  auto length = static_cast<int>(digits.size());
  int kk = exp10 + 1;       // the value is below 10^kk and at least 10^(kk-1)
  int k = kk - length;      // the value is digits × 10^k
  // A whole number: 1500 has digits "15", kk = 4 and k = 2, giving "15", "00" and ".0". The ".0"
  // makes it read back as a float, not an integer.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls among the digits: 12.5 has digits "125" and kk = 2, giving "12.5".
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Below 1, -kk zeros follow the point: 0.00012 has digits "12" and kk = -3, giving "0.00012".
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit goes before the point, so the exponent is kk - 1. A single digit takes no point:
    // "1e16", but "1.5e300".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Writes compact JSON, calling itself for nested values with no depth limit of its own. Members
// come out in the object's own order, which nlohmann::json keeps sorted by key.
void put_value(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: put(out, v.get<bool>()); return;
    case T::number_unsigned: put(out, v.get<uint64_t>()); return;
    case T::number_integer: put(out, v.get<int64_t>()); return;
    case T::number_float: put(out, v.get<double>()); return;
    case T::string: put(out, std::string_view(v.get_ref<const std::string&>())); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        put_value(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        put(out, std::string_view(key));
        out += ':';
        put_value(out, e);
      }
      out += '}';
      return;
    }
    default: out += "null"; return;  // null, and what JSON cannot hold (binary, discarded)
  }
}

}  // namespace tovo::record
