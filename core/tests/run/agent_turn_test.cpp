// A chat turn through a subscription account's agent program (a scripted fake of Claude
// Code or Codex) inside the real run loop: the stored answer and calls, the consent wait,
// stops, limits and refusals; the transcript; the subscription model check's time limit.
#include <signal.h>

#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "provider/agent.h"
#include "run/agent.h"
#include "support/agents.h"
#include "support/app.h"
#include "support/events.h"
#include "support/procs.h"
#include "support/support.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::line;

// A request as the program sends it over its line protocol. The app's reply comes back wrapped the
// same way, so tests reach the tool's result through response.response.mcp_response.
std::string control(const std::string& id, json message) {
  return line({{"type", "control_request"}, {"request_id", id},
               {"request", {{"subtype", "mcp_message"}, {"message", std::move(message)}}}});
}
// One number makes three ids: for n = 1 the control request is "c1", the JSON-RPC id is 1 and the
// tool use is "toolu_1". The stored call takes the last of them.
std::string tool_call(int n, const char* name, json args) {
  return control(fmt::format("c{}", n), {{"jsonrpc", "2.0"}, {"id", n}, {"method", "tools/call"},
                                         {"params", {{"name", name}, {"arguments", std::move(args)},
                                                     {"_meta", {{"claudecode/toolUseId", fmt::format("toolu_{}", n)}}}}}});
}
// Each start reports the same 4 input tokens, so a usage row holding a multiple of 4 would show
// that readings were added up.
std::string message_start(const char* id) {
  return line({{"type", "stream_event"},
               {"event", {{"type", "message_start"}, {"message", {{"id", id}, {"usage", {{"input_tokens", 4}}}}}}}});
}
// The delta names no message: it belongs to whichever message is being written when it arrives.
// Longer strings are passed with c_str().
std::string text(const char* t) {
  return line({{"type", "stream_event"},
               {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", t}}}}}});
}
// The subtype alone does not mean the turn went well: the limit case further down has this same
// subtype together with is_error.
const std::string success = line({{"type", "result"}, {"subtype", "success"}});

// Runs real chat turns against a scripted program. AppFixture is a base class, so its temporary
// folder exists before root and fake are built from it, and the destructor's body still has all of
// them when it winds the app down.
class AgentTurn : public ::testing::Test, public test::AppFixture {
 public:
  // The word in a.txt is what the read_file test later looks for in the tool's answer, which shows
  // that the file itself was read.
  AgentTurn() : AppFixture("tovo-agent-turn") {
    fs::create_directories(root);
    std::ofstream(root / "a.txt") << "альфа";
    open();
    project = app->store.add_project("p", root.string());
  }
  // The order matters: runs are stopped, the test waits until they have let go of the app, the app
  // is destroyed, and then the data folder is checked for prompt files that a turn left behind.
  ~AgentTurn() override {
    if (app) {
      app->runs.stop_all();
      // A failed ASSERT inside settle returns from settle alone, so the app is still released
      // below.
      settle();
    }
    app.reset();
    EXPECT_FALSE(test::prompt_files_left(data));
  }
  // Saves the model before handing it back, because chat() refers to it by id.
  Model model(const char* protocol = "claude") {
    auto m = test::subscription(protocol);
    app->store.save_model(m);
    return m;
  }
  // No parent is given, so this is the root of its own chat family. The brief is empty and the
  // title stands alone.
  Chat chat(const Model& m) {
    return app->store.add_chat(project.id, std::nullopt, "main", "Задача", "", m.id, "hux");
  }
  // send_with returns something that tests true when it refuses the message. The ASSERT leaves
  // this helper only; the test that called it goes on.
  void send(const Chat& c, std::string_view words) {
    ASSERT_FALSE(App::send_with(app, c.id, words, {}));
  }
  // Waits for two things: no chat is running, and this fixture holds the last reference to the
  // app, so no run's thread still uses it. Only the first is asserted. A test that keeps its own
  // copy of the pointer would make this wait to its time limit.
  void settle() {
    test::eventually([&] { return app->running().empty() && app.use_count() == 1; });
    ASSERT_TRUE(app->running().empty());
  }
  // The chat's assistant messages in the order the store gives them, which the tests rely on when
  // they take the first or the last one.
  std::vector<Message> assistant(const Chat& c) {
    std::vector<Message> out;
    for (auto& m : app->store.messages(c.id))
      if (m.role == "assistant") out.push_back(std::move(m));
    return out;
  }
  fs::path root = tmp.path / "project";
  Project project;
  // The program gets a folder of its own beside the project, and its path is how the stop test
  // finds the process.
  test::FakeAgent fake{tmp.path / "fake"};
};

// A tool call closes the stored answer it belongs to. Three messages with one call after the first
// therefore make two answers: the first with its call, the other two joined.
TEST_F(AgentTurn, TextAndCallsAreStoredAndAnswered) {
  auto m = model();
  auto c = chat(m);
  // The first two reads take the start-up line and the user's message. The third, after the call,
  // holds the program until the tool's answer arrives, so the later text cannot overtake it.
  fake.play(*app, "claude",
            {"<read>", "<read>", message_start("msg_1"), text("Смотрю"),
             tool_call(1, "read_file", {{"path", "a.txt"}}), "<read>", message_start("msg_2"),
             text("Прочитал"), message_start("msg_3"), text("файл"), success});
  send(c, "Привет");
  settle();
  auto answers = assistant(c);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].content, "Смотрю");
  ASSERT_EQ(answers[0].calls.size(), 1u);
  EXPECT_EQ(answers[0].calls[0].id, "toolu_1");
  EXPECT_EQ(answers[0].state, "done");
  // msg_2 and msg_3 have no call between them, so they share one stored answer, with a blank line
  // where the new message began.
  EXPECT_EQ(answers[1].content, "Прочитал\n\nфайл");
  EXPECT_EQ(app->store.chat(c.id).status, "idle");
  auto got = fake.received();
  // One line for each "<read>" of the script: start-up, the user's message, the tool's answer.
  ASSERT_EQ(got.size(), 3u);
  // One history turn: its text alone.
  EXPECT_EQ(got[1]["message"]["content"], "Привет");
  auto result = got[2]["response"]["response"]["mcp_response"]["result"];
  EXPECT_EQ(result["isError"], false);
  EXPECT_THAT(result["content"][0]["text"].get<std::string>(), ::testing::HasSubstr("альфа"));
  // The prompt the program was started with lies beside its log, under the log's name with
  // ".prompt" added.
  auto prompt = test::slurp(fs::path(fake.log().string() + ".prompt"));
  EXPECT_THAT(prompt, ::testing::EndsWith(
                          "\n\nФайлы, команды и подключения доступны только через инструменты Tovo "
                          "Code. В их именах может быть приставка mcp__tovo__."));
  // No message reached its stop: the reading still pending at the end is booked alone.
  auto rows = app->store.all("SELECT source, input FROM usage WHERE model_id=?1", {m.id},
                             [](const Row& r) { return std::pair{r.text(0), r.int64(1)}; });
  // Three starts reported 4 tokens each, yet there is one row of 4: a later reading takes the
  // place of the pending one, and nothing adds them up to 12.
  EXPECT_THAT(rows, ::testing::ElementsAre(std::pair{std::string("chat"), int64_t{4}}));
}

// Both answers to the question run through the same script. While the user decides, the program
// stays blocked in its third read; a refusal also reaches it as a tool result, marked as an error,
// and the turn goes on to its text.
TEST_F(AgentTurn, ConsentIsAwaitedInsideTheTurn) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    auto c = chat(model());
    app->set_mode(c.id, "ask");
    fake.play(*app, "claude",
              {"<read>", "<read>", tool_call(1, "write_file", {{"path", "new.txt"}, {"content", "текст"}}),
               "<read>", text("Ладно"), success});
    send(c, "Запиши");
    // The run works on its own thread, so the operation is looked up once the chat shows the
    // pause. ASSERT guards the use of ops[0] below.
    ASSERT_TRUE(test::eventually([&] { return app->store.chat(c.id).status == "pause"; }));
    EXPECT_EQ(app->store.chat(c.id).note, "Нужно ваше согласие на действие");
    auto ops = app->store.operations(c.id);
    ASSERT_EQ(ops.size(), 1u);
    // True while a live turn waits for this operation's decision, false again once the turn has
    // ended.
    EXPECT_TRUE(app->runs.awaited(ops[0].id));
    App::approve(app, ops[0].id, allow, false);
    settle();
    EXPECT_FALSE(app->runs.awaited(ops[0].id));
    // Covers both passes: the file must exist after consent and must not after a refusal.
    EXPECT_EQ(fs::exists(root / "new.txt"), allow);
    auto got = fake.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2]["response"]["response"]["mcp_response"]["result"]["isError"], !allow);
    EXPECT_THAT(assistant(c).back().content, ::testing::StartsWith("Ладно"));
    // The allowed pass leaves the file behind, and the refused pass would then find it and fail.
    // Removing a file that is not there is no error.
    fs::remove(root / "new.txt");
  }
}

// The script never reads the tool's answer and then hangs, so nothing but the stop can end this
// turn.
TEST_F(AgentTurn, StopDuringTheWaitEndsTheTurn) {
  auto c = chat(model());
  app->set_mode(c.id, "ask");
  fake.play(*app, "claude",
            {"<read>", "<read>", tool_call(1, "write_file", {{"path", "n.txt"}, {"content", "т"}}), "<hang>"});
  send(c, "Запиши");
  ASSERT_TRUE(test::eventually([&] { return app->store.chat(c.id).status == "pause"; }));
  // The id is copied out before the stop, to ask afterwards whether anything still waits for it.
  // at() throws if no operation was stored, where [] would read past the end.
  auto op = app->store.operations(c.id).at(0).id;
  app->stop(c.id);
  settle();
  EXPECT_FALSE(app->runs.awaited(op));
  EXPECT_EQ(app->store.chat(c.id).note, "Остановлено");
}

TEST_F(AgentTurn, StopWhileTheProgramDoesNotReadEndsTheTurn) {
  // The first message carries the history, here far larger than a pipe holds; the program
  // takes its start-up lines and then reads no more.
  std::string history;
  // The letter takes two bytes in UTF-8, so this is 400,000 bytes, against the 65,536 a Linux pipe
  // holds by default.
  for (int i = 0; i < 200'000; ++i) history += "я";
  // Claude's message with the history is its second line, so the script reads one. Codex gets its
  // history after the thread has been started, so its script reads three lines and answers ids 1
  // and 2 before it stops reading.
  struct Case {
    const char* protocol;
    std::vector<std::string> steps;
  } cases[] = {
      {"claude", {"<read>", "<sleep>100000"}},
      {"codex",
       {"<read>", line({{"id", 1}, {"result", {}}}), "<read>", "<read>",
        line({{"id", 2}, {"result", {{"thread", {{"id", "th"}}}}}}), "<sleep>100000"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.protocol);
    auto c = chat(model(k.protocol));
    fake.play(*app, k.protocol, k.steps);
    send(c, history);
    std::vector<pid_t> program;
    // The stop should meet a program that is already up. The log must exist before received()
    // reads it, and exactly one process makes program[0] valid below.
    ASSERT_TRUE(test::eventually([&] {
      program = test::processes_with(fake.dir.string());
      return program.size() == 1 && fs::exists(fake.log()) && !fake.received().empty();
    }));
    app->stop(c.id);
    // Kept in a variable and checked with EXPECT, so that a run that is stuck can still be freed
    // before settle and the destructor wait for it.
    bool ended = test::eventually([&] { return app->running().empty(); });
    EXPECT_TRUE(ended);
    // The negative number signals the whole process group, so the program's children end too.
    if (!ended) ::kill(-program[0], SIGKILL);  // a write that ignores the stop ends with its reader
    settle();
    EXPECT_EQ(app->store.chat(c.id).note, "Остановлено");
    // Looks at the group and not just the program: a child left running would show up here.
    EXPECT_TRUE(test::group_members(program[0]).empty());
  }
}

// The bound counts what the turn has gathered so far, whether answer text, call arguments or
// messages held back, and passing it ends the turn like a lost connection.
TEST_F(AgentTurn, AnAnswerPastItsBoundIsBrokenOff) {
  auto hooks = test::quiet();
  hooks.limits.answer = 1000;
  // Opens the app again with the lowered limit. chat() goes on using the project id that the
  // constructor got.
  open(hooks);
  // Either one fits in 1,000, but together they make 1,100, so it is always the second piece that
  // passes the bound.
  const std::string a(500, 'a'), b(600, 'b');
  auto reasoning = [](const std::string& t) {
    return line({{"method", "item/reasoning/textDelta"}, {"params", {{"itemId", "r"}, {"delta", t}}}});
  };
  struct Case {
    const char* name;
    const char* protocol;
    std::vector<std::string> steps;
    // What came before the bound is kept: in the second case the 500 letters of text stay, while
    // the call with its 600-letter path is dropped.
    std::string kept;  // the stored answer; empty: none is stored
  } cases[] = {
      {"text", "claude", {"<read>", "<read>", text(a.c_str()), text(b.c_str()), success}, a},
      {"text and a call's arguments", "claude",
       {"<read>", "<read>", text(a.c_str()), tool_call(1, "read_file", {{"path", b}}), "<read>", success},
       a},
      // Messages Codex sends while it keeps its turn's start waiting are held until the turn
      // begins: past the bound it never does. Each message alone is within it, and once
      // started the turn would pass over them and answer.
      {"Codex's messages before its turn starts", "codex",
       {"<read>", line({{"id", 1}, {"result", {}}}), "<read>", "<read>",
        line({{"id", 2}, {"result", {{"thread", {{"id", "th"}}}}}}), "<read>", reasoning(a), reasoning(b),
        line({{"id", 3}, {"result", {{"turn", {{"id", "T"}}}}}}),
        line({{"method", "item/agentMessage/delta"}, {"params", {{"itemId", "i"}, {"delta", "Ок"}}}}),
        line({{"method", "turn/completed"}, {"params", {{"turn", {{"status", "completed"}}}}}})},
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = chat(model(k.protocol));
    fake.play(*app, k.protocol, k.steps);
    send(c, "Сделай");
    settle();
    EXPECT_EQ(app->store.chat(c.id).note, "Ответ оборвался: связь прервалась");
    auto answers = assistant(c);
    // ASSERT, because answers[0] is read below whenever something should have been kept.
    ASSERT_EQ(answers.size(), k.kept.empty() ? 0u : 1u);
    if (!k.kept.empty()) {
      EXPECT_EQ(answers[0].content, k.kept);
      EXPECT_TRUE(answers[0].calls.empty());
    }
    // The call that passed the bound was not carried out either: it left no operation.
    EXPECT_TRUE(app->store.operations(c.id).empty());
  }
}

// Each case plays one way for a turn to end and checks the note the user sees, along with how many
// answers were stored.
TEST_F(AgentTurn, TurnsThatEndWithANote) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string note;
    size_t answers;
  };
  // A call without text still stores its message, hence one answer in the first case. Text before
  // a failure is kept, and the words after <err> end the note. A limit stores nothing and adds the
  // program's own message to the note.
  std::vector<Case> cases = {
      {"no text", {"<read>", "<read>", tool_call(1, "read_file", {{"path", "a.txt"}}), "<read>", success},
       "Модель закончила без ответа. Нажмите «Продолжить» или уточните поручение", 1},
      {"the program fails after some text", {"<read>", "<read>", text("Начал"), "<err>упал", "<exit>"},
       "Программа провайдера закрылась раньше ответа: упал", 1},
      {"a limit", {"<read>", "<read>", line({{"type", "result"}, {"is_error", true}, {"subtype", "success"}, {"result", "You've hit your limit"}})},
       "Лимит подписки Claude исчерпан. Дождитесь сброса или выберите другую модель. You've hit your limit", 0},
  };
#ifndef __SANITIZE_THREAD__
  // Five hundred calls in a row race nothing the single call above does not; under the thread
  // checker on a busy machine they took minutes.
  std::vector<std::string> many = {"<read>", "<read>"};
  // Calls 1 to 500 are each followed by a read of their answer. Call 501 gets none, and the script
  // then hangs, so the run itself has to end the turn. Each answered call is its own message,
  // which gives 500 answers.
  for (int i = 1; i <= 501; ++i) {
    many.push_back(tool_call(i, "read_file", {{"path", "a.txt"}}));
    if (i <= 500) many.push_back("<read>");
  }
  many.push_back("<hang>");
  cases.push_back({"too many calls", many, "Сделано 500 действий подряд. Проверьте ход работы и нажмите «Продолжить»", 500});
#endif
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = chat(model());
    fake.play(*app, "claude", k.steps);
    send(c, "Сделай");
    settle();
    auto after = app->store.chat(c.id);
    EXPECT_EQ(after.note, k.note);
    auto answers = assistant(c);
    EXPECT_EQ(answers.size(), k.answers);
    // The name is a char pointer; without the std::string the comparison would be between
    // addresses.
    if (std::string(k.name) == "the program fails after some text") {
      EXPECT_EQ(answers.back().content, "Начал");
      EXPECT_EQ(answers.back().state, "error");
    }
  }
}

// The refusal comes before the program is started: its log never appears. Had it started, it would
// hang and settle would not see the chat finish.
TEST_F(AgentTurn, LocalOnlyStartsNothing) {
  auto c = chat(model());
  fake.play(*app, "claude", {"<hang>"});
  app->set_local_only(true);
  send(c, "Привет");
  settle();
  EXPECT_EQ(app->store.chat(c.id).note, "Включён режим «Только на этом ПК»: модели подписки недоступны");
  EXPECT_FALSE(fs::exists(fake.log()));
}

// Codex brings its own way to edit files, so its instructions end with a sentence that sends it to
// the app's tools.
TEST_F(AgentTurn, CodexIsToldAboutApplyPatch) {
  auto c = chat(model("codex"));
  // The replies carry ids 1, 2 and 3 in the order of the app's requests: start-up, thread, turn.
  // The line between the first two gets no reply, which is why two reads stand together there.
  fake.play(*app, "codex",
            {"<read>", line({{"id", 1}, {"result", {}}}), "<read>", "<read>",
             line({{"id", 2}, {"result", {{"thread", {{"id", "th"}}}}}}), "<read>",
             line({{"id", 3}, {"result", {{"turn", {{"id", "T"}}}}}}),
             line({{"method", "item/agentMessage/delta"}, {"params", {{"itemId", "i"}, {"delta", "Ок"}}}}),
             line({{"method", "thread/tokenUsage/updated"},
                   {"params", {{"tokenUsage", {{"last", {{"inputTokens", 3}, {"outputTokens", 1}}}}}}}}),
             line({{"method", "turn/completed"}, {"params", {{"turn", {{"status", "completed"}}}}}})});
  send(c, "Привет");
  settle();
  EXPECT_EQ(assistant(c).back().content, "Ок");
  auto got = fake.received();
  // The instructions travel in the third line, with the request that starts the thread; this
  // guards the index.
  ASSERT_GE(got.size(), 3u);
  EXPECT_THAT(got[2]["params"]["baseInstructions"].get<std::string>(),
              ::testing::EndsWith(" Встроенный apply_patch здесь не работает: файлы меняй через "
                                  "edit_file и write_file."));
  auto ids = app->store.all("SELECT receipt FROM usage", {}, [](const Row& r) { return r.text(0); });
  // The receipt contains the turn id "T" from the script, followed by a number.
  EXPECT_THAT(ids, ::testing::Contains(::testing::HasSubstr("T-1")));
}

// The limit passed in decides how long the check waits. The text of the error is fixed and names
// three minutes even for a wait of half a second.
TEST_F(AgentTurn, CheckOfAHangingProgramEndsAtItsLimit) {
  fake.play(*app, "claude", {"<hang>"});
  auto m = model();
  auto started = std::chrono::steady_clock::now();
  try {
    agent::check(*app, m, 500ms);
    // Reached when check returns normally. It records a failure without throwing, so the time
    // below is still checked.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Модель не ответила за 3 минуты");
  }
  // Far past a loaded machine's time, and short of the three minutes a check waits unless told.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// The last turn is the message to answer and goes in unchanged, spaces included; the ones before
// it are trimmed and framed as background. A single turn needs no frame, and no turns give an
// empty text.
TEST(Transcript, FramesTheHistory) {
  EXPECT_EQ(agent::transcript({}), "");
  EXPECT_EQ(agent::transcript({Turn::user(" один ")}), " один ");
  Turn answer{.role = "assistant", .text = " ответ \n", .calls = {}, .call_id = {}, .images = {}};
  EXPECT_EQ(agent::transcript({Turn::user(" вопрос "), answer, Turn::user("ещё ")}),
            "Ниже переписка этой задачи до текущего момента. Она для сведения, отвечать нужно на "
            "последнее сообщение.\n\n<переписка>\n[Пользователь]\nвопрос\n\n[Исполнитель]\nответ\n\n"
            "</переписка>\n\nПоследнее сообщение пользователя:\nещё ");
  // The place in the list decides, not the role: an assistant's turn at the end also goes under
  // the last heading, untrimmed.
  EXPECT_THAT(agent::transcript({Turn::user("в"), answer}),
              ::testing::EndsWith("Последнее сообщение пользователя:\n ответ \n"));
}

}  // namespace
}  // namespace tovo
