// Chat runs, sending and the queue; approvals, outcomes of interrupted actions and
// standing permissions. A scripted stand-in takes the run loop's place behind hooks.work;
// the store is a real SQLite file in a temporary data folder.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api.h"
#include "app/app.h"
#include "support/app.h"
#include "tools/mode.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using test::of_type;
using namespace std::chrono_literals;

// Both texts are matched whole by the tests, so a reworded refusal in the application has to be
// changed here as well.
constexpr const char* busy =
    "В этой задаче уже работает исполнитель. Остановите его или дождитесь ответа";
constexpr const char* archived = "Чат в архиве. Верните его, чтобы продолжить";

// Events are compared as whole JSON objects, so an event with a further field would not equal this
// one.
json changed(std::string_view what) { return {{"type", "changed"}, {"what", what}}; }

// What one run of the stand-in does.
using Step = std::function<run::Outcome(App&, const std::string& chat, std::stop_token)>;

// The step writes the chat's status itself and the run::Finished outcome carries no text. Finished
// is the outcome after which the queue goes on; a Note or a thrown Error leaves queued messages
// where they are.
Step finish(std::string status = "review") {
  return [status](App& app, const std::string& chat, std::stop_token) -> run::Outcome {
    app.store.set_status(chat, status, "");
    return run::Finished{};
  };
}

// Unlike finish(), this step stores nothing. The "pause" status and the note that the tests read
// back are written by the application from the returned Note.
Step pause(std::string note) {
  return [note](App&, const std::string&, std::stop_token) -> run::Outcome {
    return run::Note{note};
  };
}

// The cause is nested inside the outer error so that a test can see both parts joined: "Модель не
// ответила" with "сеть недоступна" ends up as the note "Модель не ответила: сеть недоступна".
Step fail(std::string text, std::string cause) {
  return [text, cause](App&, const std::string&, std::stop_token) -> run::Outcome {
    throw Error(text, Error(cause));
  };
}

// The stand-in run loop: each run takes the next scripted step (finish when none is left).
struct Script {
  std::mutex mu;
  // The _any variant is needed because hold() waits with a std::stop_token, which
  // std::condition_variable does not accept. started() waits on the same variable.
  std::condition_variable_any cv;
  std::deque<Step> steps;            // guarded by mu
  std::vector<std::string> calls;    // chats runs started for; guarded by mu
  int released = 0;                  // held runs allowed to go on; guarded by mu

  // Records the run and picks its step under the lock, then executes the step after the lock is
  // gone. A held step locks mu itself, so calling it inside the block would deadlock on the
  // non-recursive mutex.
  run::Outcome work(App& app, const std::string& chat, std::stop_token stop) {
    Step step;
    {
      std::lock_guard lock(mu);
      calls.push_back(chat);
      if (!steps.empty()) {
        step = std::move(steps.front());
        steps.pop_front();
      }
    }
    cv.notify_all();
    // An empty Step means the script ran out. Tests rely on this default for runs they do not
    // script, such as the third run of the queue test.
    return (step ? step : finish())(app, chat, stop);
  }

  // Steps are handed out in the order runs start, whichever chat they belong to. A step has to be
  // added before its run starts, or that run takes the default finish() and the step waits for the
  // next one.
  void then(Step s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }

  // A run that waits for release() (then does `after`) or for its stop, after which it
  // ends as the run loop does between steps.
  Step hold(Step after = finish()) {
    // The step keeps a pointer to this Script, so the Script must outlive every run that holds it.
    return [this, after](App& app, const std::string& chat, std::stop_token stop) {
      {
        std::unique_lock lock(mu);
        // The wait returns the predicate's value, so it is false only when a stop was requested
        // and no release is left. If both have happened, the run consumes the release and goes on
        // to `after`.
        if (!cv.wait(lock, stop, [&] { return released > 0; }))
          return run::Outcome(run::Note{"Остановлено"});
        // Each release lets exactly one held run go. With two runs held, one release() takes the
        // counter from 0 to 1 and the first run to wake puts it back to 0, so the other keeps
        // waiting.
        --released;
      }
      // Runs outside the lock, so `after` may take its time, use the store or be another hold()
      // without blocking started() and runs().
      return after(app, chat, stop);
    };
  }

  // The permission is counted and not merely signalled, so a release() that comes before the run
  // has reached its wait is not lost.
  void release() {
    {
      std::lock_guard lock(mu);
      ++released;
    }
    // Held runs and a test inside started() can wait on the same variable; waking just one could
    // pick a waiter whose condition is still false.
    cv.notify_all();
  }

  // Waits until n runs have started.
  bool started(size_t n) {
    // Counts runs since the fixture was created, because calls never shrinks: started(2) means the
    // second run of the whole test, not two more. On timeout it returns false, which is why
    // callers wrap it in ASSERT_TRUE.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, test::kPrompt, [&] { return calls.size() >= n; });
  }

  size_t runs() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// Puts the scripted loop behind a real application object. Run threads reach `script` through the
// hook, and `script` is destroyed before the inherited part of the fixture, so no run may outlive
// the test body and TearDown.
class Runs : public ::testing::Test, public test::AppFixture {
 protected:
  Runs() : AppFixture("tovo-runs") {}
  void SetUp() override { open(); }

  void TearDown() override {
    // There is no application to stop when a test has reset it or opening it failed.
    if (!app) return;
    // The stop comes first because a run still in hold() would otherwise wait for a release() that
    // nobody sends, and settle() would time out.
    app->runs.stop_all();
    settle();
  }

  // Also callable from a test that needs other hooks, after it has reset the current app. The
  // project is added last because it needs the opened store, and a second call replaces `project`
  // with a new one.
  void open(std::function<void(Hooks&)> tweak = {}) {
    Hooks h = test::quiet();
    h.work = [this](std::shared_ptr<App> a, const std::string& chat, std::stop_token stop) {
      return script.work(*a, chat, stop);
    };
    // Applied after the scripted work hook is set, so a test can add hooks or replace that one
    // too.
    if (tweak) tweak(h);
    AppFixture::open(std::move(h));
    project = app->store.add_project("p", tmp.path.string());
  }

  // Waits (up to 10 s) until no run is registered and every run thread let go of the app.
  void settle() {
    // An empty running list is not enough: a run thread may have left the list and still own its
    // shared_ptr to the app. A use count of 1 means that only the fixture's pointer remains.
    test::eventually([&] { return app->running().empty() && app.use_count() == 1; });
    // eventually() may end by timeout, so both conditions are checked again. A failed ASSERT
    // leaves settle() only; the calling test goes on.
    ASSERT_TRUE(app->running().empty());
    ASSERT_EQ(app.use_count(), 1);
  }

  // With a parent the chat is a "critic" in that parent's family, without one it is a "main" chat
  // that starts a family of its own. The busy rule covers a whole family, so tests use this to
  // choose which chats block each other.
  Chat chat(const std::optional<std::string>& parent = std::nullopt,
            std::string_view title = "Новая задача", std::string_view brief = "") {
    return app->store.add_chat(project.id, parent, parent ? "critic" : "main", title, brief,
                               std::nullopt, "hux");
  }

  // An operation of the chat, with the assistant message that asked for it.
  Operation op(const std::string& chat_id, std::string_view tool, json args,
               std::string_view state) {
    // The same call, with one fresh id, goes into both the message and the operation. The message
    // is stored first because the operation refers to it.
    ToolCall call{new_id(), std::string(tool), std::move(args)};
    auto message = app->store.add_message(chat_id, "assistant", "", {call}, "done",
                                          std::pair<std::string, std::string>{"M", "hux"});
    // The state is given directly, so a test can begin with an action already in "approval" or
    // "unknown" without a run that leads there.
    return app->store.add_operation(chat_id, message, call, "write", state, "M");
  }

  std::vector<std::string> user_texts(const std::string& chat_id) {
    std::vector<std::string> out;
    for (const auto& m : app->store.messages(chat_id))
      if (m.role == "user") out.push_back(m.content);
    return out;
  }

  std::vector<std::string> queued(const std::string& chat_id) {
    std::vector<std::string> out;
    for (const auto& q : app->store.queue(chat_id)) out.push_back(q.text);
    return out;
  }

  void archive(const std::string& chat_id) {
    // Written straight to the table, so archiving works even while the chat's family is running,
    // and it is not subject to any check in the application.
    app->store.run("UPDATE chats SET archived=?2 WHERE id=?1", {chat_id, now_ms()});
  }

  template <class F>
  std::string error_of(F&& f) {
    // An empty result means nothing was thrown, so comparing with an expected refusal also fails
    // when the call succeeds.
    try {
      f();
    } catch (const std::exception& e) {
      return error_text(e);
    }
    return "";
  }

  Script script;
  Project project;
};

// ---- Sending ----

TEST_F(Runs, FirstMessageSetsTitleAndBriefAndEveryMessageIsTrimmed) {
  Attached file{"f1.txt", "notes.txt", "text", 3};
  // 70 bytes stay 70 bytes after the two-byte "Ж" replaces two x's, but they are now 69
  // characters. The expected title, substr(0, 61), is 2 + 59 bytes and therefore 60 characters; a
  // cut at 60 bytes would come out one x shorter.
  std::string long_line(70, 'x');
  long_line.replace(0, 2, "Ж");  // one two-byte character: the cut counts characters
  struct Case {
    const char* title;
    const char* brief;
    std::string text;
    std::vector<Attached> files;
    std::string want_title, want_brief, want_content;
  } cases[] = {
      {"Новая задача", "", "\u00a0 Исправь сборку\r\nи тесты \u3000", {}, "Исправь сборку",
       "Исправь сборку\r\nи тесты", "Исправь сборку\r\nи тесты"},
      {"Новая задача", "", long_line + "\nдальше", {}, long_line.substr(0, 61),
       long_line + "\nдальше", long_line + "\nдальше"},
      {"Новая задача", "", "  ", {file}, "notes.txt", "", ""},
      {"Своя", "Старое", "Новое", {}, "Своя", "Старое", "Новое"},
  };
  // The cases cover non-ASCII blanks at the ends (U+00A0 and U+3000 are trimmed, the inner line
  // break is kept), a title taken from the first line or from the first file's name when the text
  // is blank, and a title and brief that were already set and must survive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = chat(std::nullopt, c.title, c.brief).id;
    EXPECT_FALSE(App::send_with(app, id, c.text, c.files));
    // The run must be over before the second send, otherwise that message would be queued and
    // send_with would return true.
    settle();
    auto after = app->store.chat(id);
    EXPECT_EQ(after.title, c.want_title);
    EXPECT_EQ(after.brief, c.want_brief);
    auto messages = app->store.messages(id);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].content, c.want_content);
    EXPECT_EQ(messages[0].role, "user");
    EXPECT_EQ(messages[0].files.size(), c.files.size());
    // A second message changes neither.
    EXPECT_FALSE(App::send_with(app, id, "ещё одно", {}));
    settle();
    EXPECT_EQ(app->store.chat(id).title, c.want_title);
    EXPECT_EQ(app->store.chat(id).brief, c.want_brief);
  }
  // Four cases with two messages each, and each message started its own run.
  EXPECT_EQ(script.runs(), 8u);
}

TEST_F(Runs, SendRefusals) {
  auto id = chat().id;
  EXPECT_EQ(error_of([&] { App::send_with(app, id, " \n\t ", {}); }), "Напишите поручение");
  EXPECT_EQ(error_of([&] { App::send_with(app, "nope", "текст", {}); }), "Чат не найден");
  // Both states leave a question open for the user, and a message is refused in either. The
  // refusal comes before anything is stored, hence the empty list of user texts.
  for (const char* state : {"approval", "unknown"}) {
    auto waiting = chat().id;
    op(waiting, "write_file", json::object(), state);
    EXPECT_EQ(error_of([&] { App::send_with(app, waiting, "текст", {}); }),
              "Сначала ответьте на вопрос о действии выше");
    EXPECT_TRUE(user_texts(waiting).empty());
  }
  archive(id);
  EXPECT_EQ(error_of([&] { App::send_with(app, id, "текст", {}); }), archived);
  EXPECT_TRUE(user_texts(id).empty());
  EXPECT_EQ(script.runs(), 0u);
}

// A message to the running chat waits in its queue (also while one of its actions waits
// for consent); the family's other chats are refused; each finished run sends one.
TEST_F(Runs, QueueWhileRunningThenDrainOnePerRun) {
  auto root = chat().id;
  auto role = chat(root).id;
  // Two held runs are scripted for three messages; the last run uses the default finish(), so no
  // third release is needed.
  script.then(script.hold());
  script.then(script.hold());

  EXPECT_FALSE(App::send_with(app, root, "первое", {}));
  ASSERT_TRUE(script.started(1));
  EXPECT_THAT(app->running(), ElementsAre(root));
  // Drops the events of the first send, so that the next check sees only what queueing announces.
  seen.take();

  EXPECT_TRUE(App::send_with(app, root, " второе ", {}));
  EXPECT_THAT(seen.take(), ElementsAre(changed("chat")));
  auto waiting = op(root, "write_file", json::object(), "approval");
  EXPECT_TRUE(App::send_with(app, root, "третье", {}));
  EXPECT_THAT(user_texts(root), ElementsAre("первое"));
  EXPECT_THAT(queued(root), ElementsAre("второе", "третье"));

  EXPECT_EQ(error_of([&] { App::send_with(app, role, "другой чат", {}); }), busy);
  EXPECT_TRUE(user_texts(role).empty());
  EXPECT_TRUE(queued(role).empty());

  // The action has to be settled before the run ends. A message taken from the queue goes through
  // the same check as a typed one and would be refused while an approval is open.
  app->store.set_operation(waiting.id, "done", "ok");
  script.release();
  ASSERT_TRUE(script.started(2));
  // A run is started for a message only after it is stored, so the second run's start is enough to
  // read it here without settling.
  EXPECT_THAT(user_texts(root), ElementsAre("первое", "второе"));
  EXPECT_THAT(queued(root), ElementsAre("третье"));

  script.release();
  ASSERT_TRUE(script.started(3));
  settle();
  EXPECT_THAT(user_texts(root), ElementsAre("первое", "второе", "третье"));
  EXPECT_TRUE(queued(root).empty());
  EXPECT_EQ(script.runs(), 3u);
  EXPECT_EQ(app->store.chat(root).status, "review");
}

TEST_F(Runs, TwoResumesAtOnceStartOneRun) {
  for (int round = 0; round < 20; ++round) {
    auto id = chat().id;
    // The winner has to stay running while the others try. A run that finished at once would free
    // the chat, and a late thread could then rightly start a second run.
    script.then(script.hold());
    std::atomic<int> ready{0}, ok{0};
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([&, k] {
        // A spinning barrier: no thread calls resume until all four are up, which makes the calls
        // overlap. Each thread writes only its own slot of errors, so the vector needs no lock.
        ++ready;
        while (ready < 4) std::this_thread::yield();
        try {
          App::resume(app, id);
          ++ok;
        } catch (const Error& e) {
          errors[k] = e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    // The winning thread's slot stays empty, so the count is three out of four.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), busy), 3);
    // The run may not have reached its wait yet; the counted release is still there when it does.
    script.release();
    settle();
  }
  EXPECT_EQ(script.runs(), 20u);
}

TEST_F(Runs, ResumeRefusalsAndTheRunningList) {
  auto root = chat().id;
  auto role = chat(root).id;
  script.then(script.hold());
  App::resume(app, role);
  ASSERT_TRUE(script.started(1));
  // The list names the resumed chat; the busy test covers its whole family.
  EXPECT_THAT(app->running(), ElementsAre(role));
  EXPECT_EQ(error_of([&] { App::resume(app, root); }), busy);
  EXPECT_EQ(error_of([&] { app->accept(root); }), busy);
  // idle() hands back the error instead of throwing it. It holds no value for a chat whose family
  // is free, as the next line shows with an unrelated main chat.
  EXPECT_EQ(app->idle(root)->what(), std::string(busy));
  EXPECT_FALSE(app->idle(chat().id));
  EXPECT_EQ(app->idle("nope")->what(), std::string("Чат не найден"));
  script.release();
  settle();

  // Archived only after the run has ended, so the refusal seen is the one for the archive and not
  // the busy one.
  archive(root);
  EXPECT_EQ(error_of([&] { App::resume(app, root); }), archived);
  EXPECT_EQ(error_of([&] { App::resume(app, "nope"); }), "Чат не найден");
  EXPECT_EQ(script.runs(), 1u);
}

// ---- The end of a run ----

TEST_F(Runs, EndOfRunPausesAsksForAttentionAndContinuesTheQueueOnlyWhenFinished) {
  struct Case {
    const char* name;
    Step step;
    const char* status;
    const char* note;
    const char* attention;
    size_t runs;  // with the queued message's own run
  } cases[] = {
      {"finished", finish("review"), "review", "", "Готово, нужен просмотр", 2},
      {"note", pause("Нужно ваше согласие на действие"), "pause",
       "Нужно ваше согласие на действие", "Нужно ваше согласие на действие", 1},
      {"error", fail("Модель не ответила", "сеть недоступна"), "pause",
       "Модель не ответила: сеть недоступна", "Модель не ответила: сеть недоступна", 1},
  };
  size_t before = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = chat().id;
    // Placed in the queue directly, before any run exists. resume() starts a run without touching
    // it, so only the end of that run decides whether it is sent.
    app->store.push_queue(id, "в очереди", {});
    script.then(c.step);
    seen.take();
    App::resume(app, id);
    settle();
    auto events = seen.take();
    auto after = app->store.chat(id);
    // A run that ends in a pause leaves the message queued. After a finished run the message has
    // moved to the chat and a second run has followed, so status and note are compared only for
    // the paused cases.
    if (c.runs == 1) {
      EXPECT_EQ(after.status, c.status);
      EXPECT_EQ(after.note, c.note);
      EXPECT_THAT(queued(id), ElementsAre("в очереди"));
    } else {
      EXPECT_TRUE(queued(id).empty());
      EXPECT_THAT(user_texts(id), ElementsAre("в очереди"));
    }
    auto attention = of_type(events, "attention");
    ASSERT_FALSE(attention.empty());
    EXPECT_EQ(attention[0]["text"], c.attention);
    EXPECT_EQ(attention[0]["chat"], id);
    // The script counts runs over all cases, so the count from the previous case is subtracted: 2
    // for the finished case, 1 for each of the others.
    EXPECT_EQ(script.runs() - before, c.runs);
    before = script.runs();
    if (c.runs == 1) {  // (with two runs their closing events interleave)
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events[events.size() - 2], changed("chats"));
      EXPECT_EQ(events.back(), changed("chat"));
    }
  }
}

// A stopped run ends with a Note like the paused cases above, yet the user is not called to it,
// since the stop was their own request. The queue stays as it is.
TEST_F(Runs, StopLeavesANoteNoAttentionAndTheQueue) {
  auto id = chat().id;
  script.then(script.hold());
  App::resume(app, id);
  ASSERT_TRUE(script.started(1));
  EXPECT_TRUE(App::send_with(app, id, "потом", {}));
  // Clears the events of the start and of queueing, so the exact list checked below holds only
  // those of the stop.
  seen.take();
  app->stop(id);
  settle();
  auto after = app->store.chat(id);
  EXPECT_EQ(after.status, "pause");
  EXPECT_EQ(after.note, "Остановлено");
  EXPECT_THAT(queued(id), ElementsAre("потом"));
  auto events = seen.take();
  EXPECT_TRUE(of_type(events, "attention").empty());
  EXPECT_THAT(events, ElementsAre(changed("chats"), changed("chat")));
  EXPECT_EQ(script.runs(), 1u);

  // Stopping a chat that does not run changes nothing; an unknown chat is the store's error.
  app->stop(id);
  EXPECT_EQ(app->store.chat(id).note, "Остановлено");
  EXPECT_TRUE(seen.take().empty());
  EXPECT_EQ(error_of([&] { app->stop("nope"); }), "Чат не найден");
}

TEST_F(Runs, QueuedMessageRemovedBeforeTheContinuationIsNotSent) {
  // SetUp has already opened an app with the plain hooks; it is let go before another one is
  // opened.
  app.reset();
  open([](Hooks& h) {
    // The attention hook fires after the run has finished and before its queue is continued.
    // Emptying the queue there hits the gap in which a user could remove the message.
    h.attention = [](App& a, const std::string& chat) {
      for (const auto& q : a.store.queue(chat)) a.store.drop_queue(q.id);
    };
  });
  auto id = chat().id;
  app->store.push_queue(id, "убрано", {});
  App::resume(app, id);
  settle();
  EXPECT_EQ(script.runs(), 1u);
  EXPECT_TRUE(user_texts(id).empty());
}

// When the queued message reached the chat before sending failed, it must not come back
// into the queue (it would be sent a second time); the chat is paused with the error.
TEST_F(Runs, FailedContinuationQueuesAgainOnlyAMessageNotStored) {
  auto root = chat().id;
  auto role = chat(root).id;
  script.then(script.hold());
  script.then(script.hold());  // the role chat's run, started while root's message is sent
  App::resume(app, root);
  ASSERT_TRUE(script.started(1));
  EXPECT_TRUE(App::send_with(app, root, "следующее", {}));
  // After the message is stored and announced, another chat of the family starts first.
  std::weak_ptr<App> weak = app;
  // Makes the listener act once. Resuming the role chat announces events of its own, and without
  // the flag the listener would try to resume again on them.
  std::atomic<bool> fired{false};
  seen.on([&](const json& e) {
    // The order of the tests matters: an event of another kind stops at the first one and does not
    // use up the flag.
    if (e != changed("chat") || fired.exchange(true)) return;
    // Only a weak pointer is captured, because a listener owning the app would keep its use count
    // above 1 and settle() would fail.
    if (auto a = weak.lock()) App::resume(a, role);
  });
  script.release();
  ASSERT_TRUE(script.started(2));
  test::eventually([&] { return app->store.chat(root).status == "pause"; });
  // The listener refers to locals of this test, so it is taken off before they go out of scope.
  seen.on({});
  EXPECT_THAT(app->running(), ElementsAre(role));
  EXPECT_THAT(user_texts(root), ElementsAre("следующее"));
  EXPECT_TRUE(queued(root).empty());
  EXPECT_EQ(app->store.chat(root).note, busy);
  script.release();
  settle();
  // One run for root and one for the role chat. The stored message got no run of its own, as the
  // family was already busy.
  EXPECT_EQ(script.runs(), 2u);
}

TEST_F(Runs, FailedContinuationBeforeStoringQueuesTheMessageAgain) {
  auto id = chat().id;
  // The run ends finished but leaves an action waiting for consent: the send is refused.
  script.then(script.hold([&](App& a, const std::string& chat, std::stop_token s) {
    // Added from inside the run, after the release, so the approval is open at the moment the
    // queue is continued.
    op(chat, "write_file", json::object(), "approval");
    return finish()(a, chat, s);
  }));
  App::resume(app, id);
  ASSERT_TRUE(script.started(1));
  // The order shows which entry was tried: "старое" is first, is taken out, is refused and goes
  // back in behind "новое".
  app->store.push_queue(id, "старое", {});
  EXPECT_TRUE(App::send_with(app, id, "новое", {}));
  script.release();
  settle();
  auto after = app->store.chat(id);
  EXPECT_EQ(after.status, "pause");
  EXPECT_EQ(after.note, "Сначала ответьте на вопрос о действии выше");
  // Back as a new entry behind the others.
  EXPECT_THAT(queued(id), ElementsAre("новое", "старое"));
  EXPECT_TRUE(user_texts(id).empty());
  EXPECT_EQ(script.runs(), 1u);
}

TEST_F(Runs, AcceptMarksDone) {
  auto id = chat().id;
  // Begins with a note, so the empty note below shows that accepting clears it.
  app->store.set_status(id, "pause", "Остановлено");
  seen.take();
  app->accept(id);
  EXPECT_EQ(app->store.chat(id).status, "done");
  EXPECT_EQ(app->store.chat(id).note, "");
  EXPECT_THAT(seen.take(), ElementsAre(changed("chats")));
  EXPECT_EQ(error_of([&] { app->accept("nope"); }), "Чат не найден");
}

// ---- Approvals ----

TEST_F(Runs, ApproveWithoutAWaitingTurnResumesTheChat) {
  // Rejecting resumes the chat just as allowing does, so that the run loop can go on with the
  // answer. A second answer is refused because the action has left the "approval" state.
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    auto id = chat().id;
    auto o = op(id, "write_file", json{{"path", "a.txt"}}, "approval");
    auto runs = script.runs();
    App::approve(app, o.id, allow, true);
    settle();
    EXPECT_EQ(app->store.operation(o.id).state, allow ? "approved" : "rejected");
    EXPECT_EQ(script.runs(), runs + 1);
    EXPECT_EQ(error_of([&] { App::approve(app, o.id, true, false); }),
              "На это действие уже ответили");
  }
  EXPECT_EQ(error_of([&] { App::approve(app, "nope", true, false); }), "Действие не найдено");
}

TEST_F(Runs, AnswerRefusedForArchivedOrBusyChatBeforeTheStateCheck) {
  auto root = chat().id;
  auto role = chat(root).id;
  // The already answered action is the telling one: it gets the busy and the archived text, not
  // "На это действие уже ответили", which shows that the chat is checked before the state.
  auto pending = op(root, "write_file", json::object(), "approval");
  auto answered = op(root, "write_file", json::object(), "done");
  auto unknown = op(root, "write_file", json::object(), "unknown");
  script.then(script.hold());
  App::resume(app, role);
  ASSERT_TRUE(script.started(1));
  for (const auto& id : {pending.id, answered.id})
    EXPECT_EQ(error_of([&] { App::approve(app, id, true, false); }), busy);
  EXPECT_EQ(error_of([&] { App::resolve(app, unknown.id, true, ""); }), busy);
  script.release();
  settle();
  archive(root);
  for (const auto& id : {pending.id, answered.id})
    EXPECT_EQ(error_of([&] { App::approve(app, id, true, false); }), archived);
  EXPECT_EQ(error_of([&] { App::resolve(app, unknown.id, false, ""); }), archived);
  EXPECT_EQ(app->store.operation(pending.id).state, "approval");
  EXPECT_EQ(app->store.operation(unknown.id).state, "unknown");
  EXPECT_EQ(script.runs(), 1u);
}

// A stand-in agent turn that waits on the operation as the agent driver does: registered as
// awaited first, the generation of decisions taken before every re-read.
std::string wait_as_turn(App& app, const std::string& op, std::atomic<bool>& registered) {
  // Registering comes before the first read. An answer given to an action nobody awaits takes the
  // other path, where a busy or archived chat refuses it and a free one gets a new run.
  app.runs.await(op);
  registered = true;
  std::string state = "lost";
  for (;;) {
    // Taken before the state is read. If the verdict lands between the read and the wait, the
    // generation is already out of date and the wait returns at once instead of sleeping past it.
    auto generation = app.runs.decisions();
    auto now = app.store.operation(op).state;
    // The state is read again after each wake, so a decision about some other action just leads to
    // another round.
    if (now != "approval" && now != "unknown") {
      state = now;
      break;
    }
    // Any result but ready ends the loop with "lost", so a missed wake shows up as a wrong state
    // and not as a hang.
    if (app.runs.wait_decided(generation, {}, Clock::now() + test::kPrompt) != WaitStatus::ready) break;
  }
  // Reached from both exits of the loop, so the action does not stay registered as awaited.
  app.runs.unawait(op);
  return state;
}

TEST_F(Runs, AnswerForAWaitingTurnWakesItAndStartsNoRun) {
  auto root = chat().id;
  script.then(script.hold());
  App::resume(app, root);
  ASSERT_TRUE(script.started(1));
  // The family runs and the chat is archived meanwhile: neither matters to a waiting turn.
  archive(root);
  struct Case {
    const char* state;
    std::function<void(const std::string&)> answer;
    const char* want;
  } cases[] = {
      {"approval", [&](const std::string& id) { App::approve(app, id, true, false); }, "approved"},
      {"approval", [&](const std::string& id) { App::approve(app, id, false, false); }, "rejected"},
      {"unknown", [&](const std::string& id) { App::resolve(app, id, true, ""); }, "done"},
      {"unknown", [&](const std::string& id) { App::resolve(app, id, false, ""); }, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto o = op(root, "write_file", json::object(), c.state);
    // The answer is held back until the turn has registered; earlier it would be refused, because
    // the family is running and the chat is archived.
    std::atomic<bool> registered{false};
    std::string got;
    std::thread turn([&] { got = wait_as_turn(*app, o.id, registered); });
    while (!registered) std::this_thread::yield();
    c.answer(o.id);
    turn.join();
    EXPECT_EQ(got, c.want);
  }
  // Only the held run has been started: all four answers went to their waiting turns.
  EXPECT_EQ(script.runs(), 1u);
  script.release();
  settle();
  EXPECT_EQ(script.runs(), 1u);
}

// The approval races the waiter's re-read; the generation taken before the read means the
// verdict is never missed.
TEST_F(Runs, ApprovalRacingTheWaitersReadIsNeverLost) {
  // The flag is set right after await() and before the first read, so over 300 rounds the approval
  // can fall before, between or after the turn's reads. No run is registered here; the awaited
  // action alone keeps approve() from starting one.
  auto id = chat().id;
  for (int round = 0; round < 300; ++round) {
    auto o = op(id, "write_file", json::object(), "approval");
    std::atomic<bool> registered{false};
    std::string got;
    std::thread turn([&] { got = wait_as_turn(*app, o.id, registered); });
    while (!registered) std::this_thread::yield();
    App::approve(app, o.id, true, false);
    turn.join();
    ASSERT_EQ(got, "approved") << "round " << round;
  }
  EXPECT_EQ(script.runs(), 0u);
}

// ---- Standing permissions ----

TEST_F(Runs, RememberStoresTheOfferWhereItHolds) {
  auto other_project = app->store.add_project("q", (tmp.path / "data").string());
  // In "ask" mode a remembered answer holds for that chat only. In "auto" mode it holds for the
  // project, or for all projects when it names a site.
  struct Case {
    const char* mode;
    const char* tool;
    json args;
    bool allow, remember;
    // Where the permission then holds: another chat of the project, a chat of another
    // project.
    bool same_project, other;
  } cases[] = {
      {"ask", "write_file", {{"path", "a"}}, true, true, false, false},
      {"auto", "browser_read", {{"site", "example.com"}}, true, true, true, true},
      {"auto", "run_command", {{"command", "npm test"}}, true, true, true, false},
      {"auto", "github__list_issues", json::object(), true, true, true, false},
      {"auto", "run_command", {{"command", "make"}}, true, false, false, false},
      {"auto", "run_command", {{"command", "cargo build"}}, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    auto id = chat().id;
    // The mode is set before `self` is read, so the copy handed to permitted() carries it.
    app->store.run("UPDATE chats SET mode=?2 WHERE id=?1", {id, c.mode});
    auto o = op(id, c.tool, c.args, "approval");
    auto self = app->store.chat(id);
    // Each case uses its own tool or arguments, so a permission left by an earlier case cannot
    // satisfy this one.
    EXPECT_FALSE(app->permitted(self, c.mode, c.tool, c.args));
    App::approve(app, o.id, c.allow, c.remember);
    settle();
    EXPECT_EQ(app->store.operation(o.id).state, c.allow ? "approved" : "rejected");
    // A rejection is not remembered even with the flag set: "cargo build" is refused with remember
    // on and leaves no permission.
    bool stored = c.allow && c.remember;
    EXPECT_EQ(app->permitted(self, c.mode, c.tool, c.args), stored);
    auto sibling = chat();
    EXPECT_EQ(app->permitted(sibling, c.mode, c.tool, c.args), c.same_project);
    auto stranger = app->store.add_chat(other_project.id, std::nullopt, "main", "x", "",
                                        std::nullopt, "hux");
    EXPECT_EQ(app->permitted(stranger, c.mode, c.tool, c.args), c.other);
  }
  // "npm test" is kept as the whole command, a connection's tool widens to all of its tools
  // ("github__*"), and the site permission sits under the empty project. The "ask" case is in
  // neither list.
  EXPECT_THAT(app->store.permits(project.id), ElementsAre("$ npm test", "github__*"));
  EXPECT_THAT(app->store.permits(""), ElementsAre("browser_read example.com"));
}

TEST_F(Runs, SandboxedCallLooksForItsOwnGrant) {
  auto c = chat();
  // The "boxed" argument changes the name under which a grant is looked up, so a grant for the
  // plain command does not cover the sandboxed one.
  json boxed = {{"command", "ls"}, {"boxed", "write"}};
  app->store.grant(c.id, "run_command");
  EXPECT_FALSE(app->permitted(c, "auto", "run_command", boxed));
  app->store.grant(c.id, "run_command в песочнице");
  EXPECT_TRUE(app->permitted(c, "auto", "run_command", boxed));
  // A browser call in ask mode: the grant key names the site.
  app->store.grant(c.id, "browser_act example.com");
  // browser_click is looked up as "browser_act" plus the site, so one grant covers it on
  // example.com and not on example.org.
  EXPECT_TRUE(app->permitted(c, "ask", "browser_click", {{"site", "example.com"}}));
  EXPECT_FALSE(app->permitted(c, "ask", "browser_click", {{"site", "example.org"}}));
}

TEST_F(Runs, PermitsListProjectKeysThenSiteKeysWithTexts) {
  // Permits are listed oldest first; keep their times apart so the order is the one given.
  auto permit = [&](const std::string& project_id, const char* key) {
    app->store.permit(project_id, key);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // The last key is a bare "browser_act" without a site; no readable text can be made from it, so
  // the list is expected to show the key itself.
  for (const char* key : {"$ npm", "github__*", "github__create_issue", "browser_act"})
    permit(project.id, key);
  for (const char* key : {"browser_act example.com", "browser_read docs.rs"}) permit("", key);
  // Belongs to another project and must not turn up in any of the lists below.
  app->store.permit("elsewhere", "$ rm");
  json site = json::array({
      {{"key", "browser_act example.com"}, {"project", ""}, {"text", "Действия на сайте example.com"}},
      {{"key", "browser_read docs.rs"}, {"project", ""}, {"text", "Чтение сайта docs.rs"}},
  });
  json own = json::array({
      {{"key", "$ npm"}, {"project", project.id}, {"text", "Команда npm"}},
      {{"key", "github__*"}, {"project", project.id}, {"text", "Подключение github"}},
      {{"key", "github__create_issue"}, {"project", project.id}, {"text", "github · create_issue"}},
      {{"key", "browser_act"}, {"project", project.id}, {"text", "browser_act"}},
  });
  json all = own;
  all.insert(all.end(), site.begin(), site.end());
  EXPECT_EQ(app->permits(project.id), all);
  // An unknown project is not an error; it just has no keys of its own before the site ones.
  EXPECT_EQ(app->permits("nope"), site);
  // The site-wide permits are the empty project's own: listed once.
  EXPECT_EQ(app->permits(""), site);
  // nlohmann::json keeps object keys sorted, which gives the order key, project, text in the dump.
  EXPECT_EQ(app->permits(project.id)[0].dump(),
            R"({"key":"$ npm","project":")" + project.id + R"(","text":"Команда npm"})");
}

// ---- Outcomes of interrupted actions ----

TEST_F(Runs, ResolveRecordsTheOutcomeAndResumes) {
  // Ends with a space because the link is appended directly; with an empty link the stored result
  // keeps that trailing space.
  const std::string done = "Связь прервалась, но пользователь проверил: действие выполнено. Не повторяй его. ";
  // The link is trimmed before use. "PR 12" goes into the result but makes no artifact, as it is
  // not a web address, and a link given with "did not happen" is dropped entirely.
  struct Case {
    bool happened;
    const char* link;
    const char* state;
    std::string result;
    std::vector<std::string> artifacts;
  } cases[] = {
      {true, "  https://github.com/o/r/pull/1 \n", "done", done + "https://github.com/o/r/pull/1",
       {"https://github.com/o/r/pull/1"}},
      {true, "", "done", done, {}},
      {true, "PR 12", "done", done + "PR 12", {}},
      {false, "https://x", "failed", "Пользователь проверил: действие не выполнено. Его можно повторить",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto id = chat().id;
    auto o = op(id, "gh_pr", json::object(), "unknown");
    auto runs = script.runs();
    App::resolve(app, o.id, c.happened, c.link);
    settle();
    auto after = app->store.operation(o.id);
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.result, c.result);
    std::vector<std::string> links;
    for (const auto& a : app->store.artifacts(id)) {
      links.push_back(a.link);
      // The artifact is named after the tool of the action.
      EXPECT_EQ(a.title, "gh_pr");
    }
    EXPECT_EQ(links, c.artifacts);
    EXPECT_EQ(script.runs(), runs + 1);
    EXPECT_EQ(error_of([&] { App::resolve(app, o.id, true, ""); }),
              "Исход этого действия уже известен");
  }
  EXPECT_EQ(error_of([&] { App::resolve(app, "nope", true, ""); }), "Действие не найдено");
}

// ---- Through the command interface ----

TEST_F(Runs, MethodsReachTheOperations) {
  auto id = chat().id;
  script.then(script.hold());
  // "files" may be left out, as here, or be null, as in the next send.
  EXPECT_EQ(api::call(app, "send", {{"id", id}, {"text", "привет"}}), json({{"queued", false}}));
  ASSERT_TRUE(script.started(1));
  EXPECT_EQ(api::call(app, "send", {{"id", id}, {"text", "ещё"}, {"files", nullptr}}),
            json({{"queued", true}}));
  seen.take();
  // Removing an unknown entry is accepted and still announced, and the real entry stays.
  EXPECT_EQ(api::call(app, "queue_remove", {{"id", "nope"}}), nullptr);
  EXPECT_THAT(seen.take(), ElementsAre(changed("chat")));
  EXPECT_THAT(queued(id), ElementsAre("ещё"));
  EXPECT_EQ(api::call(app, "queue_remove", {{"id", app->store.queue(id)[0].id}}), nullptr);
  EXPECT_TRUE(queued(id).empty());
  EXPECT_EQ(api::call(app, "stop", {{"id", id}}), nullptr);
  settle();
  EXPECT_EQ(app->store.chat(id).note, "Остановлено");
  EXPECT_EQ(api::call(app, "accept", {{"id", id}}), nullptr);
  EXPECT_EQ(app->store.chat(id).status, "done");

  app->store.permit(project.id, "$ npm");
  EXPECT_EQ(api::call(app, "permits", {{"project", project.id}}).size(), 1u);
  seen.take();
  EXPECT_EQ(api::call(app, "permit_remove", {{"project", project.id}, {"key", "$ npm"}}), nullptr);
  // As with the queue, removing a permission that does not exist succeeds and is announced, hence
  // two "settings" events.
  EXPECT_EQ(api::call(app, "permit_remove", {{"project", "nope"}, {"key", "x"}}), nullptr);
  EXPECT_THAT(seen.take(), ElementsAre(changed("settings"), changed("settings")));
  EXPECT_TRUE(app->store.permits(project.id).empty());

  auto o = op(id, "write_file", json::object(), "approval");
  // "remember" is left out here. The chat was accepted as done just before, and the answer still
  // starts a run: together with the stopped one that makes two.
  EXPECT_EQ(api::call(app, "approve", {{"op", o.id}, {"allow", false}}), nullptr);
  settle();
  EXPECT_EQ(app->store.operation(o.id).state, "rejected");
  EXPECT_EQ(script.runs(), 2u);
}

}  // namespace
}  // namespace tovo
