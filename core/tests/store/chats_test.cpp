/*
 * Pins the JSON forms of the chat records and the exact error texts of their readers. A record
 * leaves either through conversion to json, whose keys come out sorted, or as stored_calls and
 * stored_files text, whose record keys keep field order. Stored text goes back through read_calls
 * and read_files and is written again to compare bytes. Readers given text put a line and column
 * in their errors; readers given a parsed json value report the fault without a position. The
 * failure tables run each call through outcome, which yields "ok" on success and the error text
 * otherwise.
 */
#include "store/chats.h"
#include "support/support.h"

#include "base/lib.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovo {
namespace {

using nlohmann::json;

using test::outcome;

// The text before the first nested bracket is 29 characters long, so opening bracket number n
// stands in column 29 + n. CallsReaderFailures depends on this: at depth 126 the last opening
// bracket is in column 155, which is the column its error names.
std::string nested(int depth) {  // a calls text whose args nest arrays: list + call + depth
  return R"([{"id":"a","name":"b","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}]";
}

// ---- Interface forms ---------------------------------------------------------------------

TEST(Chats, InterfaceFormsListKeysInAscendingOrder) {
  // json holds object keys in a sorted map, so dump lists them in ascending order whatever the
  // field order of the struct: created precedes text here, although Decision is initialised with
  // its text first.
  EXPECT_EQ(json(Decision{"Берём SQLite", 5}).dump(), R"({"created":5,"text":"Берём SQLite"})");
  EXPECT_EQ(json(ToolCall{"c1", "read_file", json{{"path", "a"}}}).dump(),
            R"({"args":{"path":"a"},"id":"c1","name":"read_file"})");
  EXPECT_EQ(json(Artifact{"Отчёт", "/p/r.md", 7}).dump(), R"({"created":7,"link":"/p/r.md","title":"Отчёт"})");
  EXPECT_EQ(json(Attached{"f.png", "a.png", "image", 12}).dump(),
            R"({"id":"f.png","kind":"image","name":"a.png","size":12})");
  EXPECT_EQ(json(Project{"p", "app", "/w/app", {"/w/lib"}, "edits"}).dump(),
            R"({"allowed":["/w/lib"],"id":"p","mode":"edits","name":"app","path":"/w/app"})");
  EXPECT_EQ(json(Queued{"q", "ещё", {}}).dump(), R"({"files":[],"id":"q","text":"ещё"})");
}

// An unset optional keeps its key and shows null, so the set of keys is the same with or without a
// value. The fields left untouched show the defaults of Chat, such as "hux" for harness and "idle"
// for status.
TEST(Chats, InterfaceFormShowsAbsentOptionalsAsNull) {
  Chat c;
  c.id = "c";
  c.project_id = "p";
  c.title = "Новая задача";
  c.mode = "auto";
  EXPECT_EQ(json(c).dump(),
            R"({"archived":null,"brief":"","created":0,"group":null,"harness":"hux","id":"c","mode":"auto",)"
            R"("model_id":null,"note":"","parent_id":null,"pinned":null,"project_id":"p","role":"",)"
            R"("status":"idle","title":"Новая задача","unread":false,"updated":0})");
  // Once set, an optional is written as its bare value under the same key, with no wrapper around
  // it.
  c.parent_id = "root";
  c.archived = 10;
  c.group = "Работа";
  json j = c;
  EXPECT_EQ(j["parent_id"], "root");
  EXPECT_EQ(j["archived"], 10);
  EXPECT_EQ(j["group"], "Работа");

  // The two nullopt values end up as null in harness and model_name. The empty lists before them,
  // calls and files, become [] and not null, so "no elements" and "no value" stay distinct.
  Message m{"m", "user", "привет", {}, {}, std::nullopt, std::nullopt, "done", 3};
  EXPECT_EQ(json(m).dump(),
            R"({"calls":[],"content":"привет","created":3,"files":[],"harness":null,"id":"m",)"
            R"("model_name":null,"role":"user","state":"done"})");

  Operation op;
  op.id = "o";
  op.args = json::array({1, 2});
  op.expect = std::string(64, 'a');
  json o = op;
  // The total pins the key set of Operation: a key added or dropped fails here even if it is none
  // of those looked at below.
  EXPECT_EQ(o.size(), 12u);
  EXPECT_EQ(o["args"], json::array({1, 2}));
  EXPECT_EQ(o["expect"], std::string(64, 'a'));
  EXPECT_TRUE(o["model_name"].is_null());
}

// ---- Stored forms ------------------------------------------------------------------------

TEST(Chats, StoredCallsAreCompactInFieldOrderAndReadBack) {
  // The arguments cover an object, null and a mixed array. Field order holds only for the id, name
  // and args of a call; the object inside args is a json value and is written sorted, so content
  // precedes path in the text although path is given first.
  std::vector<ToolCall> calls = {
      {"c1", "write_file", json{{"path", "a.txt"}, {"content", "x\ny"}}},
      {"c2", "run_command", nullptr},
      {"c3", "list_dir", json::array({1, 2.5, "три", false})},
  };
  std::string text = stored_calls(calls);
  EXPECT_EQ(text,
            R"([{"id":"c1","name":"write_file","args":{"content":"x\ny","path":"a.txt"}},)"
            R"({"id":"c2","name":"run_command","args":null},)"
            R"({"id":"c3","name":"list_dir","args":[1,2.5,"три",false]}])");
  auto back = read_calls(text);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].args, calls[0].args);
  // Null arguments are written as an explicit null, which matters because the reader treats a call
  // with no args key as an error.
  EXPECT_TRUE(back[1].args.is_null());
  EXPECT_EQ(back[2].args, calls[2].args);
  // Writing the calls just read must give the same bytes, so a load followed by a save leaves
  // stored text unchanged.
  EXPECT_EQ(stored_calls(back), text);
  EXPECT_EQ(stored_calls({}), "[]");
}

TEST(Chats, StoredFilesReadBackByteForByte) {
  std::vector<Attached> files = {{"1f.png", "снимок \"экрана\".png", "image", 1024},
                                 {"2a.txt", "a\\b\tc\x01.txt", "text", 0}};
  std::string text = stored_files(files);
  EXPECT_EQ(text, R"([{"id":"1f.png","name":"снимок \"экрана\".png","kind":"image","size":1024},)"
                  R"({"id":"2a.txt","name":"a\\b\tc\u0001.txt","kind":"text","size":0}])");
  auto back = read_files(text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name, files[0].name);
  EXPECT_EQ(back[1].name, files[1].name);
  EXPECT_EQ(back[0].size, 1024u);
  EXPECT_EQ(stored_files(back), text);
  EXPECT_EQ(stored_files({}), "[]");
}

TEST(Chats, WritersDoNotThrowOnInvalidUtf8) {
  // Each string is broken in its own way: bytes that never occur in UTF-8, a lead byte with
  // nothing after it, and a stray continuation byte inside args. By default dump throws on such
  // bytes, so the writers must replace them with U+FFFD (EF BF BD).
  ToolCall call{"\xff\xfe", "a\xc3", json{{"p", "\x80z"}}};
  std::string text;
  ASSERT_NO_THROW(text = stored_calls({call}));
  EXPECT_EQ(text, "[{\"id\":\"\xef\xbf\xbd\xef\xbf\xbd\",\"name\":\"a\xef\xbf\xbd\","
                  "\"args\":{\"p\":\"\xef\xbf\xbdz\"}}]");
  EXPECT_EQ(read_calls(text)[0].name, "a\xef\xbf\xbd");  // what was written reads back

  // E2 82 is the start of a three-byte character whose last byte is absent. It becomes two marks,
  // not one for the whole sequence.
  Attached file{"x", "bad\xe2\x82", "text", 1};
  ASSERT_NO_THROW(text = stored_files({file}));
  EXPECT_EQ(read_files(text)[0].name, "bad\xef\xbf\xbd\xef\xbf\xbd");  // one mark per damaged byte

  Message m;
  m.content = "\xc0\xaf";
  m.calls = {call};
  m.files = {file};
  json j;
  // Conversion to json only carries the bytes over. They are examined at dump, so the caller there
  // has to pass the replace handler, as the next line does.
  ASSERT_NO_THROW(j = m);
  ASSERT_NO_THROW((void)j.dump(-1, ' ', false, json::error_handler_t::replace));
}

// ---- Readers -----------------------------------------------------------------------------

TEST(Chats, ReadersAcceptObjectAndArrayForms) {
  // A record may be an object or an array of its values in field order, and both may occur in one
  // list. The unknown key preview is skipped together with its nested value.
  auto files = read_files(R"([{"id":"a","name":"b","kind":"text","size":3,"preview":{"x":[1]}},["c","d","image",4]])");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].id, "a");
  EXPECT_EQ(files[0].size, 3u);
  EXPECT_EQ(files[1].kind, "image");
  EXPECT_EQ(files[1].size, 4u);

  // Blanks around tokens and a newline after the closing bracket are accepted; only other
  // characters after the list count as trailing.
  auto calls = read_calls(" [ [\"c1\" , \"t\" , {\"k\":[true]}] ]\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (json{{"k", {true}}}));

  // read_project takes a parsed value. It ignores the unknown key more, and the array form further
  // down must follow the order id, name, path, allowed, mode.
  json project = {{"id", "p"}, {"name", "n"}, {"path", "/w"}, {"allowed", {"/x"}}, {"mode", "plan"}, {"more", 1}};
  auto p = read_project(project);
  EXPECT_EQ(p.mode, "plan");
  EXPECT_EQ(p.allowed, std::vector<std::string>{"/x"});
  auto q = read_project(json::array({"p", "n", "/w", json::array(), "full"}));
  EXPECT_EQ(q.mode, "full");
  EXPECT_TRUE(q.allowed.empty());

  // read_files also accepts a parsed value, under the same rules as for text. An empty array gives
  // an empty list and is no error.
  auto v = read_files(json::array({{{"id", "a"}, {"name", "b"}, {"kind", "text"}, {"size", 0}}}));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(read_files(json::array()).empty());
}

// Columns count the characters consumed so far on the line. A scalar is consumed before its type
// is judged, so null at the top level gives column 4, while an opening bracket is not, so {} gives
// column 0. Blanks after a repeated key are consumed too: its closing quote is in column 17, but
// the error says 18. Trailing characters and trailing commas are placed on the offending character
// itself.
TEST(Chats, TextReadersFailWithPlacedTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"([{"id":"a.png","name":"a","kind":"image"}])", "missing field `size` at line 1 column 41"},
      {R"([{"id":"a","id":"b"}])", "duplicate field `id` at line 1 column 15"},
      {R"([{"id":"a" , "id" : "b"}])", "duplicate field `id` at line 1 column 18"},
      {"[\n {\"id\": \"a\",\n  \"id\": \"b\"}]", "duplicate field `id` at line 3 column 6"},
      {R"([{"id":"a","name":"a","kind":"text","size":"1"}])",
       R"(invalid type: string "1", expected u64 at line 1 column 46)"},
      {R"([{"id":"a","name":"a","kind":"text","size":-1}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 45"},
      {R"([{"id":"a","name":"a","kind":"text","size":2.0}])",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 46"},
      {R"([{"id":"a","name":null}])", "invalid type: null, expected a string at line 1 column 22"},
      {R"([{"id":"a","name":["x"]}])", "invalid type: sequence, expected a string at line 1 column 18"},
      {R"([["a","b","text"]])", "invalid length 3, expected struct Attached with 4 elements at line 1 column 17"},
      {R"([[]])", "invalid length 0, expected struct Attached with 4 elements at line 1 column 3"},
      {R"([["a","b","text",1,2]])", "trailing characters at line 1 column 20"},
      {R"([["a","b","text",1,]])", "trailing comma at line 1 column 20"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[]\n\n  ]", "trailing characters at line 3 column 3"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {R"("x")", R"(invalid type: string "x", expected a sequence at line 1 column 3)"},
      {"[null]", "invalid type: null, expected struct Attached at line 1 column 5"},
      {"[true]", "invalid type: boolean `true`, expected struct Attached at line 1 column 5"},
      {"[7]", "invalid type: integer `7`, expected struct Attached at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[{\"id\":\"a\"", "EOF while parsing an object at line 1 column 10"},
      {"[{\"id\":\"a", "EOF while parsing a string at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome([&] { read_files(c.text); }), c.error);
  }
}

// The args value is free-form JSON, so its syntax errors surface through this reader: in [1 2] the
// digit 2 stands in column 34, where a comma or a bracket was due. A missing or repeated key is
// reported here just as for files.
TEST(Chats, CallsReaderFailures) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"([{"id":"c1","name":"read_file"}])", "missing field `args` at line 1 column 31"},
      {R"([{"args":1,"name":"n"}])", "missing field `id` at line 1 column 22"},
      {R"([{"id":"c1","name":"n","args":{},"args":{}}])", "duplicate field `args` at line 1 column 39"},
      {R"([["c1","n"]])", "invalid length 2, expected struct ToolCall with 3 elements at line 1 column 11"},
      {R"([["c1","n",{},4]])", "trailing characters at line 1 column 15"},
      {nested(125), "ok"},  // 127 levels: the list, the call, 125 arrays
      {nested(126), "recursion limit exceeded at line 1 column 155"},
      {R"([{"id":"c1","name":"n","args":{"a":1,}}])", "trailing comma at line 1 column 38"},
      {R"([{"id":"c1","name":"n","args":[1 2]}])", "expected `,` or `]` at line 1 column 34"},
      {R"([{"id":"c1","name":"n","args":tru}])", "expected ident at line 1 column 34"},
      {R"([{"id":"c1","name":"n","args":"\q"}])", "invalid escape at line 1 column 33"},
  };
  for (const auto& c : cases) {
    // The nested texts run to hundreds of characters, so the trace shows only their beginning.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(outcome([&] { read_calls(c.text); }), c.error);
  }
}

// A parsed value has no line or column, so these messages end after the fault. One wording also
// differs from the text reader: a surplus array element is "invalid length 6, expected fewer
// elements in array" here, and "trailing characters" there.
TEST(Chats, ValueReadersFailWithoutPosition) {
  json project = {{"id", "p"}, {"name", "n"}, {"path", "/w"}, {"allowed", json::array()}, {"mode", "auto"}};
  // Both helpers change a copy of project, so each case differs from the valid record in one key
  // and no case affects another.
  auto without = [&](const char* key) {
    json j = project;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, json v) {
    json j = project;
    j[key] = std::move(v);
    return j;
  };
  // With several keys absent the first in field order is named: the case without id and path
  // reports id. A string is quoted in escaped form, so its newline cannot split the message.
  struct Case {
    std::string name;
    json value;
    std::string error;
  } cases[] = {
      {"complete", project, "ok"},
      {"no mode", without("mode"), "missing field `mode`"},
      {"no allowed", without("allowed"), "missing field `allowed`"},
      {"no id nor path", json{{"name", "n"}, {"allowed", json::array()}, {"mode", "auto"}}, "missing field `id`"},
      {"allowed null", with("allowed", nullptr), "invalid type: null, expected a sequence"},
      {"allowed of numbers", with("allowed", {1}), "invalid type: integer `1`, expected a string"},
      {"mode float", with("mode", 1.5), "invalid type: floating point `1.5`, expected a string"},
      {"mode negative", with("mode", -3), "invalid type: integer `-3`, expected a string"},
      {"four values", json::array({"p", "n", "/w", json::array()}),
       "invalid length 4, expected struct Project with 5 elements"},
      {"six values", json::array({"p", "n", "/w", json::array(), "auto", 1}),
       "invalid length 6, expected fewer elements in array"},
      {"string", "x\"y\n", R"(invalid type: string "x\"y\n", expected struct Project)"},
      {"number", 5, "invalid type: integer `5`, expected struct Project"},
      {"null", nullptr, "invalid type: null, expected struct Project"},
      {"bool", false, "invalid type: boolean `false`, expected struct Project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { read_project(c.value); }), c.error);
  }

  // A negative size has the right type but lies outside the range, hence "invalid value" and not
  // "invalid type". In the last case a valid file comes first, and the bad second element still
  // fails the whole read.
  json file = {{"id", "a"}, {"name", "b"}, {"kind", "text"}, {"size", 1}};
  struct FileCase {
    std::string name;
    json value;
    std::string error;
  } file_cases[] = {
      {"object", json::object(), "invalid type: map, expected a sequence"},
      {"null", nullptr, "invalid type: null, expected a sequence"},
      {"element true", json::array({true}), "invalid type: boolean `true`, expected struct Attached"},
      {"negative size", json::array({json{{"id", "a"}, {"name", "b"}, {"kind", "text"}, {"size", -1}}}),
       "invalid value: integer `-1`, expected u64"},
      {"no size", json::array({json{{"id", "a"}, {"name", "b"}, {"kind", "text"}, {"preview", 1}}}),
       "missing field `size`"},
      {"second bad", json::array({file, json::array({"a", "b"})}),
       "invalid length 2, expected struct Attached with 4 elements"},
  };
  for (const auto& c : file_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { read_files(c.value); }), c.error);
  }
}

}  // namespace
}  // namespace tovo
