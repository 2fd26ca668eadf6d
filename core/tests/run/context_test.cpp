// What a model sees of a chat: the offered tools and the tool search, the history turns with
// their cut-off and attachments, the system prompt with the task state of the chat family,
// and the project's rule files. The store is a real SQLite file; rule files live in a
// temporary project folder.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "run/context.h"
#include "run/run.h"
#include "store/attach.h"
#include "support/app.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::write;

// std::string's own fill constructor repeats a single byte; this one can repeat a Cyrillic letter,
// which takes two.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The default schema prints as "{}", the 2 bytes that the size sums below count on.
ToolDef tool(std::string name, std::string description = "", json schema = json::object()) {
  return ToolDef{std::move(name), std::move(description), std::move(schema)};
}

// Joins the names with commas, so one comparison checks which tools are there and in what order.
std::string names(const std::vector<ToolDef>& defs) {
  std::string out;
  for (const auto& d : defs) out += (out.empty() ? "" : ",") + d.name;
  return out;
}

// ---- Tool budget ----

TEST(FitTools, NoLinkedToolsLeavesTheBuiltinOnes) {
  // Without linked tools there is nothing to search, so the search tools are not added either.
  auto out = context::fit_tools({tool("read_file"), tool("write_file")}, {}, 8'000);
  EXPECT_EQ(names(out), "read_file,write_file");
}

// The choice is all or nothing: either the linked tools follow the built-in ones, or two tools for
// searching and calling replace the lot.
TEST(FitTools, LinkedToolsAreOfferedWhileTheyFitAQuarterOfTheBudget) {
  // A name of 7 bytes, the schema "{}" of 2 and a description make up a tool's size; 8,000
  // tokens give 20,000 characters, a quarter of which is 5,000.
  struct Case {
    const char* name;
    size_t count;
    size_t description;
    uint64_t tokens;
    bool one_by_one;
  } cases[] = {
      {"exactly a quarter", 1, 4'991, 8'000, true},
      {"one byte more", 1, 4'992, 8'000, false},
      {"odd token count rounds down", 1, 4'990, 7'999, true},  // 19,997 / 4 = 4,999
      {"odd token count, one more", 1, 4'991, 7'999, false},
      {"100 small tools", 100, 0, 8'000, true},
      {"101 small tools", 101, 0, 8'000, false},
      {"101 small tools in a huge context", 101, 0, 10'000'000, false},
  };
  // At 8,000 tokens a description of 4,991 makes 7 + 2 + 4,991 = 5,000 and fits. At 7,999 the
  // quarter is 4,999, so 4,990 is the longest that fits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ToolDef> linked;
    // The names d__0 to d__100 with their schemas come to 698 bytes, far below the quarter, so it
    // is the count of 101 that rules them out, even in a huge context.
    for (size_t i = 0; i < c.count; ++i)
      linked.push_back(tool(c.count == 1 ? "docs__x" : fmt::format("d__{}", i),
                            std::string(c.description, 'a')));
    auto out = context::fit_tools({tool("read_file")}, linked, c.tokens);
    if (c.one_by_one) {
      ASSERT_EQ(out.size(), 1 + c.count);
      // First and last stand for the whole list here: linked tools come after the built-in one in
      // their own order.
      EXPECT_EQ(out[1].name, linked[0].name);
      EXPECT_EQ(out.back().name, linked.back().name);
    } else {
      EXPECT_EQ(names(out), "read_file,find_tools,call_tool");
    }
  }
}

// The server is what stands before the first "__", so web__get__x belongs to web, and a name
// without "__" stands for itself. docs appears once despite its two tools, and byte order puts the
// capital Z first.
TEST(FitTools, MetaToolsNameEachServerOnceInByteOrder) {
  std::vector<ToolDef> linked{tool("docs__search"), tool("Zeta__a"), tool("docs__page"),
                              tool("plain"), tool("web__get__x")};
  auto out = context::fit_tools({}, linked, 10);  // 25 characters: nothing fits
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "find_tools");
  EXPECT_EQ(out[0].description,
            "Найти инструменты подключений (Zeta, docs, plain, web) по словам. Вернёт имена, "
            "описания и параметры.");
  // The JSON library prints an object's keys in sorted order, so the text can be compared whole.
  EXPECT_EQ(out[0].schema.dump(),
            R"({"properties":{"query":{"description":"Слова по-английски или имя подключения",)"
            R"("type":"string"}},"required":["query"],"type":"object"})");
  EXPECT_EQ(out[1].name, "call_tool");
  EXPECT_EQ(out[1].description, "Вызвать инструмент подключения, найденный через find_tools.");
  EXPECT_EQ(out[1].schema.dump(),
            R"({"properties":{"args":{"type":"object"},"name":{"type":"string"}},)"
            R"("required":["name","args"],"type":"object"})");
}

// The last field marks a tool as read-only, and plan mode keeps just those. The mode is compared
// exactly: "Plan" with a capital does not count as plan.
TEST(OpenTools, PlanModeOffersOnlyReadOnlyTools) {
  std::vector<run::Linked> linked{{tool("a__read"), nullptr, "read", true},
                                  {tool("a__write"), nullptr, "write", false}};
  EXPECT_EQ(names(run::open_tools(linked, "plan")), "a__read");
  EXPECT_EQ(names(run::open_tools(linked, "ask")), "a__read,a__write");
  EXPECT_EQ(names(run::open_tools(linked, "Plan")), "a__read,a__write");
}

// ---- Tool search ----

TEST(FindTools, WritesTheBestMatchesWithDescriptionAndParameters) {
  // The texts are found whatever their case. The result is sorted by score, so the second tool of
  // the list comes first.
  std::vector<ToolDef> linked{
      tool("web__fetch", "Fetch a page and search its links", {{"type", "object"}}),
      tool("docs__search", "Search the docs")};
  // "search": in the name and the description of docs__search (4), in web__fetch's
  // description only (1).
  EXPECT_EQ(context::find_tools(linked, "SEARCH"),
            "docs__search\nSearch the docs\nПараметры: {}\n\n"
            "web__fetch\nFetch a page and search its links\nПараметры: {\"type\":\"object\"}");
}

// A word in the name counts 3 and one in the description 1: x__page gets 3 for "page", x__other
// gets 1 + 1 = 2. Commas and exclamation marks separate words, and an empty description still
// leaves its line.
TEST(FindTools, ANameMatchOutranksTwoDescriptionMatches) {
  std::vector<ToolDef> linked{tool("x__other", "open page fetch"), tool("x__page")};
  EXPECT_EQ(context::find_tools(linked, "page, fetch!"),
            "x__page\n\nПараметры: {}\n\nx__other\nopen page fetch\nПараметры: {}");
}

// Seven tools tie with a match in the name and q__zzz scores lower by its description. Six places
// go to tool0 to tool5 in list order, so tool6 loses although its score is the same.
TEST(FindTools, KeepsTheSixBestInLinkedOrderOnTies) {
  std::vector<ToolDef> linked;
  for (int i = 0; i < 7; ++i) linked.push_back(tool(fmt::format("q__tool{}", i)));
  linked.push_back(tool("q__zzz", "a tool that scores lower"));
  auto out = context::find_tools(linked, "tool");
  EXPECT_EQ(out.find("q__tool6"), std::string::npos);
  EXPECT_EQ(out.find("q__zzz"), std::string::npos);
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    // The line break after the name makes sure that the heading line of a tool is found.
    auto next = out.find(fmt::format("q__tool{}\n", i));
    ASSERT_NE(next, std::string::npos) << i;
    EXPECT_GE(next, at);
    at = next;
  }
}

// Words of one byte are ignored, so "a b c" finds nothing although a__one contains an "a". A query
// with no words left is treated like one without matches.
TEST(FindTools, QueriesWithoutWordsOrMatchesListEveryName) {
  std::vector<ToolDef> linked{tool("a__one", "first"), tool("b__two", "second")};
  const std::string all = "Ничего не нашлось. Все имена: a__one, b__two";
  for (const char* query : {"a b c", "zebra", "", " ,;- "}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(context::find_tools(linked, query), all);
  }
}

// Words end at anything that is not a letter, and case is folded for Cyrillic as well, in the
// query and in the tools' texts.
TEST(FindTools, SplitsAtEveryNonLetterAndFoldsUnicodeCase) {
  std::vector<ToolDef> linked{tool("ru__poisk", "Поиск по ДОКУМЕНТАМ"), tool("x__get_page"),
                              tool("y__ya", "я")};
  EXPECT_THAT(context::find_tools(linked, "документам"), HasSubstr("ru__poisk"));
  EXPECT_THAT(context::find_tools(linked, "ПОИСК"), HasSubstr("ru__poisk"));
  // "_" is no letter: get_page is two words, and each finds the name.
  EXPECT_THAT(context::find_tools(linked, "get_page"), HasSubstr("x__get_page"));
  // A single Cyrillic letter is two bytes long, so it is a word.
  EXPECT_EQ(context::find_tools(linked, "я"), "y__ya\nя\nПараметры: {}");
  // The Latin "x" is a single byte and therefore no word, although a tool's name begins with it.
  EXPECT_EQ(context::find_tools(linked, "x"), "Ничего не нашлось. Все имена: ru__poisk, x__get_page, y__ya");
}

TEST(FindTools, ClipsLongTexts) {
  // 300 times "value" with quotes and commas prints as 2,410 characters, past the 2,000 allowed
  // for a schema. The description of 600 has its own bound of 500.
  json schema = {{"enum", std::vector<std::string>(300, "value")}};
  std::vector<ToolDef> linked{tool("big__tool", std::string(600, 'd'), schema)};
  auto out = context::find_tools(linked, "big");
  EXPECT_EQ(out, "big__tool\n" + clip(std::string(600, 'd'), 500) +
                     "\nПараметры: " + clip(schema.dump(), 2'000));

  std::vector<ToolDef> many;
  // 500 names of 16 characters with separators make 8,998, well past the bound. The 4,000 apply to
  // the list of names, and the sentence before it is not counted.
  for (int i = 0; i < 500; ++i) many.push_back(tool(fmt::format("server__tool{:04}", i)));
  auto none = context::find_tools(many, "zz");
  EXPECT_THAT(none, testing::EndsWith("\n[обрезано: показано 4000 символов]"));
  // Counted in characters, since the Russian words around the names take more bytes than
  // characters.
  EXPECT_EQ(context::count_chars(none),
            context::count_chars("Ничего не нашлось. Все имена: ") + 4'000 +
                context::count_chars("\n[обрезано: показано 4000 символов]"));
}

// ---- Tool outcomes ----

TEST(Outcome, AnswersEveryStateOfTheOperation) {
  // The model reads this text as the tool's answer. A failure or a refusal gets its prefix even
  // with no result; in the other states an empty or blank result reads as done, and a result with
  // text is passed on untrimmed.
  struct Case {
    const char* state;
    const char* result;
    const char* text;
  } cases[] = {
      {"failed", "Файла нет: a.txt", "Ошибка: Файла нет: a.txt"},
      {"failed", "", "Ошибка: "},
      {"rejected", "", "Пользователь не разрешил это действие. "},
      {"rejected", "Не надо", "Пользователь не разрешил это действие. Не надо"},
      {"done", "", "Готово"},
      {"done", " \n\t", "Готово"},
      {"done", "  текст ", "  текст "},
      {"running", "", "Готово"},
      {"unknown", "вышло", "вышло"},
  };
  // No operation exists for a call that was never carried out, and it still needs an answer.
  EXPECT_EQ(context::outcome(nullptr), "Не выполнялось");
  for (const auto& c : cases) {
    Operation op;
    op.state = c.state;
    op.result = c.result;
    EXPECT_EQ(context::outcome(&op), c.text) << c.state << " " << c.result;
  }
}

// ---- Fixture over a real store ----

class ContextTest : public ::testing::Test, public test::AppFixture {
 protected:
  ContextTest() : AppFixture("tovo-context") {}
  // The folder carries a Cyrillic name, so the rule tests also pass through a path that is not
  // plain ASCII.
  void SetUp() override {
    open();
    fs::create_directories(tmp.path / "Сад");
    project = app->store.add_project("Сад", (tmp.path / "Сад").string());
    chat = add_chat("Починить вход");
  }

  // The store wants the role before the title; the helper puts the title first, because most tests
  // need nothing else.
  Chat add_chat(const std::string& title, const std::optional<std::string>& parent = {},
                const std::string& role = "", const std::string& brief = "") {
    return app->store.add_chat(project.id, parent, role, title, brief, std::nullopt, "hux");
  }

  // Returns the message's id, which act needs to tie an operation to the message that made the
  // call. The chat is looked up at the time of the call, so assigning another one to the member
  // redirects later messages.
  std::string say(const std::string& role, const std::string& text,
                  const std::vector<ToolCall>& calls = {}, const std::string& state = "done",
                  const std::string& in = "") {
    return app->store.add_message(in.empty() ? chat.id : in, role, text, calls, state,
                                  std::nullopt);
  }

  // An operation of the chat for a call, with its state, result, effect and time.
  Operation act(const std::string& message, const ToolCall& call, const std::string& state,
                const std::string& result, const std::string& effect = "write",
                int64_t updated = 0, const std::string& in = "") {
    auto op = app->store.add_operation(in.empty() ? chat.id : in, message, call, effect, state, "m");
    app->store.set_operation(op.id, state, result);
    // Written straight to the table and after set_operation, so the chosen time is the one that
    // remains. Zero leaves the time as the store set it.
    if (updated) app->store.run("UPDATE operations SET updated=?2 WHERE id=?1", {op.id, updated});
    // Read back, so the caller sees the final state, result and time.
    return app->store.operation(op.id);
  }

  // Inserted directly, because the tests need to choose the time that decides the order.
  void decide(const std::string& in, const std::string& text, int64_t at) {
    app->store.run("INSERT INTO decisions(id,chat_id,text,created) VALUES(?1,?2,?3,?4)",
                   {new_id(), in, text, at});
  }

  void result(const std::string& in, const std::string& title, const std::string& link,
              int64_t at) {
    app->store.run("INSERT INTO artifacts(id,chat_id,title,link,created) VALUES(?1,?2,?3,?4,?5)",
                   {new_id(), in, title, link, at});
  }

  // Each turn on a line: role, the call it answers or the calls it makes, pictures, text.
  std::string history(bool tools = true, bool images = true, size_t budget = 100'000) {
    std::string out;
    for (const auto& t : context::turns(*app, chat.id, tools, images, budget)) {
      out += t.role;
      if (!t.call_id.empty()) out += "(" + t.call_id + ")";
      for (const auto& c : t.calls) out += " >" + c.name;
      if (!t.images.empty()) out += fmt::format(" [{} pic]", t.images.size());
      out += ": " + t.text + "\n";
    }
    return out;
  }

  // Reads the chat from the store again, so changes made there after the test took its copy are
  // seen.
  std::string prompt(const harness::Harness& h = {}, uint64_t tokens = 100'000, bool tools = true,
                     bool local_only = false, bool can_box = true) {
    return context::system(app->store, project, app->store.chat(chat.id), h, tokens, tools,
                           local_only, can_box);
  }

  Project project;
  Chat chat;
};

const ToolCall read_call{"c1", "read_file", {{"path", "a.txt"}}};
const ToolCall list_call{"c2", "list_dir", json::object()};

// ---- History ----

TEST_F(ContextTest, ToolCallsAreAnsweredByToolTurns) {
  say("user", "Привет");
  auto m = say("assistant", "Читаю", {read_call, list_call});
  act(m, read_call, "done", "текст", "read");
  say("assistant", "Готово, всё");
  EXPECT_EQ(history(),
            "user: Привет\n"
            "assistant >read_file >list_dir: Читаю\n"
            "tool(c1): текст\n"
            "tool(c2): Не выполнялось\n"
            "assistant: Готово, всё\n"
            "user: Продолжай с того места, где остановился.\n");
}

// A model without tools cannot be given tool turns, so calls and results become part of the
// assistant's text, and the long result is clipped to 1,500.
TEST_F(ContextTest, WithoutToolsCallsAreFoldedIntoTheText) {
  say("user", "Привет");
  auto m = say("assistant", "Читаю", {read_call, list_call});
  act(m, read_call, "done", std::string(2'000, 'x'), "read");
  EXPECT_EQ(history(false),
            "user: Привет\n"
            "assistant: Читаю\n[инструмент read_file: " + clip(std::string(2'000, 'x'), 1'500) +
                "]\n[инструмент list_dir: Не выполнялось]\n"
                "user: Продолжай с того места, где остановился.\n");
}

// An answer that was stopped or failed keeps its text and is marked as cut off. With no text there
// is nothing to keep, and the empty failure disappears without a mark.
TEST_F(ContextTest, CutAnswersAreMarkedAndEmptyFailuresLeaveTheHistory) {
  say("user", "q");
  say("assistant", "полу", {}, "stopped");
  say("assistant", "", {}, "error");
  say("assistant", "частично", {}, "error");
  say("user", "дальше");
  EXPECT_EQ(history(),
            "user: q\n"
            "assistant: полу\n[ответ оборван]\n"
            "assistant: частично\n[ответ оборван]\n"
            "user: дальше\n");
}

// There is no message at all, but the model still needs a user turn to answer.
TEST_F(ContextTest, EmptyChatAsksToContinue) {
  EXPECT_EQ(history(), "user: Продолжай с того места, где остановился.\n");
}

// The history may not open with the assistant, so a user turn that explains the missing beginning
// is put in front.
TEST_F(ContextTest, HistoryStartingWithTheAssistantGetsTheLeadIn) {
  say("assistant", "Я начал");
  say("user", "Хорошо");
  EXPECT_EQ(history(),
            "user: [Начало переписки не поместилось. Поручение, решения и результаты — в "
            "состоянии задачи выше.]\n"
            "assistant: Я начал\n"
            "user: Хорошо\n");
}

TEST_F(ContextTest, OlderToolResultsAreClippedHarder) {
  // 14 messages: results of the first two are clipped to 1,500, of the last 12 to budget/4.
  say("user", "начало");
  const ToolCall a{"a", "read_file", {{"path", "a"}}};
  const ToolCall b{"b", "read_file", {{"path", "b"}}};
  act(say("assistant", "", {a}), a, "done", std::string(3'000, 'a'), "read");
  act(say("assistant", "", {b}), b, "done", std::string(3'000, 'b'), "read");
  // Together with the three messages above this makes 14: the greeting and call a are the older
  // two, and call b is the first of the last 12. With a budget of 8,000 its share is 2,000.
  for (int i = 3; i < 14; ++i) say(i % 2 ? "user" : "assistant", fmt::format("m{}", i));
  auto turns = context::turns(*app, chat.id, true, true, 8'000);
  ASSERT_GE(turns.size(), 5u);
  // Turns 0 to 4 are the user, call a, its result, call b and its result, so the results stand at
  // 2 and 4.
  EXPECT_EQ(turns[2].text, clip(std::string(3'000, 'a'), 1'500));
  EXPECT_EQ(turns[4].text, clip(std::string(3'000, 'b'), 2'000));
}

// Turns are dropped from the front until the rest fits. An assistant's message and the results of
// its calls go together, so no result is left without its call.
TEST_F(ContextTest, HistoryIsCutFromTheOldestEnd) {
  // Sizes: "ёжик" 4 characters; the assistant's group 4 + ({"p":1} 7 bytes + 20) + "ок" 2 = 33;
  // "конец" 5. All together 42.
  say("user", "ёжик");
  const ToolCall p{"p", "read_file", {{"p", 1}}};
  act(say("assistant", "abcd", {p}), p, "done", "ок", "read");
  say("user", "конец");
  const std::string lead =
      "user: [Начало переписки не поместилось. Поручение, решения и результаты — в состоянии "
      "задачи выше.]\n";
  const std::string tail = "assistant >read_file: abcd\ntool(p): ок\nuser: конец\n";
  // 42 holds everything. At 41 the first message goes, and the rest, 33 + 5 = 38, fits down to 38.
  // At 37 the assistant's group goes as a whole. The lead-in appears whenever something was
  // dropped, even before a user's message.
  struct Case {
    size_t budget;
    std::string turns;
  } cases[] = {
      {42, "user: ёжик\n" + tail},
      {41, lead + tail},
      {38, lead + tail},
      {37, lead + "user: конец\n"},
      {8, lead + "user: конец\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(history(true, true, c.budget), c.turns) << c.budget;
}

// The last message alone is far over the budget of 2,000 and still keeps its full text. Its result
// is clipped to a quarter, 500, as usual.
TEST_F(ContextTest, TheNewestMessageStaysWhateverItsSize) {
  say("user", "старое");
  say("assistant", "ответ");
  const ToolCall big{"big", "read_file", {{"path", std::string(5'000, 'p')}}};
  auto m = say("assistant", std::string(3'000, 'z'), {big});
  act(m, big, "done", std::string(3'000, 'r'), "read");
  auto turns = context::turns(*app, chat.id, true, true, 2'000);
  // The lead-in, the message and its result. After a tool's answer no request to go on is added.
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_THAT(turns[0].text, HasSubstr("[Начало переписки не поместилось."));
  EXPECT_EQ(turns[1].text, std::string(3'000, 'z'));
  EXPECT_EQ(turns[2].text, clip(std::string(3'000, 'r'), 500));
}

// Counting runs over the user's messages from the end. An older picture, or one for a model that
// takes none, leaves a line with its name, so the model knows that something was there.
TEST_F(ContextTest, PicturesGoOnlyWithTheLastTwoUserMessages) {
  const auto pictures = app->dir / "attachments";
  fs::create_directories(pictures);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = new_id() + ".png";
    write(pictures / id, "\x89PNG\r\n\x1a\nfake");
    auto m = say("user", fmt::format("u{}", i));
    app->store.set_message_files(m, {Attached{id, fmt::format("p{}.png", i), "image", 12}});
    // The last user message gets no answer, so the history ends with the user and no extra turn
    // follows.
    if (i < 2) say("assistant", fmt::format("a{}", i));
  }
  EXPECT_EQ(history(true, true),
            "user: u0\n[изображение «p0.png» не передано]\n"
            "assistant: a0\n"
            "user [1 pic]: u1\n"
            "assistant: a1\n"
            "user [1 pic]: u2\n");
  EXPECT_EQ(history(true, false),
            "user: u0\n[изображение «p0.png» не передано]\n"
            "assistant: a0\n"
            "user: u1\n[изображение «p1.png» не передано]\n"
            "assistant: a1\n"
            "user: u2\n[изображение «p2.png» не передано]\n");
  // With a budget of just 100 the picture of the newest message still goes along.
  auto turns = context::turns(*app, chat.id, true, true, 100);
  ASSERT_EQ(turns.back().images.size(), 1u);
  // The prefix is 22 characters long; the picture's data follows it.
  EXPECT_EQ(turns.back().images[0].url.substr(0, 22), "data:image/png;base64,");
}

// 4,000 / 4 = 1,000 characters. The user's own words come first, and the file follows under its
// name.
TEST_F(ContextTest, TextAttachmentsAreClippedToAQuarterOfTheBudget) {
  auto id = new_id() + ".txt";
  write(app->dir / "attachments" / id, std::string(3'000, 't'));
  auto m = say("user", "смотри");
  app->store.set_message_files(m, {Attached{id, "notes.txt", "text", 3'000}});
  auto turns = context::turns(*app, chat.id, true, true, 4'000);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].text, "смотри\n\n[файл «notes.txt»]\n" + clip(std::string(3'000, 't'), 1'000));
}

// ---- Attachments ----

TEST(LoadAttachments, AppendsTextsAndPictures) {
  test::TempDir tmp{"context_attach"};
  const fs::path dir = tmp.path / "data";
  // The s suffix keeps the zero bytes inside; a plain literal would end at the first of them when
  // turned into a string.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  auto pic = attach::save(dir, "shot.png", test::base64(png));
  auto note = attach::save(dir, "notes.md", test::base64("первая строка\nвторая"));
  auto longer = attach::save(dir, "long.txt", test::base64("абвгдеёжз"));
  // Two ids have the right form but no file behind them, and the third tries to leave the
  // attachments folder. None of them may stop the message from being built.
  Attached gone{"0123456789abcdef0123456789abcdef.png", "gone.png", "image", 3};
  Attached lost{"0123456789abcdef0123456789abcdef.txt", "lost.txt", "text", 3};
  Attached bad{"../etc", "bad.txt", "text", 3};
  std::vector<Attached> files{pic, note, longer, gone, lost, bad};

  Turn seeing = Turn::user("смотри");
  // The 4 applies to each file separately and counts characters: four Cyrillic letters of notes.md
  // are kept, which is 8 bytes.
  context::load_attachments(dir, files, seeing, true, 4);
  ASSERT_EQ(seeing.images.size(), 1u);
  EXPECT_EQ(seeing.images[0].url, "data:image/png;base64," + test::base64(png));
  EXPECT_EQ(seeing.images[0].path, attach::path(dir, pic.id).string());
  // Files follow in the order they were attached. A missing picture gets the line for pictures not
  // passed on, while a missing or refused text leaves its heading with nothing below.
  EXPECT_EQ(seeing.text,
            "смотри"
            "\n\n[файл «notes.md»]\nперв\n[обрезано: показано 4 символов]"
            "\n\n[файл «long.txt»]\nабвг\n[обрезано: показано 4 символов]"
            "\n[изображение «gone.png» не передано]"
            "\n\n[файл «lost.txt»]\n"
            "\n\n[файл «bad.txt»]\n");

  // A model that takes no pictures gets the name of an existing one as text, and the text file is
  // added as usual.
  Turn blind = Turn::user("");
  context::load_attachments(dir, {pic, note}, blind, false, 1000);
  EXPECT_TRUE(blind.images.empty());
  EXPECT_EQ(blind.text,
            "\n[изображение «shot.png» не передано]\n\n[файл «notes.md»]\nпервая строка\nвторая");

  // A text file that is no longer UTF-8 reads as empty.
  std::ofstream(attach::path(dir, note.id), std::ios::binary) << "\xff\xfe";
  Turn damaged;
  context::load_attachments(dir, {note}, damaged, true, 10);
  EXPECT_EQ(damaged.text, "\n\n[файл «notes.md»]\n");
}

// ---- System prompt ----

harness::Harness hux() {
  // The lead has instructions of its own; the coder has none and so gets a sentence made from the
  // role's name. The lead comes first, which makes it the role for chats without a known one.
  harness::Harness h;
  h.id = "hux";
  h.name = "HUX";
  h.instructions = "Пиши тесты.";
  h.roles = {harness::role("lead", "", "Ведущий", "Ты ведущий."),
             harness::role("coder", "", "Кодер", "")};
  h.skills = {{"review", "Проверка кода", "/skills/review/SKILL.md"}};
  return h;
}

// Compares the whole prompt, so a change in a section's wording, order or blank lines shows here.
TEST_F(ContextTest, SystemPromptOfARoleChat) {
  auto root = add_chat("Общее", {}, "lead", "Сделать сайт");
  // From here on the helpers write to the child chat, so the root has to be named where it is
  // meant. The child has no brief, and its title serves as the task.
  chat = add_chat("Починить вход", root.id, "coder");
  write(tmp.path / "Сад" / "AGENTS.md", "\nПравило 1\n\n");
  decide(root.id, "Берём Vue", 100);
  result(chat.id, "Отчёт", "https://x", 200);
  const ToolCall w{"w", "write_file", {{"path", "a.txt"}, {"content", "x"}}};
  act(say("assistant", "", {w}), w, "done", "", "write", 300);
  // The last line of the prompt comes from the root's answer. The prompt is for the child chat,
  // whose own answers are in its history already.
  say("assistant", "Сделал каркас", {}, "done", root.id);

  EXPECT_EQ(prompt(hux(), 100'000, true, true, true),
            "Твоя роль: Кодер.\n"
            "Ты работаешь в приложении Tovo Code над проектом «Сад» на компьютере пользователя. "
            "Отвечай на языке пользователя.\n"
            "\n# Обвязка «HUX»\nПиши тесты.\n"
            "\n# Навыки (читай через read_skill)\n"
            "- review: Проверка кода\n"
            "Сообщение, которое начинается с /имя-навыка, — просьба сначала прочитать этот "
            "навык и работать по нему.\n"
            "\nРежим «Авто»: работай без остановок и лишних вопросов. Файлы проекта меняй сам. "
            "Команды идут в песочнице: читать можно почти весь компьютер, писать только в папки "
            "проекта и временную папку, сети нет. Установке пакетов сеть даётся сама, другой "
            "команде с сетью передай network: true, но из личных файлов она увидит только "
            "проект. full: true снимает песочницу, и приложение спросит пользователя: используй "
            "его, только когда без записи вне проекта, входов пользователя или запуска программ "
            "не обойтись, например для git push.\n"
            "\nВключён режим «Только на этом ПК»: внешняя сеть закрыта.\n"
            "\n# Правила проекта\n## AGENTS.md\nПравило 1\n"
            "\n# Состояние задачи\n"
            "Задачу могла вести другая модель. Это записи приложения, им можно верить.\n"
            "Поручение: Починить вход\n"
            "Общая задача: Сделать сайт\n"
            "\nРешения:\n- Берём Vue\n"
            "\nРезультаты и ссылки:\n- Отчёт: https://x\n"
            "\nПоследние изменения и внешние действия:\n- write_file a.txt: сделано\n"
            "\nПоследний ответ чата «Общее»: Сделал каркас\n");
}

// An empty harness leaves out role, instructions and skills, and a chat without decisions or
// actions has just its task. The brief takes the title's place once there is one.
TEST_F(ContextTest, PlainPromptWithoutToolsRolesOrState) {
  app->store.set_chat_text(chat.id, "Починить вход", "Вход по почте");
  EXPECT_EQ(prompt({}, 100'000, false, false, true),
            "Ты работаешь в приложении Tovo Code над проектом «Сад» на компьютере пользователя. "
            "Отвечай на языке пользователя.\n"
            "\nИнструменты этой модели недоступны: файлы и команды ты не видишь. Не говори, что "
            "прочитал или изменил что-то.\n"
            "\n# Состояние задачи\n"
            "Задачу могла вести другая модель. Это записи приложения, им можно верить.\n"
            "Поручение: Вход по почте\n");
}

// Skills and modes speak of tools and would mislead a model that has none, so one sentence
// replaces them. The local mode, the project's rules and the task state still apply.
TEST_F(ContextTest, WithoutToolsSkillsAndModeGiveWayToOneSentence) {
  write(tmp.path / "Сад" / "CLAUDE.md", "Правило");
  auto text = prompt(hux(), 100'000, false, true, true);
  EXPECT_THAT(text, Not(HasSubstr("Навыки")));
  EXPECT_THAT(text, Not(HasSubstr("Режим «")));
  EXPECT_THAT(text, HasSubstr("\nИнструменты этой модели недоступны"));
  EXPECT_THAT(text, HasSubstr("\nВключён режим «Только на этом ПК»"));
  EXPECT_THAT(text, HasSubstr("\n# Правила проекта\n## CLAUDE.md\nПравило\n"));
  EXPECT_THAT(text, HasSubstr("\n# Состояние задачи\n"));
}

// An empty or unknown role falls back to the harness's first one.
TEST_F(ContextTest, RoleFollowsTheChatsRoleOrTheFirstOne) {
  struct Case {
    const char* role;
    const char* start;
  } cases[] = {
      {"", "Ты ведущий.\nТы работаешь"},
      {"unknown", "Ты ведущий.\nТы работаешь"},
      {"lead", "Ты ведущий.\nТы работаешь"},
      {"coder", "Твоя роль: Кодер.\nТы работаешь"},
  };
  for (const auto& c : cases) {
    chat = add_chat("Задача", {}, c.role);
    EXPECT_THAT(prompt(hux()), testing::StartsWith(c.start)) << c.role;
  }
  // With no roles in the harness the chat's own role has nothing to refer to, and the prompt
  // starts with the general sentence.
  chat = add_chat("Задача", {}, "lead");
  EXPECT_THAT(prompt(harness::Harness{}), testing::StartsWith("Ты работаешь"));
}

// Plan has two wordings, depending on the sandbox. Auto relies on the sandbox, so without one it
// gets the rules of the edits mode, as does a mode the app does not know.
TEST_F(ContextTest, ModeRulesFollowTheModeAndTheSandbox) {
  struct Case {
    const char* mode;
    bool can_box;
    const char* start;
  } cases[] = {
      {"plan", false, "Режим «План»: только чтение. Файлы, команды, подключения"},
      {"plan", true, "Режим «План»: только чтение. Файлы, подключения и сайты менять нельзя, команды"},
      {"ask", false, "Режим «С подтверждением»:"},
      {"ask", true, "Режим «С подтверждением»:"},
      {"auto", true, "Режим «Авто»:"},
      {"auto", false, "Режим «Правки»:"},
      {"edits", true, "Режим «Правки»:"},
      {"full", false, "Режим «Полный доступ»:"},
      {"strange", true, "Режим «Правки»:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.mode, c.can_box));
    auto c2 = app->store.chat(chat.id);
    // Set on the copy alone: the prompt takes the mode from the chat it is given, not from the
    // store.
    c2.mode = c.mode;
    auto text = context::system(app->store, project, c2, {}, 100'000, true, false, c.can_box);
    EXPECT_THAT(text, HasSubstr(fmt::format("\n\n{}", c.start)));
    // The first and the last match are the same place, so exactly one mode is described.
    EXPECT_EQ(text.find("Режим «"), text.rfind("Режим «"));
  }
}

// 10,000 shared by 10 skills would be 1,000 each, but 300 is the most; 100 skills get 100 each;
// 1,000 skills would get 10, but 40 is the least, even though the sum then passes the eighth.
TEST_F(ContextTest, SkillDescriptionsShareAnEighthOfTheBudget) {
  // 32,000 tokens: B = 80,000 and B/8 = 10,000 characters.
  struct Case {
    size_t skills;
    size_t kept;
  } cases[] = {{10, 300}, {100, 100}, {1'000, 40}};
  for (const auto& c : cases) {
    harness::Harness h;
    for (size_t i = 0; i < c.skills; ++i)
      h.skills.push_back({fmt::format("s{}", i), repeat("д", 1'000), ""});
    auto text = prompt(h, 32'000);
    // The line break right after the kept letters shows that descriptions are cut without the
    // usual note about clipping.
    EXPECT_THAT(text, HasSubstr(fmt::format("- s0: {}\n", repeat("д", c.kept)))) << c.skills;
  }
}

// Uses briefs and instructions of 1,000 letters, so each is longer than its share and has to be
// cut.
TEST_F(ContextTest, LongTextsAreClippedToTheirShares) {
  // 1,000 tokens: B = 2,500; harness B/5 = 500, brief B/10 = 250, root brief B/20 = 125.
  auto root = add_chat("Общее", {}, "", repeat("к", 1'000));
  chat = add_chat("Дело", root.id, "", repeat("б", 1'000));
  harness::Harness h;
  h.name = "H";
  h.instructions = repeat("и", 1'000);
  auto text = prompt(h, 1'000);
  EXPECT_THAT(text, HasSubstr("\n# Обвязка «H»\n" + clip(h.instructions, 500) + "\n"));
  EXPECT_THAT(text, HasSubstr("Поручение: " + clip(repeat("б", 1'000), 250) + "\n"));
  EXPECT_THAT(text, HasSubstr("Общая задача: " + clip(repeat("к", 1'000), 125) + "\n"));

  // For the root the overall task would be its own, so the line is left out.
  chat = root;
  EXPECT_THAT(prompt(h, 1'000), Not(HasSubstr("Общая задача")));
}

// Chats with the same root share decisions, whichever of them made the decision, and see one
// another's last answers but not their own.
TEST_F(ContextTest, TaskStateIsSharedAcrossTheFamily) {
  auto root = chat;
  auto a = add_chat("Роль А", root.id, "a");
  auto b = add_chat("Роль Б", root.id, "b");
  decide(a.id, "Решение А", 10);
  decide(root.id, "Решение корня", 20);
  say("assistant", "Ответ Б", {}, "done", b.id);
  // A message with calls is a step on the way and not an answer, so the earlier one counts. The
  // same holds for the stopped message of the other chat.
  say("assistant", "Б ещё работает", {read_call}, "done", b.id);
  say("assistant", "Ответ А", {}, "done", a.id);
  say("assistant", "Оборвано", {}, "stopped", a.id);
  // Siblings stand in the family most recently updated first.
  app->store.run("UPDATE chats SET updated=?2 WHERE id=?1", {a.id, int64_t{2'000}});
  app->store.run("UPDATE chats SET updated=?2 WHERE id=?1", {b.id, int64_t{1'000}});
  // The prompt is built from each member's point of view: the decisions are the same, and the
  // chat's own title must not appear among the answers.
  for (const auto& c : {root, a, b}) {
    chat = c;
    auto text = prompt();
    EXPECT_THAT(text, HasSubstr("\nРешения:\n- Решение А\n- Решение корня\n")) << c.title;
    EXPECT_EQ(text.find("Последний ответ чата «" + c.title), std::string::npos);
  }
  chat = root;
  EXPECT_THAT(prompt(), testing::EndsWith("\nПоследний ответ чата «Роль А»: Ответ А\n"
                                          "\nПоследний ответ чата «Роль Б»: Ответ Б\n"));
}

TEST_F(ContextTest, RecentChangesListTheLastFifteenActions) {
  auto m = say("assistant", "", {});
  // The times run from 1,000 for f00 down to 810 for f19, against the order of writing, so
  // choosing by order of insertion would give another list.
  for (int i = 0; i < 20; ++i)
    act(m, {fmt::format("w{}", i), "write_file", {{"path", fmt::format("f{:02}", i)}}}, "done", "",
        "write", 1'000 - i * 10);  // the first written is the newest
  auto text = prompt();
  auto at = text.find("\nПоследние изменения и внешние действия:\n");
  ASSERT_NE(at, std::string::npos);
  std::string expected = "\nПоследние изменения и внешние действия:\n";
  // The newest fifteen are f00 to f14, and they are listed from the oldest to the newest, so f14
  // comes first.
  for (int i = 14; i >= 0; --i) expected += fmt::format("- write_file f{:02}: сделано\n", i);
  EXPECT_EQ(text.substr(at), expected);
}

// The section tells another model what may have changed. Reads changed nothing, and actions that
// wait for consent or have just received it have not happened yet; refused, failed and unfinished
// ones are listed with their outcome.
TEST_F(ContextTest, RecentChangesSkipReadsAndPendingApprovals) {
  auto m = say("assistant", "", {});
  act(m, {"1", "read_file", {{"path", "r"}}}, "done", "", "read", 1);
  act(m, {"2", "write_file", {{"path", "p"}}}, "approval", "", "write", 2);
  act(m, {"3", "write_file", {{"path", "q"}}}, "approved", "", "write", 3);
  act(m, {"4", "write_file", {{"path", "x"}}}, "rejected", "", "write", 4);
  act(m, {"5", "run_command", {{"command", "make"}}}, "failed", "", "external", 5);
  // The path is a number and not a string, so the command is shown instead. Below, arguments that
  // are no object leave the place after the name empty.
  act(m, {"6", "docs__get", {{"path", 5}, {"command", "c"}}}, "unknown", "", "", 6);
  act(m, {"7", "docs__put", json::array()}, "running", "", "", 7);
  // A path of 200 letters is clipped to 160, so one action cannot fill the section.
  act(m, {"8", "edit_file", {{"path", std::string(200, 'l')}}}, "done", "", "write", 8);
  auto text = prompt();
  auto at = text.find("\nПоследние изменения и внешние действия:\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at),
            "\nПоследние изменения и внешние действия:\n"
            "- write_file x: пользователь отказал\n"
            "- run_command make: не получилось\n"
            "- docs__get c: исход неизвестен\n"
            "- docs__put : выполняется\n"
            "- edit_file " + clip(std::string(200, 'l'), 160) + ": сделано\n");
}

// The chat passed in looks complete, but its id is not in the store, where the prompt looks for
// the family.
TEST_F(ContextTest, SystemPromptOfAMissingChatFails) {
  auto gone = chat;
  gone.id = "nope";
  EXPECT_EQ(test::outcome([&] {
              context::system(app->store, project, gone, {}, 100'000, true, false, true);
            }),
            "Чат не найден");
}

// ---- Project rules ----

TEST_F(ContextTest, RulesThatFindNoRoomAreOnlyNamed) {
  // AGENTS.md comes first and uses up the whole 5,000. CLAUDE.md is then given with its full path,
  // so the model can still open it itself.
  auto root = tmp.path / "Сад";
  auto agents = repeat("а", 10'000);
  write(root / "AGENTS.md", agents);
  write(root / "CLAUDE.md", "Ещё правило");
  EXPECT_EQ(context::rules(project, 5'000),
            "## AGENTS.md\n" + clip(agents, 5'000) + "\n\n[не поместилось: " +
                (root / "CLAUDE.md").string() + "]");
}

// What counts is a regular file directly in the folder, with ".md" in lower case, valid UTF-8 and
// some text. Each of the other entries breaks one of these conditions and is left out without a
// word.
TEST_F(ContextTest, RulesFolderGivesItsMarkdownFilesInPathOrder) {
  auto root = tmp.path / "Сад";
  auto folder = root / ".claude" / "hux" / "rules";
  write(root / "CLAUDE.md", "  Корень  \n");
  // b.md is written before a.md, so the order of the result comes from sorting and not from
  // creation.
  write(folder / "b.md", "Бэ");
  write(folder / "a.md", "А");
  write(folder / "README.MD", "прописные");
  write(folder / "notes.txt", "текст");
  write(folder / "sub" / "c.md", "вложенный");
  fs::create_directories(folder / "dir.md");
  write(folder / "empty.md", " \n");
  write(folder / "latin1.md", "caf\xe9");
  EXPECT_EQ(context::rules(project, 5'000), "## CLAUDE.md\nКорень\n\n## a.md\nА\n\n## b.md\nБэ");
}

// An empty file and an empty folder count as no rules at all, so the prompt has no heading with
// nothing below it.
TEST_F(ContextTest, NoRulesLeaveNoHeading) {
  EXPECT_EQ(context::rules(project, 5'000), "");
  write(tmp.path / "Сад" / "AGENTS.md", "");
  fs::create_directories(tmp.path / "Сад" / ".claude" / "hux" / "rules");
  EXPECT_EQ(context::rules(project, 5'000), "");
  EXPECT_THAT(prompt(), Not(HasSubstr("Правила проекта")));
}

// The place a link leads to decides, not the link itself: one that ends inside the project is
// read, under the link's name and not the target's, while one that ends outside is skipped.
TEST_F(ContextTest, RuleFilesLinkingOutOfTheProjectAreNotRead) {
  auto root = tmp.path / "Сад";
  write(tmp.path / "secret.txt", "ключ");
  write(root / "docs" / "shared.md", "Общее правило");
  fs::create_symlink(tmp.path / "secret.txt", root / "AGENTS.md");
  fs::create_symlink(root / "docs" / "shared.md", root / "CLAUDE.md");
  EXPECT_EQ(context::rules(project, 5'000), "## CLAUDE.md\nОбщее правило");
}

}  // namespace
}  // namespace tovo
