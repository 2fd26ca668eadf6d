#include "base/sync.h"

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>

#include "base/lib.h"
#include "support/support.h"

namespace tovo {
namespace {

using namespace std::chrono_literals;

// A wait that only a stop should end (test::kLong: reaching it means the stop was lost), and
// how long a stopped wait may take to return (test::kPrompt).
using test::kLong;
using test::kPrompt;

// Runs `wait` on a thread, requests a stop after a short pause, and checks that the wait
// returned promptly; returns what the wait returned.
template <class F>
auto stop_during(F wait) {
  std::stop_source source;
  using R = decltype(wait(source.get_token()));
  std::optional<R> out;
  auto start = Clock::now();
  std::thread t([&] { out = wait(source.get_token()); });
  std::this_thread::sleep_for(50ms);
  source.request_stop();
  t.join();
  EXPECT_LT(Clock::now() - start, kPrompt);
  return *out;
}

// --- Broadcast ---------------------------------------------------------------------------

TEST(Broadcast, SendWithoutReceiversDrops) {
  Broadcast<int> ch;
  EXPECT_EQ(ch.send(1), 0u);
  auto rx = ch.subscribe();
  EXPECT_EQ(ch.send(2), 1u);
  {
    auto rx2 = ch.subscribe();
    EXPECT_EQ(ch.send(3), 2u);
  }
  EXPECT_EQ(ch.receiver_count(), 1u);
  // The value sent before anyone listened is not delivered later.
  for (int want : {2, 3}) {
    auto r = rx.recv({}, Clock::now());
    ASSERT_EQ(r.status, RecvStatus::value);
    EXPECT_EQ(*r.value, want);
  }
  EXPECT_EQ(rx.recv({}, Clock::now()).status, RecvStatus::timed_out);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  Broadcast<int> ch(512);
  auto slow = ch.subscribe();
  for (int i = 0; i < 600; ++i) ch.send(i);
  auto r = slow.recv();
  ASSERT_EQ(r.status, RecvStatus::lagged);
  EXPECT_EQ(r.missed, 88u);
  // It goes on with the oldest value kept, then every later one in order.
  for (int want = 88; want < 600; ++want) {
    r = slow.recv({}, Clock::now());
    ASSERT_EQ(r.status, RecvStatus::value);
    ASSERT_EQ(*r.value, want);
  }
  EXPECT_EQ(slow.recv({}, Clock::now()).status, RecvStatus::timed_out);
}

TEST(Broadcast, CloseLetsReceiversDrainThenReportsClosed) {
  auto ch = std::make_unique<Broadcast<std::string>>(4);
  auto rx = ch->subscribe();
  ch->send("a");
  ch.reset();  // the channel's owner goes away
  auto r = rx.recv();
  ASSERT_EQ(r.status, RecvStatus::value);
  EXPECT_EQ(*r.value, "a");
  EXPECT_EQ(rx.recv().status, RecvStatus::closed);
}

TEST(Broadcast, StopWakesWaitingReceiver) {
  Broadcast<int> ch;
  auto rx = ch.subscribe();
  auto r = stop_during([&](std::stop_token s) { return rx.recv(s, Clock::now() + kLong); });
  EXPECT_EQ(r.status, RecvStatus::stopped);
}

TEST(Broadcast, ManySendersAndReceiversOnThreads) {
  constexpr int kSenders = 4, kPerSender = 2000, kReceivers = 4;
  Broadcast<int> ch(64);
  std::vector<Broadcast<int>::Receiver> rxs;
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(ch.subscribe());

  // Each receiver must see every sender's values in increasing order, and account for
  // every value as either received or missed.
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (auto& rx : rxs)
    threads.emplace_back([&, rx = std::move(rx)]() mutable {
      std::vector<int> last(kSenders, -1);
      uint64_t seen = 0;
      for (;;) {
        auto r = rx.recv({}, Clock::now() + kLong);
        if (r.status == RecvStatus::closed) break;
        if (r.status == RecvStatus::lagged) {
          seen += r.missed;
          continue;
        }
        if (r.status != RecvStatus::value) {
          failed = true;
          return;
        }
        ++seen;
        int sender = *r.value / kPerSender, n = *r.value % kPerSender;
        if (n <= last[sender]) failed = true;
        last[sender] = n;
      }
      if (seen != uint64_t(kSenders) * kPerSender) failed = true;
    });
  // Receivers that come and go on other threads while the values flow.
  std::atomic<bool> sending{true};
  std::thread churn([&] {
    while (sending) {
      auto rx = ch.subscribe();
      rx.recv({}, Clock::now() + 1ms);
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) ch.send(s * kPerSender + i);
    });
  for (auto& t : senders) t.join();
  sending = false;
  churn.join();
  ch.close();
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
}

// --- Notify ------------------------------------------------------------------------------

TEST(Notify, NotifyBetweenReadAndWaitIsNeverMissed) {
  // The waiter reads the state, then waits; the notifier changes the state and notifies at
  // any moment in between. A lost notification would hang the waiter until kLong.
  for (int round = 0; round < 2000; ++round) {
    Notify n;
    std::atomic<bool> decided{false};
    std::thread notifier([&] {
      decided = true;
      n.notify_all();
    });
    WaitStatus status = WaitStatus::ready;
    for (;;) {
      auto g = n.generation();
      if (decided) break;
      status = n.wait(g, {}, Clock::now() + kLong);
      if (status != WaitStatus::ready) break;
    }
    notifier.join();
    ASSERT_EQ(status, WaitStatus::ready) << "round " << round;
  }
}

TEST(Notify, WaitEndsOnStopAndDeadline) {
  Notify n;
  auto g = n.generation();
  EXPECT_EQ(stop_during([&](std::stop_token s) { return n.wait(g, s, Clock::now() + kLong); }),
            WaitStatus::stopped);
  EXPECT_EQ(n.wait(g, {}, Clock::now() + 10ms), WaitStatus::timed_out);
  n.notify_all();
  EXPECT_EQ(n.wait(g, {}, Clock::now() + kLong), WaitStatus::ready);
}

// --- Oneshot and StopLock ----------------------------------------------------------------

TEST(Oneshot, DeliversOnceAcrossThreads) {
  Oneshot<std::string> shot;
  std::thread t([&] { EXPECT_TRUE(shot.send("yes")); });
  auto [status, value] = shot.wait({}, Clock::now() + kLong);
  t.join();
  EXPECT_EQ(status, WaitStatus::ready);
  EXPECT_EQ(value, "yes");
  EXPECT_FALSE(shot.send("again"));
  EXPECT_EQ(shot.wait().first, WaitStatus::closed);  // taken already
}

TEST(Oneshot, CloseAndStopEndTheWait) {
  Oneshot<int> closed;
  closed.close();
  EXPECT_EQ(closed.wait().first, WaitStatus::closed);
  EXPECT_FALSE(closed.send(1));

  Oneshot<int> never;
  auto r = stop_during([&](std::stop_token s) { return never.wait(s, Clock::now() + kLong); });
  EXPECT_EQ(r.first, WaitStatus::stopped);
  EXPECT_EQ(never.wait({}, Clock::now() + 10ms).first, WaitStatus::timed_out);
}

TEST(StopLock, WaiterGivesUpOnStopAndTakesItWhenFree) {
  StopLock lock;
  auto held = lock.lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.try_lock());
  bool got = stop_during([&](std::stop_token s) {
    return static_cast<bool>(lock.lock(s, Clock::now() + kLong));
  });
  EXPECT_FALSE(got);
  EXPECT_FALSE(lock.lock({}, Clock::now() + 10ms));

  std::thread t([&] {
    auto g = lock.lock({}, Clock::now() + kLong);
    EXPECT_TRUE(g);
  });
  std::this_thread::sleep_for(20ms);
  held.unlock();
  t.join();
  EXPECT_FALSE(lock.locked());
}

TEST(StopLock, ExcludesAcrossThreads) {
  StopLock lock;
  int inside = 0, total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto g = lock.lock();
        EXPECT_EQ(++inside, 1);
        ++total;
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, 2000);
}

// --- Waker -------------------------------------------------------------------------------

TEST(Waker, StopMakesTheDescriptorReadable) {
  std::stop_source source;
  StopWaker w(source.get_token());
  pollfd p{w.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  EXPECT_EQ(poll(&p, 1, int(std::chrono::milliseconds(kLong).count())), 1);
  t.join();
  w.waker().clear();
  EXPECT_EQ(poll(&p, 1, 0), 0);

  // Already stopped: readable from the start.
  StopWaker late(source.get_token());
  pollfd q{late.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&q, 1, 0), 1);
}

// --- Running -----------------------------------------------------------------------------

TEST(Running, HoldsOneTaskUntilStopFiresIt) {
  Running<std::string> slot;
  EXPECT_FALSE(slot.running());
  EXPECT_FALSE(slot.info());
  EXPECT_FALSE(slot.stop());  // nothing to stop: no failure

  std::stop_source first, second;
  EXPECT_TRUE(slot.record(first, "a"));
  EXPECT_FALSE(slot.record(second, "b"));  // the first one stays recorded
  EXPECT_TRUE(slot.running());
  EXPECT_EQ(slot.info(), "a");

  // The stop source fires after the slot is emptied and its lock let go: a stop callback
  // that looks at the slot, or records a successor, neither waits nor sees the old task.
  std::optional<bool> seen;
  std::stop_callback on_stop(first.get_token(), [&] {
    seen = slot.running();
    slot.record(second, "b");
  });
  EXPECT_TRUE(slot.stop());
  EXPECT_TRUE(first.stop_requested());
  EXPECT_EQ(seen, false);
  EXPECT_EQ(slot.info(), "b");
  EXPECT_FALSE(second.stop_requested());
  EXPECT_TRUE(slot.stop());
  EXPECT_TRUE(second.stop_requested());
  EXPECT_FALSE(slot.running());
}

TEST(Running, OnlyOneOfManyStoppersTakesTheTask) {
  Running<> slot;
  std::stop_source source;
  ASSERT_TRUE(slot.record(source));
  std::atomic<int> took{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { took += slot.stop() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(took, 1);
  EXPECT_TRUE(source.stop_requested());
}

// --- ThreadPool and threads --------------------------------------------------------------

TEST(ThreadPool, ResultsAndExceptionsReachGet) {
  ThreadPool pool(3);
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 50; ++i) tasks.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(tasks[i].get(), i * i);

  auto bad = pool.submit([]() -> int { throw Error("не вышло", "причина"); });
  try {
    bad.get();
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e), "не вышло: причина");
  }
  auto bad_void = pool.submit([] { throw std::runtime_error("void body"); });
  EXPECT_THROW(bad_void.get(), std::runtime_error);
}

TEST(ThreadPool, ShutdownFinishesQueuedWorkAndRefusesNew) {
  std::atomic<int> done{0};
  ThreadPool pool(2);
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 20; ++i)
    tasks.push_back(pool.submit([&] {
      std::this_thread::sleep_for(1ms);
      ++done;
    }));
  pool.shutdown();
  EXPECT_EQ(done, 20);
  for (auto& t : tasks) EXPECT_EQ(t.wait({}, Clock::now()), WaitStatus::ready);
  EXPECT_THROW(pool.submit([] {}), Error);
}

TEST(Threads, EscapedExceptionIsReportedNotFatal) {
  testing::internal::CaptureStderr();
  {
    auto t = spawn_thread("worker", [] { throw Error("сбой", "диск"); });
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tovo: worker: сбой: диск\n");

  // A body that takes the stop token ends when its jthread is released.
  std::atomic<bool> ended{false};
  {
    auto t = spawn_thread("loop", [&](std::stop_token s) {
      while (!s.stop_requested()) std::this_thread::sleep_for(1ms);
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tovo
