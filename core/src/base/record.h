// The one strict JSON reader and compact writer behind every record kept as JSON text or
// read from a method argument. A record is described once by a `Shape` (its name and its
// fields in declaration order); the same shape reads the record from a text or from a JSON
// value, in object form or in array form, and writes its stored form.
//
// The reader's failure texts are fixed ("missing field `id`", "duplicate field `id`",
// "invalid type: null, expected a string", "invalid length 3, expected struct Caps with 4
// elements", "trailing characters", "recursion limit exceeded"); a text reader appends
// " at line L column C", the place where reading stopped. A text is read in one pass, so the
// first fault in reading order is the one reported.
//
// JSON that comes from outside the program is read by `outside`, never by nlohmann's own
// parse: the same nesting bound, lenient otherwise.
//
// Everything here is stateless between calls and safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/lib.h"

namespace tovo::record {

// A reading failure while it travels up; line 0 means no position yet. The public readers
// turn it into tovo::Error.
struct Failure {
  std::string message;
  size_t line = 0;
  size_t column = 0;

  std::string text() const;  // message, plus " at line L column C" when placed
};

// "invalid type: {found}, expected {expected}" for a JSON value.
Failure invalid_type(const nlohmann::json& found, std::string_view expected);
// How a value is named in failure texts: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string unexpected(const nlohmann::json& v);

// Structures in a JSON text nest at most this many levels. Copying, comparing and writing a
// JSON value recurse once per level, so a deeper value could overflow the stack.
inline constexpr int max_depth = 127;

// ---- JSON from outside -----------------------------------------------------------------

// Reads one JSON text that came from outside: a peer's message, a model's stream or tool-call
// arguments, a file another program wrote, a text stored from any of these. Structures nest
// at most `depth` levels; a deeper text reads like a broken one, as a discarded value. Never
// throws. A caller whose value is kept inside a stored record passes the levels the record
// leaves to it, so that the record reads back within max_depth.
nlohmann::json outside(std::string_view text, int depth = max_depth);

// A member of an object read from outside, whose shape nothing has checked: null when the
// value is no object or has no such member.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key);
// The text of a value whose shape nothing has checked; `fallback` for anything but a string.
std::string text_or(const nlohmann::json& value, std::string_view fallback = "");
// The text of a member: text_or(member(object, key), fallback).
std::string text_member(const nlohmann::json& object, std::string_view key,
                        std::string_view fallback = "");
// The text of a member, or none for anything but a string.
std::optional<std::string> opt_text_member(const nlohmann::json& object, std::string_view key);
// Whether the member is the JSON literal true; false for anything else, "true" and 1 too.
bool true_member(const nlohmann::json& object, std::string_view key);

// ---- Reading a text --------------------------------------------------------------------

// A cursor over one JSON text. Structures nest at most max_depth levels.
class Text {
 public:
  explicit Text(std::string_view text) : s_(text) {}

  // Reads a value of each kind; a value of another kind fails with "invalid type".
  std::string string(std::string_view expected = "a string");
  uint64_t u64();
  int64_t i64();
  double f64();
  bool boolean();
  nlohmann::json any();  // any value; in an object a repeated key keeps the last value
  void skip();           // a value of any kind, checked and dropped
  // Consumes a null and returns true; otherwise consumes nothing and returns false.
  bool null();
  // After the value: only white space may follow ("trailing characters").
  void end();

  // Building blocks of the structure readers below.
  int peek_ws();  // next byte after white space, -1 at the end
  void enter();   // eats '[' or '{' one level deeper; fails past the nesting limit
  void leave() { ++depth_; }
  bool next_element(bool& first);         // another element of an array follows
  bool next_key(bool& first, std::string& key);  // another member of an object follows
  void colon();
  void end_seq();
  void end_map();
  // What closing does after a failure inside a structure: the same bytes are consumed,
  // the closing's own faults ignored, then the failure is placed.
  Failure after_failure(Failure f, bool map);
  Failure peek_error(std::string message) const;  // placed at the next byte
  Failure error(std::string message) const;       // placed at the last byte read
  Failure place(Failure f) const;                 // places an unplaced failure
  Failure invalid_type_here(std::string_view expected);  // reads the value to name it

 private:
  struct Number {
    enum Kind { whole, negative, fraction } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void ident(std::string_view rest);
  Number number_from(bool positive);  // a negative number's '-' is already eaten
  std::string raw_string();  // after the opening quote
  void escape(std::string& out);
  unsigned hex4();
  nlohmann::json any_number(bool positive);

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = max_depth + 1;
};

// ---- Shapes ----------------------------------------------------------------------------

template <class R>
struct Field {
  std::string_view key;
  bool optional;  // a std::optional member: a missing key reads as null
  void (*from_text)(Text&, R&);
  void (*from_value)(const nlohmann::json&, R&);
  void (*write)(std::string&, const R&);
};

template <class R>
struct Shape {
  std::string_view name;  // "ToolCall": named "struct ToolCall" in failure texts
  // Lenient records take their defaults for missing keys and for the values an array
  // form does not reach; strict ones fail with "missing field" or "invalid length".
  bool lenient;
  std::vector<Field<R>> fields;
};

// Specialised next to each record that has a shape: static const Shape<R>& get().
template <class R>
struct Shaped;

template <class T>
concept HasShape = requires { Shaped<T>::get(); };

// ---- Field values ----------------------------------------------------------------------

inline void get(Text& in, std::string& v) { v = in.string(); }
inline void get(Text& in, uint64_t& v) { v = in.u64(); }
inline void get(Text& in, int64_t& v) { v = in.i64(); }
inline void get(Text& in, double& v) { v = in.f64(); }
inline void get(Text& in, bool& v) { v = in.boolean(); }
inline void get(Text& in, nlohmann::json& v) { v = in.any(); }
template <class T>
void get(Text& in, std::optional<T>& v);
template <class T>
void get(Text& in, std::vector<T>& v);
template <HasShape R>
void get(Text& in, R& r);

void get(const nlohmann::json& in, std::string& v);
void get(const nlohmann::json& in, uint64_t& v);
void get(const nlohmann::json& in, int64_t& v);
void get(const nlohmann::json& in, double& v);
void get(const nlohmann::json& in, bool& v);
inline void get(const nlohmann::json& in, nlohmann::json& v) {
  v = in.is_discarded() ? nlohmann::json() : in;
}
template <class T>
void get(const nlohmann::json& in, std::optional<T>& v);
template <class T>
void get(const nlohmann::json& in, std::vector<T>& v);
template <HasShape R>
void get(const nlohmann::json& in, R& r);

// ---- Writing ---------------------------------------------------------------------------

// A JSON string: UTF-8 with only '"', '\\' and the control characters below U+0020
// escaped; a damaged byte sequence is written as U+FFFD, so the text always reads back.
void put(std::string& out, std::string_view s);
inline void put(std::string& out, const std::string& s) { put(out, std::string_view(s)); }
void put(std::string& out, uint64_t v);
void put(std::string& out, int64_t v);
// The shortest decimal form that reads back to the same value ("0.1", "3.0", "1e-7");
// a value that is not finite as null.
void put(std::string& out, double v);
void put(std::string& out, bool v);
// A literal is a text, not a flag.
inline void put(std::string& out, const char* s) { put(out, std::string_view(s)); }
// Compact; object keys in the value's own order.
void put_value(std::string& out, const nlohmann::json& v);
// Only a JSON value itself: a record without a shape must not slip in through its to_json.
template <class J>
  requires std::same_as<J, nlohmann::json>
void put(std::string& out, const J& v) {
  put_value(out, v);
}
template <class T>
void put(std::string& out, const std::optional<T>& v);
template <class T>
void put(std::string& out, const std::vector<T>& v);
template <HasShape R>
void put(std::string& out, const R& r);  // an object, keys in field order

template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (v) put(out, *v);
  else out += "null";
}
template <class T>
void put(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t k = 0; k < v.size(); ++k) {
    if (k) out += ',';
    put(out, v[k]);
  }
  out += ']';
}
template <HasShape R>
void put(std::string& out, const R& r) {
  const auto& shape = Shaped<R>::get();
  out += '{';
  for (size_t k = 0; k < shape.fields.size(); ++k) {
    if (k) out += ',';
    put(out, shape.fields[k].key);
    out += ':';
    shape.fields[k].write(out, r);
  }
  out += '}';
}

// Shortest round-trip text of a finite double, as put() writes it.
std::string float_text(double v);

// The stored form of a record or a list of records.
template <class T>
std::string stored(const T& v) {
  std::string out;
  put(out, v);
  return out;
}

// ---- Field declarations ----------------------------------------------------------------

template <auto M>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Record = R;
  using Type = T;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// The field `key` of a record, held in the member M.
template <auto M>
Field<typename MemberOf<M>::Record> field(std::string_view key) {
  using R = typename MemberOf<M>::Record;
  return {key, is_optional<typename MemberOf<M>::Type>,
          [](Text& in, R& r) { get(in, r.*M); },
          [](const nlohmann::json& in, R& r) { get(in, r.*M); },
          [](std::string& out, const R& r) { put(out, r.*M); }};
}

// ---- Structure readers -----------------------------------------------------------------

namespace detail {

Failure missing_field(std::string_view key);
Failure duplicate_field(std::string_view key);
Failure invalid_length(size_t n, std::string_view expected);
std::string struct_name(std::string_view name);
std::string struct_length(std::string_view name, size_t n);

template <class R>
size_t find(const Shape<R>& shape, std::string_view key) {
  for (size_t k = 0; k < shape.fields.size(); ++k)
    if (shape.fields[k].key == key) return k;
  return shape.fields.size();
}

template <class R>
void check_missing(const Shape<R>& shape, const std::vector<bool>& seen) {
  if (shape.lenient) return;
  for (size_t k = 0; k < shape.fields.size(); ++k)
    if (!seen[k] && !shape.fields[k].optional) throw missing_field(shape.fields[k].key);
}

template <class R>
void read_map(Text& in, const Shape<R>& shape, R& r) {
  std::vector<bool> seen(shape.fields.size());
  bool first = true;
  std::string key;
  while (in.next_key(first, key)) {
    size_t k = find(shape, key);
    if (k == shape.fields.size()) {
      in.colon();
      in.skip();
      continue;
    }
    if (seen[k]) throw duplicate_field(shape.fields[k].key);
    in.colon();
    shape.fields[k].from_text(in, r);
    seen[k] = true;
  }
  check_missing(shape, seen);
}

template <class R>
void read_seq(Text& in, const Shape<R>& shape, R& r) {
  bool first = true;
  for (size_t k = 0; k < shape.fields.size(); ++k) {
    if (!in.next_element(first)) {
      if (shape.lenient) return;
      throw invalid_length(k, struct_length(shape.name, shape.fields.size()));
    }
    shape.fields[k].from_text(in, r);
  }
}

}  // namespace detail

// Reads a record from the text at the cursor (object or array form).
template <class R>
R read(Text& in, const Shape<R>& shape) {
  R r{};
  int c = in.peek_ws();
  if (c < 0) throw in.peek_error("EOF while parsing a value");
  if (c != '[' && c != '{') throw in.invalid_type_here(detail::struct_name(shape.name));
  bool map = c == '{';
  in.enter();
  try {
    if (map) detail::read_map(in, shape, r);
    else detail::read_seq(in, shape, r);
  } catch (Failure& f) {
    throw in.after_failure(std::move(f), map);
  }
  try {
    if (map) in.end_map();
    else in.end_seq();
  } catch (Failure& f) {
    throw in.place(std::move(f));
  }
  in.leave();
  return r;
}

// Reads a record from a JSON value (object or array form).
template <class R>
R read(const nlohmann::json& v, const Shape<R>& shape) {
  R r{};
  size_t n = shape.fields.size();
  if (v.is_object()) {
    std::vector<bool> seen(n);
    for (const auto& [key, value] : v.items()) {
      size_t k = detail::find(shape, key);
      if (k == n) continue;
      shape.fields[k].from_value(value, r);
      seen[k] = true;
    }
    detail::check_missing(shape, seen);
  } else if (v.is_array()) {
    for (size_t k = 0; k < n; ++k) {
      if (k >= v.size()) {
        if (shape.lenient) break;
        throw detail::invalid_length(k, detail::struct_length(shape.name, n));
      }
      shape.fields[k].from_value(v[k], r);
    }
    if (v.size() > n) throw detail::invalid_length(v.size(), "fewer elements in array");
  } else {
    throw invalid_type(v, detail::struct_name(shape.name));
  }
  return r;
}

// Calls each() once per element of the array at the cursor.
template <class F>
void read_seq(Text& in, F each) {
  int c = in.peek_ws();
  if (c < 0) throw in.peek_error("EOF while parsing a value");
  if (c != '[') throw in.invalid_type_here("a sequence");
  in.enter();
  try {
    bool first = true;
    while (in.next_element(first)) each();
  } catch (Failure& f) {
    throw in.after_failure(std::move(f), false);
  }
  try {
    in.end_seq();
  } catch (Failure& f) {
    throw in.place(std::move(f));
  }
  in.leave();
}

template <class T>
void get(Text& in, std::optional<T>& v) {
  if (in.null()) {
    v.reset();
    return;
  }
  T t{};
  get(in, t);
  v = std::move(t);
}

template <class T>
void get(Text& in, std::vector<T>& v) {
  v.clear();
  read_seq(in, [&] {
    T t{};
    get(in, t);
    v.push_back(std::move(t));
  });
}

template <HasShape R>
void get(Text& in, R& r) {
  r = read(in, Shaped<R>::get());
}

template <class T>
void get(const nlohmann::json& in, std::optional<T>& v) {
  if (in.is_null() || in.is_discarded()) {
    v.reset();
    return;
  }
  T t{};
  get(in, t);
  v = std::move(t);
}

template <class T>
void get(const nlohmann::json& in, std::vector<T>& v) {
  if (!in.is_array()) throw invalid_type(in, "a sequence");
  v.clear();
  for (const auto& e : in) {
    T t{};
    get(e, t);
    v.push_back(std::move(t));
  }
}

template <HasShape R>
void get(const nlohmann::json& in, R& r) {
  r = read(in, Shaped<R>::get());
}

// ---- Public entry points ---------------------------------------------------------------

// An optional field of an interface form: its value, or JSON null when absent.
template <class T>
nlohmann::json nullable(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

// Reads a whole text as one T (a shaped record, a list of them, or any field type);
// throws tovo::Error with the failure text and its position.
template <class T>
T from_text(std::string_view text) {
  Text in(text);
  try {
    T v{};
    get(in, v);
    in.end();
    return v;
  } catch (const Failure& f) {
    throw Error(f.text());
  }
}

// Reads a JSON value as one T; throws tovo::Error with the failure text.
template <class T>
T from_value(const nlohmann::json& value) {
  try {
    T v{};
    get(value, v);
    return v;
  } catch (const Failure& f) {
    throw Error(f.text());
  }
}

}  // namespace tovo::record
