// Runtime primitives of the core: the only ways threads wait for each other here.
//
// The core runs on plain threads with blocking calls. Every wait below can be ended by a
// std::stop_token and, where it takes one, by a deadline on the steady clock; none of them
// holds a data mutex while it waits. All types are safe to use from any thread unless a
// comment says otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/lib.h"

namespace tovo {

using Clock = std::chrono::steady_clock;

// The deadline of a wait that only a stop can end.
inline constexpr Clock::time_point no_deadline = Clock::time_point::max();

// How a wait ended.
enum class WaitStatus {
  ready,      // the awaited thing happened
  closed,     // the other side went away without it
  stopped,    // the stop token was triggered
  timed_out,  // the deadline passed
};

// poll() timeout in milliseconds until `deadline` (rounded up; -1 for no_deadline).
int poll_timeout(Clock::time_point deadline);

namespace detail {

// Waits on `cv` until `ready()` holds, a stop, or the deadline; tells which.
template <class Lock, class Pred>
WaitStatus wait_for(std::condition_variable_any& cv, Lock& lock, const std::stop_token& stop,
                    Clock::time_point deadline, Pred ready) {
  bool ok = deadline == no_deadline ? cv.wait(lock, stop, ready)
                                    : cv.wait_until(lock, stop, deadline, ready);
  if (ok) return WaitStatus::ready;
  return stop.stop_requested() ? WaitStatus::stopped : WaitStatus::timed_out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Waker: an eventfd (close-on-exec, non-blocking) that a poll() loop watches next to its
// real descriptors, so that another thread or a stop can wake it.
class Waker {
 public:
  Waker();  // throws Error when the system has no descriptor to spare
  Waker(Waker&& other) noexcept = default;
  Waker& operator=(Waker&& other) noexcept = default;

  // Readable (POLLIN) from wake() until clear().
  int fd() const { return fd_.get(); }
  void wake();
  void clear();

 private:
  UniqueFd fd_;
};

// A Waker that wakes when `stop` is triggered (at once if it already was). Not movable: the
// stop callback points at it.
//   StopWaker w(stop);  poll({pipe, w.fd()}); if (stop.stop_requested()) ...
class StopWaker {
 public:
  explicit StopWaker(std::stop_token stop);
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

  int fd() const { return waker_.fd(); }
  Waker& waker() { return waker_; }

 private:
  struct Wake {
    Waker* waker;
    void operator()() const { waker->wake(); }
  };
  Waker waker_;
  std::stop_callback<Wake> callback_;  // after waker_: removed before the eventfd closes
};

// ---------------------------------------------------------------------------------------
// Broadcast<T>: a bounded multi-receiver channel. Every receiver sees every value sent
// after it subscribed, in order, as long as it keeps within `capacity` values of the
// newest; a receiver that falls further behind skips the oldest and is told how many it
// missed. Values sent while nobody listens are dropped. T must be copyable.
enum class RecvStatus { value, lagged, closed, stopped, timed_out };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::closed;
  std::optional<T> value;  // with RecvStatus::value
  uint64_t missed = 0;     // with RecvStatus::lagged: values skipped; the next recv goes on
};

template <class T>
class Broadcast {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::vector<std::optional<T>> ring;  // slot seq % capacity; guarded by mu
    uint64_t next = 0;                   // sequence number of the next value sent
    uint64_t oldest = 0;                 // sequence number of the oldest value held
    size_t receivers = 0;
    bool closed = false;
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), pos_(o.pos_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        pos_ = o.pos_;
      }
      return *this;
    }
    ~Receiver() { release(); }

    // The next value; RecvStatus::lagged (once) when values were lost to overflow; closed
    // once the channel is closed and everything before the close was read; stopped or
    // timed_out when the stop or the deadline comes first. One thread per receiver.
    Received<T> recv(std::stop_token stop = {}, Clock::time_point deadline = no_deadline) {
      if (!state_) return {};
      std::unique_lock lock(state_->mu);
      auto status = detail::wait_for(state_->cv, lock, stop, deadline, [&] {
        return pos_ < state_->next || state_->closed;
      });
      if (status != WaitStatus::ready) {
        Received<T> r;
        r.status = status == WaitStatus::stopped ? RecvStatus::stopped : RecvStatus::timed_out;
        return r;
      }
      Received<T> r;
      if (pos_ < state_->oldest) {
        r.status = RecvStatus::lagged;
        r.missed = state_->oldest - pos_;
        pos_ = state_->oldest;
      } else if (pos_ < state_->next) {
        r.status = RecvStatus::value;
        r.value = *state_->ring[pos_ % state_->ring.size()];
        ++pos_;
      } else {
        r.status = RecvStatus::closed;
      }
      return r;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, uint64_t pos) : state_(std::move(s)), pos_(pos) {}
    void release() {
      if (!state_) return;
      auto state = std::move(state_);  // outlives the lock below
      std::lock_guard lock(state->mu);
      --state->receivers;
    }
    std::shared_ptr<State> state_;
    uint64_t pos_ = 0;
  };

  explicit Broadcast(size_t capacity = 512) : state_(std::make_shared<State>()) {
    state_->ring.resize(capacity == 0 ? 1 : capacity);
  }
  ~Broadcast() { close(); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Offers the value to every current receiver; returns how many there are (0: dropped).
  // After close() nothing is delivered and 0 is returned.
  size_t send(T value) {
    size_t n;
    {
      std::lock_guard lock(state_->mu);
      n = state_->receivers;
      if (n == 0 || state_->closed) return 0;
      auto cap = state_->ring.size();
      state_->ring[state_->next % cap] = std::move(value);
      ++state_->next;
      if (state_->next - state_->oldest > cap) state_->oldest = state_->next - cap;
    }
    state_->cv.notify_all();
    return n;
  }

  // A receiver that sees the values sent from now on.
  Receiver subscribe() {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return Receiver(state_, state_->next);
  }

  size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

  // Receivers read what is left, then get RecvStatus::closed.
  void close() {
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------
// Oneshot<T>: one value handed from one thread to one waiter. The first send() wins; the
// waiter takes the value out (a second wait() after that gets closed).
template <class T>
class Oneshot {
 public:
  // Stores the value and wakes the waiter; false when a value was sent or the channel closed.
  bool send(T value) {
    {
      std::lock_guard lock(mu_);
      if (sent_ || closed_) return false;
      value_ = std::move(value);
      sent_ = true;
    }
    cv_.notify_all();
    return true;
  }

  // The sender gives up: a waiter gets WaitStatus::closed (a value already sent stays).
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool done() const {
    std::lock_guard lock(mu_);
    return sent_ || closed_;
  }

  // Waits for the value: ready with the value, closed, stopped or timed_out.
  std::pair<WaitStatus, std::optional<T>> wait(std::stop_token stop = {},
                                               Clock::time_point deadline = no_deadline) {
    std::unique_lock lock(mu_);
    auto status = detail::wait_for(cv_, lock, stop, deadline, [&] { return sent_ || closed_; });
    if (status != WaitStatus::ready) return {status, std::nullopt};
    if (!value_) return {WaitStatus::closed, std::nullopt};
    std::optional<T> out = std::move(value_);
    value_.reset();
    return {WaitStatus::ready, std::move(out)};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;  // guarded by mu_
  bool sent_ = false;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------
// StopLock: a lock that may be held across long waits (a model load, a process start)
// while other threads wait for it in a way a stop can end. Also serves as a one-permit
// semaphore. Not recursive.
class StopLock {
 public:
  // Holds the lock until destroyed or unlock(); empty when the lock was not taken.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    explicit operator bool() const { return lock_ != nullptr; }
    void unlock();

   private:
    friend class StopLock;
    explicit Guard(StopLock* l) : lock_(l) {}
    StopLock* lock_ = nullptr;
  };

  StopLock() = default;
  StopLock(const StopLock&) = delete;
  StopLock& operator=(const StopLock&) = delete;

  // Waits for the lock; an empty guard when the stop or the deadline comes first.
  Guard lock(std::stop_token stop = {}, Clock::time_point deadline = no_deadline);
  Guard try_lock();
  bool locked() const;

 private:
  void release();
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;  // guarded by mu_
};

// ---------------------------------------------------------------------------------------
// Notify: "something was decided, look again". A waiter takes generation() BEFORE it reads
// the state it waits on; if the state is not yet what it needs it calls wait() with that
// generation, which returns at once if a notify_all() came in between:
//   for (;;) { auto g = n.generation(); if (check()) break; n.wait(g, stop); }
class Notify {
 public:
  uint64_t generation() const;
  // Waits until the generation differs from `seen`.
  WaitStatus wait(uint64_t seen, std::stop_token stop = {},
                  Clock::time_point deadline = no_deadline);
  void notify_all();

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t generation_ = 0;  // guarded by mu_
};

// ---------------------------------------------------------------------------------------
// Holders: shared state behind its own mutex, held only for a look or a change.

// A value behind its own mutex, reached only through short critical sections:
//   app.found.with([&](auto& found) { ... });   // never wait inside
template <class T>
class Locked {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};  // guarded by mu_
};

// A slot written once and then only read. A second set() is ignored.
template <class T>
class SetOnce {
 public:
  // Stores the value when the slot is empty; false (value dropped) otherwise.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::make_shared<const T>(std::move(value));
    return true;
  }
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;  // guarded by mu_
};

// Running<Info>: the place of one long-lived task (a server, a check) in its owner: empty,
// or the task's stop source with what others need to reach it (`Info`; none by default).
// Whoever starts the task records it; stop() takes it out and fires its stop source
// outside the lock, so the task's stop callbacks may look at the slot again.
template <class Info = std::monostate>
class Running {
 public:
  Running() = default;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Records a started task; false (nothing recorded) when one is recorded already.
  bool record(std::stop_source stop, Info info = {}) {
    std::lock_guard lock(mu_);
    if (task_) return false;
    task_.emplace(Task{std::move(stop), std::move(info)});
    return true;
  }

  // Takes the task out and requests its stop; false when nothing was recorded. Never fails.
  bool stop() {
    std::optional<Task> was;
    {
      std::lock_guard lock(mu_);
      was.swap(task_);
    }
    if (!was) return false;
    was->stop.request_stop();
    return true;
  }

  bool running() const {
    std::lock_guard lock(mu_);
    return task_.has_value();
  }

  // A copy of the running task's info; none when nothing runs.
  std::optional<Info> info() const {
    std::lock_guard lock(mu_);
    if (!task_) return std::nullopt;
    return task_->info;
  }

 private:
  struct Task {
    std::stop_source stop;
    Info info;
  };
  mutable std::mutex mu_;
  std::optional<Task> task_;  // guarded by mu_
};

// ---------------------------------------------------------------------------------------
// ThreadPool: a fixed set of threads for leaf work (file, git, import bodies). Work run on
// the pool must never wait for other work of the same pool.
template <class R>
class Task;

namespace detail {

template <class R>
struct TaskState {
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Stored> value;  // guarded by mu
  std::exception_ptr error;
  bool done = false;

  void finish(std::optional<Stored> v, std::exception_ptr e) {
    {
      std::lock_guard lock(mu);
      value = std::move(v);
      error = std::move(e);
      done = true;
    }
    cv.notify_all();
  }
};

}  // namespace detail

// The handle of work submitted to a pool.
template <class R>
class Task {
 public:
  Task() = default;
  bool valid() const { return state_ != nullptr; }

  // Waits for the work to end without taking its result.
  WaitStatus wait(std::stop_token stop = {}, Clock::time_point deadline = no_deadline) const {
    std::unique_lock lock(state_->mu);
    return detail::wait_for(state_->cv, lock, stop, deadline, [&] { return state_->done; });
  }

  // Waits for the work and returns its result, or rethrows what it threw. Once per task.
  R get() {
    wait();
    auto state = std::move(state_);
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<R>) return std::move(*state->value);
  }

 private:
  friend class ThreadPool;
  explicit Task(std::shared_ptr<detail::TaskState<R>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState<R>> state_;
};

class ThreadPool {
 public:
  // `threads` workers (at least one), started at once.
  explicit ThreadPool(size_t threads);
  ~ThreadPool();  // shutdown()
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues f(); its result or exception reaches Task::get(). Throws Error after shutdown().
  template <class F>
  auto submit(F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<R>>();
    enqueue([state, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          state->finish(std::monostate{}, nullptr);
        } else {
          state->finish(f(), nullptr);
        }
      } catch (...) {
        state->finish(std::nullopt, std::current_exception());
      }
    });
    return Task<R>(std::move(state));
  }

  // Refuses new work, lets the workers finish what is queued, and joins them. Idempotent;
  // never call it from a worker.
  void shutdown();

 private:
  void enqueue(std::function<void()> job);
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool closing_ = false;                      // guarded by mu_
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------
// Threads. An exception that leaves a thread's body ends the process, so every thread the
// core starts goes through spawn_thread: the body runs inside a catch-all that prints one
// line "tovo: <name>: <error text>" to stderr. The body may take a std::stop_token (the
// jthread's own, triggered by request_stop() and by the jthread's destructor).

// Gives the calling thread a name for debuggers and /proc (cut to 15 bytes).
void name_thread(const std::string& name);
// Prints the one line for a failure that ended a background body.
void report_failure(const std::string& name, std::exception_ptr error);

template <class F>
std::jthread spawn_thread(std::string name, F body) {
  return std::jthread([name = std::move(name), body = std::move(body)](
                          std::stop_token stop) mutable {
    try {
      name_thread(name);
      if constexpr (std::is_invocable_v<F&, std::stop_token>)
        body(std::move(stop));
      else
        body();
    } catch (...) {
      report_failure(name, std::current_exception());
    }
  });
}

}  // namespace tovo
