/*
 * Pins how models, links and saved harness entries are stored, shown to the interface and read
 * back. Stored bodies are compact text in field order; conversion to json gives sorted keys. The
 * readers are lenient about absence, filling a missing key or a short array with defaults, but
 * strict about what is present: a wrong type, a null where no optional stands, or a repeated key
 * fails. Defaults are compared by storing the result and matching it against a stored default
 * object. Text readers add line and column to their errors, and value readers do not.
 */
#include "store/config.h"
#include "support/support.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/lib.h"

namespace tovo {
namespace {

using nlohmann::json;

using test::outcome;

// Builds the model whose stored text is full_body, so the two must change together. path and
// currency stay unset on purpose of the comparison: full_body then shows an empty string for the
// one and null for the other.
Model full_model() {
  Model m;
  m.id = "m1";
  m.name = "GPT";
  m.kind = "cloud";
  m.protocol = "openai";
  m.auth = "bearer";
  m.base_url = "https://api.example.com/v1";
  m.model = "gpt-x";
  m.ctx = 128000;
  // The values follow the field order chat, tools, vision, checked_at. True, false and unset all
  // occur, so the three states of a capability are told apart in the stored text.
  m.caps = {true, false, std::nullopt, 1700000000000};
  m.price_in = 0.1;
  m.price_out = 3.0;
  m.account = "api.example.com · ключ";
  m.effort = "high";
  m.efforts = {"low", "high"};
  return m;
}

// The text is compared byte for byte, so key order, the absence of blanks and the .0 of price_out
// all count.
constexpr const char* full_body =
    R"({"id":"m1","name":"GPT","kind":"cloud","protocol":"openai","auth":"bearer",)"
    R"("base_url":"https://api.example.com/v1","model":"gpt-x","path":"","ctx":128000,)"
    R"("caps":{"chat":true,"tools":false,"vision":null,"checked_at":1700000000000},)"
    R"("price_in":0.1,"price_out":3.0,"currency":null,"account":"api.example.com · ключ",)"
    R"("effort":"high","efforts":["low","high"]})";

// ---- Stored bodies -----------------------------------------------------------------------

TEST(Config, StoredModelBodyIsInFieldOrderAndRoundTrips) {
  EXPECT_EQ(stored_model(full_model()), full_body);
  // Reading and writing again must reproduce the body. The fields looked at below are those where
  // a narrower type would lose data: a timestamp beyond 32 bits and the fraction 0.1.
  Model back = read_model(std::string(full_body));
  EXPECT_EQ(stored_model(back), full_body);
  EXPECT_EQ(back.caps.checked_at, 1700000000000);
  EXPECT_EQ(back.price_in, 0.1);

  // A default model writes out every key, with null for unset optionals. Other tests use this text
  // as their measure of "nothing was read".
  EXPECT_EQ(stored_model(Model{}),
            R"({"id":"","name":"","kind":"","protocol":"","auth":"","base_url":"","model":"","path":"",)"
            R"("ctx":0,"caps":{"chat":null,"tools":null,"vision":null,"checked_at":null},"price_in":null,)"
            R"("price_out":null,"currency":null,"account":"","effort":"","efforts":[]})");
}

// A price is written with the fewest digits that read back as the same double, and still looks
// like a float: 3.0 keeps its .0, while 0.30000000000000004 needs all 17 digits. Very large and
// very small values switch to an exponent, as in 1e16 and 1e-7, but -0.00001 does not yet.
TEST(Config, StoredPricesUseTheShortestFloatText) {
  struct Case {
    double price;
    const char* text;
  } cases[] = {{0.1, "0.1"}, {1e-7, "1e-7"}, {3.0, "3.0"}, {2.5, "2.5"}, {0.30000000000000004, "0.30000000000000004"},
               {1e16, "1e16"}, {123456.789, "123456.789"}, {-0.00001, "-0.00001"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Model m;
    m.price_in = c.price;
    std::string body = stored_model(m);
    // The comma in the searched text marks the end of the number. Without it "0.1" would also
    // match a longer text such as 0.10000000000000001.
    EXPECT_NE(body.find(std::string("\"price_in\":") + c.text + ","), std::string::npos) << body;
    // Exact comparison is right here, because the text must give back the very same double and not
    // just a close one.
    EXPECT_EQ(read_model(body).price_in, c.price);
  }
  // A price stored as an integer reads as a float and is written back as one.
  EXPECT_EQ(read_model(R"({"price_out":3})").price_out, 3.0);
}

TEST(Config, StoredBodyDropsKeysOfALaterVersion) {
  // The unknown key stands between known ones and holds nested values, so name and ctx come out
  // right only if the reader skips exactly that value. Nothing of it is kept, so the next write
  // loses it.
  Model m = read_model(R"({"id":"m","future":{"x":[1,{"y":null}]},"name":"n","ctx":5})");
  EXPECT_EQ(m.id, "m");
  EXPECT_EQ(m.name, "n");
  EXPECT_EQ(stored_model(m),
            R"({"id":"m","name":"n","kind":"","protocol":"","auth":"","base_url":"","model":"","path":"",)"
            R"("ctx":5,"caps":{"chat":null,"tools":null,"vision":null,"checked_at":null},"price_in":null,)"
            R"("price_out":null,"currency":null,"account":"","effort":"","efforts":[]})");
}

TEST(Config, StoredLinkRoundTrips) {
  // The command holds quotes, which must be escaped in the body and restored on reading for the
  // second write to match the first.
  Link l{"l1", "fs", "stdio", "", "npx -y server \"a b\"", true, "hux"};
  std::string body = stored_link(l);
  EXPECT_EQ(body,
            R"({"id":"l1","name":"fs","kind":"stdio","url":"","command":"npx -y server \"a b\"","enabled":true,)"
            R"("harness":"hux"})");
  EXPECT_EQ(stored_link(read_link(body)), body);
}

TEST(Config, WritersDoNotThrowOnInvalidUtf8) {
  Model m;
  // FF can never occur in UTF-8, E2 28 A1 breaks off after its lead byte, and C3 lacks its second
  // byte. Damaged text is replaced by U+FFFD on writing, so the stored body can be read again.
  m.name = "\xff";
  m.efforts = {"\xe2\x28\xa1"};
  Link l;
  l.command = "x\xc3";
  std::string body;
  ASSERT_NO_THROW(body = stored_model(m));
  EXPECT_EQ(read_model(body).name, "\xef\xbf\xbd");
  ASSERT_NO_THROW(body = stored_link(l));
  EXPECT_EQ(read_link(body).command, "x\xef\xbf\xbd");
  json j;
  ASSERT_NO_THROW(j = m);
  // The json object still carries the damaged bytes, so a plain dump would throw; the replace
  // handler has to be given at this point.
  ASSERT_NO_THROW((void)j.dump(-1, ' ', false, json::error_handler_t::replace));
}

// ---- Interface forms ---------------------------------------------------------------------

TEST(Config, InterfaceFormsListKeysInAscendingOrder) {
  EXPECT_EQ(json(Link{"i", "n", "http", "u", "", true, ""}).dump(),
            R"({"command":"","enabled":true,"harness":"","id":"i","kind":"http","name":"n","url":"u"})");
  EXPECT_EQ(json(Device{"d", "Телефон", 1, 2}).dump(), R"({"created":1,"id":"d","name":"Телефон","seen":2})");
  EXPECT_EQ(json(Caps{}).dump(), R"({"chat":null,"checked_at":null,"tools":null,"vision":null})");
  json j = full_model();
  std::string keys;
  // items walks the sorted keys, so the joined string checks names, order and completeness in one
  // go. Each key is followed by a blank, hence the one at the end of the expected text. An unset
  // optional such as currency is among the keys.
  for (const auto& [key, value] : j.items()) keys += key + " ";
  EXPECT_EQ(keys,
            "account auth base_url caps ctx currency effort efforts id kind model name path price_in price_out "
            "protocol ");
  EXPECT_TRUE(j["currency"].is_null());
  EXPECT_EQ(j["caps"]["chat"], true);
  EXPECT_EQ(j["price_out"], 3.0);
}

// ---- Readers -----------------------------------------------------------------------------

TEST(Config, EmptyObjectAndArrayReadAsDefaults) {
  // Even an empty array is a valid record here, unlike in the chat readers, where it fails with
  // "invalid length 0". Comparing stored forms covers every stored field without naming each.
  for (const char* text : {"{}", "[]", " { } "}) {
    SCOPED_TRACE(text);
    Model m = read_model(text);
    EXPECT_EQ(stored_model(m), stored_model(Model{}));
    Link l = read_link(text);
    EXPECT_EQ(stored_link(l), stored_link(Link{}));
  }
  EXPECT_EQ(stored_model(read_model(json::object())), stored_model(Model{}));
  EXPECT_FALSE(read_link(json::array()).enabled);
}

TEST(Config, LenientReadersFillWhatIsMissing) {
  // A new cloud model as the interface sends it.
  json sent = {{"kind", "cloud"},    {"name", "Claude"}, {"base_url", "https://api.anthropic.com"},
               {"protocol", "anthropic"}, {"auth", "x-api-key"}, {"model", "claude-x"},
               {"path", ""},         {"price_in", nullptr}, {"price_out", 15},
               {"currency", nullptr}};
  // The object has no id, ctx or caps, and these fall back to their defaults. A null price means
  // unset, and the integer 15 is accepted for a float field.
  Model m = read_model(sent);
  EXPECT_EQ(m.kind, "cloud");
  EXPECT_EQ(m.id, "");
  EXPECT_EQ(m.ctx, 0u);
  EXPECT_FALSE(m.price_in);
  EXPECT_EQ(m.price_out, 15.0);
  EXPECT_FALSE(m.caps.chat);

  // An array may stop early. These nine values reach as far as ctx, with path in eighth place, and
  // the fields after it keep their defaults.
  Model partial = read_model(R"(["id","name","file","openai","none","","local","/m.gguf",4096])");
  EXPECT_EQ(partial.path, "/m.gguf");
  EXPECT_EQ(partial.ctx, 4096u);
  EXPECT_FALSE(partial.caps.chat);
  EXPECT_TRUE(partial.efforts.empty());
  // Leniency applies inside caps as well when it is an object: the keys not given stay unset. An
  // explicit null has the same effect as a missing key, and false remains distinct from both.
  Model caps_only = read_model(R"({"caps":{"chat":true}})");
  EXPECT_EQ(caps_only.caps.chat, true);
  EXPECT_FALSE(caps_only.caps.tools);
  EXPECT_FALSE(caps_only.caps.checked_at);
  Model caps_nulls = read_model(R"({"caps":{"chat":null,"tools":false,"vision":null,"checked_at":null}})");
  EXPECT_EQ(caps_nulls.caps.tools, false);
  EXPECT_FALSE(caps_nulls.caps.chat);

  // Five values end at command, so enabled takes its default, false. A link is enabled only when
  // the input says so.
  Link l = read_link(R"(["i","n","http","https://x",""])");
  EXPECT_EQ(l.url, "https://x");
  EXPECT_FALSE(l.enabled);
  EXPECT_EQ(read_link(json{{"name", "n"}, {"enabled", true}}).enabled, true);
}

TEST(Config, TextReadersFailWithPlacedTexts) {
  // The object is one level, so 126 arrays make 127 levels and pass, and 127 arrays make 128 and
  // fail. Five characters precede the first bracket, which puts the failing one in column 5 + 127
  // = 132. The key x is unknown, so the limit holds for skipped values too.
  std::string deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  std::string deep_ok = R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // Lenient filling stops at caps given as an array, which needs exactly four values.
  // 18446744073709551616 is 2^64, one more than u64 holds; it is parsed as a float and therefore
  // fails on its type, not its range. An exponent too large for a double, 1e400, is an error,
  // while the vanishingly small 1e-400 is accepted.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"base_url":null})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"caps":null})", "invalid type: null, expected struct Caps at line 1 column 12"},
      {R"({"caps":[true,true,true]})",
       "invalid length 3, expected struct Caps with 4 elements at line 1 column 24"},
      {R"({"caps":[true,true,true,1,2]})", "trailing characters at line 1 column 27"},
      {R"({"caps":{"chat":"yes"}})", R"(invalid type: string "yes", expected a boolean at line 1 column 21)"},
      {R"({"caps":{"checked_at":1.5}})", "invalid type: floating point `1.5`, expected i64 at line 1 column 25"},
      {R"({"ctx":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 9"},
      {R"({"ctx":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
      {R"({"ctx":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"price_in":"x"})", R"(invalid type: string "x", expected f64 at line 1 column 15)"},
      {R"({"efforts":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"(["","","","","","","","",0,{},null,null,null,"","",[],1])", "trailing characters at line 1 column 55"},
      {"5", "invalid type: integer `5`, expected struct Model at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\n\"name\":\"a\",\n\"name\":\"b\"}", "duplicate field `name` at line 3 column 6"},
      {deep_ok, "ok"},
      {deep, "recursion limit exceeded at line 1 column 132"},
      {R"({"price_in":null,"currency":null,"price_out":1e400})", "number out of range at line 1 column 50"},
      {R"({"price_in":1e-400})", "ok"},
  };
  for (const auto& c : cases) {
    // The two deep texts exceed 250 characters, so the trace is cut to the start of each text.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(outcome([&] { read_model(c.text); }), c.error);
  }

  // A missing enabled is filled in, but a null one fails, since the field is a plain boolean. In
  // the array of eight, the first seven values take 25 characters with their commas, so the
  // surplus "x" begins in column 26.
  struct LinkCase {
    std::string text;
    std::string error;
  } link_cases[] = {
      {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"enabled":"yes"})", R"(invalid type: string "yes", expected a boolean at line 1 column 16)"},
      {R"(["i","n","http","u","c",true,"h"])", "ok"},
      {R"(["","","","","",false,"","x"])", "trailing characters at line 1 column 26"},
      {R"("link")", R"(invalid type: string "link", expected struct Link at line 1 column 6)"},
  };
  for (const auto& c : link_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome([&] { read_link(c.text); }), c.error);
  }
}

TEST(Config, ValueReadersFailWithoutPosition) {
  // The largest u64, 18446744073709551615, still fits json's unsigned integer, so checked_at
  // rejects it as a value out of range for i64. The seventeen values are the sixteen fields of
  // Model plus one; the message gives the full length of the array.
  struct Case {
    std::string name;
    json value;
    std::string error;
  } cases[] = {
      {"caps of three", {{"caps", {true, true, true}}}, "invalid length 3, expected struct Caps with 4 elements"},
      {"caps of five", {{"caps", {true, true, true, 1, 2}}}, "invalid length 5, expected fewer elements in array"},
      {"caps null", {{"caps", nullptr}}, "invalid type: null, expected struct Caps"},
      {"base_url null", {{"base_url", nullptr}}, "invalid type: null, expected a string"},
      {"ctx negative", {{"ctx", -1}}, "invalid value: integer `-1`, expected u64"},
      {"ctx text", {{"ctx", "8k"}}, R"(invalid type: string "8k", expected u64)"},
      {"checked_at too big", {{"caps", {{"checked_at", 18446744073709551615u}}}},
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"efforts of numbers", {{"efforts", {1}}}, "invalid type: integer `1`, expected a string"},
      {"seventeen values", json::array({"", "", "", "", "", "", "", "", 0, json::object(), nullptr, nullptr, nullptr,
                                        "", "", json::array(), 1}),
       "invalid length 17, expected fewer elements in array"},
      {"string", "x", R"(invalid type: string "x", expected struct Model)"},
      {"float", 2.0, "invalid type: floating point `2.0`, expected struct Model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { read_model(c.value); }), c.error);
  }
  // Links follow the same rules for values: no null for a plain field, no bare scalar for the
  // record, and no eighth element.
  EXPECT_EQ(outcome([] { read_link(json{{"enabled", nullptr}}); }), "invalid type: null, expected a boolean");
  EXPECT_EQ(outcome([] { read_link(json(true)); }), "invalid type: boolean `true`, expected struct Link");
  EXPECT_EQ(outcome([] { read_link(json::array({"", "", "", "", "", false, "", ""})); }),
            "invalid length 8, expected fewer elements in array");
}

// ---- Saved harness entries ---------------------------------------------------------------

TEST(Config, SavedHarnessBodyReadsLenientlyAndWritesInKeyOrder) {
  // The body lists id, name, path and instructions in that order, with the newline in the
  // instructions escaped as \n, and a second write gives the same bytes.
  harness::Saved s{"h1", "Моя", "/home/u/h", "Пиши тесты.\n"};
  std::string body = harness::stored_saved(s);
  EXPECT_EQ(body, R"({"id":"h1","name":"Моя","path":"/home/u/h","instructions":"Пиши тесты.\n"})");
  EXPECT_EQ(harness::stored_saved(harness::read_saved(body)), body);

  // Keys may come in any order, roles is skipped with its array, and the two keys not given read
  // as empty strings.
  auto partial = harness::read_saved(R"({"path":"/p","roles":[1,2],"id":"x"})");
  EXPECT_EQ(partial.id, "x");
  EXPECT_EQ(partial.path, "/p");
  EXPECT_EQ(partial.name, "");
  EXPECT_EQ(partial.instructions, "");

  EXPECT_EQ(outcome([] { harness::read_saved(R"({"name":null})"); }),
            "invalid type: null, expected a string at line 1 column 12");
  // The n makes the parser expect null, so the error falls on the second character, where o stands
  // in place of u.
  EXPECT_EQ(outcome([] { harness::read_saved("not json"); }), "expected ident at line 1 column 2");
  EXPECT_EQ(outcome([] { harness::read_saved(""); }), "EOF while parsing a value at line 1 column 0");
}

TEST(HarnessRecord, StoredBodyWithAKeyGivenTwiceIsUnreadable) {
  EXPECT_EQ(outcome([] { harness::read_saved(R"({"id":"a","id":"b"})"); }),
            "duplicate field `id` at line 1 column 14");
  // Being given twice is an error, but being absent is not: an empty object reads as an entry of
  // four empty strings.
  auto empty = harness::read_saved("{}");
  EXPECT_EQ(harness::stored_saved(empty), R"({"id":"","name":"","path":"","instructions":""})");
}

}  // namespace
}  // namespace tovo
