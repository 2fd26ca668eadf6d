/*
 * Drives the provider layer from small pieces up to whole calls. The early tests hand records,
 * headers, error bodies and single stream events straight to the functions and compare exact
 * strings. The later ones run chat and list_models against an in-process HTTP service, then
 * inspect both the result and the requests it recorded. A streamed answer goes through
 * provider::event into a Reply and its Partials, and finish_calls must come after the last event,
 * since only then are tool arguments complete enough to parse. Helper structs hold that state and
 * turn exceptions into text, so a failed call can be checked for what its reply still keeps.
 */
#include "provider/provider.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/lib.h"
#include "support/model_service.h"
#include "support/support.h"

namespace tovo {
namespace {

using nlohmann::json;
using provider::Headers;

// ---- records ----

TEST(Image, PartsSplitOnlyBase64DataUrls) {
  // The split happens at the first ";base64,", so "AA;base64,BB" stays whole as payload. An empty
  // type and an empty payload still count as a split, giving two empty strings rather than
  // nullopt. Both "data:" and "base64" are matched with case, and a plain path or a data URL
  // without the base64 mark gives nullopt.
  struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::string>> parts;
  } cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", std::pair{"image/png", "iVBORw0KGgo="}},
      {"data:image/png;base64,AA;base64,BB", std::pair{"image/png", "AA;base64,BB"}},
      {"data:;base64,", std::pair{"", ""}},
      {"data:image/png,iVBORw0KGgo=", std::nullopt},
      {"/home/user/picture.png", std::nullopt},
      {"DATA:image/png;base64,iVBORw0KGgo=", std::nullopt},
      {"data:image/png;BASE64,iVBORw0KGgo=", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Image image{c.url, std::nullopt};
    auto parts = image.parts();
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    // Both sides agree on has_value here, so reading c.parts is as valid as reading parts.
    if (parts) {
      EXPECT_EQ(parts->first, c.parts->first);
      EXPECT_EQ(parts->second, c.parts->second);
    }
  }
}

// A message's attached files do not become images of the turn: the image file f.png set here
// leaves t.images empty. The role is passed through without checking, so even "odd" survives, and
// a caller that needs a known role has to check it itself.
TEST(Turn, OfCopiesRoleTextAndCallsOnly) {
  Message m;
  m.role = "assistant";
  m.content = "Читаю";
  m.calls = {ToolCall{"c1", "read_file", json{{"path", "a.txt"}}}};
  m.files = {Attached{"f.png", "f.png", "image", 10}};
  auto t = Turn::of(m);
  EXPECT_EQ(t.role, "assistant");
  EXPECT_EQ(t.text, "Читаю");
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0].args, m.calls[0].args);
  EXPECT_EQ(t.call_id, "");
  EXPECT_TRUE(t.images.empty());

  m.role = "odd";
  EXPECT_EQ(Turn::of(m).role, "odd");
  auto u = Turn::user("Привет");
  EXPECT_EQ(u.role, "user");
  EXPECT_EQ(u.text, "Привет");
  EXPECT_TRUE(u.calls.empty() && u.call_id.empty() && u.images.empty());
}

// An empty optional must appear as null instead of being dropped, so readers can count on all five
// keys. The two dumps differ only in key order: json sorts keys by name, while ordered_json keeps
// the order in which the conversion wrote them. The used share is a floating-point number, hence
// 75.0.
TEST(Usage, QuotaJsonHasEveryKey) {
  usage::Quota q{"tokens", "Лимит токенов провайдера", std::nullopt, 75, 1234};
  EXPECT_EQ(json(q).dump(),
            R"({"label":"Лимит токенов провайдера","resets_at":1234,"seconds":null,"used":75.0,"window":"tokens"})");
  EXPECT_EQ(nlohmann::ordered_json(q).dump(),
            R"({"window":"tokens","label":"Лимит токенов провайдера","seconds":null,"used":75.0,"resets_at":1234})");
}

// ---- request utilities ----

TEST(Provider, EndpointJoinsWithOneSlash) {
  // Slashes at the end of the base are folded into one, however many there are, and a base without
  // any gets one. The second part is appended as it stands, so a query such as ?limit=100 comes
  // through unescaped.
  EXPECT_EQ(provider::endpoint("http://h:1/v1", "models"), "http://h:1/v1/models");
  EXPECT_EQ(provider::endpoint("http://h:1/v1///", "models"), "http://h:1/v1/models");
  EXPECT_EQ(provider::endpoint("http://h:1", "v1/models?limit=100"), "http://h:1/v1/models?limit=100");
}

// For the openai protocol an empty or unknown auth falls back to bearer, and only "none" or a
// missing key keeps the key out. The anthropic protocol adds its version header in each of its
// cases, with or without a key. The whole header set is compared, so a stray extra header fails
// too.
TEST(Provider, AuthHeadersFollowProtocolAndAuth) {
  struct Case {
    const char* protocol;
    const char* auth;
    std::optional<std::string> key;
    Headers expected;
  } cases[] = {
      {"openai", "bearer", "k1", {{"Authorization", "Bearer k1"}}},
      {"openai", "", "k1", {{"Authorization", "Bearer k1"}}},
      {"openai", "something", "k1", {{"Authorization", "Bearer k1"}}},
      {"openai", "x-api-key", "k1", {{"x-api-key", "k1"}}},
      {"openai", "x-api-key", std::nullopt, {}},
      {"openai", "bearer", std::nullopt, {}},
      {"openai", "none", "k1", {}},
      {"anthropic", "none", "k1", {{"anthropic-version", "2023-06-01"}}},
      {"anthropic", "x-api-key", "k1", {{"anthropic-version", "2023-06-01"}, {"x-api-key", "k1"}}},
      {"anthropic", "bearer", std::nullopt, {{"anthropic-version", "2023-06-01"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.protocol, c.auth, c.key.value_or("-")));
    Model m;
    m.protocol = c.protocol;
    m.auth = c.auth;
    Headers h;
    provider::auth(h, m, c.key);
    EXPECT_EQ(h, c.expected);
  }
}

// ---- rate-limit readings ----

std::string show(const std::vector<usage::Quota>& qs) {
  // Writes each quota as window|label|seconds|used|resets_at; with "-" for an empty optional. One
  // string then checks the values, the number of quotas and their order together, and a mismatch
  // prints readably.
  std::string out;
  for (const auto& q : qs)
    out += fmt::format("{}|{}|{}|{}|{};", q.window, q.label, q.seconds ? std::to_string(*q.seconds) : "-",
                       q.used, q.resets_at ? std::to_string(*q.resets_at) : "-");
  return out;
}

TEST(Provider, QuotasFromRateLimitHeaders) {
  // In milliseconds, and equal to 2023-11-14T22:13:20Z. The absolute RFC 3339 resets below are
  // chosen around this moment: 01:13:21.250 at +03:00 is 22:13:21.250 UTC, which is now + 1250.
  // Changing this value means changing those dates as well.
  const int64_t now = 1'700'000'000'000;
  // 250 of 1000 tokens remain, so 750 are used and each case built from this expects 75 percent,
  // whatever happens to its reset.
  auto tokens = [&](const char* reset) {
    return Headers{{"x-ratelimit-limit-tokens", "1000"},
                   {"x-ratelimit-remaining-tokens", "250"},
                   {"x-ratelimit-reset-tokens", reset}};
  };
  // The expected text for a readable reset. Durations are relative, so they are added to now:
  // "1m30s" is 60 + 30 seconds and gives now + 90000. A plain number counts as seconds, so "0.5"
  // gives now + 500.
  auto at = [&](int64_t ms) { return fmt::format("tokens|Лимит токенов провайдера|-|75|{};", now + ms); };
  // Window utilisation is a fraction scaled to percent and clamped to 0..100, so 1.7 and inf give
  // 100 and -0.3 gives 0, while NaN or unreadable text drops the whole quota. An unreadable reset
  // drops only the reset. Window resets are epoch seconds turned into milliseconds. Header names
  // match in any case. The output order is fixed and does not follow the headers: 5h, 7d, then the
  // x-ratelimit tokens (900 of 1000 left is 10), then the anthropic ones (150 of 200 left is 25).
  struct Case {
    const char* name;
    Headers headers;
    std::string expected;
  } cases[] = {
      {"window with reset",
       {{"anthropic-ratelimit-unified-5h-utilization", "0.25"},
        {"anthropic-ratelimit-unified-5h-reset", "1700000000"}},
       "5h|5 часов|18000|25|1700000000000;"},
      {"utilisation over one clamps",
       {{"Anthropic-Ratelimit-Unified-7d-Utilization", "1.7"}}, "7d|7 дней|604800|100|-;"},
      {"utilisation below zero clamps", {{"anthropic-ratelimit-unified-5h-utilization", "-0.3"}},
       "5h|5 часов|18000|0|-;"},
      {"infinite utilisation clamps", {{"anthropic-ratelimit-unified-5h-utilization", "inf"}},
       "5h|5 часов|18000|100|-;"},
      {"NaN utilisation is left out", {{"anthropic-ratelimit-unified-5h-utilization", "nan"}}, ""},
      {"unreadable utilisation is left out",
       {{"anthropic-ratelimit-unified-5h-utilization", "0.5\x01"}}, ""},
      {"utilisation that is not a number", {{"anthropic-ratelimit-unified-5h-utilization", "half"}}, ""},
      {"bad reset leaves the reset empty",
       {{"anthropic-ratelimit-unified-5h-utilization", "0.5"}, {"anthropic-ratelimit-unified-5h-reset", "soon"}},
       "5h|5 часов|18000|50|-;"},
      {"windows in table order",
       {{"anthropic-ratelimit-unified-7d-utilization", "0.1"}, {"anthropic-ratelimit-unified-5h-utilization", "0.2"}},
       "5h|5 часов|18000|20|-;7d|7 дней|604800|10|-;"},
      {"duration reset 1m30s", tokens("1m30s"), at(90'000)},
      {"duration reset 6m0s", tokens("6m0s"), at(360'000)},
      {"duration reset 1h30m", tokens("1h30m"), at(5'400'000)},
      {"duration reset 1d", tokens("1d"), at(86'400'000)},
      {"duration reset 1.5s", tokens("1.5s"), at(1'500)},
      {"duration reset 20ms", tokens("20ms"), at(20)},
      {"plain number reset", tokens("90"), at(90'000)},
      {"plain fraction reset", tokens("0.5"), at(500)},
      {"RFC 3339 reset", tokens("2023-11-14T22:13:20Z"), at(0)},
      {"RFC 3339 reset with offset and fraction", tokens("2023-11-15T01:13:21.250+03:00"), at(1'250)},
      {"spaced duration refused", tokens("5 s"), "tokens|Лимит токенов провайдера|-|75|-;"},
      {"unknown unit refused", tokens("10min"), "tokens|Лимит токенов провайдера|-|75|-;"},
      {"unit before number refused", tokens("s5"), "tokens|Лимит токенов провайдера|-|75|-;"},
      {"number without unit at the end refused", tokens("1m30"), "tokens|Лимит токенов провайдера|-|75|-;"},
      {"empty reset refused", tokens(""), "tokens|Лимит токенов провайдера|-|75|-;"},
      {"limit zero gives nothing", {{"x-ratelimit-limit-tokens", "0"}, {"x-ratelimit-remaining-tokens", "0"}}, ""},
      {"missing remaining gives nothing", {{"x-ratelimit-limit-tokens", "100"}}, ""},
      {"remaining above limit clamps to zero",
       {{"anthropic-ratelimit-tokens-limit", "100"}, {"anthropic-ratelimit-tokens-remaining", "150"}},
       "tokens|Лимит токенов провайдера|-|0|-;"},
      {"remaining below zero clamps to 100",
       {{"anthropic-ratelimit-tokens-limit", "100"}, {"anthropic-ratelimit-tokens-remaining", "-50"}},
       "tokens|Лимит токенов провайдера|-|100|-;"},
      {"both families and a window in one answer",
       {{"anthropic-ratelimit-tokens-limit", "200"},
        {"anthropic-ratelimit-tokens-remaining", "150"},
        {"anthropic-ratelimit-tokens-reset", "2023-11-14T22:13:30Z"},
        {"x-ratelimit-limit-tokens", "1000"},
        {"x-ratelimit-remaining-tokens", "900"},
        {"anthropic-ratelimit-unified-5h-utilization", "0.5"}},
       fmt::format("5h|5 часов|18000|50|-;tokens|Лимит токенов провайдера|-|10|-;"
                   "tokens|Лимит токенов провайдера|-|25|{};",
                   now + 10'000)},
      {"no headers", {{"content-type", "text/event-stream"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(provider::quotas(c.headers, now)), c.expected);
  }
}

// ---- refusal sentences ----

TEST(Provider, ExplainGivesTheSentenceOfTheStatus) {
  std::string html = "<html><body><h1>401 Authorization Required</h1></body></html>";
  // Longer than the 400 at which the detail is clipped, so the case that uses it shows the cut.
  std::string long_message(500, 'x');
  // The detail after the colon is the first of these that is found: error.message, error itself
  // when it is a string, a top-level message, and finally the raw body. It is trimmed, and a body
  // of nothing but blanks leaves out the colon as well. A Retry-After of "30" adds the waiting
  // time, while "тридцать" is ignored. The byte 0xff is not valid UTF-8 and comes out as U+FFFD,
  // so the sentence can be shown and stored as text.
  struct Case {
    int status;
    Headers headers;
    std::string body;
    std::string expected;
  } cases[] = {
      {429, {{"Retry-After", "30"}}, R"({"error":{"message":" Слишком часто "}})",
       "Достигнут лимит провайдера. Повторить можно через 30 с. (код 429): Слишком часто"},
      {429, {}, "", "Достигнут лимит провайдера. (код 429)"},
      {429, {{"retry-after", "тридцать"}}, "", "Достигнут лимит провайдера. (код 429)"},
      {429, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "",
       "Достигнут лимит провайдера. Повторить можно через Wed, 21 Oct 2015 07:28:00 GMT с. (код 429)"},
      {500, {}, "", "Сбой на стороне провайдера (код 500)"},
      {503, {}, "  \n", "Сбой на стороне провайдера (код 503)"},
      {401, {}, html, "Провайдер не принял ключ (код 401): " + html},
      {402, {}, R"({"error":"Нет денег"})", "Провайдер просит пополнить счёт (код 402): Нет денег"},
      {403, {}, R"({"error":{"code":1},"message":"Верхний"})", "У ключа нет доступа к этой модели (код 403): Верхний"},
      {404, {}, R"({"error":{"code":1}})", R"(Адрес или модель не найдены (код 404): {"error":{"code":1}})"},
      {413, {}, R"(["a"])", R"(Запрос слишком большой для модели (код 413): ["a"])"},
      {418, {}, "", "Провайдер отклонил запрос (код 418)"},
      {302, {}, "", "Адрес перенаправляет запрос. Укажите конечный адрес API (код 302)"},
      {400, {}, R"({"error":{"message":")" + long_message + R"("}})",
       "Провайдер отклонил запрос (код 400): " + clip(long_message, 400)},
      {400, {}, "bad \xff byte", "Провайдер отклонил запрос (код 400): bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(provider::explain(c.status, c.headers, c.body), c.expected);
  }
}

// ---- stream events ----

struct Stream {
  // The state of one answer, fed to provider::event without any HTTP around it. Partials collects
  // unfinished tool calls between events, so one Stream must not be shared by two answers. A test
  // that looks at reply.calls has to run finish_calls first.
  bool anthropic = false;
  Reply reply;
  provider::Partials partials;
  std::vector<std::string> pieces;
  bool done = false;

  // Feeds each event's data; returns the error text of a failing event, if any.
  std::string feed(std::initializer_list<std::string_view> events) {
    try {
      // The end flag is joined with |=, so once an event has ended the answer, a later one such as
      // a usage report cannot clear it. An event that throws ends the loop, and the events after
      // it are not fed.
      for (auto e : events)
        done |= provider::event(anthropic, e, reply, partials,
                                [&](std::string_view p) { pieces.emplace_back(p); });
    } catch (const std::exception& e) {
      // The error becomes the return value, so an empty string means that no event failed. What
      // the earlier events put into the reply stays there for the test to look at.
      return error_text(e);
    }
    return "";
  }
};

// Fragments belong together by their index, not by id: only the first delta of call 0 carries an
// id and a name, and the later ones bring just text. {"path": and "a.txt"} are joined before
// parsing, as neither is valid JSON alone. The empty id in the second event must not overwrite
// "r1".
TEST(ProviderEvent, OpenAiToolCallDeltasJoinIntoOneCall) {
  Stream s;
  EXPECT_EQ(s.feed({
                R"({"id":"r1","choices":[{"delta":{"content":"Смотрю"}}]})",
                R"({"id":"","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"read_file","arguments":""}}]}}]})",
                R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]}}]})",
                R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]}}]})",
                R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}}]})",
                R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
            }),
            "");
  EXPECT_TRUE(s.done);
  provider::finish_calls(s.partials, s.reply);
  ASSERT_EQ(s.reply.calls.size(), 1u);  // index 1 had no name and is dropped
  EXPECT_EQ(s.reply.calls[0].id, "call_a");
  EXPECT_EQ(s.reply.calls[0].name, "read_file");
  EXPECT_EQ(s.reply.calls[0].args, (json{{"path", "a.txt"}}));
  EXPECT_EQ(s.reply.id, "r1");
  EXPECT_EQ(s.reply.text, "Смотрю");
  EXPECT_FALSE(s.reply.truncated);
}

// Arguments never make a call disappear here. Blank ones become an empty object, and text that
// does not parse is kept under "__broken" instead of raising an error. Index 2 arrives before
// index 0, yet the calls come out by index.
TEST(ProviderEvent, ArgumentsBlankBrokenAndMissingIds) {
  Stream s;
  s.feed({
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"a","arguments":"  "}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"b","arguments":"{oops"}}]}}]})",
  });
  provider::finish_calls(s.partials, s.reply);
  ASSERT_EQ(s.reply.calls.size(), 2u);
  EXPECT_EQ(s.reply.calls[0].name, "b");  // ascending index order
  EXPECT_EQ(s.reply.calls[0].args, (json{{"__broken", "{oops"}}));
  EXPECT_EQ(s.reply.calls[1].args, json::object());
  // The service gave this call no id, so one is made up. A tool's answer refers to its call by id,
  // so a call cannot go without one. Only the shape is checked: "call_" and twelve hex digits.
  EXPECT_THAT(s.reply.calls[1].id, testing::MatchesRegex("call_[0-9a-f]{12}"));
}

// Data that is not JSON is skipped without failing the answer. The usage report comes after the
// finish reason with an empty choices list, so an event without choices must still be read.
TEST(ProviderEvent, OpenAiUsageLengthAndSkippedData) {
  Stream s;
  EXPECT_EQ(s.feed({"not json", R"({"choices":[{"delta":{"content":""},"finish_reason":"length"}]})",
                    R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5}})"}),
            "");
  EXPECT_TRUE(s.done);
  EXPECT_TRUE(s.reply.truncated);
  EXPECT_EQ(s.reply.input, 12);
  EXPECT_EQ(s.reply.output, 5);
  EXPECT_EQ(s.pieces, std::vector<std::string>{""});  // an empty piece still reaches the callback
  // A later usage object replaces both counts instead of merging with the earlier ones. It has no
  // prompt_tokens, and its completion_tokens is a string rather than a number, so the earlier 12
  // and 5 both give way to nullopt.
  s.feed({R"({"usage":{"completion_tokens":"7"}})"});
  EXPECT_EQ(s.reply.input, std::nullopt);
  EXPECT_EQ(s.reply.output, std::nullopt);
}

// Tool arguments go to the block that content_block_start opened under the same index. Index 7 was
// never opened, so its fragment is dropped and creates no call. The text block at index 0 does not
// become a call either, which leaves one call in the end.
TEST(ProviderEvent, AnthropicEventsFillTheReply) {
  Stream s;
  s.anthropic = true;
  EXPECT_EQ(s.feed({
                R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":"x"}}})",
                R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Привет"}})",
                R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu_1","name":"list_dir"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\""}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":":\".\"}"}})",
                R"({"type":"content_block_delta","index":7,"delta":{"partial_json":"lost"}})",
                R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":42}})",
            }),
            "");
  // A stop_reason sets truncated but does not end the answer. Only the message_stop event fed next
  // does that.
  EXPECT_FALSE(s.done);
  EXPECT_EQ(s.feed({R"({"type":"message_stop"})"}), "");
  EXPECT_TRUE(s.done);
  provider::finish_calls(s.partials, s.reply);
  EXPECT_EQ(s.reply.id, "msg_1");
  // The input count is the sum of the plain and the cached tokens: 10 + 5, with the cache_read
  // value "x" skipped because it is not a number.
  EXPECT_EQ(s.reply.input, 15);
  EXPECT_EQ(s.reply.output, 42);
  EXPECT_TRUE(s.reply.truncated);
  EXPECT_EQ(s.reply.text, "Привет");
  ASSERT_EQ(s.reply.calls.size(), 1u);
  EXPECT_EQ(s.reply.calls[0].id, "tu_1");
  EXPECT_EQ(s.reply.calls[0].args, (json{{"path", "."}}));
}

// An error member fails the answer in either protocol, whatever the event's type. An error without
// a readable message, such as the plain string "boom", gives the sentence for no explanation.
TEST(ProviderEvent, ErrorMemberFailsInBothStyles) {
  for (bool anthropic : {false, true}) {
    Stream s;
    s.anthropic = anthropic;
    EXPECT_EQ(s.feed({R"({"type":"error","error":{"type":"overloaded_error","message":"Перегружен"}})"}),
              "Провайдер прервал ответ: Перегружен");
    Stream t;
    t.anthropic = anthropic;
    EXPECT_EQ(t.feed({R"({"error":"boom"})"}), "Провайдер прервал ответ: без пояснения");
    // A null error is no error. This event carries the end marks of both protocols, message_stop
    // and a finish_reason, so the same text must end the answer in both passes of the loop.
    Stream u;
    u.anthropic = anthropic;
    EXPECT_EQ(u.feed({R"({"error":null,"type":"message_stop","choices":[{"finish_reason":"stop"}]})"}), "");
    EXPECT_TRUE(u.done);
  }
}


// ---- request bodies ----

std::string read_data(const std::string& name) {
  // The expected files lie below the directory that TOVO_TEST_DATA names, so the tests do not
  // depend on the working directory.
  return test::slurp(std::filesystem::path(TOVO_TEST_DATA) / "provider" / name);
}

// A conversation that touches every rule of both body builders.
struct Conversation {
  Model model;
  std::vector<Turn> turns;
  std::vector<ToolDef> tools;
  std::string system = "Ты помощник в проекте.";

  // The golden files are built from exactly this data, so a change to any turn, tool or model
  // field here needs openai.json and anthropic.json changed with it. Both the body tests and the
  // wire test read those files.
  Conversation() {
    model.protocol = "openai";
    model.model = "test-model";
    model.effort = "high";  // never sent to HTTP providers
    model.efforts = {"low", "high"};
    Turn look = Turn::user("Что на картинке?");
    // One image of each kind: a data URL that splits into type and payload, and a web address that
    // does not.
    look.images = {Image{"data:image/png;base64,iVBORw0KGgo=", "/tmp/a.png"},
                   Image{"https://example.invalid/b.png", std::nullopt}};
    // An assistant turn with calls but no text. The three calls cover the kinds of arguments a
    // builder may meet: a proper object, a value that is not an object (5), and the "__broken"
    // form that finish_calls leaves for text it could not parse.
    Turn calls{"assistant", "", {}, {}, {}};
    calls.calls = {ToolCall{"c1", "read_file", json{{"path", "a.txt"}}},
                   ToolCall{"c2", "list_dir", json(5)},
                   ToolCall{"c3", "edit_file", json{{"__broken", "{\"path\":"}}}};
    // A user turn with no text, whose only image is a file path and so cannot be split into type
    // and payload. It checks what a builder does with a turn that has next to nothing to send.
    Turn stray = Turn::user("");
    stray.images = {Image{"/tmp/c.png", "/tmp/c.png"}};  // not a data URL
    // The order matters. The three tool answers directly follow the turn that made the calls and
    // name them by id, c1 to c3, and the second one is empty. The empty assistant turn stands
    // between two with text, so the builders meet both a blank turn and neighbouring turns of one
    // role.
    turns = {look,
             calls,
             Turn{"tool", "hello", {}, "c1", {}},
             Turn{"tool", "", {}, "c2", {}},
             Turn{"tool", "Аргументы не разобраны", {}, "c3", {}},
             Turn::user("Дальше"),
             Turn{"assistant", "Готово.", {}, {}, {}},
             Turn{"assistant", "", {}, {}, {}},
             Turn{"assistant", "Ещё одно.", {}, {}, {}},
             stray};
    // The second tool has no description and an empty schema, the least a tool can bring.
    tools = {ToolDef{"read_file", "Читает файл",
                     json{{"type", "object"},
                          {"properties", {{"path", {{"type", "string"}}}}},
                          {"required", {"path"}}}},
             ToolDef{"srv__ping", "", json::object()}};
  }
};

// The comparison is on text, not on parsed JSON, so the files must be indented by two spaces, have
// their keys in the order dump writes them and end with one newline.
TEST(ProviderBody, BodiesEqualGoldenFiles) {
  Net net;
  Conversation c;
  Query q{net, c.model, "http://127.0.0.1:1", c.system, c.turns, c.tools, {}, std::nullopt};
  EXPECT_EQ(provider::openai_body(q).dump(2) + "\n", read_data("openai.json"));
  EXPECT_EQ(provider::anthropic_body(q).dump(2) + "\n", read_data("anthropic.json"));
}

// With no tools the "tools" key is left out altogether, not sent as an empty list. The system text
// is kept even when empty: as the first message for openai, as a top-level field for anthropic.
// The openai body also asks for usage, without which the stream need not report token counts.
TEST(ProviderBody, EmptyConversationKeepsSystemAndNoTools) {
  Net net;
  Model m;
  m.model = "m";
  std::vector<Turn> turns;
  std::vector<ToolDef> tools;
  Query q{net, m, "http://127.0.0.1:1", "", turns, tools, {}, std::nullopt};
  EXPECT_EQ(provider::openai_body(q).dump(),
            R"({"messages":[{"content":"","role":"system"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(provider::anthropic_body(q).dump(),
            R"({"max_tokens":8192,"messages":[],"model":"m","stream":true,"system":""})");
}

// ---- a mock model service ----

// An in-process model service on 127.0.0.1 that records requests and answers each path
// with what a test sets up.
using Mock = test::ModelService;

// Wraps data as one server-sent event. The blank line at the end is what closes the event, so a
// case that needs an unfinished last event writes its "data:" line by hand.
std::string sse(std::string_view data) { return fmt::format("data: {}\n\n", data); }

// One chat call against the mock with a small conversation.
struct Call {
  Net net;
  Model model;
  std::vector<Turn> turns{Turn::user("Привет")};
  std::vector<ToolDef> tools;
  // Without a value no key header is sent, whatever auth says.
  std::optional<std::string> key = "sk-test";
  // Lives in the struct so that another thread can request a stop while run is still inside chat.
  // A stop cannot be taken back, so a stopped Call is of no use for a second run.
  std::stop_source stop;
  Reply reply;
  std::vector<std::string> pieces;
  std::string error;
  // Lowered by the test of the bound, so that it can pass the limit with a few hundred bytes.
  size_t limit = answer_limit;

  explicit Call(const char* protocol, const char* auth = "bearer") {
    model.protocol = protocol;
    model.auth = auth;
    model.model = "test-model";
  }
  // Runs the call; returns true on success, else the error text is in `error`.
  bool run(const std::string& base, std::function<void(std::string_view)> on_text = {}) {
    // The reply is a member and not a return value: when chat throws, whatever it had filled in by
    // then stays readable. The tests of broken and stopped answers rest on this.
    Query q{net, model, base, "Система", turns, tools, stop.get_token(), key, limit};
    try {
      provider::chat(q, reply, [&](std::string_view p) {
        // The piece is copied, so it does not matter how long the view stays valid. It is stored
        // before on_text runs, so a callback that triggers a stop cannot lose it.
        pieces.emplace_back(p);
        if (on_text) on_text(p);
      });
      return true;
    } catch (const std::exception& e) {
      error = error_text(e);
      return false;
    }
  }
};

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// span.
auto since(std::chrono::steady_clock::time_point t) { return std::chrono::steady_clock::now() - t; }

TEST(ProviderChat, OpenAiStreamWithSplitToolCallAndUsage) {
  Mock mock;
  std::string stream =
      sse(R"({"id":"chatcmpl-1","choices":[{"delta":{"role":"assistant","content":"Сейчас "}}]})") +
      sse(R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"посмотрю."}}]})") +
      sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_x","type":"function","function":{"name":"read_file","arguments":""}}]}}]})") +
      sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]}}]})") +
      sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":\"a.txt\"}"}}]}}]})") +
      sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") +
      sse(R"({"choices":[],"usage":{"prompt_tokens":31,"completion_tokens":9}})") + sse("[DONE]");
  // Chunks cut inside lines, inside a UTF-8 character and between "data:" and its value.
  std::vector<std::string> chunks;
  // Seven bytes at a time puts the cuts at odd places in lines and events. Since substr cuts by
  // bytes and a Cyrillic letter takes two, some letters are split as well.
  for (size_t at = 0; at < stream.size(); at += 7) chunks.push_back(stream.substr(at, 7));
  mock.answer("/v1/chat/completions", {.chunks = chunks});

  Call call("openai");
  // The base ends in a slash, while the recorded target below has just one before "chat".
  ASSERT_TRUE(call.run(mock.base() + "/v1/")) << call.error;
  EXPECT_EQ(call.reply.text, "Сейчас посмотрю.");
  // Pieces follow the events, not the network chunks: many chunks of seven bytes, but two pieces
  // of whole text.
  EXPECT_EQ(call.pieces, (std::vector<std::string>{"Сейчас ", "посмотрю."}));
  ASSERT_EQ(call.reply.calls.size(), 1u);
  EXPECT_EQ(call.reply.calls[0].id, "call_x");
  EXPECT_EQ(call.reply.calls[0].name, "read_file");
  EXPECT_EQ(call.reply.calls[0].args, (json{{"path", "a.txt"}}));
  // These counts arrive after the finish_reason event, so chat must go on reading past it.
  // Stopping at the finish reason would leave both empty.
  EXPECT_EQ(call.reply.input, 31);
  EXPECT_EQ(call.reply.output, 9);
  EXPECT_EQ(call.reply.id, "chatcmpl-1");
  EXPECT_TRUE(call.reply.accepted);
  EXPECT_FALSE(call.reply.truncated);

  auto seen = mock.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("x-api-key"), "<none>");
  EXPECT_EQ(seen[0].header("anthropic-version"), "<none>");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Built without an address, a stop token or a key, and still equal to what was sent, so none of
  // these finds its way into the body.
  Query q{call.net, call.model, "", "Система", call.turns, call.tools, {}, std::nullopt};
  EXPECT_EQ(seen[0].body, provider::openai_body(q).dump());
}

TEST(ProviderChat, WireBodyEqualsGoldenBytes) {
  Mock mock;
  // The shortest streams that end properly in each protocol. Without an end mark chat would throw
  // and the test would fail before it compares the bodies.
  mock.answer("/chat/completions", {.chunks = {sse(R"({"choices":[{"finish_reason":"stop"}]})")}});
  mock.answer("/v1/messages", {.chunks = {sse(R"({"type":"message_stop"})")}});
  Conversation c;
  std::string base = mock.base();
  for (const char* protocol : {"openai", "anthropic"}) {
    Call call(protocol);
    // Copying the model brings its protocol along, which is "openai", so the protocol has to be
    // set again on the next line.
    call.model = c.model;
    call.model.protocol = protocol;
    call.turns = c.turns;
    call.tools = c.tools;
    Query q{call.net, call.model, base, c.system, call.turns, call.tools, {}, std::nullopt};
    Reply reply;
    provider::chat(q, reply, {});
  }
  auto seen = mock.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The golden file is indented while the request is compact, so the file is parsed and dumped
  // again before comparing. The requests were recorded in the order of the loop, openai first.
  EXPECT_EQ(seen[0].body, json::parse(read_data("openai.json")).dump());
  EXPECT_EQ(seen[1].body, json::parse(read_data("anthropic.json")).dump());
}

TEST(ProviderChat, AnthropicStreamStopsAtMessageStop) {
  Mock mock;
  // Everything after message_stop in the same chunk must be left unread: the error event
  // there would fail the call.
  std::string tail = sse(R"({"type":"message_stop"})") + sse(R"({"type":"error","error":{"message":"поздно"}})");
  // With hang set the connection stays open after the last chunk, so the call can only finish in
  // time by acting on message_stop itself. The quota header comes with the head and must reach the
  // reply of an accepted answer too.
  mock.answer("/v1/messages",
              {.headers = {{"anthropic-ratelimit-unified-5h-utilization", "0.4"}},
               .chunks = {sse(R"({"type":"message_start","message":{"id":"msg_9","usage":{"input_tokens":7,"cache_read_input_tokens":3}}})") +
                              sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
                          sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Ответ"}})"),
                          sse(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"list_dir","input":{}}})") +
                              sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})"),
                          sse(R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":12}})") + tail},
               .hang = true});
  for (const char* auth : {"x-api-key", "bearer", "none"}) {
    SCOPED_TRACE(auth);
    Call call("anthropic", auth);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(call.run(mock.base())) << call.error;
    EXPECT_LT(since(started), test::kPrompt);  // did not wait for the open stream to end
    EXPECT_EQ(call.reply.text, "Ответ");
    EXPECT_EQ(call.reply.id, "msg_9");
    // 7 plain tokens and 3 read from the cache.
    EXPECT_EQ(call.reply.input, 10);
    EXPECT_EQ(call.reply.output, 12);
    EXPECT_TRUE(call.reply.truncated);
    ASSERT_EQ(call.reply.calls.size(), 1u);
    // The only argument fragment was empty, and blank arguments count as an empty object.
    EXPECT_EQ(call.reply.calls[0].args, json::object());
    ASSERT_EQ(call.reply.quotas.size(), 1u);
    EXPECT_EQ(call.reply.quotas[0].used, 40);
  }
  auto seen = mock.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.target, "/v1/messages");
    EXPECT_EQ(s.header("anthropic-version"), "2023-06-01");
  }
  // The indexes follow the order of the auth loop above: x-api-key, bearer, none.
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-test");
  EXPECT_EQ(seen[0].header("Authorization"), "<none>");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[1].header("x-api-key"), "<none>");
  EXPECT_EQ(seen[2].header("Authorization"), "<none>");
  EXPECT_EQ(seen[2].header("x-api-key"), "<none>");
}

// A missing key must leave the header out altogether, for both ways of sending it, instead of
// sending something like "Bearer " with nothing after it. Services that need no key still get a
// normal request.
TEST(ProviderChat, NoKeyHeaderWithoutAKey) {
  Mock mock;
  mock.answer("/chat/completions", {.chunks = {sse(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})")}});
  for (const char* auth : {"bearer", "x-api-key"}) {
    Call call("openai", auth);
    call.key = std::nullopt;
    ASSERT_TRUE(call.run(mock.base())) << call.error;
  }
  for (const auto& s : mock.seen()) {
    EXPECT_EQ(s.header("Authorization"), "<none>");
    EXPECT_EQ(s.header("x-api-key"), "<none>");
  }
}

TEST(ProviderChat, StreamEndings) {
  // For openai a finish reason is enough: the closing [DONE] may be missing, and so may the blank
  // line after the last event. Without an end mark the call fails, with one sentence for an
  // orderly close and another for a transfer that is cut. In each failing case the text received
  // so far is kept.
  struct Case {
    const char* name;
    const char* protocol;
    Mock::Answer answer;
    std::string error;  // empty: success
    std::string text;
  } cases[] = {
      {"finish reason then close without [DONE]", "openai",
       {.chunks = {sse(R"({"choices":[{"delta":{"content":"Да"},"finish_reason":"stop"}]})")}}, "", "Да"},
      {"last event without its blank line", "openai",
       {.chunks = {sse(R"({"choices":[{"delta":{"content":"Да"}}]})"),
                   R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"}},
       "", "Да"},
      {"closed before the end", "openai", {.chunks = {sse(R"({"choices":[{"delta":{"content":"Полови"}}]})")}},
       "Ответ оборвался: провайдер закрыл соединение раньше конца", "Полови"},
      {"anthropic closed before message_stop", "anthropic",
       {.chunks = {sse(R"({"type":"content_block_delta","index":0,"delta":{"text":"Начало"}})")}},
       "Ответ оборвался: провайдер закрыл соединение раньше конца", "Начало"},
      {"transfer broken off", "openai", {.chunks = {sse(R"({"choices":[{"delta":{"content":"Обры"}}]})")}, .cut = true},
       "Ответ оборвался: связь прервалась", "Обры"},
      {"error event", "openai",
       {.chunks = {sse(R"({"choices":[{"delta":{"content":"Раз"}}]})"), sse(R"({"error":{"message":"Перегрузка"}})")}},
       "Провайдер прервал ответ: Перегрузка", "Раз"},
      {"length limit", "openai",
       {.chunks = {sse(R"({"choices":[{"delta":{"content":"Длин"},"finish_reason":"length"}]})"), sse("[DONE]")}}, "",
       "Длин"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mock mock;
    mock.answer(std::string(c.protocol) == "anthropic" ? "/v1/messages" : "/chat/completions", c.answer);
    Call call(c.protocol);
    bool ok = call.run(mock.base());
    EXPECT_EQ(ok ? "" : call.error, c.error);
    EXPECT_EQ(call.reply.text, c.text);
    // True for the failing cases as well: accepted says that the service took the request and
    // began to answer, not that the answer was completed.
    EXPECT_TRUE(call.reply.accepted);
    if (!ok) {
      EXPECT_TRUE(call.reply.calls.empty());
    }
  }
}

TEST(ProviderChat, AnAnswerPastItsBoundIsBrokenOff) {
  // Sized for the limit of 1000 set below: two a make exactly 1000 and fit, while a and b make
  // 1100 and do not. The piece that would cross the bound is dropped whole, not cut to fit, so 500
  // bytes remain.
  const std::string a(500, 'a'), b(600, 'b');
  auto text = [](const std::string& t) {
    return sse(json{{"choices", {{{"delta", {{"content", t}}}}}}}.dump());
  };
  auto args = [](const std::string& t) {
    return sse(json{{"choices",
                     {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "f"}, {"arguments", t}}}}}}}}}}}}
                   .dump());
  };
  auto claude_text = [](const std::string& t) {
    return sse(json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"text", t}}}}.dump());
  };
  auto claude_args = [](const std::string& t) {
    return sse(json{{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"partial_json", t}}}}.dump());
  };
  const std::string claude_call =
      sse(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"f"}})");
  // Each case ends with a proper end mark, so without the bound each would succeed. A failure can
  // therefore only come from the bound.
  const std::string finish = sse(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  const std::string stop = sse(R"({"type":"message_stop"})");
  const std::string broken = "Ответ оборвался: связь прервалась";
  // Text and arguments share one count: 600 of each is too much together, though either alone
  // would fit. After the break nothing more is taken, so the single "c" does not get in, although
  // it would fit next to the 500 kept. In the case of many calls, twelve entries without any
  // arguments still break off an answer that is only half full, so opening calls is bounded too.
  struct Case {
    const char* name;
    const char* protocol;
    std::vector<std::string> chunks;
    std::string error;  // empty: success
    std::string text;   // what the reply keeps
  } cases[] = {
      {"text up to the bound", "openai", {text(a), text(a), finish}, "", a + a},
      {"text past the bound", "openai", {text(a), text(b), text("c"), finish}, broken, a},
      {"arguments past the bound", "openai", {args(a), args(b), finish}, broken, ""},
      {"text and arguments together", "openai", {text(b), args(b), finish}, broken, b},
      {"many calls, each small", "openai", {args(a), sse(R"({"choices":[{"delta":{"tool_calls":[{"index":1},{"index":2},{"index":3},{"index":4},{"index":5},{"index":6},{"index":7},{"index":8},{"index":9},{"index":10},{"index":11},{"index":12}]}}]})"), finish}, broken, ""},
      {"anthropic text past the bound", "anthropic", {claude_text(a), claude_text(b), stop}, broken, a},
      {"anthropic arguments past the bound", "anthropic",
       {claude_call, claude_args(a), claude_args(b), stop}, broken, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mock mock;
    mock.answer(std::string(c.protocol) == "anthropic" ? "/v1/messages" : "/chat/completions",
                {.chunks = c.chunks});
    Call call(c.protocol);
    // Replaces answer_limit, and has to be set before run, which copies it into the query.
    call.limit = 1000;
    bool ok = call.run(mock.base());
    EXPECT_EQ(ok ? "" : call.error, c.error);
    EXPECT_EQ(call.reply.text, c.text);
    std::string shown;
    for (const auto& piece : call.pieces) shown += piece;
    EXPECT_EQ(shown, c.text);  // nothing past the bound was shown either
    // A call cut off half way must not reach the caller, who might otherwise run a tool with part
    // of its arguments.
    if (!ok) {
      EXPECT_TRUE(call.reply.calls.empty());
    }
  }
}

TEST(ProviderChat, StopDuringStreamKeepsTheText) {
  Mock mock;
  mock.answer("/chat/completions",
              {.chunks = {sse(R"({"id":"r7","choices":[{"delta":{"content":"Первая часть"}}]})") +
                          sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"read_file","arguments":"{}"}}]}}]})")},
               .hang = true});
  Call call("openai");
  auto started = std::chrono::steady_clock::now();
  // Declared after call, so it is destroyed and joined first, and the thread cannot touch
  // call.stop once call is gone.
  std::jthread stopper;
  bool ok = call.run(mock.base(), [&](std::string_view) {
    // The callback may run more than once, and only the first piece starts the thread.
    if (!stopper.joinable())
      stopper = std::jthread([&] {
        // The pause gives chat time to read the tool call that follows the text in the same chunk,
        // so the stop comes while it waits for more data.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        call.stop.request_stop();
      });
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(call.error, "Остановлено");
  EXPECT_LT(since(started), test::kPrompt);  // the stream itself would last for ever
  EXPECT_EQ(call.reply.text, "Первая часть");
  EXPECT_EQ(call.reply.id, "r7");
  EXPECT_TRUE(call.reply.accepted);
  // The tool call had arrived with complete arguments, "{}", but the answer had not ended, so it
  // is not handed over.
  EXPECT_TRUE(call.reply.calls.empty());
}

TEST(ProviderChat, StopBeforeTheHead) {
  Mock mock;
  mock.answer("/chat/completions", {.silent = true});
  Call call("openai");
  std::jthread stopper([&] {
    // The stop is requested only once the service has the request, so it lands while chat waits
    // for the head and not before it connects. The time limit keeps the thread from waiting for
    // ever if no request comes.
    mock.wait_for_requests(1, test::kPrompt);
    call.stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(call.run(mock.base()));
  EXPECT_EQ(call.error, "Остановлено");
  EXPECT_LT(since(started), test::kPrompt);
  EXPECT_TRUE(call.reply.quotas.empty());
  // No head came back, so the service has not accepted anything, in contrast to a stop in the
  // middle of the stream.
  EXPECT_FALSE(call.reply.accepted);
}

TEST(ProviderChat, RefusalsGiveTheirSentence) {
  // The body of a refusal goes through the same sentences as provider::explain. Its headers are
  // still read for quotas: the 429 case yields two, one from the 5h window and one from the token
  // pair, because a refusal for rate limits is just when the readings matter.
  struct Case {
    const char* name;
    Mock::Answer answer;
    std::string error;
    size_t quotas;
  } cases[] = {
      {"wrong key", {.status = 401, .chunks = {R"({"error":{"message":"Invalid API key"}})"}},
       "Провайдер не принял ключ (код 401): Invalid API key", 0},
      {"rate limited with quota headers",
       {.status = 429,
        .headers = {{"retry-after", "30"},
                    {"x-ratelimit-limit-tokens", "1000"},
                    {"x-ratelimit-remaining-tokens", "0"},
                    {"anthropic-ratelimit-unified-5h-utilization", "1"}},
        .chunks = {R"({"error":{"message":"Rate limit reached"}})"}},
       "Достигнут лимит провайдера. Повторить можно через 30 с. (код 429): Rate limit reached", 2},
      {"server failure with a JSON body",
       {.status = 500, .chunks = {R"({"error":{"type":"api_error","message":"Internal error"}})"}},
       "Сбой на стороне провайдера (код 500): Internal error", 0},
      {"HTML page", {.status = 502, .chunks = {"<html><body>Bad gateway</body></html>\n"}},
       "Сбой на стороне провайдера (код 502): <html><body>Bad gateway</body></html>", 0},
      {"redirect",
       {.status = 307, .headers = {{"Location", "/target"}}, .chunks = {}},
       "Адрес перенаправляет запрос. Укажите конечный адрес API (код 307)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mock mock;
    mock.answer("/chat/completions", c.answer);
    // Gives the redirect somewhere to lead, so that following it would show up as a second
    // recorded request.
    mock.answer("/target", {.chunks = {sse("[DONE]")}});
    Call call("openai");
    EXPECT_FALSE(call.run(mock.base()));
    EXPECT_EQ(call.error, c.error);
    EXPECT_FALSE(call.reply.accepted);
    EXPECT_TRUE(call.reply.text.empty());
    EXPECT_TRUE(call.reply.calls.empty());
    EXPECT_EQ(call.reply.quotas.size(), c.quotas);
    auto seen = mock.seen();
    ASSERT_EQ(seen.size(), 1u);  // a redirect's target is never asked
    EXPECT_EQ(seen[0].target, "/chat/completions");
  }
}

TEST(ProviderChat, EndlessRefusalIsReadOnlyToItsBound) {
  Mock mock;
  // The expected detail below uses only 1000 of these characters. The sentence clips the detail to
  // 400, so the test does not need to know how much of the body was read.
  std::string filler(4096, 'x');
  Mock::Answer a{.status = 429,
                 .headers = {{"anthropic-ratelimit-unified-7d-utilization", "0.9"}},
                 .chunks = {R"({"error":{"message":")"}};
  for (int i = 0; i < 100; ++i) a.chunks.push_back(filler);  // 400 KiB, and then it hangs
  a.hang = true;
  mock.answer("/chat/completions", a);
  Call call("openai");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(call.run(mock.base()));
  // The body never ends, so returning in time means that chat did not wait for its end before
  // reporting the refusal.
  EXPECT_LT(since(started), test::kPrompt);
  // The cut JSON does not parse, so its raw text is the detail.
  EXPECT_EQ(call.error, "Достигнут лимит провайдера. (код 429): " +
                            clip(R"({"error":{"message":")" + std::string(1000, 'x'), 400));
  ASSERT_EQ(call.reply.quotas.size(), 1u);
  EXPECT_EQ(call.reply.quotas[0].window, "7d");
}

TEST(ProviderChat, StopWhileReadingARefusal) {
  Mock mock;
  mock.answer("/chat/completions", {.status = 500,
                                    .headers = {{"x-ratelimit-limit-tokens", "10"}, {"x-ratelimit-remaining-tokens", "5"}},
                                    .chunks = {R"({"error":)"},
                                    .hang = true});
  Call call("openai");
  std::jthread stopper([&] {
    // Stop only once the refusal's head and the start of its body are out, so the stop
    // lands while the body is read, however slow the machine.
    mock.wait_for_hang(test::kPrompt);
    // The wait leaves chat time to take in the head and settle into reading the body.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    call.stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(call.run(mock.base()));
  // The stop wins over the refusal: the user sees that the call was stopped, not the sentence for
  // code 500.
  EXPECT_EQ(call.error, "Остановлено");
  EXPECT_LT(since(started), test::kPrompt);
  // The quotas come from the head, which was complete before the stop, so they are kept. 5 of 10
  // tokens remain, which is 50 percent used.
  ASSERT_EQ(call.reply.quotas.size(), 1u);
  EXPECT_EQ(call.reply.quotas[0].used, 50);
  EXPECT_FALSE(call.reply.accepted);
}

TEST(ProviderChat, UnreachableAndRefusedAddresses) {
  // A port that was just free: nothing listens there.
  int port = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system choose a free one. getsockname then reads
    // back which port it was, and ntohs turns it from network order into a plain number.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    // The socket never listened, and closing it releases the port, so a connection to it is
    // refused at once and the test need not wait for a timeout.
    close(fd);
  }
  Call call("openai");
  EXPECT_FALSE(call.run(fmt::format("http://127.0.0.1:{}", port)));
  EXPECT_EQ(call.error, "Модель недоступна: нет соединения с адресом");

  // Local-only mode refuses an outside host before any connection is made.
  Call local("openai");
  local.net.set_local_only(true);
  EXPECT_FALSE(local.run("http://192.0.2.1:9/v1"));
  EXPECT_EQ(local.error, "Включён режим «Только на этом ПК»: запрос к 192.0.2.1 не отправлен");
  EXPECT_TRUE(local.reply.quotas.empty());

  Call odd("openai");
  EXPECT_FALSE(odd.run("ftp://127.0.0.1/"));
  // The sentence names the full address of the request, with the path already joined to the base,
  // not just the base that was configured.
  EXPECT_EQ(odd.error, "Поддерживаются только адреса http и https: ftp://127.0.0.1/chat/completions");
}

// ---- model list ----

struct Listing {
  Net net;
  Model model;
  std::string error;

  explicit Listing(const char* protocol, std::string base) {
    model.protocol = protocol;
    // With this auth the key travels in a header of its own, so a test can tell directly whether
    // it was sent.
    model.auth = "x-api-key";
    // list_models takes its address from the model, while chat gets it through the query.
    model.base_url = std::move(base);
  }
  // nullopt means that the listing failed and error holds the sentence. An empty vector is a
  // success with no models, so tests must keep the two apart.
  std::optional<std::vector<std::string>> run(std::string_view key,
                                              std::chrono::milliseconds limit = provider::list_limit) {
    try {
      return provider::list_models(net, model, key, limit);
    } catch (const std::exception& e) {
      error = error_text(e);
      return std::nullopt;
    }
  }
};

TEST(ProviderModels, ListsStringIdsInOrder) {
  Mock mock;
  // Entries without a string id, here one with only a name and one with the number 7, are skipped
  // without failing the list. The order of the service is kept, not sorted, so claude-b stays
  // before claude-a.
  mock.answer("/v1/models", {.chunks = {R"({"data":[{"id":"claude-b"},{"name":"x"},{"id":7},{"id":"claude-a"}]})"}});
  // A JSON object without a data list gives an empty list and no error.
  mock.answer("/models", {.chunks = {R"({"object":"list"})"}});
  Listing anthropic("anthropic", mock.base() + "//");
  EXPECT_EQ(anthropic.run(""), (std::vector<std::string>{"claude-b", "claude-a"})) << anthropic.error;
  Listing openai("openai", mock.base() + "/");
  EXPECT_EQ(openai.run("k"), std::vector<std::string>{}) << openai.error;
  auto seen = mock.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  // The mock was set up for the bare path, while the recorded target keeps the query.
  EXPECT_EQ(seen[0].target, "/v1/models?limit=100");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("x-api-key"), "<none>");  // empty key: no key header
  EXPECT_EQ(seen[1].target, "/models");
  EXPECT_EQ(seen[1].header("x-api-key"), "k");
  EXPECT_EQ(seen[1].header("anthropic-version"), "<none>");
}

TEST(ProviderModels, RefusesWhatIsNotAModelApi) {
  // An answer that is not whole, valid JSON is reported as not being a model API, whether it is a
  // web page or a body cut half way. A refusal or a redirect keeps the sentence for its status,
  // since that tells the user more.
  struct Case {
    const char* name;
    Mock::Answer answer;
    std::string error;
  } cases[] = {
      {"HTML page", {.chunks = {"<!doctype html><html><body>Привет</body></html>"}},
       "По этому адресу отвечает не API моделей"},
      {"wrong key", {.status = 401, .chunks = {R"({"error":{"message":"bad key"}})"}},
       "Провайдер не принял ключ (код 401): bad key"},
      {"broken body", {.chunks = {R"({"data":[)"}, .cut = true}, "По этому адресу отвечает не API моделей"},
      {"redirect", {.status = 301, .headers = {{"Location", "/elsewhere"}}},
       "Адрес перенаправляет запрос. Укажите конечный адрес API (код 301)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mock mock;
    mock.answer("/models", c.answer);
    Listing l("openai", mock.base());
    EXPECT_EQ(l.run("k"), std::nullopt);
    EXPECT_EQ(l.error, c.error);
  }
}

TEST(ProviderModels, RespectsItsTimeLimit) {
  Mock mock;
  // The two paths run out of time at different points. The silent one never sends a head, so the
  // server counts as unreachable. The slow one sends a head and the start of its JSON and then
  // hangs, which is reported like a broken body.
  mock.answer("/models", {.silent = true});
  mock.answer("/slow/models", {.chunks = {R"({"data":[)"}, .hang = true});
  Listing silent("openai", mock.base());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.run("k", std::chrono::milliseconds(500)), std::nullopt);
  EXPECT_EQ(silent.error,
            "Сервер недоступен: истекло время ожидания. Проверьте, что он запущен, и адрес указан верно");
  Listing slow("openai", mock.base() + "/slow");
  // Long enough for the head and first bytes to arrive even in a sanitizer build on a busy
  // machine (2 s was not, beside a second test run).
  EXPECT_EQ(slow.run("k", std::chrono::milliseconds(5000)), std::nullopt);
  EXPECT_EQ(slow.error, "По этому адресу отвечает не API моделей");
  // The two limits add up to 5.5 seconds, so this leaves room for a slow machine.
  EXPECT_LT(since(started), std::chrono::seconds(13));  // short of a listing's own 15 s

  Listing local("openai", "http://192.0.2.1/v1");
  // The ban on outside hosts covers the model list as well as chat, with the same sentence.
  local.net.set_local_only(true);
  EXPECT_EQ(local.run("k"), std::nullopt);
  EXPECT_EQ(local.error, "Включён режим «Только на этом ПК»: запрос к 192.0.2.1 не отправлен");
}

}  // namespace
}  // namespace tovo
