/*
 * Runs scan_json and nlohmann's parser over the same table of good and broken texts and compares
 * verdict, value, type and printed form. A second test covers what a table shows badly: a string
 * of a megabyte, and the nesting limit passed as the second argument.
 */
#include "base/json_scan.h"

#include <string>

#include <gtest/gtest.h>

namespace tovo {
namespace {

using nlohmann::json;

// The fast reader must agree with nlohmann's parser on every text: the same verdict, and
// the same value with the same number types.
TEST(JsonScan, AgreesWithTheStandardParser) {
  const std::string cases[] = {
      // values
      "null", "true", "false", " \t\r\n 7 \n", R"("")", R"({})", R"([])",
      R"({"id":5,"result":{"content":[{"type":"text","text":"Echo: hi"}]},"jsonrpc":"2.0"})",
      R"({"a":1,"a":2})", R"([1,[2,[3,{}]],"x"])", "\xEF\xBB\xBF{\"bom\":1}",
      // numbers
      "0", "-0", "12", "-12", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1.5", "-1.5e3", "1E+2", "1e-400", "1e400", "0.1e1", "01", "1.",
      ".5", "-", "1e", "+1", "-a", "1.5e+", "2e-5",
      // strings
      R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u4e2d")", R"("\ud83d\ude00")", R"("\u0000")",
      R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\u12G4")", R"("\x")", "\"tab\there\"",
      "\"привет 😀\"", "\"\xC3\x28\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xC0\xAF\"",
      "\"\xEF\xBF\xBD\"", "\"cut", "\"\xE2\x82\"",
      // structure
      "[1,]", "[1 2]", R"({"a" 1})", R"({"a":1,})", R"({a:1})", R"({"a":1}})", "[", "{", "",
      "   ", "nul", "truex", "[true,false,null]", R"({ "k" : [ 1 , 2 ] })", "1 2", "[]]",
  };
  for (const auto& text : cases) {
    // The last argument turns exceptions off, so bad text comes back as a discarded value that can
    // be compared with an empty result.
    auto expected = json::parse(text, nullptr, false);
    auto got = scan_json(text, 256);
    ASSERT_EQ(got.has_value(), !expected.is_discarded()) << text;
    if (!got) continue;
    EXPECT_EQ(*got, expected) << text;
    // Equality alone would let 1 and 1.0 pass as the same. The type settles it for the outer
    // value, and the dump also shows it for nested ones.
    EXPECT_EQ(got->type(), expected.type()) << text;
    EXPECT_EQ(got->dump(), expected.dump()) << text;
  }
}

TEST(JsonScan, LongStringsAndDepth) {
  std::string long_text(1 << 20, 'x');
  // The dump writes this line feed as an escape, so one long plain run is broken in the middle.
  long_text[5000] = '\n';
  auto message = json{{"text", long_text + "é"}, {"n", 1}};
  EXPECT_EQ(scan_json(message.dump(), 256), message);

  std::string deep(300, '[');
  deep += std::string(300, ']');
  EXPECT_FALSE(scan_json(deep, 256));
  EXPECT_TRUE(scan_json(deep, 300));
  EXPECT_FALSE(scan_json(deep, 299));
  std::string hostile(1'000'000, '[');  // never ends, and no stack is spent on it
  EXPECT_FALSE(scan_json(hostile, 256));
  std::string objects;
  for (int i = 0; i < 300; ++i) objects += R"({"a":)";
  // The innermost 1 adds no level: 300 objects around it still fit a limit of 300.
  objects += "1" + std::string(300, '}');
  EXPECT_FALSE(scan_json(objects, 256));
  EXPECT_TRUE(scan_json(objects, 300));
}

}  // namespace
}  // namespace tovo
