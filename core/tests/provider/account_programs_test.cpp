// Subscription accounts with the real Claude Code and Codex (installed by scripts/setup),
// each in a home of its own inside the test's folder and started without a network of its
// own: nothing it does reaches past this machine. Codex's sign-in listens on a fixed port,
// so these tests never run in parallel with each other.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/accounts.h"
#include "support/agents.h"
#include "support/app.h"
#include "support/procs.h"
#include "support/support.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Programs : public ::testing::Test, public test::AppFixture {
 public:
  Programs() : AppFixture("tovo-account-programs") {
    ::unsetenv("TOVO_CODEX_HOME");
    open();
  }
  ~Programs() override {
    app.reset();
    ::unsetenv("TOVO_CODEX_HOME");
    if (program) {
      EXPECT_TRUE(test::eventually([&] { return test::processes_with(program->string()).empty(); }));
    }
  }

  // The program behind a wrapper that gives it its home and no network; `exports` are
  // extra shell lines.
  void wrap(std::string_view id, std::string exports = "") {
    // Started through a link of this test's own, so the checks for what is left running
    // never see another test's run of the same program.
    auto link = tmp.path / fmt::format("{}-program", id);
    if (!fs::is_symlink(link)) fs::create_symlink(*program, link);
    program = link;
    auto wrapper = tmp.path / fmt::format("{}-wrapper", id);
    test::write(wrapper, fmt::format("#!/bin/sh\nexport HOME='{}'\n"
                                     "export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n{}"
                                     "exec bwrap --unshare-net --dev-bind / / '{}' \"$@\"\n",
                                     home.string(), exports, program->string()));
    fs::permissions(wrapper, fs::perms::owner_all);
    app->store.set_setting(fmt::format("{}_path", id), wrapper.string());
  }

  bool claude(std::string exports = "") {
    program = test::claude_program();
    if (!program) return false;
    fs::create_directories(home);
    wrap("claude", std::move(exports));
    return true;
  }
  void credentials() {
    test::write(home / ".claude/.credentials.json",
                json({{"claudeAiOauth", {{"accessToken", "sk-ant-oat01-test"}, {"refreshToken", "r"},
                                         {"expiresAt", 4102444800000}, {"scopes", {"user:inference", "user:profile"}},
                                         {"subscriptionType", "max"}}}}).dump());
  }

  bool codex() {
    program = test::codex_program();
    if (!program) return false;
    fs::create_directories(tmp.path / "codex-home");
    ::setenv("TOVO_CODEX_HOME", (tmp.path / "codex-home").c_str(), 1);
    fs::create_directories(home);
    wrap("codex");
    return true;
  }

  account::Login login() {
    return app->login.with([](const std::optional<account::Login>& l) {
      return l ? *l : account::Login{"", "", "none", {}, nullptr, false, {}};
    });
  }

  fs::path home = tmp.path / "home";
  std::optional<fs::path> program;
};

TEST_F(Programs, ClaudeStatus) {
  if (!claude()) GTEST_SKIP() << "Claude Code is not installed (scripts/setup)";
  using Reading = std::pair<std::string, std::string>;
  EXPECT_EQ(account::status(*app, "claude"), Reading());
  credentials();
  EXPECT_EQ(account::status(*app, "claude"), Reading("аккаунт без почты", "max"));
  test::write(home / ".claude.json", json({{"oauthAccount", {{"emailAddress", "a@b.example"}}}}).dump());
  EXPECT_EQ(account::status(*app, "claude"), Reading("a@b.example", "max"));
  auto list = json(account::all(*app));
  EXPECT_EQ(list[0]["logged_in"], true);
  EXPECT_EQ(list[0]["email"], "a@b.example");
  // Signed in with a key, not with the subscription.
  wrap("claude", "export ANTHROPIC_API_KEY=sk-ant-api03-test\n");
  EXPECT_EQ(account::status(*app, "claude"), Reading());
}

TEST_F(Programs, ClaudeOffersItsModels) {
  if (!claude()) GTEST_SKIP() << "Claude Code is not installed (scripts/setup)";
  credentials();
  auto offered = account::models(*app, "claude");
  ASSERT_FALSE(offered.empty());
  for (const auto& o : offered) {
    EXPECT_NE(o.model, "default");
    EXPECT_FALSE(o.name.empty());
  }
}

TEST_F(Programs, ClaudeSignInFailsItsTokenExchange) {
  if (!claude()) GTEST_SKIP() << "Claude Code is not installed (scripts/setup)";
  EXPECT_EQ(account::login(app, "claude").dump(), R"({"open":false,"url":""})");
  ASSERT_TRUE(test::eventually([&] { return !login().url.empty(); }));
  EXPECT_THAT(login().url, StartsWith("https://claude.ai/oauth/authorize?"));
  account::code(*app, "a-code#a-state");
  ASSERT_TRUE(test::eventually([&] { return !login().pending; }));
  auto error = login().error;
  EXPECT_THAT(error, StartsWith("Вход не завершён. "));
  EXPECT_GT(error.size(), std::string("Вход не завершён. ").size()) << error;
  EXPECT_EQ(json(account::all(*app))[0]["error"], error);
}

TEST_F(Programs, CodexStatusModelsAndSignIn) {
  if (!codex()) GTEST_SKIP() << "Codex is not installed (scripts/setup)";
  EXPECT_EQ(account::status(*app, "codex"), (std::pair<std::string, std::string>()));
  auto offered = account::models(*app, "codex");
  ASSERT_FALSE(offered.empty());
  bool efforts = false;
  for (const auto& o : offered) efforts = efforts || !o.efforts.empty();
  EXPECT_TRUE(efforts);
  EXPECT_EQ(test::outcome([&] { account::connect(*app, "codex", {offered[0].model}); }),
            "Сначала войдите в ChatGPT");

  auto started = account::login(app, "codex");
  EXPECT_EQ(started["open"], true);
  EXPECT_THAT(started["url"].get<std::string>(), StartsWith("https://auth.openai.com/"));
  EXPECT_TRUE(login().pending);
  ASSERT_FALSE(test::processes_with(program->string()).empty());
  account::cancel(*app);
  EXPECT_TRUE(test::processes_with(program->string()).empty());
  EXPECT_EQ(login().error, "none");
  // The port the sign-in listened on is free again for the next one.
  started = account::login(app, "codex");
  EXPECT_EQ(started["open"], true);
}

}  // namespace
}  // namespace tovo
