// The agent programs' pipe and drivers against scripted fake programs: the pipe's reading,
// writing and failures, the error sentences, Claude Code's command line, control channel and
// events, Codex's requests and events, the rate-limit readings.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/driver.h"
#include "provider/pipe.h"
#include "support/agents.h"
#include "support/app.h"
#include "support/procs.h"
#include "support/support.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using agent::DriverEvent;
using test::line;

proc::Options shell(std::string script) {
  proc::Options o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  o.input = "";
  return o;
}

std::string failure(const std::function<void()>& f) { return test::outcome(f); }

// ---- Pipe ----

TEST(Pipe, ReadsJsonLinesAndNamesTheLastErrorLine) {
  auto long_line = std::string(500, 'x');
  struct Case {
    const char* name;
    std::string script;
    std::string expect;  // the value read, or the error
  } cases[] = {
      {"banners before the object", "echo banner; echo; echo '{\"a\":1}'", R"({"a":1})"},
      {"a line nested too deep is skipped",
       "printf '%0.s[' $(seq 200); echo; echo '{\"b\":2}'", R"({"b":2})"},
      {"one error line, then the end", "echo boom >&2; exit 3",
       "Программа провайдера закрылась раньше ответа: boom"},
      {"an empty error line replaces the text", "echo boom >&2; echo >&2; exit 1",
       "Программа провайдера закрылась раньше ответа"},
      {"no error line", "exit 0", "Программа провайдера закрылась раньше ответа"},
      {"a long error line is clipped", "echo " + long_line + " >&2",
       "Программа провайдера закрылась раньше ответа: " + std::string(400, 'x') +
           "\n[обрезано: показано 400 символов]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = agent::Pipe::open(shell(c.script));
    std::string got;
    try {
      got = pipe.next(std::stop_token{}, Clock::now() + test::kPrompt)->dump();
    } catch (const std::exception& e) {
      got = error_text(e);
    }
    EXPECT_EQ(got, c.expect);
  }
}

TEST(Pipe, SendsOneCompactLineAndFailsOnceTheProgramIsGone) {
  test::TempDir tmp;
  auto out = tmp.path / "in";
  auto pipe = agent::Pipe::open(shell(fmt::format("head -n 1 > '{}'; echo gone >&2", out.string())));
  EXPECT_TRUE(pipe.send({{"b", 1}, {"a", "т"}}, {}));
  EXPECT_TRUE(test::eventually([&] { return fs::exists(out) && !test::slurp(out).empty(); }));
  EXPECT_EQ(test::slurp(out), "{\"a\":\"т\",\"b\":1}\n");
  // The program ended: the next write and the next read name its last error line.
  EXPECT_EQ(failure([&] { pipe.next(); }), "Программа провайдера закрылась раньше ответа: gone");
  EXPECT_EQ(failure([&] {
              for (int i = 0; i < 100; ++i) EXPECT_TRUE(pipe.send(json::object(), {}));
            }),
            "Программа провайдера закрылась раньше ответа: gone");
}

TEST(Pipe, AWriteTheProgramDoesNotReadEndsAtTheStopOrTheDeadline) {
  // Far more than a pipe holds (64 KiB), to a program that reads one line and then sleeps;
  // no more, as writing it out takes the thread checker a while on a loaded machine.
  json big = {{"text", std::string(size_t{1} << 20, 'x')}};
  for (bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop);
    auto pipe = agent::Pipe::open(shell("head -n 1 >/dev/null; sleep 100000"));
    ASSERT_TRUE(pipe.send(json::object(), {}));
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(300ms);
      if (by_stop) stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto deadline = by_stop ? no_deadline : Clock::now() + 300ms;
    EXPECT_FALSE(pipe.send(big, stop.get_token(), deadline));
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::kPrompt);
  }
}

TEST(Pipe, MissingProgramAndReleaseKillTheGroup) {
  proc::Options missing;
  missing.argv = {"/nonexistent/agent"};
  missing.input = "";
  EXPECT_THAT(failure([&] { agent::Pipe::open(missing); }),
              ::testing::StartsWith("Программа провайдера не запустилась: "));

  pid_t pid;
  {
    auto pipe = agent::Pipe::open(shell("sleep 1000 & sleep 1000"));
    pid = pipe.pid();
    EXPECT_TRUE(test::eventually([&] { return test::group_members(pid).size() >= 2; }));
  }
  EXPECT_TRUE(test::eventually([&] { return test::group_members(pid).empty(); }));
  // A program that has already exited is released quietly.
  auto done = agent::Pipe::open(shell("exit 0"));
  EXPECT_THROW(done.next(), Error);
}

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(Pipe, AnEndlessLineKeepsMemoryBounded) {
  // 1 GiB without a line feed on each stream, then an object: the output line is dropped
  // past its bound, the error line keeps only what its quote needs.
  auto before = peak_kib();
  auto pipe = agent::Pipe::open(shell(
      "head -c 1073741824 /dev/zero | tr '\\0' e >&2; echo >&2; "
      "head -c 1073741824 /dev/zero | tr '\\0' o; echo; echo '{\"ok\":true}'; echo last >&2"));
  // Two gibibytes take over a minute to read under the thread checker on a loaded machine.
  auto got = pipe.next(std::stop_token{}, Clock::now() + std::chrono::minutes(10));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, json({{"ok", true}}));
  // Far below the gibibyte a kept line would take, with room for a sanitizer's shadow
  // memory over the 64 MiB that is read of the line.
  EXPECT_LT(peak_kib() - before, 800 * 1024);
  EXPECT_EQ(failure([&] { pipe.next(); }), "Программа провайдера закрылась раньше ответа: last");
}

// ---- explain ----

TEST(Explain, SortsAProgramsErrorIntoItsSentence) {
  auto long_limit = "usage limit " + std::string(300, 'z');
  struct Case {
    const char* program;
    std::string message;
    std::string expect;
  } cases[] = {
      {"Claude", "API Error: 401 {}",
       "Вход в Claude закончился. Войдите снова: Настройки → Модели → Добавить модель"},
      {"Claude", "You've hit your limit",
       "Лимит подписки Claude исчерпан. Дождитесь сброса или выберите другую модель. You've hit "
       "your limit"},
      {"ChatGPT", long_limit,
       "Лимит подписки ChatGPT исчерпан. Дождитесь сброса или выберите другую модель. " +
           clip(long_limit, 200)},
      {"Claude", "rate limit and 401",
       "Вход в Claude закончился. Войдите снова: Настройки → Модели → Добавить модель"},
      {"Claude", "RATE LIMIT hit",
       "Лимит подписки Claude исчерпан. Дождитесь сброса или выберите другую модель. RATE LIMIT "
       "hit"},
      {"ChatGPT", "Please Sign In", "Вход в ChatGPT закончился. Войдите снова: Настройки → Модели → Добавить модель"},
      {"ChatGPT", "сервер упал", "ChatGPT: сервер упал"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(agent::explain(c.program, c.message)), c.expect);
}

// ---- Rate limits ----

TEST(Quotas, ClaudeWindows) {
  auto q = agent::claude_quotas(json::parse(
      R"({"unifiedWindows":{"five_hour":{"utilization":1.2},"seven_day":{"utilization":0.25,"resetsAt":1700000000}}})"));
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].window, "5h");
  EXPECT_EQ(q[0].label, "5 часов");
  EXPECT_EQ(q[0].seconds, 18000);
  EXPECT_EQ(q[0].used, 100);
  EXPECT_EQ(q[0].resets_at, std::nullopt);
  EXPECT_EQ(q[1].window, "7d");
  EXPECT_EQ(q[1].used, 25);
  EXPECT_EQ(q[1].resets_at, 1700000000000);
  EXPECT_TRUE(agent::claude_quotas(json::parse(R"({"unifiedWindows":{"five_hour":{}}})")).empty());
  EXPECT_TRUE(agent::claude_quotas(json::parse(R"({"status":"allowed"})")).empty());
}

TEST(Quotas, CodexWindows) {
  struct Case {
    json window;
    std::optional<std::tuple<std::string, std::string, double, std::optional<int64_t>>> expect;
  } cases[] = {
      {{{"windowDurationMins", 300}, {"usedPercent", 42.5}, {"resetsAt", 17}},
       std::tuple{"5h", "5 часов", 42.5, 17000}},
      {{{"windowDurationMins", 10080}, {"usedPercent", 150}}, std::tuple{"7d", "7 дней", 100.0, std::nullopt}},
      {{{"windowDurationMins", 1440}, {"usedPercent", -3}}, std::tuple{"1440m", "1 дн.", 0.0, std::nullopt}},
      {{{"windowDurationMins", 120}, {"usedPercent", 1}, {"resetsAt", 1.5}}, std::tuple{"120m", "2 ч", 1.0, std::nullopt}},
      {{{"windowDurationMins", 90}, {"usedPercent", 1}}, std::tuple{"90m", "90 мин", 1.0, std::nullopt}},
      {{{"windowDurationMins", 45.5}, {"usedPercent", 1}}, std::nullopt},
      {{{"windowDurationMins", 300}}, std::nullopt},
      {{{"windowDurationMins", 18446744073709551615u}, {"usedPercent", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window.dump());
    auto q = agent::codex_quotas({{"secondary", c.window}});
    ASSERT_EQ(q.size(), c.expect ? 1u : 0u);
    if (!c.expect) continue;
    auto [window, label, used, resets] = *c.expect;
    EXPECT_EQ(q[0].window, window);
    EXPECT_EQ(q[0].label, label);
    EXPECT_EQ(q[0].seconds, c.window["windowDurationMins"].get<int64_t>() * 60);
    EXPECT_EQ(q[0].used, used);
    EXPECT_EQ(q[0].resets_at, resets);
  }
  EXPECT_TRUE(agent::codex_quotas(nullptr).empty());
}

TEST(Quotas, OutOfRangeNumbersStayInRange) {
  constexpr auto top = std::numeric_limits<int64_t>::max();
  constexpr auto bottom = std::numeric_limits<int64_t>::min();
  struct Case {
    json minutes, resets;
    int64_t seconds;
    std::optional<int64_t> resets_at;
  } cases[] = {
      {top, top, top, top},
      {bottom, bottom, bottom, bottom},
      {top / 60 + 1, top / 1000 + 1, top, top},
      {top / 60, -(top / 1000) - 1, top / 60 * 60, bottom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes.dump() + " " + c.resets.dump());
    auto codex = agent::codex_quotas(
        {{"primary", {{"windowDurationMins", c.minutes}, {"usedPercent", 1}, {"resetsAt", c.resets}}}});
    ASSERT_EQ(codex.size(), 1u);
    EXPECT_EQ(codex[0].seconds, c.seconds);
    EXPECT_EQ(codex[0].resets_at, c.resets_at);
    auto claude = agent::claude_quotas(
        {{"unifiedWindows", {{"seven_day", {{"utilization", 0.5}, {"resetsAt", c.resets}}}}}});
    ASSERT_EQ(claude.size(), 1u);
    EXPECT_EQ(claude[0].resets_at, c.resets_at);
  }
}

// ---- The command ----

TEST(ClaudeArgs, OwnToolTimeoutReplacesAnInheritedOne) {
  proc::Options whole;
  whole.env = {"A=1", "MCP_TOOL_TIMEOUT=5000", "MCP_TOOL_TIMEOUT_X=2", "MCP_TOOL_TIMEOUT=7"};
  EXPECT_THAT(*agent::claude_args(whole).env,
              ::testing::ElementsAre("A=1", "MCP_TOOL_TIMEOUT_X=2", "MCP_TOOL_TIMEOUT=86400000"));
  proc::Options changes;
  changes.env_changes = {{"MCP_TOOL_TIMEOUT", "5000"}, {"B", "2"}};
  EXPECT_THAT(agent::claude_args(changes).env_changes,
              ::testing::ElementsAre(std::pair<std::string, std::optional<std::string>>{"B", "2"},
                                     std::pair<std::string, std::optional<std::string>>{
                                         "MCP_TOOL_TIMEOUT", "86400000"}));
}

// ---- Drivers against the fake ----

class Drivers : public ::testing::Test, public test::AppFixture {
 public:
  Drivers() : AppFixture("tovo-drivers") { open(); }
  ~Drivers() override {
    app.reset();
    EXPECT_FALSE(test::prompt_files_left(data));
  }

  Model model(const char* protocol, std::string effort = "") {
    return test::subscription(protocol, std::move(effort));
  }

  // Every event until Done or an error (its text as the last element).
  std::vector<json> drain(agent::Driver& d) {
    std::vector<json> out;
    try {
      for (;;) {
        auto e = d.next({});
        if (!e) break;
        out.push_back(describe(*e));
        if (std::holds_alternative<agent::event::Done>(*e)) break;
      }
    } catch (const std::exception& e) {
      out.push_back(error_text(e));
    }
    return out;
  }

  static json describe(const DriverEvent& e) {
    return std::visit(
        [](const auto& v) -> json {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, agent::event::Text>) return {{"text", v.text}};
          if constexpr (std::is_same_v<T, agent::event::Break>) return "break";
          if constexpr (std::is_same_v<T, agent::event::Call>)
            return {{"call", v.call.id}, {"name", v.call.name}, {"args", v.call.args}, {"reply_to", v.reply_to}};
          if constexpr (std::is_same_v<T, agent::event::Reply>)
            return {{"reply", v.reply.id.value_or("")},
                    {"in", v.reply.input ? json(*v.reply.input) : json()},
                    {"out", v.reply.output ? json(*v.reply.output) : json()}};
          if constexpr (std::is_same_v<T, agent::event::Quotas>) return {{"quotas", v.quotas.size()}};
          return "done";
        },
        e);
  }

  test::FakeAgent fake{tmp.path / "fake"};
};

json stream_event(json ev, json parent = nullptr) {
  json l = {{"type", "stream_event"}, {"event", std::move(ev)}};
  if (!parent.is_null()) l["parent_tool_use_id"] = parent;
  return l;
}

TEST_F(Drivers, ClaudeCommandLineStartAndPromptFile) {
  for (std::string effort : {"", "high"}) {
    SCOPED_TRACE(effort);
    fake.play(*app, "claude", {"<read>", "<read>", line({{"type", "result"}, {"subtype", "success"}})});
    auto d = std::make_optional(
        agent::Driver::start(*app, model("claude", effort), "система", "вопрос", {}, {}));
    auto file = d->claude()->prompt_file();
    EXPECT_EQ(file.parent_path(), data / "agent");
    EXPECT_THAT(file.filename().string(), ::testing::MatchesRegex("[0-9a-f]{32}\\.txt"));
    EXPECT_EQ(test::slurp(file), "система");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(drain(*d), ::testing::ElementsAre("done"));
    std::vector<std::string> argv = {
        "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
        "--include-partial-messages", "--tools", "", "--strict-mcp-config", "--setting-sources",
        "", "--disable-slash-commands", "--no-session-persistence", "--mcp-config",
        R"({"mcpServers":{"tovo":{"type":"sdk","name":"tovo"}}})", "--allowedTools",
        "mcp__tovo__*", "--model", "m-1", "--system-prompt-file", file.string()};
    if (!effort.empty()) argv.insert(argv.end(), {"--effort", "high"});
    EXPECT_EQ(fake.args(), argv);
    EXPECT_THAT(fake.env(), ::testing::HasSubstr("MCP_TOOL_TIMEOUT=86400000\n"));
    EXPECT_EQ(test::slurp(fs::path(fake.log().string() + ".cwd")), (data / "agent").string() + "\n");
    auto got = fake.received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].dump(),
              R"({"request":{"sdkMcpServers":["tovo"],"subtype":"initialize"},"request_id":"start","type":"control_request"})");
    EXPECT_EQ(got[1].dump(),
              R"({"message":{"content":"вопрос","role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user"})");
    d.reset();
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(Drivers, ClaudeControlChannelAndEvents) {
  auto control = [](json id, json message) {
    json request = {{"subtype", "mcp_message"}, {"server_name", "tovo"}};
    if (!message.is_null()) request["message"] = std::move(message);
    return line({{"type", "control_request"}, {"request_id", std::move(id)}, {"request", request}});
  };
  fake.play(*app, "claude",
            {"<read>", "<read>", "not json",
             line({{"type", "control_response"}, {"response", {{"subtype", "success"}}}}),
             control("r1", {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                            {"params", {{"protocolVersion", "2025-06-18"}}}}),
             "<read>",
             control("r2", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}}), "<read>",
             control("r3", {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}), "<read>",
             control("r4", {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}), "<read>",
             control("r5", nullptr), "<read>",
             control("r6", {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
                            {"params", {{"name", "read_file"}, {"arguments", {{"path", "a"}}},
                                        {"_meta", {{"claudecode/toolUseId", "toolu_1"}}}}}}),
             "<read>",
             control("r7", {{"jsonrpc", "2.0"}, {"id", 4}, {"method", "tools/call"},
                            {"params", {{"name", "x"}}}}),
             "<read>",
             line(stream_event({{"type", "message_stop"}})),
             line(stream_event({{"type", "message_start"},
                                {"message", {{"id", "msg_1"},
                                             {"usage", {{"input_tokens", 10},
                                                        {"cache_creation_input_tokens", 2},
                                                        {"cache_read_input_tokens", 3}}}}}})),
             line(stream_event({{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "При"}}}})),
             line(stream_event({{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "вет"}}}}, "toolu_0")),
             line(stream_event({{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "вет"}}}})),
             line(stream_event({{"type", "message_delta"}, {"usage", {{"output_tokens", 12}}}})),
             line(stream_event({{"type", "message_stop"}})),
             line({{"type", "rate_limit_event"}, {"rate_limit_info", {{"status", "allowed"}}}}),
             line({{"type", "rate_limit_event"},
                   {"rate_limit_info", {{"unifiedWindows", {{"five_hour", {{"utilization", 0.5}}}}}}}}),
             line({{"type", "result"}, {"subtype", "success"}, {"is_error", false}})});
  std::vector<ToolDef> tools = {{"read_file", "Читает файл", {{"type", "object"}}}};
  auto d = agent::Driver::start(*app, model("claude"), "s", "p", {}, tools);
  std::vector<json> events;
  for (;;) {
    auto e = d.next({});
    ASSERT_TRUE(e);
    events.push_back(describe(*e));
    if (auto* call = std::get_if<agent::event::Call>(&*e))
      d.answer(call->reply_to, call->call.name == "x" ? "нельзя" : "содержимое", call->call.name != "x", {});
    if (std::holds_alternative<agent::event::Done>(*e)) break;
  }
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0], json({{"call", "toolu_1"}, {"name", "read_file"}, {"args", {{"path", "a"}}}, {"reply_to", {"r6", 3}}}));
  EXPECT_THAT(events[1]["call"].get<std::string>(), ::testing::MatchesRegex("call_[0-9a-f]{32}"));
  EXPECT_EQ(events[1]["args"], nullptr);
  EXPECT_EQ(events[2], "break");
  EXPECT_EQ(events[3], json({{"text", "При"}}));
  EXPECT_EQ(events[4], json({{"text", "вет"}}));
  EXPECT_EQ(events[5], json({{"reply", "msg_1"}, {"in", 15}, {"out", 12}}));
  EXPECT_EQ(events[6], json({{"quotas", 1}}));
  EXPECT_EQ(events[7], "done");

  auto got = fake.received();
  ASSERT_EQ(got.size(), 9u);
  auto mcp = [&](size_t i) { return got[i]["response"]["response"]["mcp_response"]; };
  EXPECT_EQ(mcp(2).dump(), R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"tovo","version":"0.2.0"}}})");
  EXPECT_EQ(got[2]["response"]["request_id"], "r1");
  EXPECT_EQ(mcp(3)["result"]["protocolVersion"], nullptr);
  EXPECT_EQ(mcp(4)["result"].dump(), R"({"tools":[{"description":"Читает файл","inputSchema":{"type":"object"},"name":"read_file"}]})");
  EXPECT_EQ(mcp(5).dump(), R"({"id":null,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(got[6].dump(), R"({"response":{"error":"Не поддерживается","request_id":"r5","subtype":"error"},"type":"control_response"})");
  EXPECT_EQ(got[7].dump(), R"({"response":{"request_id":"r6","response":{"mcp_response":{"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"содержимое","type":"text"}],"isError":false}}},"subtype":"success"},"type":"control_response"})");
  EXPECT_EQ(mcp(8)["result"]["isError"], true);
  EXPECT_EQ(mcp(8)["result"]["content"][0]["text"], "нельзя");
}

TEST_F(Drivers, ClaudeResultsAndPictures) {
  struct Case {
    json result;
    std::string expect;
  } cases[] = {
      {{{"type", "result"}, {"subtype", "success"}, {"is_error", true}, {"result", "API Error: 401"}},
       "Вход в Claude закончился. Войдите снова: Настройки → Модели → Добавить модель"},
      {{{"type", "result"}, {"subtype", "error_during_execution"}, {"errors", {"сбой"}}}, "Claude: сбой"},
      {{{"type", "result"}, {"is_error", true}}, "Claude: null"},
      {{{"type", "result"}, {"subtype", "error_max_turns"}}, "Claude: \"error_max_turns\""},
  };
  for (const auto& c : cases) {
    fake.play(*app, "claude", {"<read>", "<read>", line(c.result)});
    auto d = agent::Driver::start(*app, model("claude"), "s", "p", {}, {});
    EXPECT_THAT(drain(d), ::testing::ElementsAre(c.expect));
  }
  // Pictures: base64 data URLs become image blocks after the text; others are left out.
  fake.play(*app, "claude", {"<read>", "<read>", "<exit>"});
  auto d = agent::Driver::start(
      *app, model("claude"), "s", "p",
      {Image{"data:image/png;base64,AAA", "/x.png"}, Image{"https://e/x.png", std::nullopt}}, {});
  EXPECT_THAT(drain(d).back().get<std::string>(), ::testing::StartsWith("Программа провайдера закрылась"));
  EXPECT_EQ(fake.received()[1]["message"]["content"].dump(),
            R"([{"text":"p","type":"text"},{"source":{"data":"AAA","media_type":"image/png","type":"base64"},"type":"image"}])");
  fake.play(*app, "claude", {"<read>", "<read>", "<exit>"});
  d = agent::Driver::start(*app, model("claude"), "s", "p", {Image{"file:x", std::nullopt}}, {});
  drain(d);
  EXPECT_EQ(fake.received()[1]["message"]["content"].dump(), R"([{"text":"p","type":"text"}])");
}

TEST_F(Drivers, ClaudeProgramMissingOrNotStarting) {
  app->store.set_setting("claude_path", "");
  std::string path = std::getenv("PATH");
  std::string home = std::getenv("HOME");
  ::setenv("PATH", "/nonexistent", 1);
  ::setenv("HOME", tmp.path.c_str(), 1);
  auto missing = failure([&] { agent::Driver::start(*app, model("claude"), "s", "p", {}, {}); });
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  if (!fs::exists("/usr/local/bin/claude") && !fs::exists("/opt/homebrew/bin/claude")) {
    EXPECT_EQ(missing, "Программа Claude Code не установлена");
  }
  // A program that cannot be executed leaves no prompt file behind.
  test::write(tmp.path / "claude", "not a program");
  fs::permissions(tmp.path / "claude", fs::perms::owner_read | fs::perms::owner_write);
  app->store.set_setting("claude_path", (tmp.path / "claude").string());
  EXPECT_THAT(failure([&] { agent::Driver::start(*app, model("claude"), "s", "p", {}, {}); }),
              ::testing::StartsWith("Программа провайдера не запустилась: "));
  EXPECT_FALSE(test::prompt_files_left(data));
}

// ---- Codex ----

json response(json id, json result) { return {{"id", std::move(id)}, {"result", std::move(result)}}; }
json note(const char* method, json params) { return {{"method", method}, {"params", std::move(params)}}; }

TEST_F(Drivers, CodexStartsAThreadAndATurn) {
  for (std::string effort : {"", "high"}) {
    fake.play(*app, "codex",
              {"<read>", line(note("early", {{"n", 1}})), line(response(1, {{"any", "shape"}})),
               "<read>", "<read>", line(note("middle", {{"n", 2}})),
               line(response(2, {{"thread", {{"id", "th1"}}}})), "<read>",
               line(response(3, {{"turn", {{"id", "tu1"}}}}))});
    std::vector<ToolDef> tools = {{"read_file", "Читает", {{"type", "object"}}}};
    auto codex = agent::Codex::start(
        *app, model("codex", effort), "система", "вопрос",
        {Image{"data:image/png;base64,AA", std::nullopt}, Image{"data:image/png;base64,BB", "/p.png"}},
        tools);
    EXPECT_EQ(codex.last_id(), 3u);
    EXPECT_EQ(codex.turn_id(), "tu1");
    EXPECT_EQ((*codex.event())["method"], "early");
    EXPECT_EQ((*codex.event())["method"], "middle");
    auto got = fake.received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].dump(), R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"tovo-code","title":"Tovo Code","version":"0.2.0"}}})");
    EXPECT_EQ(got[1].dump(), R"({"method":"initialized"})");
    EXPECT_EQ(got[2]["id"], 2);
    EXPECT_EQ(got[2]["params"].dump(),
              json({{"approvalPolicy", "never"}, {"baseInstructions", "система"},
                    {"cwd", (data / "agent").string()},
                    {"dynamicTools", {{{"type", "function"}, {"name", "read_file"}, {"description", "Читает"}, {"inputSchema", {{"type", "object"}}}}}},
                    {"environments", json::array()}, {"ephemeral", true}, {"model", "m-1"},
                    {"sandbox", "read-only"}}).dump());
    json turn = {{"threadId", "th1"},
                 {"input", {{{"type", "text"}, {"text", "вопрос"}, {"text_elements", json::array()}},
                            {{"type", "localImage"}, {"path", "/p.png"}}}}};
    if (!effort.empty()) turn["effort"] = effort;
    EXPECT_EQ(got[3]["id"], 3);
    EXPECT_EQ(got[3]["method"], "turn/start");
    EXPECT_EQ(got[3]["params"], turn);
    auto args = fake.args();
    ASSERT_EQ(args.size(), 39u);
    EXPECT_EQ(args[0], "app-server");
    EXPECT_EQ(args[1], "--disable");
    EXPECT_EQ(args[2], "shell_tool");
    EXPECT_EQ(args[34], "worktrees");
    EXPECT_EQ(args[36], R"(web_search="disabled")");
    EXPECT_EQ(args[38], "project_doc_max_bytes=0");
    EXPECT_THAT(fake.env(), ::testing::HasSubstr("CODEX_HOME=" + (data / "codex").string() + "\n"));
  }
}

TEST_F(Drivers, CodexCallEdges) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string expect;
  } cases[] = {
      {"an id of text does not answer", {"<read>", line(response("1", {})), "<hang>"},
       "Codex не ответил за минуту"},
      {"a request with the same id is parked",
       {"<read>", line({{"id", 1}, {"method", "x"}, {"params", {}}}), "<hang>"},
       "Codex не ответил за минуту"},
      {"an error of null", {"<read>", line({{"id", 1}, {"error", nullptr}})}, "ChatGPT: запрос отклонён"},
      {"an error without message", {"<read>", line({{"id", 1}, {"error", {{"code", 1}}}})}, "ChatGPT: запрос отклонён"},
      {"an error", {"<read>", line({{"id", 1}, {"error", {{"message", "Not logged in"}}}})},
       "Вход в ChatGPT закончился. Войдите снова: Настройки → Модели → Добавить модель"},
      {"the program ends", {"<read>", "<err>boom", "<exit>"}, "Программа провайдера закрылась раньше ответа: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.play(*app, "codex", c.steps);
    // Only a program that hangs meets the short limit; one that answers gets all the time a
    // busy machine needs to start it.
    bool hangs = c.steps.back() == "<hang>";
    auto started = Clock::now();
    EXPECT_EQ(failure([&] { agent::Codex::open(*app, {}, hangs ? 300ms : test::kLong); }), c.expect);
    EXPECT_LT(Clock::now() - started, test::kPrompt);
  }
  // A response without result gives null; wait drops other notifications.
  fake.play(*app, "codex", {"<read>", line({{"id", 1}}), "<read>", "<read>",
                            line(note("account/rateLimits/updated", {})),
                            line({{"method", "account/login/completed"}}), line(response(2, 7))});
  auto codex = agent::Codex::open(*app);
  EXPECT_EQ(codex.call("model/list", {}), 7);
  EXPECT_EQ(codex.wait("account/login/completed"), nullptr);
}

TEST_F(Drivers, CodexEvents) {
  auto delta = [](json item, const char* text) {
    json p = {{"delta", text}};
    if (!item.is_null()) p["itemId"] = item;
    return line(note("item/agentMessage/delta", p));
  };
  auto usage = [](int in, int out) {
    return line(note("thread/tokenUsage/updated",
                     {{"tokenUsage", {{"last", {{"inputTokens", in}, {"outputTokens", out}}}}}}));
  };
  auto start = std::vector<std::string>{"<read>", line(response(1, {})), "<read>", "<read>",
                                        line(response(2, {})), "<read>",
                                        line(response(3, {{"turn", {{"id", "T"}}}}))};
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<json> expect;
  } cases[] = {
      {"deltas of items",
       {delta(nullptr, "0"), delta("A", "1"), delta("A", "2"), delta("B", "3"),
        line(note("item/started", {{"item", {{"type", "reasoning"}}}})),
        line(note("other", {})), usage(5, 6), usage(7, 8),
        line(note("account/rateLimits/updated",
                  {{"rateLimits", {{"primary", {{"windowDurationMins", 300}, {"usedPercent", 9}}}}}})),
        line(note("account/rateLimits/updated", {{"rateLimits", nullptr}})),
        line({{"id", "c1"}, {"method", "item/tool/call"},
              {"params", {{"callId", "k"}, {"tool", "read_file"}, {"arguments", {{"a", 1}}}}}}),
        line(note("turn/completed", {{"turn", {{"status", "completed"}}}}))},
       {json{{"text", "0"}}, "break", json{{"text", "1"}}, json{{"text", "2"}}, "break",
        json{{"text", "3"}}, json{{"reply", "T-1"}, {"in", 5}, {"out", 6}},
        json{{"reply", "T-2"}, {"in", 7}, {"out", 8}}, json{{"quotas", 1}},
        json{{"call", "k"}, {"name", "read_file"}, {"args", {{"a", 1}}}, {"reply_to", "c1"}}, "done"}},
      {"a refused item", {line(note("item/started", {{"item", {{"type", "commandExecution"}}}}))},
       {"Codex попытался действовать в обход Tovo Code и остановлен. Обновите Tovo Code"}},
      {"a failed turn without error", {line(note("turn/completed", {{"turn", {{"status", "failed"}}}}))},
       {"ChatGPT: ответ прерван "}},
      {"a failed turn", {line(note("turn/completed", {{"turn", {{"status", "failed"}, {"error", {{"message", "сбой"}, {"codexErrorInfo", "other"}}}}}}))},
       {"ChatGPT: сбой other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto steps = start;
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    steps.push_back("<hang>");
    fake.play(*app, "codex", steps);
    auto d = agent::Driver::start(*app, model("codex"), "s", "p", {}, {});
    EXPECT_EQ(drain(d), c.expect);
  }
  // A request of the program other than a tool call is refused and reading goes on; a tool
  // call is answered with its id as received.
  auto steps = start;
  steps.insert(steps.end(), {line({{"id", 9}, {"method", "item/commandExecution/requestApproval"}, {"params", {}}}),
                             "<read>", line({{"id", 0}, {"method", "item/tool/call"}, {"params", {{"callId", "c"}, {"tool", "t"}}}}),
                             "<read>", line(note("turn/completed", {{"turn", {{"status", "completed"}}}}))});
  fake.play(*app, "codex", steps);
  auto d = agent::Driver::start(*app, model("codex"), "s", "p", {}, {});
  auto e = d.next({});
  ASSERT_TRUE(e);
  auto* call = std::get_if<agent::event::Call>(&*e);
  ASSERT_TRUE(call);
  d.answer(call->reply_to, "ответ", false, {});
  EXPECT_THAT(drain(d), ::testing::ElementsAre("done"));
  auto got = fake.received();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[4].dump(), R"({"error":{"code":-32601,"message":"Не поддерживается"},"id":9})");
  EXPECT_EQ(got[5].dump(), R"({"id":0,"result":{"contentItems":[{"text":"ответ","type":"inputText"}],"success":false}})");
}

TEST_F(Drivers, StartRefusesLocalOnlyAndUnknownProtocols) {
  fake.play(*app, "claude", {"<hang>"});
  app->set_local_only(true);
  EXPECT_EQ(failure([&] { agent::Driver::start(*app, model("claude"), "s", "p", {}, {}); }),
            "Включён режим «Только на этом ПК»: модели подписки недоступны");
  EXPECT_FALSE(fs::exists(fake.log()));
  app->set_local_only(false);
  EXPECT_EQ(failure([&] { agent::Driver::start(*app, model("gemini"), "s", "p", {}, {}); }),
            "Неизвестный вход: gemini");
}

}  // namespace
}  // namespace tovo
