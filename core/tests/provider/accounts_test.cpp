// Subscription accounts against scripted fake programs: the program lookup and the
// environment it is started with, the Codex home, the status readings, the browser sign-in
// of both programs, the offered models, connecting and removing them, and the failures the
// real programs cannot be made to show.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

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
using test::line;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string local_only_text =
    "Включён режим «Только на этом ПК»: вход через браузер и модели подписки недоступны";

json response(json id, json result) { return {{"id", std::move(id)}, {"result", std::move(result)}}; }
json note(const char* method, json params) { return {{"method", method}, {"params", std::move(params)}}; }

// The handshake of the app-server, then one answer per request.
std::vector<std::string> app_server(const std::vector<json>& results) {
  std::vector<std::string> steps = {"<read>", line(response(1, {})), "<read>"};
  int id = 2;
  for (const auto& r : results) {
    steps.push_back("<read>");
    steps.push_back(r.contains("error") ? line({{"id", id}, {"error", r["error"]}}) : line(response(id, r)));
    ++id;
  }
  return steps;
}

std::string changed(const char* what) { return fmt::format(R"({{"type":"changed","what":"{}"}})", what); }

class Accounts : public ::testing::Test, public test::AppFixture {
 public:
  Accounts() : AppFixture("tovo-accounts"), claude(tmp.path / "claude"), codex(tmp.path / "codex") {
    ::unsetenv("TOVO_CODEX_HOME");
    // Nothing else on this machine may stand in for the programs.
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("HOME", (tmp.path / "home").c_str(), 1);
    open();
  }
  ~Accounts() override {
    app.reset();
    ::unsetenv("TOVO_CODEX_HOME");
  }

  account::Login login() {
    return app->login.with([](const std::optional<account::Login>& l) {
      return l ? *l : account::Login{"", "", "none", {}, nullptr, false, {}};
    });
  }
  // Waits until the sign-in has ended and gives its error.
  std::string ended() {
    EXPECT_TRUE(test::eventually([&] { return !login().pending; }));
    return login().error;
  }

  std::string fails(const std::function<void()>& f) { return test::outcome(f); }

  test::FakeAgent claude;
  test::FakeAgent codex;
};

// ---- Lookup, environment, home ----

TEST_F(Accounts, LookupPassesOverFoldersAndMissingFiles) {
  EXPECT_EQ(account::binary(*app, "codex"), std::nullopt);
  EXPECT_EQ(fails([&] { account::command(*app, "codex"); }), "Программа Codex не установлена");
  EXPECT_EQ(fails([&] { account::command(*app, "claude"); }), "Программа Claude Code не установлена");
  auto bin = tmp.path / "home/.local/bin";
  fs::create_directories(bin / "codex");  // a folder of that name is no program
  EXPECT_EQ(account::binary(*app, "codex"), std::nullopt);
  fs::remove(bin / "codex");
  test::write(bin / "codex", "#!/bin/sh\n");
  for (auto set : {tmp.path.string(), (tmp.path / "missing").string(), std::string()}) {
    app->store.set_setting("codex_path", set);
    EXPECT_EQ(account::binary(*app, "codex"), bin / "codex") << set;
  }
  auto chosen = tmp.path / "my-codex";
  test::write(chosen, "#!/bin/sh\n");
  app->store.set_setting("codex_path", chosen.string());
  EXPECT_EQ(account::binary(*app, "codex"), chosen);
  EXPECT_EQ(fails([&] { account::title("gemini"); }), "Неизвестный вход: gemini");
}

TEST_F(Accounts, TheProgramsSeeNeitherKeysNorSettingsOfThisProcess) {
  struct Var {
    const char* name;
    bool passes;
  } vars[] = {{"CLAUDE_CONFIG_DIR", true}, {"CLAUDEX", false},   {"CLAUDE_X", false},
              {"ANTHROPIC_X", false},      {"OPENAI_X", false},  {"CODEX_X", false},
              {"ANTHROPICX", true},        {"OPENAIX", true},    {"CODEXX", true}};
  for (const auto& v : vars) ::setenv(v.name, "v", 1);
  ::setenv("CODEX_HOME", "/inherited", 1);
  claude.play(*app, "claude", {"{}"});
  account::status(*app, "claude");
  codex.play(*app, "codex", app_server({{{"account", nullptr}}}));
  account::status(*app, "codex");
  for (const auto& v : vars) {
    ::unsetenv(v.name);
    auto entry = fmt::format("\n{}=v\n", v.name);
    EXPECT_EQ(("\n" + claude.env()).find(entry) != std::string::npos, v.passes) << v.name;
    EXPECT_EQ(("\n" + codex.env()).find(entry) != std::string::npos, v.passes) << v.name;
  }
  ::unsetenv("CODEX_HOME");
  EXPECT_THAT(claude.env(), Not(HasSubstr("CODEX_HOME")));
  EXPECT_THAT(codex.env(), HasSubstr("\nCODEX_HOME=" + (data / "codex").string() + "\n"));
  EXPECT_THAT(codex.env(), Not(HasSubstr("/inherited")));
  EXPECT_EQ(test::slurp(fs::path(claude.log().string() + ".cwd")), (data / "agent").string() + "\n");
}

TEST_F(Accounts, TheCodexHomeIsWrittenOnceAndNeverWhenChosen) {
  auto config = data / "codex/config.toml";
  EXPECT_EQ(account::codex_home(*app), data / "codex");
  auto text = test::slurp(config);
  EXPECT_EQ(text.size(), 138u);
  EXPECT_EQ(text,
            "# Создано Tovo Code. Токены — в системном хранилище ключей\n"
            "cli_auth_credentials_store = \"keyring\"\n");
  test::write(config, "edited");
  account::codex_home(*app);
  EXPECT_EQ(test::slurp(config), "edited");
  fs::remove_all(data / "codex");
  for (auto chosen : {(tmp.path / "elsewhere").string(), std::string()}) {
    ::setenv("TOVO_CODEX_HOME", chosen.c_str(), 1);
    EXPECT_EQ(account::codex_home(*app), fs::path(chosen));
    EXPECT_FALSE(fs::exists(data / "codex"));
    EXPECT_FALSE(fs::exists(tmp.path / "elsewhere"));
  }
}

// ---- Status ----

TEST_F(Accounts, ClaudeStatusReadings) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string expect;  // "email|plan" or the error
  } cases[] = {
      {"signed in", {R"({"loggedIn":true,"authMethod":"claude.ai","email":"a@b","subscriptionType":"max"})"}, "a@b|max"},
      {"without e-mail", {R"({"loggedIn":true,"authMethod":"claude.ai","email":null})"}, "аккаунт без почты|"},
      {"an API key", {R"({"loggedIn":true,"authMethod":"api_key","email":"a@b"})"}, "|"},
      {"signed out", {R"({"loggedIn":false})"}, "|"},
      {"spread over lines", {"{", R"("loggedIn":true,"authMethod":"claude.ai"})"}, "аккаунт без почты|"},
      {"not JSON", {"Please update"}, "Ответ Claude Code не разобран. Обновите его: expected value at line 1 column 1"},
      {"two values", {"{}", "{}"}, "Ответ Claude Code не разобран. Обновите его: trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claude.play(*app, "claude", c.steps);
    std::string got;
    try {
      auto [email, plan] = account::status(*app, "claude");
      got = email + "|" + plan;
    } catch (const std::exception& e) {
      got = error_text(e);
    }
    EXPECT_EQ(got, c.expect);
    EXPECT_THAT(claude.args(), ElementsAre("auth", "status"));
  }
  claude.play(*app, "claude", {"<hang>"});
  auto started = Clock::now();
  EXPECT_EQ(fails([&] { account::status(*app, "claude", 300ms); }), "Claude Code не ответил");
  EXPECT_LT(Clock::now() - started, test::kPrompt);
}

TEST_F(Accounts, TheListFoldsStatusAndSignIn) {
  auto list = [&] { return json(account::all(*app)); };
  auto none = list();
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].dump(), R"({"connected":0,"email":"","error":"","id":"claude","installed":false,"logged_in":false,"name":"Claude","pending":false,"plan":"","url":""})");
  EXPECT_EQ(none[1]["id"], "codex");
  EXPECT_EQ(none[1]["name"], "ChatGPT");

  auto m = test::subscription("codex");
  app->store.save_model(m);
  claude.play(*app, "claude", {"not json"});
  codex.play(*app, "codex", app_server({{{"account", {{"type", "chatgpt"}, {"planType", "plus"}}}}}));
  auto got = list();
  EXPECT_EQ(got[0]["installed"], true);
  EXPECT_THAT(got[0]["error"].get<std::string>(), HasSubstr("Ответ Claude Code не разобран. Обновите его: "));
  EXPECT_EQ(got[1]["logged_in"], true);
  EXPECT_EQ(got[1]["email"], "аккаунт без почты");
  EXPECT_EQ(got[1]["plan"], "plus");
  EXPECT_EQ(got[1]["connected"], 1);

  // A pending sign-in is shown and its account's status not asked; an ended one keeps its
  // error until the account reads as signed in.
  app->login.with([](auto& l) { l = account::Login{"claude", "https://p", "", {}, nullptr, true, {}}; });
  fs::remove(claude.log());
  got = list();
  EXPECT_EQ(got[0]["pending"], true);
  EXPECT_EQ(got[0]["url"], "https://p");
  EXPECT_EQ(got[0]["error"], "");
  EXPECT_FALSE(fs::exists(claude.log()));
  app->login.with([](auto& l) { l = account::Login{"claude", "https://p", "Вход не завершён. x", {}, nullptr, false, {}}; });
  claude.play(*app, "claude", {R"({"loggedIn":false})"});
  EXPECT_EQ(list()[0]["error"], "Вход не завершён. x");
  claude.play(*app, "claude", {R"({"loggedIn":true,"authMethod":"claude.ai","email":"a@b"})"});
  got = list();
  EXPECT_EQ(got[0]["error"], "");
  EXPECT_EQ(got[0]["url"], "https://p");
  EXPECT_EQ(got[0]["email"], "a@b");
}

// ---- Claude Code sign-in ----

TEST_F(Accounts, ClaudeSignInTakesThePageAndTheCodes) {
  claude.play(*app, "claude",
              {"<sleep>0.3", "<read>", "Откройте https://a/b в браузере", "<read>",
               "дальше https://c/d", "<read>", "<exit>"});
  events.take();
  EXPECT_EQ(account::login(app, "claude").dump(), R"({"open":false,"url":""})");
  EXPECT_EQ(events.take(), std::vector{changed("accounts")});  // the cancel before the start
  account::code(*app, "  first code  ");  // before any output: it waits in the queue
  EXPECT_TRUE(test::eventually([&] { return login().url == "https://a/b"; }, 5s));
  EXPECT_EQ(fails([&] { account::code(*app, " \t "); }), "Вставьте код со страницы входа");
  EXPECT_EQ(fails([&] { account::code(*app, "a\rb"); }), "Вставьте код со страницы входа");
  account::code(*app, "second");
  EXPECT_TRUE(test::eventually([&] { return login().url == "https://c/d"; }));
  account::code(*app, "third");
  EXPECT_EQ(ended(), "");
  EXPECT_EQ(login().url, "https://c/d");
  EXPECT_THAT(claude.args(), ElementsAre("auth", "login", "--claudeai"));
  auto got = test::slurp(claude.log());
  EXPECT_EQ(got, "first code\nsecond\nthird\n");
  EXPECT_EQ(fails([&] { account::code(*app, "late"); }), "Вход уже закончился");
  // The end's event follows the end the test saw.
  test::eventually([&] { return events.size() >= 3; });
  EXPECT_THAT(events.take(), ElementsAre(changed("accounts"), changed("accounts"), changed("accounts")));
}

TEST_F(Accounts, ClaudeSignInEnds) {
  auto flood = std::vector<std::string>{"<errflood>1", "<err>ab", "<exit>1"};
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string expect;
  } cases[] = {
      {"silent success", {"<exit>"}, ""},
      {"failure without a word", {"<exit>1"}, "Вход не завершён. "},
      {"the last error line", {"<err>first", "<err>  OAuth error: 400  ", "<exit>2"}, "Вход не завершён. OAuth error: 400"},
      // The program fills its standard error far past a pipe's room before it exits: it is
      // read all along, and the last bytes are kept whole characters.
      {"a flood of standard error", flood, "Вход не завершён. " + [] {
         std::string s;
         for (int i = 0; i < 1998; ++i) s += "я";
         return s + "ab";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claude.play(*app, "claude", c.steps);
    account::login(app, "claude");
    EXPECT_EQ(ended(), c.expect);
    EXPECT_EQ(login().kind, "claude");
  }
  // The address must come before the deadline, on a busy machine too; once it has, the end
  // keeps it.
  claude.play(*app, "claude", {"https://a/b", "<hang>"});
  account::login(app, "claude", 3s);
  EXPECT_TRUE(test::eventually([&] { return login().url == "https://a/b"; }, 5s));
  EXPECT_EQ(ended(), "Вход не завершён за 10 минут");
  EXPECT_EQ(login().url, "https://a/b");
  EXPECT_TRUE(test::eventually([&] { return test::processes_with(claude.dir.string()).empty(); }));
}

TEST_F(Accounts, ANewSignInEndsTheOlderProgramFirst) {
  claude.play(*app, "claude", {"<read>"});  // waits, named by its script's folder
  account::login(app, "claude");
  std::vector<pid_t> old;
  ASSERT_TRUE(test::eventually([&] { return !(old = test::processes_with(claude.dir.string())).empty(); }));
  codex.play(*app, "codex", app_server({{{"authUrl", "https://auth.example/x"}}}));
  EXPECT_EQ(account::login(app, "codex").dump(), R"({"open":true,"url":"https://auth.example/x"})");
  for (auto pid : old) EXPECT_FALSE(test::running(pid));
  EXPECT_EQ(login().kind, "codex");
  EXPECT_TRUE(login().pending);
  EXPECT_EQ(fails([&] { account::code(*app, "abc"); }), "Вход уже закончился");
  // Refusals leave the running sign-in alone.
  EXPECT_EQ(fails([&] { account::login(app, "gemini"); }), "Неизвестный вход: gemini");
  app->net->set_local_only(true);
  EXPECT_EQ(fails([&] { account::login(app, "claude"); }), local_only_text);
  app->net->set_local_only(false);
  EXPECT_EQ(login().kind, "codex");
  EXPECT_TRUE(login().pending);
  account::cancel(*app);
  EXPECT_EQ(login().error, "none");  // no record
  EXPECT_TRUE(test::processes_with(codex.dir.string()).empty());
}

// ---- Codex sign-in ----

TEST_F(Accounts, CodexSignIn) {
  struct Start {
    const char* name;
    json result;
    std::string expect;
  } starts[] = {
      {"no address", json::object(), "Codex не дал адрес страницы входа"},
      {"not https", {{"authUrl", "http://auth.example/x"}}, "Codex не дал адрес страницы входа"},
      {"refused", {{"error", {{"message", "busy"}}}}, "Codex не начал вход: ChatGPT: busy"},
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.name);
    codex.play(*app, "codex", app_server({s.result}));
    EXPECT_EQ(fails([&] { account::login(app, "codex"); }), s.expect);
    EXPECT_EQ(login().error, "none");
  }
  auto url = json{{"authUrl", "https://auth.example/x"}};
  struct End {
    const char* name;
    std::vector<std::string> after;
    std::string expect;
  } ends[] = {
      {"success", {line(note("other", {})), line(note("account/login/completed", {{"success", true}}))}, ""},
      {"failure without text", {line(note("account/login/completed", {{"success", false}}))}, "Вход не завершён"},
      {"failure with text", {line(note("account/login/completed", {{"success", false}, {"error", "отказано"}}))}, "отказано"},
      {"the program ends", {"<err>boom", "<exit>"}, "Программа провайдера закрылась раньше ответа: boom"},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    auto steps = app_server({url});
    steps.insert(steps.end(), e.after.begin(), e.after.end());
    codex.play(*app, "codex", steps);
    EXPECT_EQ(account::login(app, "codex")["url"], "https://auth.example/x");
    EXPECT_EQ(ended(), e.expect);
    EXPECT_EQ(login().url, "https://auth.example/x");
  }
  EXPECT_EQ(codex.received()[2].dump(), R"({"id":2,"method":"account/login/start","params":{"type":"chatgpt"}})");
  codex.play(*app, "codex", app_server({url}));
  account::login(app, "codex", 300ms);
  EXPECT_EQ(ended(), "Вход не завершён за 10 минут");
}

// ---- Offered models ----

TEST_F(Accounts, OfferedModels) {
  auto models = [&](const char* id) { return json(account::models(*app, id)).dump(); };
  auto init = [](json list) {
    return line({{"type", "control_response"},
                 {"response", {{"subtype", "success"}, {"request_id", "start"}, {"response", {{"models", list}}}}}});
  };
  claude.play(*app, "claude",
              {"<read>", init(json::array({
                             {{"value", "default"}, {"resolvedModel", "claude-opus-4-5"}, {"displayName", "По умолчанию"}},
                             {{"value", "opus"}, {"resolvedModel", "claude-opus-4-5"}, {"displayName", "Opus"},
                              {"supportedEffortLevels", {"low", "high", 3}}},
                             {{"value", "sonnet"}, {"resolvedModel", "claude-opus-4-5"}},
                             {{"value", "haiku"}},
                             {{"value", "claude-3-opus"}, {"displayName", "Opus 3"}},
                             {{"displayName", "без имени"}},
                             7}))});
  EXPECT_EQ(models("claude"),
            R"([{"efforts":["low","high"],"main":true,"model":"claude-opus-4-5","name":"Opus"},)"
            R"({"efforts":[],"main":true,"model":"haiku","name":"haiku"},)"
            R"({"efforts":[],"main":false,"model":"claude-3-opus","name":"Opus 3"}])");
  EXPECT_EQ(claude.received()[0]["request"], json({{"subtype", "initialize"}}));
  codex.play(*app, "codex",
             app_server({{{"data", {{{"model", "gpt-5"}, {"displayName", "GPT-5"},
                                     {"supportedReasoningEfforts", {{{"reasoningEffort", "low"}}, {{"reasoningEffort", 1}}, "high"}}},
                                    {{"model", "old"}, {"hidden", true}},
                                    {{"model", "gpt-5-mini"}}}}}}));
  EXPECT_EQ(models("codex"),
            R"([{"efforts":["low","high"],"main":true,"model":"gpt-5","name":"GPT-5"},)"
            R"({"efforts":[],"main":true,"model":"gpt-5-mini","name":"gpt-5-mini"}])");
  EXPECT_EQ(codex.received()[2]["method"], "model/list");

  claude.play(*app, "claude", {"<read>", init(json::array({{{"value", "default"}}}))});
  EXPECT_EQ(fails([&] { account::models(*app, "claude"); }), "Провайдер не назвал ни одной модели. Обновите его программу");
  codex.play(*app, "codex", app_server({{{"data", nullptr}}}));
  EXPECT_EQ(fails([&] { account::models(*app, "codex"); }), "Провайдер не назвал ни одной модели. Обновите его программу");
  claude.play(*app, "claude", {"<hang>"});
  EXPECT_EQ(fails([&] { account::models(*app, "claude", 300ms); }), "Claude Code не ответил");

  // Local-only mode refuses before any program is started.
  fs::remove(claude.log());
  fs::remove(codex.log());
  app->net->set_local_only(true);
  for (auto id : {"claude", "codex"}) {
    EXPECT_EQ(fails([&] { account::models(*app, id); }), local_only_text);
    EXPECT_EQ(fails([&] { account::connect(*app, id, {"m"}); }), local_only_text);
  }
  EXPECT_FALSE(fs::exists(claude.log()));
  EXPECT_FALSE(fs::exists(codex.log()));
}

// ---- Connect and remove ----

// The account's program started several times, each start playing its own script: the
// steps of start N are read from script.N, and what it received goes to log.N.
class Runs : public Accounts {
 public:
  void play(std::string_view id, const std::vector<std::vector<std::string>>& runs) {
    dir = tmp.path / fmt::format("{}-runs", id);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (size_t i = 0; i < runs.size(); ++i) {
      std::string script;
      for (const auto& s : runs[i]) script += s + "\n";
      test::write(dir / fmt::format("script.{}", i + 1), script);
    }
    auto wrapper = dir / "program";
    test::write(wrapper, fmt::format("#!/bin/sh\nn=$(( $(cat '{0}/count' 2>/dev/null || echo 0) + 1 ))\n"
                                     "echo $n >'{0}/count'\n"
                                     "exec '{1}/tests/fakes/agent.sh' '{0}/script.'$n '{0}/log.'$n \"$@\"\n",
                                     dir.string(), TOVO_SOURCE_DIR));
    fs::permissions(wrapper, fs::perms::owner_all);
    app->store.set_setting(fmt::format("{}_path", id), wrapper.string());
  }
  // The lines start N received.
  std::vector<json> received(int n) {
    std::vector<json> out;
    std::istringstream in(test::slurp(dir / fmt::format("log.{}", n)));
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l, nullptr, false));
    return out;
  }
  int starts() {
    auto count = test::slurp(dir / "count");
    return count.empty() ? 0 : std::stoi(count);
  }

  static std::vector<std::string> signed_in() {
    return app_server({{{"account", {{"email", "a@b"}, {"planType", "plus"}}}}});
  }
  static std::vector<std::string> offered() {
    return app_server({{{"data", {{{"model", "gpt-5"}, {"displayName", "GPT-5"}, {"supportedReasoningEfforts", {"low", "high"}}},
                                   {{"model", "gpt-5-mini"}, {"displayName", "Mini"}},
                                   {{"model", "gpt-5-pro"}, {"displayName", "Pro"}}}}}});
  }
  // A check turn that answers in text.
  static std::vector<std::string> probe() {
    auto steps = app_server({{{"thread", {{"id", "th"}}}}, {{"turn", {{"id", "T"}}}}});
    steps.push_back(line(note("item/agentMessage/delta", {{"delta", "12:30"}, {"itemId", "A"}})));
    steps.push_back(line(note("turn/completed", {{"turn", {{"status", "completed"}}}})));
    return steps;
  }
  static std::vector<std::string> limits() {
    return app_server({{{"rateLimits", {{"primary", {{"usedPercent", 12.5}, {"windowDurationMins", 300}}}}}}});
  }

  fs::path dir;
};

TEST_F(Runs, ConnectStoresTheChosenModelsAfterOneProbe) {
  auto mine = test::subscription("codex", "high");
  mine.model = "gpt-5";
  mine.name = "Мой GPT";
  auto mini = test::subscription("codex", "max");
  mini.model = "gpt-5-mini";
  mini.name = "Mini";
  auto other = test::subscription("claude");
  other.name = "Pro";
  for (const auto& m : {mine, mini, other}) app->store.save_model(m);
  play("codex", {signed_in(), offered(), probe(), limits()});
  events.take();

  auto saved = account::connect(*app, "codex", {"gpt-5-pro", "absent", "gpt-5-mini", "gpt-5"});
  // The "mini" model is probed though the first chosen is another.
  EXPECT_EQ(received(3)[2]["method"], "thread/start");
  EXPECT_EQ(received(3)[2]["params"]["model"], "gpt-5-mini");
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].id, mine.id);
  EXPECT_EQ(saved[0].name, "Мой GPT");
  EXPECT_EQ(saved[0].effort, "high");
  EXPECT_EQ(saved[0].efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(saved[1].id, mini.id);
  EXPECT_EQ(saved[1].effort, "");  // no longer offered
  EXPECT_EQ(saved[2].name, "Pro (ChatGPT)");
  for (const auto& m : saved) {
    EXPECT_EQ(m.account, "ChatGPT · a@b");
    EXPECT_EQ(m.kind, "account");
    EXPECT_EQ(m.auth, "browser");
    EXPECT_EQ(m.caps.chat, true);
    EXPECT_EQ(m.caps.tools, false);
    EXPECT_TRUE(m.caps.checked_at);
    EXPECT_EQ(app->store.model(m.id).name, m.name);
  }
  EXPECT_EQ(received(4)[2]["method"], "account/rateLimits/read");
  auto quotas = usage::quotas(app->store, "ChatGPT · a@b", now_ms());
  ASSERT_EQ(quotas.size(), 1u);
  EXPECT_EQ(quotas[0].quota.used, 12.5);
  EXPECT_THAT(events.take(), ::testing::IsSupersetOf({changed("models"), changed("usage")}));
}

TEST_F(Runs, ConnectRefusals) {
  auto stored = [&] { return app->store.models().size(); };
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> wanted;
    std::string expect;
  } cases[] = {
      {"signed out", {app_server({{{"account", nullptr}}})}, {"gpt-5"}, "Сначала войдите в ChatGPT"},
      {"nothing chosen is offered", {signed_in(), offered()}, {"absent"}, "Выберите хотя бы одну модель"},
      {"the probe fails", {signed_in(), offered(), {"<read>", "<err>нет доступа", "<exit>1"}}, {"gpt-5"},
       "Программа провайдера закрылась раньше ответа: нет доступа"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play("codex", c.runs);
    EXPECT_EQ(fails([&] { account::connect(*app, "codex", c.wanted); }), c.expect);
    EXPECT_EQ(stored(), 0u);
  }
  // Claude Code's probe names its model on the command line; a failed probe stores nothing.
  play("claude", {{R"({"loggedIn":true,"authMethod":"claude.ai","email":"a@b"})"},
                  {"<read>", line({{"type", "control_response"},
                                   {"response", {{"response", {{"models", {{{"value", "opus"}}, {{"value", "haiku"}}}}}}}}})},
                  {"<err>нет доступа", "<exit>1"}});
  EXPECT_THAT(fails([&] { account::connect(*app, "claude", {"opus", "haiku"}); }), HasSubstr("нет доступа"));
  auto args = test::slurp(dir / "log.3.args");
  EXPECT_THAT(args, HasSubstr("\n--model\nhaiku\n"));
  EXPECT_EQ(stored(), 0u);
}

TEST_F(Runs, AStoreFailureAfterSavingStillAnnouncesTheModels) {
  play("codex", {signed_in(), offered(), probe(), limits()});
  app->store.run("DROP TABLE quotas");
  events.take();
  EXPECT_THAT(fails([&] { account::connect(*app, "codex", {"gpt-5"}); }), HasSubstr("quotas"));
  EXPECT_EQ(app->store.models().size(), 1u);
  EXPECT_EQ(events.take(), std::vector{changed("models")});
}

TEST_F(Runs, RemoveDeletesTheModelsAndSignsCodexOut) {
  auto project = app->store.add_project("p", tmp.path.string());
  auto add = [&](const char* protocol) {
    auto m = test::subscription(protocol);
    app->store.save_model(m);
    auto chat = app->store.add_chat(project.id, std::nullopt, "main", "Задача", "", m.id, "hux");
    return std::pair{m, chat};
  };
  auto [claude_model, claude_chat] = add("claude");
  auto [codex_model, codex_chat] = add("codex");
  play("codex", {app_server({{{"error", {{"message", "нет сети"}}}}}), app_server({json::object()})});
  events.take();
  // A failed sign-out: the models are gone, and the page is told so.
  EXPECT_EQ(fails([&] { account::remove(*app, "codex"); }), "ChatGPT: нет сети");
  EXPECT_EQ(events.take(), (std::vector{changed("models"), changed("accounts")}));
  EXPECT_EQ(app->store.chat(codex_chat.id).model_id, std::nullopt);
  EXPECT_EQ(app->store.chat(claude_chat.id).model_id, claude_model.id);
  account::remove(*app, "codex");
  EXPECT_EQ(received(2)[2]["method"], "account/logout");
  EXPECT_EQ(events.take(), (std::vector{changed("models"), changed("accounts")}));
  ::setenv("TOVO_CODEX_HOME", (tmp.path / "home-of-codex").c_str(), 1);
  account::remove(*app, "codex");
  EXPECT_EQ(starts(), 2);
  // Claude Code is never signed out: only its models go.
  play("claude", {{"<exit>"}});
  account::remove(*app, "claude");
  EXPECT_EQ(starts(), 0);
  EXPECT_EQ(app->store.chat(claude_chat.id).model_id, std::nullopt);
  EXPECT_TRUE(app->store.models().empty());
  EXPECT_EQ(fails([&] { account::remove(*app, "gemini"); }), "Неизвестный вход: gemini");
}

}  // namespace
}  // namespace tovo
