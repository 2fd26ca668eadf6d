/*
 * Pins down how values turn into JSON text and back. Texts are built with float_text, put and
 * stored, then read with from_text, the strict reader that throws, or with outside, which marks
 * bad input as discarded. Most tests walk a table of cases, with SCOPED_TRACE naming the row that
 * failed. Error tests pass a callable to outcome and compare the text it returns, so the exact
 * wording and position of messages are part of what is checked.
 */
#include "base/record.h"
#include "support/support.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tovo::record {
namespace {

using nlohmann::json;

using test::outcome;

// Reads through the strict reader into an untyped value, so a failure here comes from the text
// itself and not from a mismatch with a wanted type.
json any(std::string_view text) { return from_text<json>(text); }

TEST(Record, FloatTextIsShortestAndReadsBack) {
  // In these rows plain notation runs from 0.00001 up to 1e15 and exponents take over at 1e-6 and
  // 1e16. Whole numbers in plain notation keep ".0", because the reader would otherwise take them
  // back as integers.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(float_text(c.v), c.text);
  }
  // Whatever the value, the text reads back to the same bits.
  uint64_t bits = 0x9e3779b97f4a7c15;
  for (int k = 0; k < 20000; ++k) {
    // Unsigned arithmetic wraps modulo 2^64, so this steps through the same bit patterns on every
    // run and a failure can be repeated.
    bits = bits * 6364136223846793005u + 1442695040888963407u;
    double v;
    // Copying the bytes gives the double with exactly these bits; a numeric conversion would yield
    // only large whole numbers.
    std::memcpy(&v, &bits, sizeof v);
    // Patterns with all exponent bits set are infinities or NaN, which have no JSON number to read
    // back.
    if (!std::isfinite(v)) continue;
    std::string t = float_text(v);
    double back = 0;
    // The result of from_chars is not looked at: on failure it leaves back at 0, and the
    // comparison below then fails for a nonzero v.
    std::from_chars(t.data(), t.data() + t.size(), back);
    // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << t;
  }
  std::string out;
  put(out, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(out, "null");
}

TEST(Record, StringsEscapeOnlyQuoteBackslashAndControls) {
  std::string out;
  put(out, std::string_view("a\"b\\c/d\x01\x1f\x7f\b\f\n\r\t\xe2\x80\xa8я"));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\u0001\\u001f\x7f\\b\\f\\n\\r\\t\xe2\x80\xa8я\"");
  out.clear();
  // The length is given because a view built from the bare literal would end at the NUL and be
  // empty.
  put(out, std::string_view("\0z", 2));
  EXPECT_EQ(out, R"("\u0000z")");
  // Damaged UTF-8 becomes U+FFFD: stray continuation, overlong, surrogate, truncated.
  out.clear();
  // Each damaged byte here gets its own replacement: the four groups of 1, 2, 3 and 2 bytes give
  // 1, 2, 3 and 2 marks.
  put(out, std::string_view("\x80|\xc0\xaf|\xed\xa0\x80|\xf0\x9f"));
  EXPECT_EQ(out, "\"\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|"
                 "\xef\xbf\xbd\xef\xbf\xbd\"");
  // The strict reader refuses broken UTF-8, so this shows that the repaired text can be read
  // again.
  EXPECT_NO_THROW(any(out));
}

TEST(Record, ValuesWriteCompactlyAndReadBack) {
  std::string text = R"({"a":[1,-2,2.5,1e-7,true,null,"x"],"b":{},"c":[]})";
  json v = any(text);
  EXPECT_EQ(stored(v), text);
  // Keys come back sorted, since nlohmann::json keeps object members ordered by key; the exact
  // match above works because its keys are already in order.
  EXPECT_EQ(stored(any(" {\"b\" :\n{ } , \"a\":[ 1 ] }\t")), R"({"a":[1],"b":{}})");
}

TEST(Record, NumbersKeepTheirKind) {
  EXPECT_TRUE(any("18446744073709551615").is_number_unsigned());
  EXPECT_EQ(any("18446744073709551615").get<uint64_t>(), UINT64_MAX);
  // One past UINT64_MAX no longer fits an integer, so it becomes a float instead of an error. The
  // same happens below INT64_MIN.
  EXPECT_TRUE(any("18446744073709551616").is_number_float());
  EXPECT_EQ(any("-9223372036854775808").get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(any("-9223372036854775808").is_number_integer());
  EXPECT_TRUE(any("-9223372036854775809").is_number_float());
  json zero = any("-0");  // a negative zero stays a float
  EXPECT_TRUE(zero.is_number_float());
  // The sign bit is checked because -0.0 == 0.0 would hide a lost sign.
  EXPECT_TRUE(std::signbit(zero.get<double>()));
  EXPECT_EQ(any("1E2").get<double>(), 100.0);
  EXPECT_TRUE(any("1E2").is_number_float());
  // A number too small for a double reads as zero, while one too large, such as 1e400, is an
  // error.
  EXPECT_EQ(any("1e-400").get<double>(), 0.0);
  EXPECT_EQ(any(R"({"a":1,"a":2})"), (json{{"a", 2}}));  // a plain value keeps the last
}

TEST(Record, StringEscapesDecode) {
  // The surrogate pair joins into one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
  EXPECT_EQ(any(R"("\ud83d\ude00 \u00e9\/\b")").get<std::string>(), "😀 é/\b");
  EXPECT_EQ(any("\"тест\"").get<std::string>(), "тест");
}

TEST(Record, MalformedTextsFailWithPlacedTexts) {
  // 127 open brackets are the deepest text accepted. The 128th is refused as it opens, hence
  // column 128 in the last row.
  std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  std::string deep = std::string(128, '[') + std::string(128, ']');
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" ", "EOF while parsing a value at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,\r\n2 3]", "expected `,` or `]` at line 2 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[]\n\n]", "trailing characters at line 3 column 1"},
      {deep_ok, "ok"},
      {deep, "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // For a call that does not throw, outcome gives "ok", which lets the accepted nesting share
    // the table with the errors.
    EXPECT_EQ(outcome([&] { any(c.text); }), c.error);
  }
}

// Outside JSON nests as far as the strict reader allows and no further; deeper text, like
// broken text, is a discarded value, never an exception.
TEST(Record, OutsideJsonStopsAtTheSameNesting) {
  auto nest = [](size_t n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  std::string objects;  // {"a":{"a":…{}…}}, 127 levels
  // Each step opens one level and leaves it open; the innermost {} adds the last one, so the total
  // is max_depth.
  for (int i = 0; i < max_depth - 1; ++i) objects += R"({"a":)";
  objects += "{}" + std::string(max_depth - 1, '}');
  // The depth is passed per row: four brackets fail under a bound of 3, which shows that the
  // argument decides and not the constant.
  struct Case {
    std::string text;
    int depth;
    bool parses;
  } cases[] = {
      {nest(max_depth, '[', ']'), max_depth, true},
      {nest(max_depth + 1, '[', ']'), max_depth, false},
      {nest(100000, '[', ']'), max_depth, false},
      {objects, max_depth, true},
      {"[" + objects + "]", max_depth, false},
      // Closing a structure gives its level back: siblings each reach the bound.
      {"[" + nest(max_depth - 1, '[', ']') + "," + nest(max_depth - 1, '[', ']') + "]", max_depth, true},
      {nest(3, '[', ']'), 3, true},
      {nest(4, '[', ']'), 3, false},
      {R"({"a": [1, "x", null, true, 1.5]})", max_depth, true},
      {"[1, 2", max_depth, false},
      {"1 2", max_depth, false},
      {"", max_depth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " / " + std::to_string(c.depth));
    auto v = outside(c.text, c.depth);
    EXPECT_EQ(!v.is_discarded(), c.parses);
    if (c.parses) {
      // The library's own parser serves as the reference, so the bound must not alter what an
      // accepted text means.
      EXPECT_EQ(v, json::parse(c.text));
      EXPECT_NO_THROW(any(c.text)) << "the strict reader takes what outside takes";
    }
  }
}

// Members of unchecked JSON: a value of another kind, a missing key or a value that is no
// object at all reads as the fallback, never as an exception.
TEST(Record, MembersOfUncheckedJsonFallBack) {
  // Holds a member of each kind the lookups must tell apart. The text "true" and the number 1 are
  // there to show that only a real boolean counts as true.
  json object = {{"s", "x"},  {"empty", ""},    {"n", 5},         {"z", nullptr},
                 {"t", true}, {"f", false},     {"ts", "true"},   {"one", 1},
                 {"o", {{"s", "inner"}}}};
  const std::optional<std::string> none;
  // For a number under the key, plain is "", fallen is "fb" and maybe is empty. Without a
  // fallback, only maybe tells an empty text from no text.
  struct Case {
    json value;
    const char* key;
    std::string plain;                 // text_member(value, key)
    std::string fallen;                // text_member(value, key, "fb")
    std::optional<std::string> maybe;  // opt_text_member(value, key)
    bool is_true;                      // true_member(value, key)
  } cases[] = {
      {object, "s", "x", "x", "x", false},
      {object, "empty", "", "", "", false},  // an empty text is a text
      {object, "n", "", "fb", none, false},
      {object, "z", "", "fb", none, false},
      {object, "t", "", "fb", none, true},
      {object, "f", "", "fb", none, false},
      {object, "ts", "true", "true", "true", false},
      {object, "one", "", "fb", none, false},
      {object, "o", "", "fb", none, false},
      {object, "missing", "", "fb", none, false},
      {json::array({"x", true}), "0", "", "fb", none, false},
      {json("s"), "s", "", "fb", none, false},
      {json(), "s", "", "fb", none, false},
      {json(json::value_t::discarded), "s", "", "fb", none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump() + " / " + c.key);
    EXPECT_EQ(text_member(c.value, c.key), c.plain);
    EXPECT_EQ(text_member(c.value, c.key, "fb"), c.fallen);
    EXPECT_EQ(text_or(member(c.value, c.key), "fb"), c.fallen);
    EXPECT_EQ(opt_text_member(c.value, c.key), c.maybe);
    EXPECT_EQ(true_member(c.value, c.key), c.is_true);
  }
  // A member that is not text is still returned whole by member; falling back is left to text_or.
  EXPECT_EQ(member(object, "o"), json({{"s", "inner"}}));
  EXPECT_EQ(text_or(json("x")), "x");
  EXPECT_EQ(text_or(json(1.5), "fb"), "fb");
}

TEST(Record, ValuesAreNamedLikeTheReaderNamesThem) {
  struct Case {
    json v;
    const char* text;
  } cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {7u, "integer `7`"},
      {-7, "integer `-7`"},
      {1e20, "floating point `1e20`"},
      {2.0, "floating point `2.0`"},
      {"a\"\t\x07\xc2\x85ю", R"(string "a\"\t\u{7}\u{85}ю")"},
      {json::array(), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(unexpected(c.v), c.text);
  // The same value met in a text is named the same way.
  EXPECT_EQ(outcome([] { from_text<bool>(R"("a\"\t\u0007")"); }),
            R"(invalid type: string "a\"\t\u{7}", expected a boolean at line 1 column 13)");
  // The message names the parsed number, not its spelling, so -1.50 shows as -1.5. Column 5 is the
  // last byte of the number.
  EXPECT_EQ(outcome([] { from_text<std::string>("-1.50"); }),
            "invalid type: floating point `-1.5`, expected a string at line 1 column 5");
  // This is 2^63, one past INT64_MAX. It still parses as an integer, so the complaint is about the
  // value and not the type.
  EXPECT_EQ(outcome([] { from_text<int64_t>("9223372036854775808"); }),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // A map is refused before its brace is consumed: the brace is byte 7, and the error points at
  // column 6.
  EXPECT_EQ(outcome([] { from_text<std::vector<std::string>>(R"(["a", {}])"); }),
            "invalid type: map, expected a string at line 1 column 6");
}

}  // namespace
}  // namespace tovo::record
