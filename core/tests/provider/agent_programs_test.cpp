// The real Claude Code and Codex programs (installed by scripts/setup) driven through the
// subscription model check, each pointed at the scripted model service on 127.0.0.1.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/agent.h"
#include "provider/driver.h"
#include "support/agents.h"
#include "support/app.h"
#include "support/model_service.h"
#include "support/procs.h"
#include "support/support.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::ModelService;

// The Anthropic stream as the real API writes it: each event named on an "event:" line,
// every content block closed before the message's end.
std::vector<std::string> named(const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  int open_block = -1;
  for (const auto& c : chunks) {
    auto data = json::parse(c.substr(6));
    auto type = data["type"].get<std::string>();
    if (type == "content_block_start" || type == "message_delta") {
      if (open_block >= 0)
        out.push_back(fmt::format("event: content_block_stop\ndata: {}\n\n",
                                  json({{"type", "content_block_stop"}, {"index", open_block}}).dump()));
      open_block = type == "content_block_start" ? data["index"].get<int>() : -1;
    }
    out.push_back(fmt::format("event: {}\n{}", type, c));
  }
  return out;
}

bool mentions(const ModelService::Request& r, std::string_view text) {
  return r.body.find(text) != std::string::npos;
}

class Programs : public ::testing::Test, public test::AppFixture {
 public:
  // The programs reach the test's service directly (a loopback address); whatever else they
  // would fetch (Claude Code asks its vendor for the signed-in account's profile) goes to a
  // proxy at a loopback port where nothing listens, so it never leaves this machine.
  Programs() : AppFixture("tovo-programs") {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
      ::setenv(name, "http://127.0.0.1:9", 1);
    for (const char* name : {"NO_PROXY", "no_proxy"}) ::setenv(name, "127.0.0.1,localhost,::1", 1);
    open();
  }
  ~Programs() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(name);
    app.reset();
    EXPECT_FALSE(test::prompt_files_left(data));
    if (program) {
      EXPECT_TRUE(test::eventually([&] { return test::processes_with(program->string()).empty(); }));
    }
  }

  Model model(const char* protocol) {
    auto m = test::subscription(protocol);
    m.model = std::string(protocol) == "claude" ? "claude-sonnet-4-5" : "gpt-5";
    return m;
  }

  // Claude Code with a signed-in home and the service as its API.
  bool claude() {
    program = test::claude_program();
    if (!program) return false;
    auto home = tmp.path / "home";
    fs::create_directories(home / ".claude");
    test::write(home / ".claude/.credentials.json",
                json({{"claudeAiOauth", {{"accessToken", "sk-ant-oat01-test"}, {"refreshToken", "r"},
                                         {"expiresAt", 4102444800000}, {"scopes", {"user:inference", "user:profile"}},
                                         {"subscriptionType", "max"}}}}).dump());
    auto wrapper = tmp.path / "claude";
    test::write(wrapper, fmt::format("#!/bin/sh\nexport ANTHROPIC_BASE_URL=http://127.0.0.1:{}\n"
                                     "export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n"
                                     "export HOME='{}'\nexec '{}' \"$@\"\n",
                                     service.port(), home.string(), program->string()));
    fs::permissions(wrapper, fs::perms::owner_all);
    app->store.set_setting("claude_path", wrapper.string());
    return true;
  }

  // Codex with its own home whose configuration names the service.
  bool codex() {
    program = test::codex_program();
    if (!program) return false;
    auto home = tmp.path / "codex-home";
    fs::create_directories(home);
    test::write(home / "config.toml",
                fmt::format("model_provider = \"mock\"\n\n[model_providers.mock]\nname = \"mock\"\n"
                            "base_url = \"http://127.0.0.1:{}/v1\"\nwire_api = \"responses\"\n"
                            "request_max_retries = 0\nstream_max_retries = 0\n",
                            service.port()));
    ::setenv("TOVO_CODEX_HOME", home.c_str(), 1);
    app->store.set_setting("codex_path", program->string());
    return true;
  }

  // Claude's answers: a get_time call while no tool result was sent (when `call`), else text.
  void claude_answers(bool call, std::string text = "12:30") {
    service.script([this, call, text](const ModelService::Request& r) -> ModelService::Answer {
      if (!r.path.ends_with("/v1/messages")) return {.status = 404};
      auto id = fmt::format("msg_{}", ++count);
      bool tool = call && mentions(r, "mcp__tovo__get_time") && !mentions(r, "tool_result");
      test::Streamed s{.id = id, .usage = std::pair{10, 7}};
      if (tool)
        s.calls.push_back({"toolu_" + std::to_string(count), "mcp__tovo__get_time", R"({"city":"Москва"})"});
      else
        s.pieces = {text};
      auto chunks = test::anthropic_stream(s);
      chunks[0] = test::sse({{"type", "message_start"},
                             {"message", {{"id", id}, {"type", "message"}, {"role", "assistant"},
                                          {"model", "claude-sonnet-4-5"}, {"content", json::array()},
                                          {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                          {"usage", {{"input_tokens", 10}, {"cache_creation_input_tokens", 2},
                                                     {"cache_read_input_tokens", 3}, {"output_tokens", 1}}}}}});
      auto headers = test::anthropic_limits(0.25, 0.5, 1900000000);
      headers.emplace("request-id", "req_" + id);
      return {.headers = headers, .chunks = named(chunks)};
    });
  }

  void codex_answers(bool call, std::string text = "12:30") {
    service.script([this, call, text](const ModelService::Request& r) -> ModelService::Answer {
      if (r.method == "GET" && r.path.ends_with("/models"))
        return {.chunks = {R"({"models":[]})"}};
      if (!r.path.ends_with("/responses")) return {.status = 404};
      ++count;
      bool tool = call && mentions(r, "get_time") && !mentions(r, "function_call_output");
      test::Streamed s{.id = fmt::format("resp_{}", count), .usage = std::pair{20, 5}};
      if (tool)
        s.calls.push_back({fmt::format("call_{}", count), "get_time", R"({"city":"Москва"})"});
      else
        s.pieces = {text};
      auto headers = test::codex_limits(12.4, 40.6, 1900000000);
      headers.emplace("content-type", "text/event-stream");
      return {.headers = headers, .chunks = test::responses_stream(s)};
    });
  }

  std::vector<std::pair<std::string, int64_t>> usage_rows(const Model& m) {
    return app->store.all("SELECT source, input FROM usage WHERE model_id=?1 ORDER BY rowid", {m.id},
                          [](const Row& r) { return std::pair{r.text(0), r.int64(1)}; });
  }

  ModelService service;
  std::optional<fs::path> program;
  int count = 0;
};

TEST_F(Programs, ClaudeCodeCallsTheToolThroughTheControlChannel) {
  if (!claude()) GTEST_SKIP() << "Claude Code is not installed (scripts/setup)";
  claude_answers(true);
  auto m = model("claude");
  auto caps = agent::check(*app, m);
  EXPECT_EQ(caps.chat, true);
  EXPECT_EQ(caps.tools, true);
  EXPECT_EQ(caps.vision, std::nullopt);
  auto rows = usage_rows(m);
  ASSERT_GE(rows.size(), 2u);
  for (const auto& [source, input] : rows) {
    EXPECT_EQ(source, "check");
    EXPECT_EQ(input, 15);
  }
}

TEST_F(Programs, ClaudeCodePlainAndBlankAnswers) {
  if (!claude()) GTEST_SKIP() << "Claude Code is not installed (scripts/setup)";
  claude_answers(false);
  EXPECT_EQ(agent::check(*app, model("claude")).tools, false);
  claude_answers(false, "  ");
  try {
    agent::check(*app, model("claude"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Модель приняла запрос, но не ответила");
  }
}

TEST_F(Programs, CodexCallsTheDynamicToolAndReportsItsLimits) {
  if (!codex()) GTEST_SKIP() << "Codex is not installed (scripts/setup)";
  codex_answers(true);
  auto m = model("codex");
  auto caps = agent::check(*app, m);
  EXPECT_EQ(caps.chat, true);
  EXPECT_EQ(caps.tools, true);
  auto rows = usage_rows(m);
  EXPECT_FALSE(rows.empty());
  auto quotas = usage::quotas(app->store, m.account, now_ms());
  ASSERT_EQ(quotas.size(), 2u);
  EXPECT_EQ(quotas[0].quota.window, "5h");
  EXPECT_EQ(quotas[1].quota.window, "7d");
}

TEST_F(Programs, CodexPlainAnswer) {
  if (!codex()) GTEST_SKIP() << "Codex is not installed (scripts/setup)";
  codex_answers(false);
  EXPECT_EQ(agent::check(*app, model("codex")).tools, false);
}

}  // namespace
}  // namespace tovo
