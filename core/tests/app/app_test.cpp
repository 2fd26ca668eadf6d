// The application object: opening over a data folder, the event forms and channels, the
// engine unload and shutdown.
#include "app/app.h"
#include "support/app.h"
#include "support/procs.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using test::quiet;

// Fixture for the tests of the app object. It does not open the app by itself, so each test can
// choose the hooks, prepare the data folder first or open an app of its own elsewhere.
class AppTest : public ::testing::Test, public test::AppFixture {
 protected:
  AppTest() : AppFixture("tovo-app") {}
};

// ---- Events ----

TEST(Event, TextFormPutsTypeFirstAndValueFormSortsKeys) {
  // An event has two JSON forms. ordered_json keeps the order in which fields are written, so
  // "type" comes first; plain json sorts its keys, so "at" comes before "type". Whoever compares
  // dumped text must know which form was used.
  struct Case {
    Event event;
    const char* text;
    const char* value;
  } cases[] = {
      {event::Changed{"chats"}, R"({"type":"changed","what":"chats"})",
       R"({"type":"changed","what":"chats"})"},
      {event::Start{"c1", "GPT", "hux", 42},
       R"({"type":"start","chat":"c1","model":"GPT","harness":"hux","at":42})",
       R"({"at":42,"chat":"c1","harness":"hux","model":"GPT","type":"start"})"},
      {event::Text{"c1", "привет"}, R"({"type":"text","chat":"c1","text":"привет"})",
       R"({"chat":"c1","text":"привет","type":"text"})"},
      {event::Attention{"c1", "Задача", "Ответ готов"},
       R"({"type":"attention","chat":"c1","title":"Задача","text":"Ответ готов"})",
       R"({"chat":"c1","text":"Ответ готов","title":"Задача","type":"attention"})"},
      {event::Import{3, 10}, R"({"type":"import","done":3,"total":10})",
       R"({"done":3,"total":10,"type":"import"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The target type alone picks the form: the same event is converted twice, and both texts are
    // checked in full.
    nlohmann::ordered_json text = c.event;
    nlohmann::json value = c.event;
    EXPECT_EQ(text.dump(), c.text);
    EXPECT_EQ(value.dump(), c.value);
  }
}

TEST_F(AppTest, EventWithoutPhoneStillReachesSink) {
  open();
  app->emit(event::Text{"c1", "a"});
  app->changed("models");
  EXPECT_THAT(events.take(), ElementsAre(R"({"type":"text","chat":"c1","text":"a"})",
                                         R"({"type":"changed","what":"models"})"));
}

TEST_F(AppTest, SubscriberGetsEventsInOrder) {
  open();
  // Subscribed before the events are emitted, so both of them wait in this subscriber's queue.
  auto phone = app->events.subscribe();
  app->emit(event::Text{"c1", "a"});
  app->changed("chats");
  // With a deadline of now, recv takes what is already queued and does not wait, so a missing
  // event shows at once as timed_out.
  auto first = phone.recv({}, Clock::now());
  ASSERT_EQ(first.status, RecvStatus::value);
  EXPECT_EQ(nlohmann::json(*first.value).dump(), R"({"chat":"c1","text":"a","type":"text"})");
  auto second = phone.recv({}, Clock::now());
  ASSERT_EQ(second.status, RecvStatus::value);
  EXPECT_EQ(nlohmann::json(*second.value).dump(), R"({"type":"changed","what":"chats"})");
}

TEST_F(AppTest, SubscriberFallingBehindLearnsOfTheGap) {
  open();
  auto phone = app->events.subscribe();
  for (int i = 0; i < 520; ++i) app->changed("chats");
  // The queue keeps 512 events, so 520 - 512 = 8 were lost. The gap is reported once, as a result
  // of its own, before the events that remain.
  auto r = phone.recv({}, Clock::now());
  ASSERT_EQ(r.status, RecvStatus::lagged);
  EXPECT_EQ(r.missed, 8u);
  // The newest 512 are still there, then nothing.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(phone.recv({}, Clock::now()).status, RecvStatus::value);
  EXPECT_EQ(phone.recv({}, Clock::now()).status, RecvStatus::timed_out);
}

TEST_F(AppTest, ThrowingSinkDoesNotFailEmit) {
  // A separate app whose sink throws on each event. emit must swallow that and still serve the
  // subscribers, since the sink and the channel are independent ways out.
  auto app = App::open(tmp.path / "data", Secrets::memory(),
                       [](const Event&) { throw std::runtime_error("window gone"); }, quiet());
  auto phone = app->events.subscribe();
  EXPECT_NO_THROW(app->changed("chats"));
  EXPECT_EQ(phone.recv({}, Clock::now()).status, RecvStatus::value);
}

// ---- Opening ----

TEST_F(AppTest, OpenCreatesMissingFoldersPrivately) {
  auto dir = tmp.path / "a" / "b" / "data";
  auto app = App::open(dir, Secrets::memory(), events.sink(), quiet());
  EXPECT_TRUE(fs::exists(dir / "tovo-code.db"));
  // Not only the data folder but also each parent made on the way must be closed to other users.
  // The mask 0777 strips the file type and leaves the permission bits.
  for (auto p : {tmp.path / "a", tmp.path / "a" / "b", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(events.take().empty());  // open announces nothing
}

TEST_F(AppTest, OpenKeepsAnExistingDatabase) {
  open()->store.set_setting("theme", "dark");
  // The first app is closed before the second opens, so the value read next comes from the file
  // and not from memory.
  app.reset();
  EXPECT_EQ(open()->store.setting("theme"), "dark");
}

TEST_F(AppTest, OpenFailsWithSystemTextWhenFolderCannotBeMade) {
  // A regular file stands where a parent folder is needed, so creating the folder fails. The error
  // carries the system's text alone.
  std::ofstream(tmp.path / "file") << "x";
  try {
    App::open(tmp.path / "file" / "data", Secrets::memory(), events.sink(), quiet());
    FAIL() << "open succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Not a directory");
  }
}

TEST_F(AppTest, LocalOnlyStartsOnOnlyForExactlyOne) {
  // Only the exact text "1" switches the mode on; "true" and "01" do not. A null pointer stands
  // for a folder in which nothing was stored at all.
  struct Case {
    const char* stored;
    bool on;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"0", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "missing");
    test::TempDir dir{"tovo-app"};
    if (c.stored) {
      fs::create_directories(dir.path);
      // The store is a temporary and closes at the end of this line, before the app opens the same
      // database.
      Store::open(dir.path / "tovo-code.db").set_setting("local_only", c.stored);
    }
    auto app = App::open(dir.path, Secrets::memory(), {}, quiet());
    EXPECT_EQ(app->net->local_only(), c.on);
  }
}

TEST_F(AppTest, OpenRunsCleanUpSweepAndRecoveryInOrder) {
  std::vector<std::string> calls;
  Hooks h;
  // Each hook only notes its name, so the list shows the order of the steps: leftovers are cleaned
  // up first and recovery comes last.
  h.reap = [&](Store&) { calls.push_back("reap"); };
  h.sweep = [&](App&) { calls.push_back("sweep"); };
  h.recover = [&](App&) { calls.push_back("recover"); };
  open(h);
  EXPECT_THAT(calls, ElementsAre("reap", "sweep", "recover"));
}

TEST_F(AppTest, FailedRecoveryFailsOpenAndReleasesTheObject) {
  auto witness = std::make_shared<int>(0);
  Hooks h = quiet();
  // The lambda holds a copy of the witness, so the use count tells whether the hooks, and with
  // them the app object, are still alive.
  h.recover = [witness](App&) { throw Error("Диск сломан"); };
  try {
    // Moved, not copied: a second set of hooks left in h would hold the witness too and spoil the
    // count below.
    open(std::move(h));
    FAIL() << "open succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Диск сломан");
  }
  // The hooks lived in the object: only the test holds the witness now.
  EXPECT_EQ(witness.use_count(), 1);
}

TEST_F(AppTest, DefaultHooksOpenAFreshFolder) {
  // Empty hooks select the real clean-up, sweep and recovery, which must cope with a folder that
  // has no data yet.
  open(Hooks{});
  EXPECT_EQ(app->engine.state().phase, "");
  EXPECT_EQ(app->updater.status().phase, "off");
  EXPECT_EQ(app->updater.status().current, "0.2.0");
  EXPECT_FALSE(app->gateway.info());
  EXPECT_FALSE(app->remote.running());
}

// A copy of /bin/sh under the name llama-server: its command line then reads like a
// server ours would have started.
fs::path fake_server(const fs::path& dir) {
  auto path = dir / "llama-server";
  fs::copy_file("/bin/sh", path);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Polls until the process is gone, because it can linger for a moment after it was told to end.
bool dies(pid_t pid) {
  return test::eventually([&] { return !test::running(pid); });
}

TEST_F(AppTest, OpenKillsOnlyOurLeftoverServer) {
  auto server = fake_server(tmp.path);
  // The two processes differ only in "--offline", which the shell takes as $0 and ignores. The ";
  // true" at the end keeps the shell itself running: given a lone command, it may replace itself
  // with sleep and lose the command line being tested.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool killed;
  } cases[] = {
      {"ours", {"-c", "sleep 1000; true", "--offline"}, true},
      {"not offline", {"-c", "sleep 1000; true"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proc::Options o;
    o.argv = {server.string()};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    auto child = proc::spawn(o);
    test::TempDir dir{"tovo-app"};
    fs::create_directories(dir.path);
    Store::open(dir.path / "tovo-code.db").set_setting("engine_pid", std::to_string(child.pid()));
    auto app = App::open(dir.path, Secrets::memory(), {});  // the real clean-up
    // The stored number is cleared in both cases, including when the process turned out to be
    // someone else's and was left running.
    EXPECT_EQ(app->store.setting("engine_pid"), "");
    if (c.killed) EXPECT_TRUE(dies(child.pid()));
    else EXPECT_TRUE(test::running(child.pid()));
  }
}

TEST_F(AppTest, OpenLeavesANonNumberPidAlone) {
  // None of these is a usable process number. A negative one would address a whole process group
  // in kill(), and the last exceeds the 32-bit range of pid_t. The text stays as stored, whereas a
  // real number is cleared.
  for (const char* stored : {"", "abc", "-5", "99999999999"}) {
    SCOPED_TRACE(stored);
    test::TempDir dir{"tovo-app"};
    fs::create_directories(dir.path);
    Store::open(dir.path / "tovo-code.db").set_setting("engine_pid", stored);
    auto app = App::open(dir.path, Secrets::memory(), {});
    EXPECT_EQ(app->store.setting("engine_pid"), stored);
  }
}

// ---- Unload and shutdown ----

TEST_F(AppTest, UnloadWithoutEngineStillClearsAndAnnouncesOnce) {
  open();
  // A number left in the store while no server is held in memory. Unloading must clear it even
  // though there is no process object to stop.
  app->store.set_setting("engine_pid", "123");
  app->unload();
  EXPECT_EQ(app->store.setting("engine_pid"), "");
  auto state = app->engine.state();
  // After an unload the phase is "empty", while a freshly opened app has "".
  EXPECT_EQ(state.phase, "empty");
  EXPECT_FALSE(state.model_id);
  EXPECT_THAT(events.take(), ElementsAre(R"({"type":"changed","what":"engine"})"));
}

TEST_F(AppTest, UnloadKillsTheRunningServer) {
  open();
  proc::Options o;
  o.argv = {"sleep", "1000"};
  // Declared outside the block, because the process object that knows the number is gone after the
  // unload.
  pid_t pid;
  {
    // engine.running is guarded by this lock. The block ends early so that the lock is free again
    // before unload() is called.
    auto hold = app->engine.lock.lock();
    app->engine.running = engine::Running{proc::spawn(o), "m1", "http://127.0.0.1:1/v1", "k", 0};
    pid = app->engine.running->child.pid();
  }
  app->engine.set_state({"ready", "m1", 4096, 1}, {});
  app->unload();
  // Checked at once, without polling: by the time unload() returns the process must already have
  // ended.
  EXPECT_FALSE(test::running(pid));
  EXPECT_FALSE(app->engine.running);
  EXPECT_EQ(app->engine.state().phase, "empty");
}

TEST_F(AppTest, ShutdownFiresEveryRunAndDoesNotWait) {
  open();
  std::stop_source a, b;
  // These runs have no thread behind them and never finish, so a shutdown that waited for them
  // could not return within the limit.
  ASSERT_TRUE(app->runs.claim("r1", "c1", a));
  ASSERT_TRUE(app->runs.claim("r2", "c2", b));
  auto started = std::chrono::steady_clock::now();
  app->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::kPrompt);
  EXPECT_TRUE(a.stop_requested());
  EXPECT_TRUE(b.stop_requested());
  EXPECT_EQ(app->runs.running().size(), 2u);  // runs remove their own
  EXPECT_THAT(events.take(), ElementsAre(R"({"type":"changed","what":"engine"})"));
}

TEST_F(AppTest, ShutdownStopsGatewayAndRemovesItsTokenFile) {
  open();
  std::stop_source gate, phone;
  // Only records are made, with no server or port behind them. That is enough to see that shutdown
  // fires both tokens and forgets both entries.
  app->gateway.record(gate, {"http://127.0.0.1:7640/v1", "t"});
  remote::Live live;
  live.token = phone;
  app->remote.record(std::move(live));
  // Created by hand, because the gateway was never really started here.
  std::ofstream(app->dir / "link.json") << "{}";
  app->shutdown();
  EXPECT_TRUE(gate.stop_requested());
  EXPECT_TRUE(phone.stop_requested());
  EXPECT_FALSE(app->gateway.info());
  EXPECT_FALSE(app->remote.running());
  EXPECT_FALSE(fs::exists(app->dir / "link.json"));
}

// ---- Attention and sign-in bookkeeping ----

TEST_F(AppTest, AttentionMarksUnreadUnlessActiveAndNamesTheStatus) {
  open();
  auto project = app->store.add_project("p", tmp.path.string());
  auto chat = app->store.add_chat(project.id, std::nullopt, "main", "Задача", "", std::nullopt, "hux");
  // "review" and "done" have fixed texts, while "pause" shows the note stored with the status. Its
  // row also makes the chat the active one: it is then not marked unread but is still announced.
  struct Case {
    const char* status;
    const char* note;
    bool active;
    const char* text;
  } cases[] = {{"review", "", false, "Готово, нужен просмотр"},
               {"pause", "Нужно ваше согласие на действие", true, "Нужно ваше согласие на действие"},
               {"done", "", false, "Ответ готов"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    app->store.set_status(chat.id, c.status, c.note);
    app->store.set_setting("active_chat", c.active ? chat.id : "other");
    app->store.run("UPDATE chats SET unread=0 WHERE id=?1", {chat.id});
    // Drops whatever the preparation announced, so that just the events of attention() are looked
    // at.
    events.take();
    run::attention(*app, chat.id);
    EXPECT_EQ(app->store.chat(chat.id).unread, !c.active);
    auto got = events.take();
    ASSERT_FALSE(got.empty());
    // Only the last event is compared, since others may come before the attention event.
    EXPECT_EQ(got.back(), nlohmann::ordered_json(Event(event::Attention{chat.id, "Задача", c.text})).dump());
  }
  run::attention(*app, "missing");  // dropped silently
  EXPECT_TRUE(events.take().empty());

  // The open chat cannot be read: it counts as another one, so the chat is still marked.
  app->store.set_setting("active_chat", chat.id);
  app->store.run("UPDATE chats SET unread=0 WHERE id=?1", {chat.id});
  // With its table renamed, any read of a setting fails. This is how the test makes the active
  // chat unreadable.
  app->store.run("ALTER TABLE settings RENAME TO settings_gone", {});
  run::attention(*app, chat.id);
  EXPECT_TRUE(app->store.chat(chat.id).unread);
  EXPECT_FALSE(events.take().empty());
}

TEST_F(AppTest, SignInCancelAndFinish) {
  open();
  auto codes = std::make_shared<account::Codes>();
  std::stop_source task;
  // A sign-in with a live task and an open channel. The test keeps its own handles to both, to see
  // later that they were stopped and closed.
  app->login.with([&](auto& l) { l = account::Login{"claude", "https://x", "", task, codes, true, {}}; });
  // The token has not been fired, so this task still owns the sign-in: its error is kept for
  // display and the entry stays, no longer pending.
  account::finish(*app, task.get_token(), std::string("Вход не завершён. нет"));
  app->login.with([&](auto& l) {
    // A fatal check leaves just this lambda, which is enough to avoid reading an empty sign-in in
    // the lines after it.
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->pending);
    EXPECT_EQ(l->error, "Вход не завершён. нет");
    EXPECT_FALSE(l->codes);
  });
  EXPECT_FALSE(codes->send("123"));  // the task's end closed the channel
  // Unlike finish(), cancelling removes the entry altogether and fires the task's token.
  account::cancel(*app);
  EXPECT_TRUE(task.stop_requested());
  EXPECT_FALSE(app->login.with([](auto& l) { return l.has_value(); }));
  // A task whose own token was fired leaves a newer sign-in alone.
  app->login.with([&](auto& l) { l = account::Login{"codex", "", "", {}, nullptr, true, {}}; });
  // The fired token marks the caller as a cancelled task reporting late. Without that test it
  // would end the "codex" sign-in, which is not its own.
  account::finish(*app, task.get_token(), std::nullopt);
  EXPECT_TRUE(app->login.with([](auto& l) { return l->pending; }));
  EXPECT_THAT(events.take(), ElementsAre(R"({"type":"changed","what":"accounts"})",
                                         R"({"type":"changed","what":"accounts"})",
                                         R"({"type":"changed","what":"accounts"})"));
}

// ---- Browser hand-off ----

TEST_F(AppTest, BrowseRefusesWithoutHookAndInLocalOnlyMode) {
  open();
  try {
    // No hook has been set yet, as happens outside the desktop window, so the call must fail with
    // a text and not reach for an empty function.
    app->browse(browser::Back{"c"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Браузер работает только в окне Tovo Code");
  }
  app->set_browser([](const browser::Cmd& c, std::stop_token) {
    return nlohmann::json{{"got", std::get<browser::Back>(c).chat}};
  });
  app->set_browser([](const browser::Cmd&, std::stop_token) { return nlohmann::json("second"); });
  EXPECT_EQ(app->browse(browser::Back{"c"}), (nlohmann::json{{"got", "c"}}));  // the first hook stays
  // A hook is present now, so the refusal below comes from the mode alone.
  app->net->set_local_only(true);
  try {
    app->browse(browser::Back{"c"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Включён режим «Только на этом ПК»: браузер выключен");
  }
}

}  // namespace
}  // namespace tovo
