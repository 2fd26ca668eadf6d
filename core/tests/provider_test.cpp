/*
 * Pins down how request and reply data is turned into the program's own records, using literal
 * strings and header lists in place of a live connection. Much of it is table-driven: a row holds
 * the input and the full expected result, and SCOPED_TRACE names the row that failed. Rate-limit
 * quotas are flattened to one string by a helper so that a whole list is compared at once.
 * Streaming tests go through a small fixture that keeps the reply, the half-built tool calls and
 * the end flag between events. There, the events come first, then finish_calls turns the collected
 * fragments into calls, and after that the calls are checked.
 */
#include "provider.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib.h"

namespace tovo {
namespace {

using nlohmann::json;
using provider::Headers;

// ---- records ----

TEST(Image, PartsSplitOnlyBase64DataUrls) {
  // The split happens at the first ";base64,", so a second one stays in the payload:
  // "AA;base64,BB". Both halves may be empty and still count as a match, which differs from
  // nullopt. The "data:" prefix and the base64 marker are matched case-sensitively.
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
    // ASSERT rather than EXPECT: past this point both optionals are known to agree, so c.parts can
    // be dereferenced once parts is set.
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    if (parts) {
      EXPECT_EQ(parts->first, c.parts->first);
      EXPECT_EQ(parts->second, c.parts->second);
    }
  }
}

TEST(Turn, OfCopiesRoleTextAndCallsOnly) {
  Message m;
  m.role = "assistant";
  m.content = "Читаю";
  m.calls = {ToolCall{"c1", "read_file", json{{"path", "a.txt"}}}};
  // The attached image is there to show that it does not reach the turn; t.images is expected to
  // stay empty below.
  m.files = {Attached{"f.png", "f.png", "image", 10}};
  auto t = Turn::of(m);
  EXPECT_EQ(t.role, "assistant");
  EXPECT_EQ(t.text, "Читаю");
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0].args, m.calls[0].args);
  EXPECT_EQ(t.call_id, "");
  EXPECT_TRUE(t.images.empty());

  // The role is copied through as it stands, without being checked against a list of known roles.
  m.role = "odd";
  EXPECT_EQ(Turn::of(m).role, "odd");
  auto u = Turn::user("Привет");
  EXPECT_EQ(u.role, "user");
  EXPECT_EQ(u.text, "Привет");
  EXPECT_TRUE(u.calls.empty() && u.call_id.empty() && u.images.empty());
}

TEST(Usage, QuotaJsonHasEveryKey) {
  // The empty optional must be written as null, not left out, so readers of the JSON can rely on
  // the key being there. The used value is floating point, hence 75.0 in the output.
  usage::Quota q{"tokens", "Лимит токенов провайдера", std::nullopt, 75, 1234};
  // Plain json sorts its keys alphabetically, while ordered_json keeps insertion order. The second
  // expectation therefore also fixes the order in which the conversion writes the fields.
  EXPECT_EQ(json(q).dump(),
            R"({"label":"Лимит токенов провайдера","resets_at":1234,"seconds":null,"used":75.0,"window":"tokens"})");
  EXPECT_EQ(nlohmann::ordered_json(q).dump(),
            R"({"window":"tokens","label":"Лимит токенов провайдера","seconds":null,"used":75.0,"resets_at":1234})");
}

// ---- request utilities ----

TEST(Provider, EndpointJoinsWithOneSlash) {
  EXPECT_EQ(provider::endpoint("http://h:1/v1", "models"), "http://h:1/v1/models");
  // All trailing slashes of the base are dropped before one is added; the double slash after the
  // scheme is untouched. A query string in the path passes through unchanged.
  EXPECT_EQ(provider::endpoint("http://h:1/v1///", "models"), "http://h:1/v1/models");
  EXPECT_EQ(provider::endpoint("http://h:1", "v1/models?limit=100"), "http://h:1/v1/models?limit=100");
}

TEST(Provider, AuthHeadersFollowProtocolAndAuth) {
  // An empty or unrecognised auth value falls back to the Bearer form. With "none" the key is not
  // sent even when there is one, and without a key no credential header appears. The anthropic
  // rows carry the version header in all of these situations, since it does not depend on the key.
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
    // Starts empty for every row, because auth fills the caller's headers in place. Comparing the
    // whole container also catches a header that should not have been added.
    Headers h;
    provider::auth(h, m, c.key);
    EXPECT_EQ(h, c.expected);
  }
}

// ---- rate-limit readings ----

std::string show(const std::vector<usage::Quota>& qs) {
  // An empty optional prints as "-" and a ";" closes each quota, so an empty list gives "" and two
  // quotas read as two records in their order. The fields are window, label, seconds, used and
  // resets_at.
  std::string out;
  for (const auto& q : qs)
    out += fmt::format("{}|{}|{}|{}|{};", q.window, q.label, q.seconds ? std::to_string(*q.seconds) : "-",
                       q.used, q.resets_at ? std::to_string(*q.resets_at) : "-");
  return out;
}

TEST(Provider, QuotasFromRateLimitHeaders) {
  // Milliseconds since the Unix epoch, equal to 2023-11-14T22:13:20Z. The RFC 3339 rows below are
  // chosen around this instant.
  const int64_t now = 1'700'000'000'000;
  // 250 left of 1000 means 750 used, so the rows built with this helper expect 75 percent and
  // differ in the reset alone.
  auto tokens = [&](const char* reset) {
    return Headers{{"x-ratelimit-limit-tokens", "1000"},
                   {"x-ratelimit-remaining-tokens", "250"},
                   {"x-ratelimit-reset-tokens", reset}};
  };
  // The expected record for a reset that was understood, given as an offset from now. For example
  // "1m30s" is 90 s, so at(90'000).
  auto at = [&](int64_t ms) { return fmt::format("tokens|Лимит токенов провайдера|-|75|{};", now + ms); };
  // Utilisation is a fraction scaled to percent and clamped to 0..100, so 1.7 and inf give 100;
  // nan or trailing junk drops the window. A window's reset is in epoch seconds and is multiplied
  // by 1000. For token limits, a bare number means seconds from now, but a number lacking its unit
  // after other units ("1m30") is refused. An unreadable reset empties that field and keeps the
  // quota. Header names match regardless of case, and the output order does not follow the header
  // order: windows first, then the x-ratelimit family, then the anthropic one.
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
    // The same fixed now goes in for every row, which keeps relative resets reproducible whatever
    // the machine's clock says.
    EXPECT_EQ(show(provider::quotas(c.headers, now)), c.expected);
  }
}

// ---- refusal sentences ----

TEST(Provider, ExplainGivesTheSentenceOfTheStatus) {
  // A body that is not JSON is quoted whole after the status sentence, markup included.
  std::string html = "<html><body><h1>401 Authorization Required</h1></body></html>";
  // Longer than the 400 passed to clip in the row that uses it, so the shortening really takes
  // place.
  std::string long_message(500, 'x');
  // The detail after the colon is looked for in error.message, then in error when it is a string,
  // then in a top-level message; if none is found the raw body is shown, as in the 404 and 413
  // rows. Surrounding blanks are trimmed, and a blank body adds no colon at all. Statuses without
  // a sentence of their own, such as 418, share the general refusal with 400. A byte that is not
  // valid UTF-8 becomes U+FFFD, written EF BF BD in the expected text.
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
  // Selects which of the two event dialects is parsed; set it before the first feed.
  bool anthropic = false;
  Reply reply;
  // Holds tool-call fragments across events. Nothing in it counts as a finished call until
  // finish_calls has moved it into the reply.
  provider::Partials partials;
  // Owns copies of the text passed to the callback, since a string_view does not keep its
  // characters alive.
  std::vector<std::string> pieces;
  bool done = false;

  // Feeds each event's data; returns the error text of a failing event, if any.
  std::string feed(std::initializer_list<std::string_view> events) {
    // The |= keeps done set once an event has reported the end, even if later ones, such as a
    // trailing usage event, report false. A throwing event ends the loop: the events after it are
    // not fed, while what was gathered earlier stays. Feeding can go on in a later call, because
    // the state lives in the struct.
    try {
      for (auto e : events)
        done |= provider::event(anthropic, e, reply, partials,
                                [&](std::string_view p) { pieces.emplace_back(p); });
    } catch (const std::exception& e) {
      return error_text(e);
    }
    return "";
  }
};

// The argument text arrives as "", then {"path":, then "a.txt"}, and is valid JSON only once
// joined, so it cannot be parsed event by event. The name and id come with the first fragment;
// later ones are tied to it by index alone.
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
  // The second event carries an empty id and the later ones carry none; neither may wipe the id
  // already stored.
  EXPECT_EQ(s.reply.id, "r1");
  EXPECT_EQ(s.reply.text, "Смотрю");
  // Stopping to call tools is a normal end; the "length" reason is what marks a reply as
  // truncated.
  EXPECT_FALSE(s.reply.truncated);
}

// Index 2 arrives before index 0 and index 1 never comes, so neither arrival order nor a gap may
// disturb the result.
TEST(ProviderEvent, ArgumentsBlankBrokenAndMissingIds) {
  Stream s;
  s.feed({
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"a","arguments":"  "}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"b","arguments":"{oops"}}]}}]})",
  });
  provider::finish_calls(s.partials, s.reply);
  ASSERT_EQ(s.reply.calls.size(), 2u);
  EXPECT_EQ(s.reply.calls[0].name, "b");  // ascending index order
  // Arguments that do not parse are kept as raw text under a special key instead of throwing, so
  // one bad call does not lose the others.
  EXPECT_EQ(s.reply.calls[0].args, (json{{"__broken", "{oops"}}));
  // Blank arguments count as a call without parameters and become an empty object, not a broken
  // one.
  EXPECT_EQ(s.reply.calls[1].args, json::object());
  // No id was sent for this call, so one is generated. Its value varies, which is why only the
  // shape is checked.
  EXPECT_THAT(s.reply.calls[1].id, testing::MatchesRegex("call_[0-9a-f]{12}"));
}

TEST(ProviderEvent, OpenAiUsageLengthAndSkippedData) {
  Stream s;
  // Data that is not JSON is skipped without an error. Usage comes after the finishing event and
  // with an empty choices list, so parsing must neither stop at the finish nor expect a first
  // choice.
  EXPECT_EQ(s.feed({"not json", R"({"choices":[{"delta":{"content":""},"finish_reason":"length"}]})",
                    R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5}})"}),
            "");
  EXPECT_TRUE(s.done);
  EXPECT_TRUE(s.reply.truncated);
  EXPECT_EQ(s.reply.input, 12);
  EXPECT_EQ(s.reply.output, 5);
  EXPECT_EQ(s.pieces, std::vector<std::string>{""});  // an empty piece still reaches the callback
  // A new usage object replaces both counts instead of merging: the missing prompt_tokens clears
  // 12, and the string "7" is not taken as a number, so 5 is cleared too.
  s.feed({R"({"usage":{"completion_tokens":"7"}})"});
  EXPECT_EQ(s.reply.input, std::nullopt);
  EXPECT_EQ(s.reply.output, std::nullopt);
}

// Here a tool call is opened by its own block-start event, and argument fragments are joined to it
// by index. The delta for index 7 has no opened block, so it is dropped without failing the
// stream.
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
  // A stop reason alone does not end this dialect's stream; message_stop does, as the next feed
  // shows.
  EXPECT_FALSE(s.done);
  EXPECT_EQ(s.feed({R"({"type":"message_stop"})"}), "");
  EXPECT_TRUE(s.done);
  provider::finish_calls(s.partials, s.reply);
  EXPECT_EQ(s.reply.id, "msg_1");
  // Cached input is added to the plain count: 10 + 5, with the non-numeric "x" adding nothing. The
  // later message_delta usage brings output tokens and must leave this sum in place.
  EXPECT_EQ(s.reply.input, 15);
  EXPECT_EQ(s.reply.output, 42);
  EXPECT_TRUE(s.reply.truncated);
  EXPECT_EQ(s.reply.text, "Привет");
  ASSERT_EQ(s.reply.calls.size(), 1u);
  EXPECT_EQ(s.reply.calls[0].id, "tu_1");
  EXPECT_EQ(s.reply.calls[0].args, (json{{"path", "."}}));
}

// The error member is handled the same way in both dialects, so each payload runs through both. A
// separate Stream per payload keeps a failed one from affecting the next.
TEST(ProviderEvent, ErrorMemberFailsInBothStyles) {
  for (bool anthropic : {false, true}) {
    Stream s;
    s.anthropic = anthropic;
    EXPECT_EQ(s.feed({R"({"type":"error","error":{"type":"overloaded_error","message":"Перегружен"}})"}),
              "Провайдер прервал ответ: Перегружен");
    Stream t;
    t.anthropic = anthropic;
    // The explanation is taken from a message inside an error object; a bare string still fails
    // the event but yields the "no explanation" wording.
    EXPECT_EQ(t.feed({R"({"error":"boom"})"}), "Провайдер прервал ответ: без пояснения");
    Stream u;
    u.anthropic = anthropic;
    // A null error is not a failure. The payload carries the end marks of both dialects, so done
    // must become true whichever one is parsing.
    EXPECT_EQ(u.feed({R"({"error":null,"type":"message_stop","choices":[{"finish_reason":"stop"}]})"}), "");
    EXPECT_TRUE(u.done);
  }
}

}  // namespace
}  // namespace tovo
