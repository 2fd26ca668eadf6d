// Starting, reusing, replacing and stopping the engine: the real llama-server serving the
// tiny model, reached through the application object, and stand-ins that fail to start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/net.h"
#include "base/proc.h"
#include "engine/engine.h"
#include "support/app.h"
#include "support/llama.h"
#include "support/loopback.h"
#include "support/procs.h"
#include "support/support.h"

namespace tovo {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string changed_engine = R"({"type":"changed","what":"engine"})";

fs::path llama() { return test::llama_dir(TOVO_SOURCE_DIR); }
fs::path fake(const char* name) { return fs::path(TOVO_SOURCE_DIR) / "tests/fakes" / name / "llama-server"; }

pid_t served_pid(App& app) {
  auto hold = app.engine.lock.lock();
  return app.engine.running ? app.engine.running->child.pid() : 0;
}

class Engine : public ::testing::Test, public test::AppFixture {
 public:
  Engine() : AppFixture("tovo-engine") {}
  void SetUp() override {
    // The servers inherit these: one thread, as a busy test machine serves best, and short
    // answers, since the tiny model never ends one by itself.
    setenv("LLAMA_ARG_THREADS", "1", 1);
    setenv("LLAMA_ARG_N_PREDICT", "16", 1);
    // For the stand-in that starts the real server late (tests/fakes/slow).
    setenv("TOVO_REAL_LLAMA_SERVER", (llama() / "llama-server").c_str(), 1);
    open();
    use(llama() / "llama-server");
  }
  void TearDown() override {
    if (app) app->unload();
  }

  void use(const fs::path& server) { app->store.set_setting("engine_path", server.string()); }

  // A stored model of kind "file" over a copy of the tiny model.
  Model model(const std::string& id, uint64_t ctx = 0) {
    auto path = tmp.path / (id + ".gguf");
    if (!fs::exists(path)) fs::copy_file(llama() / "tiny.gguf", path);
    Model m;
    m.id = id;
    m.name = id;
    m.kind = "file";
    m.protocol = "openai";
    m.auth = "none";
    m.model = "local";
    m.path = path.string();
    m.ctx = ctx;
    m.account = "этот компьютер";
    app->store.save_model(m);
    return m;
  }

  std::string pid_setting() { return app->store.setting("engine_pid").value_or("<none>"); }
  std::string phase() { return app->engine.state().phase; }
};

TEST_F(Engine, StartsReusesReplacesAndUnloadsTheRealServer) {
  auto a = model("a");
  auto b = model("b");
  auto at = app->endpoint(a, {});
  // The tiny model's header allows 4096 tokens: less than the 8,192 a server model gets.
  EXPECT_EQ(at.ctx, 4096u);
  EXPECT_THAT(at.base, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/v1"));
  ASSERT_TRUE(at.key);
  EXPECT_EQ(at.key->size(), 32u);
  EXPECT_THAT(events.take(), ElementsAre(changed_engine, changed_engine, changed_engine));
  auto state = json(app->engine.state());
  EXPECT_EQ(state["phase"], "ready");
  EXPECT_EQ(state["model_id"], "a");
  EXPECT_EQ(state["ctx"], 4096);
  EXPECT_EQ(state["memory"], engine::check(a.path).need);
  auto first = served_pid(*app);
  EXPECT_EQ(pid_setting(), std::to_string(first));
  EXPECT_TRUE(test::running(first));

  // The server wants its key.
  Net net;
  auto models = net.client(at.base + "/models");
  EXPECT_EQ(models.fetch({}).status, 401);
  EXPECT_EQ(models.fetch(Request{"GET", {{"authorization", "Bearer " + *at.key}}, ""}).status, 200);

  // The same model again: the same process and key, nothing announced.
  auto again = app->endpoint(a, {});
  EXPECT_EQ(again.key, at.key);
  EXPECT_EQ(served_pid(*app), first);
  EXPECT_TRUE(events.take().empty());

  // Another model stops the first server before starting its own.
  auto other = app->endpoint(b, {});
  EXPECT_NE(other.key, at.key);
  EXPECT_FALSE(test::running(first));
  auto second = served_pid(*app);
  EXPECT_NE(second, first);
  EXPECT_EQ(app->engine.state().model_id, "b");
  EXPECT_EQ(events.take().size(), 3u);  // empty, loading, ready

  // A model's own smaller context wins over the check's.
  auto small = model("small", 1024);
  EXPECT_EQ(app->endpoint(small, {}).ctx, 1024u);
  EXPECT_EQ(app->engine.state().memory, engine::check(small.path).need);
  events.take();

  // A server that died is replaced on the next request for its model.
  auto third = served_pid(*app);
  ::kill(third, SIGKILL);
  // The leader is a zombie at once, but can be waited for only once its threads are gone.
  ASSERT_TRUE(test::eventually([&] {
    auto hold = app->engine.lock.lock();
    return !app->engine.serving("small");
  }));
  app->endpoint(small, {});
  EXPECT_NE(served_pid(*app), third);
  EXPECT_EQ(phase(), "ready");

  // Removing another model leaves the server; removing the served one stops it.
  auto fourth = served_pid(*app);
  call("model_remove", {{"id", "a"}});
  EXPECT_TRUE(test::running(fourth));
  events.take();
  call("model_remove", {{"id", "small"}});
  EXPECT_FALSE(test::running(fourth));
  EXPECT_EQ(phase(), "empty");
  EXPECT_EQ(pid_setting(), "");
  EXPECT_THAT(events.take(), ElementsAre(changed_engine, R"({"type":"changed","what":"models"})"));

  // Unloading with nothing running still ends "empty" and announces it.
  EXPECT_EQ(call("unload"), json());
  EXPECT_THAT(events.take(), ElementsAre(changed_engine));
  EXPECT_EQ(json(app->engine.state()),
            (json{{"phase", "empty"}, {"model_id", nullptr}, {"ctx", 0}, {"memory", 0}}));
}

TEST_F(Engine, TwoCallersOfOneModelShareOneServer) {
  auto a = model("a");
  App::Endpoint one, two;
  std::thread t([&] { one = app->endpoint(a, {}); });
  two = app->endpoint(a, {});
  t.join();
  EXPECT_EQ(one.base, two.base);
  EXPECT_EQ(one.key, two.key);
  EXPECT_EQ(events.take().size(), 3u);
}

TEST_F(Engine, AChatOnALocalModelIsAnsweredThroughTheRunLoop) {
  auto a = model("a");
  fs::create_directories(tmp.path / "project");
  auto project = app->store.add_project("p", (tmp.path / "project").string());
  auto chat = app->store.add_chat(project.id, std::nullopt, "main", "Задача", "", a.id, "hux");
  ASSERT_FALSE(App::send_with(app, chat.id, "Привет", {}));
  ASSERT_TRUE(test::eventually([&] { return app->running().empty(); }));
  auto messages = app->store.messages(chat.id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_FALSE(trim(messages[1].content).empty());
  // The tiny model never ends an answer itself: the server's cap of 16 tokens does.
  EXPECT_EQ(messages[1].state, "stopped");
  EXPECT_THAT(app->store.chat(chat.id).note, ::testing::StartsWith("Ответ упёрся в предел длины"));
  EXPECT_EQ(phase(), "ready");
}

TEST_F(Engine, FailedStartsLeaveNothingRunning) {
  auto a = model("a");
  struct Case {
    std::string name;
    std::optional<fs::path> server;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"architecture", fake("arch"),
            "Движок не смог открыть модель (код выхода 1). Эта версия движка не знает такую "
            "архитектуру. Обновите llama.cpp или выберите другую модель"},
           {"memory", fake("memory"),
            "Движок не смог открыть модель (код выхода 1). Не хватило памяти. Закройте тяжёлые "
            "программы или выберите модель меньше"},
       }) {
    SCOPED_TRACE(c.name);
    use(*c.server);
    EXPECT_EQ(test::outcome([&] { app->endpoint(a, {}); }), c.error);
    EXPECT_EQ(phase(), "empty");
    EXPECT_EQ(pid_setting(), "");
    EXPECT_EQ(served_pid(*app), 0);
    // empty, loading, empty
    EXPECT_EQ(events.take().size(), 3u);
  }

  // Never healthy: the limit ends it and the server is gone.
  use(fake("stuck"));
  EXPECT_EQ(test::outcome([&] {
              engine::ensure(app->engine, app->store, app->dir, a, {}, {}, 700ms);
            }),
            "Модель не загрузилась за 5 минут. Выберите модель меньше");
  EXPECT_TRUE(test::processes_with(fake("stuck").string()).empty());
  EXPECT_EQ(pid_setting(), "");

  // No program anywhere: nothing is started and the stored id stays as it was.
  app->store.set_setting("engine_path", "");
  app->store.set_setting("engine_pid", "kept");
  auto path = std::getenv("PATH") ? std::string(std::getenv("PATH")) : "";
  setenv("PATH", (tmp.path / "nowhere").c_str(), 1);
  auto missing = test::outcome([&] { app->endpoint(a, {}); });
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(missing,
            "Движок llama.cpp не найден. Укажите путь к нему или установите в настройках моделей");
  EXPECT_EQ(phase(), "empty");
  EXPECT_EQ(pid_setting(), "kept");
}

TEST_F(Engine, AStopWhileLoadingEndsTheStart) {
  auto a = model("a");
  use(fake("stuck"));
  std::stop_source stop;
  std::string outcome;
  std::thread t([&] { outcome = test::outcome([&] { app->endpoint(a, stop.get_token()); }); });
  ASSERT_TRUE(test::eventually([&] { return phase() == "loading" && pid_setting() != ""; }));
  stop.request_stop();
  t.join();
  EXPECT_EQ(outcome, "Остановлено");
  EXPECT_TRUE(test::processes_with(fake("stuck").string()).empty());
  EXPECT_EQ(phase(), "empty");
  EXPECT_EQ(pid_setting(), "");
}

TEST_F(Engine, UnloadWaitsForAStartAndStopsItsServer) {
  auto a = model("a");
  // The real server loads the tiny model in a few milliseconds, which a busy machine's poll
  // can miss: this one starts it two seconds late.
  use(fake("slow"));
  std::string outcome;
  std::thread t([&] { outcome = test::outcome([&] { app->endpoint(a, {}); }); });
  bool loading = test::eventually([&] { return phase() == "loading"; });
  app->unload();
  t.join();
  ASSERT_TRUE(loading);
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(phase(), "empty");
  EXPECT_EQ(served_pid(*app), 0);
  EXPECT_EQ(pid_setting(), "");
}

// ---- The command interface ----

TEST_F(Engine, MethodsCheckScanAndChooseTheProgram) {
  auto a = model("a");
  auto check = call("model_check", {{"path", a.path}});
  EXPECT_EQ(check["info"]["arch"], "llama");
  EXPECT_EQ(check["info"]["name"], "Tiny");
  EXPECT_EQ(check["info"]["chat_template"], true);
  EXPECT_EQ(check["ctx"], 4096);
  EXPECT_GT(check["need"].get<uint64_t>(), 419'430'400u);
  EXPECT_EQ(test::outcome([&] { call("model_check", {{"path", (tmp.path / "none.gguf").string()}}); }),
            fmt::format("Файл не открывается: {}: No such file or directory",
                        (tmp.path / "none.gguf").string()));

  auto found = call("model_scan", {{"dirs", json::array({tmp.path.string()})}});
  EXPECT_EQ(found, (json::array({json{{"name", "a"}, {"path", a.path}, {"size", fs::file_size(a.path)}}})));

  // A program that is no llama-server is refused and not stored.
  auto before = app->store.setting("engine_path");
  EXPECT_EQ(test::outcome([&] { call("engine_path", {{"path", fake("silent").string()}}); }),
            fmt::format("Это не llama-server: {}", fake("silent").string()));
  EXPECT_EQ(app->store.setting("engine_path"), before);
  EXPECT_TRUE(events.take().empty());
  auto line = call("engine_path", {{"path", fake("stuck").string()}});
  EXPECT_EQ(line, "version: 1 (fake)");
  EXPECT_EQ(app->store.setting("engine_path"), fake("stuck").string());
  EXPECT_THAT(events.take(), ElementsAre(changed_engine));
  EXPECT_EQ(call("state")["engine_path"], fake("stuck").string());

  EXPECT_EQ(test::outcome([&] { call("engine_install", {{"version", "b1/.."}}); }),
            "Неверная версия движка");
}

// ---- The clean-up at opening ----

TEST_F(Engine, ReapKillsOnlyAServerThisProgramStarted) {
  auto start = [&](std::vector<std::string> extra) {
    test::Loopback probe;  // a port that was free a moment ago
    auto port = std::to_string(probe.port());
    probe.stop();
    proc::Options o;
    o.argv = {(llama() / "llama-server").string(), "--host", "127.0.0.1", "--port", port, "--model",
              (llama() / "tiny.gguf").string()};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.out = o.err = proc::Sink::null();
    return proc::spawn(o);
  };
  auto ours = start({"--offline"});
  auto theirs = start({});
  proc::Options sleeper;
  sleeper.argv = {"sleep", "60"};
  auto unrelated = proc::spawn(sleeper);

  app->store.set_setting("engine_pid", std::to_string(ours.pid()));
  engine::reap(app->store);
  EXPECT_TRUE(ours.wait({}, Clock::now() + test::kPrompt).has_value()) << "killed";
  EXPECT_EQ(pid_setting(), "");

  for (pid_t pid : {theirs.pid(), unrelated.pid(), pid_t(999'999'999)}) {
    app->store.set_setting("engine_pid", "+" + std::to_string(pid));
    engine::reap(app->store);
    EXPECT_EQ(pid_setting(), "");
  }
  EXPECT_TRUE(test::running(theirs.pid()));
  EXPECT_TRUE(test::running(unrelated.pid()));

  // A value that is no number is left as it is.
  app->store.set_setting("engine_pid", "abc");
  engine::reap(app->store);
  EXPECT_EQ(pid_setting(), "abc");

  // Opening the application runs the clean-up.
  auto again = start({"--offline"});
  app->store.set_setting("engine_pid", std::to_string(again.pid()));
  app.reset();
  open(Hooks{});
  EXPECT_TRUE(again.wait({}, Clock::now() + test::kPrompt).has_value());
  EXPECT_EQ(pid_setting(), "");
}

// ---- Pieces ----

TEST(EngineReason, NamesTheCauseFromTheLog) {
  struct Case {
    std::string log;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {"x\nUnknown Model Architecture: 'y'\n",
            "Эта версия движка не знает такую архитектуру. Обновите llama.cpp или выберите другую модель"},
           {"CUDA out of memory", "Не хватило памяти. Закройте тяжёлые программы или выберите модель меньше"},
           {"insufficient memory here", "Не хватило памяти. Закройте тяжёлые программы или выберите модель меньше"},
           {"error: first\r\n  main: ERROR opening file  \r\nbye\n", "main: ERROR opening file"},
           {"all fine\n", "Причину движок не назвал"},
           {"", "Причину движок не назвал"},
       })
    EXPECT_EQ(engine::reason(c.log), c.reason) << c.log;
  auto long_line = engine::reason("error " + std::string(400, 'x'));
  EXPECT_EQ(long_line, clip("error " + std::string(400, 'x'), 300));
}

TEST(EngineLog, IsCreatedPrivateAndFresh) {
  auto [fd, path] = engine::tempfile_log();
  auto [fd2, path2] = engine::tempfile_log();
  EXPECT_NE(path, path2);
  EXPECT_EQ(path.parent_path(), fs::temp_directory_path());
  EXPECT_THAT(path.filename().string(), ::testing::MatchesRegex("tovo-code-engine-[0-9a-f]{32}\\.log"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove(path);
  fs::remove(path2);
}

}  // namespace
}  // namespace tovo
