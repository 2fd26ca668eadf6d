/*
 * Backs waits that a stop or a deadline can end, and runs queued jobs on a fixed set of threads.
 * The lock and the generation counter change state under a mutex, release it, then signal; their
 * waits go through detail::wait_for. A thread inside poll() is woken through an eventfd instead.
 * Pool jobs pass from enqueue() through one queue to work().
 */
#include "base/sync.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/lib.h"

namespace tovo {

int poll_timeout(Clock::time_point deadline) {
  if (deadline == no_deadline) return -1;
  auto now = Clock::now();
  if (deadline <= now) return 0;
  // Rounding down would turn the last 0.4 ms into 0 and make a poll loop spin until the deadline;
  // rounded up it sleeps 1 ms.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// --- Waker -------------------------------------------------------------------------------

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) throw Error(std::strerror(errno));
}

void Waker::wake() {
  uint64_t one = 1;
  // Fails only when the counter is saturated, which still leaves it readable.
  [[maybe_unused]] auto n = write(fd_.get(), &one, sizeof one);
}

void Waker::clear() {
  // One read resets the whole counter: after three wake() calls it holds 3, and a single clear()
  // takes it to 0.
  uint64_t value;
  // EAGAIN when nothing was pending: that is the cleared state already.
  [[maybe_unused]] auto n = read(fd_.get(), &value, sizeof value);
}

// waker_ must exist first, because a stop already requested runs the callback inside this
// constructor.
StopWaker::StopWaker(std::stop_token stop) : waker_(), callback_(std::move(stop), Wake{&waker_}) {}

// --- StopLock ----------------------------------------------------------------------------

StopLock::Guard& StopLock::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = std::exchange(o.lock_, nullptr);
  }
  return *this;
}

void StopLock::Guard::unlock() {
  // lock_ is emptied before the release, so a later unlock() or the destructor does nothing.
  if (auto* l = std::exchange(lock_, nullptr)) l->release();
}

StopLock::Guard StopLock::lock(std::stop_token stop, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate decides over the stop: a free lock is taken even if the stop was already
  // requested.
  if (detail::wait_for(cv_, lock, stop, deadline, [&] { return !held_; }) != WaitStatus::ready)
    return Guard();
  held_ = true;
  return Guard(this);
}

StopLock::Guard StopLock::try_lock() {
  std::lock_guard lock(mu_);
  if (held_) return Guard();
  held_ = true;
  return Guard(this);
}

bool StopLock::locked() const {
  std::lock_guard lock(mu_);
  return held_;
}

void StopLock::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

// --- Notify ------------------------------------------------------------------------------

uint64_t Notify::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

WaitStatus Notify::wait(uint64_t seen, std::stop_token stop, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Compares for difference, so several notifications count as one: with seen 4 and the generation
  // at 6 it returns ready at once.
  return detail::wait_for(cv_, lock, stop, deadline, [&] { return generation_ != seen; });
}

void Notify::notify_all() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

// --- ThreadPool --------------------------------------------------------------------------

ThreadPool::ThreadPool(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Checked under the mutex that shutdown() sets closing_ with, so a job is either refused or
    // queued before the workers may leave.
    if (closing_) throw Error("Пул потоков уже остановлен");
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ThreadPool::work() {
  name_thread("tovo-pool");
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing and nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();  // catches everything itself (submit)
  }
}

void ThreadPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // A later call finds an empty vector and joins nothing. The joins run without mu_, which the
    // workers need to drain the queue.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

// --- threads -----------------------------------------------------------------------------

void name_thread(const std::string& name) {
  // Linux refuses names over 15 bytes plus the terminator, which would leave the thread unnamed.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void report_failure(const std::string& name, std::exception_ptr error) {
  // One write, so lines of threads failing together do not interleave.
  auto line = fmt::format("tovo: {}: {}\n", name, error_text(error));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tovo
