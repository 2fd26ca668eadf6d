// The chat run loop end to end: a real application object over a real SQLite file, a
// model registered in the store that points at an in-process OpenAI-style service on
// 127.0.0.1, runs started through App::send_with and App::resume. Also the run's end status,
// and the start-up repair of operations and chats a quit left unfinished.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "support/app.h"
#include "support/events.h"
#include "support/model_service.h"
#include "support/support.h"
#include "tools/tools_io.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::of_type;

// ---- The model service ----

using Answer = test::ModelService::Answer;
using test::sse;

// An OpenAI-style stream: the text in pieces, then the finish reason and the end mark.
std::vector<std::string> stream(std::vector<std::string> pieces, std::string reason = "stop") {
  return test::openai_stream({.pieces = std::move(pieces), .reason = std::move(reason)});
}

// An OpenAI-style stream of tool calls (name, arguments), with a text before them.
std::vector<std::string> calling(std::vector<std::pair<std::string, json>> calls,
                                 std::string reason = "tool_calls", std::string text = "") {
  test::Streamed s{.reason = std::move(reason)};
  if (!text.empty()) s.pieces.push_back(text);
  for (size_t i = 0; i < calls.size(); ++i)
    s.calls.push_back({fmt::format("call{}", i), calls[i].first, calls[i].second.dump()});
  return test::openai_stream(s);
}

// ---- The application ----

// The texts of a request's messages of one role.
std::vector<std::string> texts(const json& body, std::string_view role) {
  std::vector<std::string> out;
  for (const auto& m : body["messages"])
    if (m["role"] == role && m["content"].is_string()) out.push_back(m["content"]);
  return out;
}

bool mentions(const json& body, std::string_view text) {
  return body["messages"].dump().find(text) != std::string::npos;
}

class Loop : public ::testing::Test, public test::AppFixture {
 public:
  Loop() : AppFixture("tovo-loop") {}
  void SetUp() override {
    fs::create_directories(root);
    open();
  }

  void TearDown() override {
    if (!app) return;
    seen.on({});
    app->runs.stop_all();
    settle();
  }

  // Opens the application; runs stop after `steps` steps.
  void open(unsigned steps = run::max_steps) {
    Hooks h = test::quiet();
    h.work = [steps](std::shared_ptr<App> a, const std::string& chat, std::stop_token stop) {
      return run::work_steps(std::move(a), chat, std::move(stop), steps);
    };
    AppFixture::open(std::move(h));
    project = app->store.add_project("p", root.string());
  }

  // A model of the service, stored under a fresh id.
  Model model(uint64_t ctx = 0, std::optional<bool> tools = std::nullopt) {
    Model m;
    m.id = new_id();
    m.name = "Тестовая";
    m.kind = "server";
    m.protocol = "openai";
    m.auth = "none";
    m.base_url = service.base();
    m.model = "test-model";
    m.ctx = ctx;
    m.caps.tools = tools;
    m.account = "local";
    app->store.save_model(m);
    return m;
  }

  Chat chat(const std::optional<std::string>& model_id) {
    return app->store.add_chat(project.id, std::nullopt, "main", "Задача", "", model_id, "hux");
  }

  // Sends the text and waits for the run (and any run it started) to end.
  void send(const Chat& c, std::string_view text) {
    ASSERT_FALSE(App::send_with(app, c.id, text, {}));
    settle();
  }
  void resume(const Chat& c) {
    App::resume(app, c.id);
    settle();
  }

  // Waits (up to 30 s) until no run is registered and every run thread let go of the app.
  void settle() {
    test::eventually([&] { return app->running().empty() && app.use_count() == 1; });
    ASSERT_TRUE(app->running().empty());
    ASSERT_EQ(app.use_count(), 1);
  }

  std::string harness_name() { return harness::get(app->store, "hux", app->dir).name; }

  fs::path root = tmp.path / "project";
  // Answers POST /chat/completions with the queued answers in turn (a plain "Готово" when
  // none is left) and keeps every request body.
  test::ModelService service;
  Project project;
};

// ---- Answers ----

TEST_F(Loop, TextAnswerIsStreamedStoredWithItsAuthorAndEndsTheRun) {
  auto m = model();
  auto c = chat(m.id);
  service.then({.chunks = stream({"Здрав", "ствуй"})});
  send(c, "Привет");

  auto messages = app->store.messages(c.id);
  ASSERT_EQ(messages.size(), 2u);
  const auto& answer = messages[1];
  EXPECT_EQ(answer.role, "assistant");
  EXPECT_EQ(answer.content, "Здравствуй");
  EXPECT_EQ(answer.state, "done");
  EXPECT_EQ(answer.model_name, "Тестовая");
  EXPECT_EQ(answer.harness, harness_name());

  auto after = app->store.chat(c.id);
  EXPECT_EQ(after.status, "idle");
  EXPECT_EQ(after.note, "");
  EXPECT_TRUE(after.unread);

  auto events = seen.take();
  auto start = of_type(events, "start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["chat"], c.id);
  EXPECT_EQ(start[0]["model"], "Тестовая");
  EXPECT_EQ(start[0]["harness"], harness_name());
  // The start's time is the time the usage row is booked under.
  auto at = app->store.all("SELECT at FROM usage WHERE model_id=?1", {m.id},
                           [](const Row& r) { return r.int64(0); });
  EXPECT_THAT(at, ::testing::ElementsAre(start[0]["at"].get<int64_t>()));
  std::vector<std::string> pieces;
  for (const auto& t : of_type(events, "text")) {
    EXPECT_EQ(t["chat"], c.id);
    pieces.push_back(t["text"]);
  }
  EXPECT_THAT(pieces, ::testing::ElementsAre("Здрав", "ствуй"));
  auto attention = of_type(events, "attention");
  ASSERT_EQ(attention.size(), 1u);
  EXPECT_EQ(attention[0]["text"], "Ответ готов");
  EXPECT_EQ(attention[0]["title"], "Задача");

  // One model call: the next step saw the final answer and closed the run.
  auto bodies = service.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "test-model");
  EXPECT_THAT(texts(bodies[0], "user"), ::testing::ElementsAre("Привет"));
  ASSERT_EQ(texts(bodies[0], "system").size(), 1u);
  // Capabilities not yet known count as present: tools are offered.
  EXPECT_FALSE(bodies[0]["tools"].empty());
}

TEST_F(Loop, AnswersThatEndTheRunWithANote) {
  const char* empty = "Модель вернула пустой ответ. Повторите запрос или выберите другую модель";
  const char* cut = "Ответ упёрся в предел длины. Нажмите «Продолжить», чтобы получить остаток";
  struct Case {
    const char* name;
    Answer answer;
    const char* note;
    std::vector<std::pair<std::string, std::string>> stored;  // content, state
  } cases[] = {
      {"blank answer", {.chunks = stream({" \n", "\t "})}, empty, {}},
      {"cut by the length limit", {.chunks = stream({"Начало "}, "length")}, cut,
       {{"Начало ", "stopped"}}},
      {"blank and cut: the blank test comes first", {.chunks = stream({"  "}, "length")}, empty, {}},
      {"refused before any text",
       {.status = 401,
        .headers = {{"x-ratelimit-limit-tokens", "1000"}, {"x-ratelimit-remaining-tokens", "0"}},
        .chunks = {R"({"error":{"message":"Invalid API key"}})"}},
       "Провайдер не принял ключ (код 401): Invalid API key",
       {{"", "error"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = model();
    auto ch = chat(m.id);
    service.then(c.answer);
    seen.take();
    send(ch, "Вопрос");

    auto after = app->store.chat(ch.id);
    EXPECT_EQ(after.status, "pause");
    EXPECT_EQ(after.note, c.note);
    std::vector<std::pair<std::string, std::string>> stored;
    for (const auto& msg : app->store.messages(ch.id)) {
      if (msg.role != "assistant") continue;
      stored.emplace_back(msg.content, msg.state);
      EXPECT_EQ(msg.model_name, "Тестовая");
    }
    EXPECT_EQ(stored, c.stored);
    auto attention = of_type(seen.take(), "attention");
    ASSERT_EQ(attention.size(), 1u);
    EXPECT_EQ(attention[0]["text"], c.note);
  }
  // The refused answer's quota readings were booked though nothing was counted as usage.
  EXPECT_EQ(app->store.all("SELECT window FROM quotas WHERE account='local'", {},
                           [](const Row& r) { return r.text(0); }),
            std::vector<std::string>{"tokens"});
}

TEST_F(Loop, StopWhileStreamingKeepsThePartAndResumingAsksAgain) {
  auto m = model();
  auto c = chat(m.id);
  // The first answer sends a piece and then stays open until the run lets go.
  service.then({.chunks = {sse({{"choices", {{{"delta", {{"content", "Часть"}}}}}}})},
                .hang = true});
  service.then({.chunks = stream({"Остальное"})});
  seen.on([&](const json& e) {
    if (e["type"] == "text") app->stop(c.id);
  });
  auto started = std::chrono::steady_clock::now();
  send(c, "Пиши");
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::kPrompt);
  seen.on({});

  auto after = app->store.chat(c.id);
  EXPECT_EQ(after.status, "pause");
  EXPECT_EQ(after.note, "Остановлено");
  auto messages = app->store.messages(c.id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content, "Часть");
  EXPECT_EQ(messages[1].state, "stopped");
  // A stopped run raises no attention.
  EXPECT_TRUE(of_type(seen.take(), "attention").empty());

  // The stopped answer is not final: resuming asks the model again, with the part in view.
  resume(c);
  auto bodies = service.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(mentions(bodies[1], "Часть"));
  messages = app->store.messages(c.id);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].content, "Остальное");
  EXPECT_EQ(app->store.chat(c.id).status, "idle");
}

TEST_F(Loop, RunsThatEndBeforeAskingTheModel) {
  struct Case {
    const char* name;
    bool with_model;
    const char* model_id;  // overrides the model (a deleted one, a subscription)
    std::vector<std::pair<std::string, std::string>> messages;  // role, content
    const char* status;
    const char* note;
  } cases[] = {
      {"no message", true, nullptr, {}, "pause", "В чате нет поручения"},
      {"no model", false, nullptr, {{"user", "Сделай"}}, "pause",
       "Выберите модель, чтобы продолжить"},
      {"empty model id", true, "", {{"user", "Сделай"}}, "pause",
       "Выберите модель, чтобы продолжить"},
      {"deleted model", true, "gone", {{"user", "Сделай"}}, "pause",
       "Модель не найдена, выберите другую"},
      {"final answer without a model", false, nullptr,
       {{"user", "Сделай"}, {"assistant", "Сделано"}}, "idle", ""},
      {"final answer", true, nullptr, {{"user", "Сделай"}, {"assistant", "Сделано"}}, "idle", ""},
  };
  auto m = model();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> id;
    if (c.with_model) id = c.model_id ? c.model_id : m.id;
    auto ch = chat(id);
    for (const auto& [role, content] : c.messages)
      app->store.add_message(ch.id, role, content, {}, "done", std::nullopt);
    seen.take();
    resume(ch);
    auto after = app->store.chat(ch.id);
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.note, c.note);
    EXPECT_TRUE(of_type(seen.take(), "start").empty());
    EXPECT_EQ(app->store.messages(ch.id).size(), c.messages.size());
  }
  EXPECT_TRUE(service.bodies().empty());
}

TEST_F(Loop, FailuresAroundTheModelRequestEndTheRunWithTheirOwnText) {
  // A remote model in local-only mode: the endpoint refuses before anything is sent.
  Model remote = model();
  remote.id = new_id();
  remote.kind = "cloud";
  remote.base_url = "https://api.example.com/v1";
  app->store.save_model(remote);
  app->set_local_only(true);
  auto refused = chat(remote.id);
  app->store.add_message(refused.id, "user", "Сделай", {}, "done", std::nullopt);
  resume(refused);
  auto after = app->store.chat(refused.id);
  EXPECT_EQ(after.status, "pause");
  EXPECT_EQ(after.note, "Включён режим «Только на этом ПК»: запрос к api.example.com не отправлен");
  EXPECT_EQ(app->store.messages(refused.id).size(), 1u);
  EXPECT_TRUE(service.bodies().empty());
  app->set_local_only(false);

  // The answer came, but booking its usage fails: the run ends with the store's error and
  // the answer is not stored, so that asking again books it once.
  auto m = model();
  auto booked = chat(m.id);
  app->store.add_message(booked.id, "user", "Сделай", {}, "done", std::nullopt);
  app->store.run("ALTER TABLE usage RENAME TO usage_gone");
  std::string expected;
  try {
    Reply r;
    r.accepted = true;
    app->account(m, r, "chat", now_ms());
  } catch (const std::exception& e) {
    expected = error_text(e);
  }
  ASSERT_FALSE(expected.empty());
  service.then({.chunks = stream({"Ответ"})});
  resume(booked);
  after = app->store.chat(booked.id);
  EXPECT_EQ(after.status, "pause");
  EXPECT_EQ(after.note, expected);
  EXPECT_EQ(app->store.messages(booked.id).size(), 1u);
  EXPECT_EQ(service.bodies().size(), 1u);
}

TEST_F(Loop, ModelWithoutToolsIsOfferedNone) {
  auto c = chat(model(0, false).id);
  send(c, "Привет");
  auto bodies = service.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].contains("tools"));
  EXPECT_EQ(app->store.chat(c.id).status, "idle");
}

// ---- Tool calls ----

// The results a request hands back for tool calls, in order.
std::vector<std::string> results(const json& body) { return texts(body, "tool"); }

TEST_F(Loop, PendingCallsRunInOrderAndTheModelSeesTheirResultsInTheSameStep) {
  std::ofstream(root / "a.txt") << "альфа";
  std::ofstream(root / "b.txt") << "бета";
  auto c = chat(model().id);
  service.then({.chunks = calling({{"read_file", {{"path", "a.txt"}}},
                                   {"read_file", {{"path", "b.txt"}}}})});
  service.then({.chunks = stream({"Прочитал"})});
  send(c, "Прочитай");

  auto bodies = service.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  auto seen_results = results(bodies[1]);
  ASSERT_EQ(seen_results.size(), 2u);
  EXPECT_THAT(seen_results[0], ::testing::HasSubstr("альфа"));
  EXPECT_THAT(seen_results[1], ::testing::HasSubstr("бета"));
  auto ops = app->store.operations(c.id);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].call_id, "call0");
  EXPECT_EQ(ops[1].call_id, "call1");
  EXPECT_EQ(ops[0].state, "done");
  EXPECT_EQ(ops[1].state, "done");
  EXPECT_EQ(ops[0].model_name, "Тестовая");
  // Only reads: nothing for the user to look at.
  EXPECT_EQ(app->store.chat(c.id).status, "idle");
  EXPECT_EQ(app->store.messages(c.id).back().content, "Прочитал");
}

TEST_F(Loop, ACallWaitingForConsentPausesAndApprovalCarriesTheRunOn) {
  auto c = chat(model().id);
  app->set_mode(c.id, "ask");
  service.then({.chunks = calling({{"write_file", {{"path", "new.txt"}, {"content", "текст"}}}},
                                  "length")});  // cut, but with a call: stored and carried out
  service.then({.chunks = stream({"Записал"})});
  send(c, "Запиши");

  auto paused = app->store.chat(c.id);
  EXPECT_EQ(paused.status, "pause");
  EXPECT_EQ(paused.note, "Нужно ваше согласие на действие");
  auto attention = of_type(seen.take(), "attention");
  ASSERT_EQ(attention.size(), 1u);
  EXPECT_EQ(attention[0]["text"], "Нужно ваше согласие на действие");
  auto ops = app->store.operations(c.id);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].state, "approval");
  EXPECT_FALSE(fs::exists(root / "new.txt"));

  App::approve(app, ops[0].id, true, false);
  settle();
  EXPECT_EQ(app->store.operation(ops[0].id).state, "done");
  EXPECT_EQ(test::slurp(root / "new.txt"), "текст");
  ASSERT_EQ(service.bodies().size(), 2u);
  // A written file asks for a look.
  auto after = app->store.chat(c.id);
  EXPECT_EQ(after.status, "review");
  EXPECT_EQ(after.note, "");
}

TEST_F(Loop, StopBetweenTwoCallsLeavesTheSecondUndone) {
  std::ofstream(root / "a.txt") << "альфа";
  auto c = chat(model().id);
  service.then({.chunks = calling({{"read_file", {{"path", "a.txt"}}},
                                   {"read_file", {{"path", "a.txt"}}}})});
  // Stop as soon as the first call is done, before the loop turns to the second.
  seen.on([&](const json& e) {
    if (e["type"] != "changed") return;
    for (const auto& o : app->store.operations(c.id))
      if (o.state == "done") app->stop(c.id);
  });
  send(c, "Прочитай");
  seen.on({});

  auto ops = app->store.operations(c.id);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].state, "done");
  auto after = app->store.chat(c.id);
  EXPECT_EQ(after.status, "pause");
  EXPECT_EQ(after.note, "Остановлено");
  EXPECT_TRUE(of_type(seen.take(), "attention").empty());
  EXPECT_EQ(service.bodies().size(), 1u);
}

TEST_F(Loop, ANewModelChosenDuringTheRunTakesTheNextRequest) {
  std::ofstream(root / "a.txt") << "альфа";
  auto first = model();
  auto second = model();
  app->store.save_model([&] {
    auto m = second;
    m.model = "second-model";
    m.name = "Вторая";
    return m;
  }());
  auto c = chat(first.id);
  service.then({.chunks = calling({{"read_file", {{"path", "a.txt"}}}})});
  service.then({.chunks = stream({"Ответ второй"})});
  seen.on([&](const json& e) {
    if (e["type"] == "start") app->store.set_chat_model(c.id, second.id);
  });
  send(c, "Прочитай");
  seen.on({});

  auto bodies = service.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["model"], "test-model");
  EXPECT_EQ(bodies[1]["model"], "second-model");
  EXPECT_EQ(app->store.messages(c.id).back().model_name, "Вторая");
}

TEST_F(Loop, ARunEndsAtItsStepLimitAndResumingCountsAfresh) {
  // A short limit stands for the 400 steps of a real run.
  app.reset();
  open(3);
  std::ofstream(root / "a.txt") << "альфа";
  auto c = chat(model().id);
  for (int i = 0; i < 4; ++i)
    service.then({.chunks = calling({{"read_file", {{"path", "a.txt"}}}})});
  send(c, "Читай без конца");

  auto after = app->store.chat(c.id);
  EXPECT_EQ(after.status, "pause");
  EXPECT_EQ(after.note, "Сделано 3 шагов подряд. Проверьте ход работы и нажмите «Продолжить»");
  // One model call per step: the calls of each answer ran in the step that asked again.
  EXPECT_EQ(service.bodies().size(), 3u);
  EXPECT_EQ(app->store.operations(c.id).size(), 2u);

  // A new run starts a new count: it carries out the last answer's call, asks once more,
  // carries out that call, gets a text answer and finishes in its third step.
  resume(c);
  EXPECT_EQ(service.bodies().size(), 5u);
  EXPECT_EQ(app->store.operations(c.id).size(), 4u);
  EXPECT_EQ(app->store.chat(c.id).status, "idle");
}

// ---- Connections ----

TEST_F(Loop, AConnectionThatDoesNotOpenIsNamedToTheModelAndTheRunGoesOn) {
  // Nothing listens on port 1 of this computer: the connection is refused at once.
  app->store.save_link(Link{new_id(), "Docs", "http", "http://127.0.0.1:1/mcp", "", true, ""});
  auto c = chat(model().id);
  send(c, "Привет");
  auto bodies = service.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto system = texts(bodies[0], "system");
  ASSERT_EQ(system.size(), 1u);
  auto at = system[0].find("\nПодключение недоступно — Docs: ");
  ASSERT_NE(at, std::string::npos) << system[0];
  // The failure texts close the prompt.
  EXPECT_EQ(system[0].find('\n', at + 1), std::string::npos);
  EXPECT_EQ(app->store.chat(c.id).status, "idle");
}

TEST_F(Loop, UnreadableConnectionsLeaveTheStepWithoutMcpTools) {
  app->store.run("INSERT INTO connections(id, body, created) VALUES('x', 'не JSON', 0)");
  auto c = chat(model().id);
  send(c, "Привет");
  ASSERT_EQ(service.bodies().size(), 1u);
  EXPECT_FALSE(mentions(service.bodies()[0], "Подключение недоступно"));
  EXPECT_EQ(app->store.chat(c.id).status, "idle");
}

// ---- Budgets ----

TEST_F(Loop, HistoryBudgetIsWhatTheContextLeavesButNeverUnder2000) {
  // Description and compact schema ("{}") bytes: 2,000 in all; the names do not count.
  std::vector<ToolDef> tools{{"t", std::string(999, 'd'), json::object()},
                             {"u", std::string(997, 'd'), json::object()}};
  EXPECT_EQ(run::history_budget(8'192, 10'000, tools), 3'360u);
  EXPECT_EQ(run::history_budget(128'000, 0, {}), 240'000u);
  EXPECT_EQ(run::history_budget(8'192, 15'000, tools), 2'000u);
  EXPECT_EQ(run::history_budget(0, 0, {}), 2'000u);
}

TEST_F(Loop, SmallContextStillCarriesTheNewestHistory) {
  // Ten earlier messages of 600 characters each, marked by their order.
  auto long_text = [](int i) {
    return fmt::format("m{}:{}", i, std::string(596, 'x'));
  };
  struct Case {
    uint64_t ctx;
    bool oldest;  // whether the oldest message reaches the model
  } cases[] = {{1'000, false}, {128'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ctx);
    auto ch = chat(model(c.ctx).id);
    for (int i = 0; i < 10; ++i)
      app->store.add_message(ch.id, i % 2 ? "assistant" : "user", long_text(i), {}, "done",
                             std::nullopt);
    send(ch, "Итог");
    auto body = service.bodies().back();
    EXPECT_TRUE(mentions(body, "Итог"));
    EXPECT_TRUE(mentions(body, "m9:"));
    EXPECT_TRUE(mentions(body, "m8:"));
    EXPECT_EQ(mentions(body, "m0:"), c.oldest);
  }
}

// ---- The end status ----

class Finish : public Loop {
 public:
  // An operation of the chat, finished now in `state`, with the artifacts it produced.
  Operation op(const std::string& chat_id, std::string_view tool, std::string_view effect,
               std::string_view state,
               const std::vector<std::pair<std::string, std::string>>& artifacts = {}) {
    ToolCall call{new_id(), std::string(tool), json::object()};
    auto message = app->store.add_message(chat_id, "assistant", "", {call}, "done",
                                          std::pair<std::string, std::string>{"M", "hux"});
    auto o = app->store.add_operation(chat_id, message, call, effect, "running", "M");
    app->store.finish_operation(o, state, "ok", artifacts, std::nullopt);
    return o;
  }
  // Moves everything the chat has stored so far an hour into the past.
  void age(const std::string& chat_id) {
    auto old = now_ms() - 3'600'000;
    for (const char* sql : {"UPDATE operations SET updated=?2 WHERE chat_id=?1",
                            "UPDATE artifacts SET created=?2 WHERE chat_id=?1",
                            "UPDATE messages SET created=?2 WHERE chat_id=?1"})
      app->store.run(sql, {chat_id, old});
  }
};

TEST_F(Finish, StatusFollowsWhatTheRunChanged) {
  struct Case {
    const char* name;
    bool role_chat;
    std::function<void(Finish&, const std::string&)> setup;
    const char* status;
  } cases[] = {
      {"only reads", false, [](Finish& f, auto& id) { f.op(id, "read_file", "read", "done"); },
       "idle"},
      {"only reads, role chat", true,
       [](Finish& f, auto& id) { f.op(id, "read_file", "read", "done"); }, "done"},
      {"wrote a file", true, [](Finish& f, auto& id) { f.op(id, "write_file", "write", "done"); },
       "review"},
      {"failed write", false,
       [](Finish& f, auto& id) { f.op(id, "write_file", "write", "failed"); }, "idle"},
      {"wrote before the last instruction", false,
       [](Finish& f, auto& id) {
         f.op(id, "run_command", "external", "done", {{"Отчёт", "https://example.org/r"}});
         f.age(id);
         f.app->store.add_message(id, "user", "Ещё", {}, "done", std::nullopt);
       },
       "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = chat(std::nullopt);
    auto ch = c.role_chat ? app->store.add_chat(project.id, parent.id, "critic", "Роль", "",
                                                std::nullopt, "hux")
                          : chat(std::nullopt);
    app->store.add_message(ch.id, "user", "Сделай", {}, "done", std::nullopt);
    c.setup(*this, ch.id);
    app->store.add_message(ch.id, "assistant", "Готово", {}, "done", std::nullopt);
    app->store.set_status(ch.id, "work", "x");
    run::finish(*app, ch.id);
    auto after = app->store.chat(ch.id);
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.note, "");
  }
}

TEST_F(Finish, NewResultsAreAppendedToTheFinalAnswerOnce) {
  auto ch = chat(std::nullopt);
  app->store.add_message(ch.id, "user", "Сделай", {}, "done", std::nullopt);
  op(ch.id, "save_result", "read", "done",
     {{"Отчёт [черновик]", "https://example.org/a"}, {"Схема", "/tmp/b c.png"},
      {"Уже в ответе", "https://example.org/quoted"}});
  app->store.add_message(ch.id, "assistant",
                                       "Смотрите https://example.org/quoted  \n", {}, "done",
                                       std::nullopt);
  run::finish(*app, ch.id);
  EXPECT_EQ(app->store.messages(ch.id).back().content,
            "Смотрите https://example.org/quoted\n\nРезультаты:\n"
            "- [Отчёт черновик](<https://example.org/a>)\n- [Схема](</tmp/b c.png>)");
  EXPECT_EQ(app->store.chat(ch.id).status, "review");

  // Only quoted results: nothing is appended, and the chat still wants a look.
  auto quiet = chat(std::nullopt);
  app->store.add_message(quiet.id, "user", "Сделай", {}, "done", std::nullopt);
  op(quiet.id, "save_result", "read", "done", {{"Отчёт", "https://example.org/q"}});
  app->store.add_message(quiet.id, "assistant", "Вот https://example.org/q", {}, "done",
                         std::nullopt);
  run::finish(*app, quiet.id);
  EXPECT_EQ(app->store.messages(quiet.id).back().content, "Вот https://example.org/q");
  EXPECT_EQ(app->store.chat(quiet.id).status, "review");
}

// ---- Start-up repair ----

TEST_F(Finish, RecoverSettlesRunningOperationsAndChatsLeftInWork) {
  fs::create_directories(root / "src");
  using test::write;
  write(root / "same.txt", "новый текст");
  write(root / "src/edited.txt", "после правки");
  write(root / "other.txt", "старый текст");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);  // nobody ever writes into it

  auto ch = chat(std::nullopt);
  app->store.add_message(ch.id, "user", "Сделай", {}, "done", std::nullopt);
  struct Case {
    const char* tool;
    const char* effect;
    json args;
    std::optional<std::string> expect;
    const char* state;
    const char* result;
  } cases[] = {
      {"read_file", "read", {{"path", "same.txt"}}, std::nullopt, "approved", ""},
      {"write_file", "write", {{"path", "same.txt"}}, tools::sha("новый текст"), "done",
       "Файл записан: same.txt"},
      {"edit_file", "write", {{"path", "src/edited.txt"}}, tools::sha("после правки"), "done",
       "Файл записан: src/edited.txt"},
      {"write_file", "write", {{"path", "other.txt"}}, tools::sha("новый текст"), "approved", ""},
      {"write_file", "write", {{"path", "missing.txt"}}, tools::sha(""), "approved", ""},
      {"write_file", "write", {{"path", "../outside.txt"}}, tools::sha(""), "approved", ""},
      {"write_file", "write", {{"path", "pipe"}}, tools::sha(""), "approved", ""},
      {"write_file", "write", {{"path", 5}}, tools::sha(""), "approved", ""},
      {"write_file", "write", {{"path", "same.txt"}}, std::nullopt, "approved", ""},
      {"run_command", "external", {{"command", "make"}}, std::nullopt, "unknown",
       "Приложение закрылось во время выполнения"},
      // In a writing cage whose landing had begun: the program knows part of it landed.
      {"run_command", "external", {{"command", "make"}, {"boxed", "write"}}, std::nullopt, "unknown",
       "Приложение закрылось во время переноса в проект того, что записала команда в песочнице: перенесена "
       "только часть"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ToolCall call{new_id(), c.tool, c.args};
    auto message = app->store.add_message(ch.id, "assistant", "", {call}, "done",
                                          std::pair<std::string, std::string>{"M", "hux"});
    auto o = app->store.add_operation(ch.id, message, call, c.effect, "running", "M");
    if (c.expect) app->store.run("UPDATE operations SET expect=?2 WHERE id=?1", {o.id, *c.expect});
    ids.push_back(o.id);
  }
  app->store.set_status(ch.id, "work", "");
  // A chat whose answer was complete, and a role chat waiting for the model.
  auto complete = chat(std::nullopt);
  app->store.add_message(complete.id, "user", "Сделай", {}, "done", std::nullopt);
  app->store.add_message(complete.id, "assistant", "Готово", {}, "done", std::nullopt);
  app->store.set_status(complete.id, "work", "");
  auto resting = chat(std::nullopt);
  app->store.set_status(resting.id, "review", "Как было");

  // The cage's record the quit left behind.
  fs::create_directories(app->dir / "cages/cut/0/upper");
  write(app->dir / "cages/cut/record", "folder " + fs::canonical(root).string() + "\nlanding\nlanded\n");
  app.reset();  // the quit
  open();

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto o = app->store.operation(ids[i]);
    EXPECT_EQ(o.state, cases[i].state);
    EXPECT_EQ(o.result, cases[i].result);
  }
  // Only the confirmed write_file left a result link (the edit has none).
  auto artifacts = app->store.artifacts(ch.id);
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0].title, "same.txt");
  EXPECT_EQ(artifacts[0].link, (fs::canonical(root) / "same.txt").string());

  auto left = app->store.chat(ch.id);
  EXPECT_EQ(left.status, "pause");
  EXPECT_EQ(left.note,
            "Приложение закрылось во время работы. Продолжить можно с этой или другой моделью");
  EXPECT_EQ(app->store.chat(complete.id).status, "idle");
  EXPECT_EQ(app->store.chat(resting.id).status, "review");
  EXPECT_EQ(app->store.chat(resting.id).note, "Как было");
}

}  // namespace
}  // namespace tovo
