/*
 * Tracks running chat families and awaited operations in two independent tables, each behind its
 * own mutex, and passes decisions on through a separate notification. A run claims its family's
 * root and later releases it; a stop request only signals the stored source and leaves the entry
 * in place.
 */
#include "run/registry.h"

#include <utility>

namespace tovo::run {

std::string root(Store& store, std::string_view chat) { return store.family(chat).front().id; }

// ---- Runs ------------------------------------------------------------------------------

bool Registry::claim(const std::string& root, std::string chat, std::stop_source stop) {
  std::lock_guard lock(runs_mu_);
  // The check and the insertion are one step under the lock; an existing entry is left untouched.
  return runs_.try_emplace(root, Entry{std::move(chat), std::move(stop)}).second;
}

void Registry::release(const std::string& root, const std::stop_source& stop) {
  std::lock_guard lock(runs_mu_);
  auto it = runs_.find(root);
  // Stop sources compare equal when they share one stop state, so a late release by an old run
  // cannot erase the entry of its successor.
  if (it != runs_.end() && it->second.stop == stop) runs_.erase(it);
}

bool Registry::busy(Store& store, std::string_view chat) const {
  std::lock_guard lock(runs_mu_);
  return runs_.count(run::root(store, chat)) > 0;
}

void Registry::stop(Store& store, std::string_view chat) {
  std::lock_guard lock(runs_mu_);
  auto it = runs_.find(run::root(store, chat));
  // request_stop() runs registered stop callbacks on this thread with runs_mu_ held, so such a
  // callback must not call back into the methods that take this lock.
  if (it != runs_.end()) it->second.stop.request_stop();
}

void Registry::stop_all() {
  std::lock_guard lock(runs_mu_);
  for (auto& [root, entry] : runs_) entry.stop.request_stop();
}

std::vector<std::string> Registry::running() const {
  std::lock_guard lock(runs_mu_);
  std::vector<std::string> out;
  for (const auto& [root, entry] : runs_) out.push_back(entry.chat);
  return out;
}

// ---- Operations a live agent turn waits on ---------------------------------------------

void Registry::await(const std::string& op) {
  std::lock_guard lock(awaited_mu_);
  awaited_.insert(op);
}

void Registry::unawait(const std::string& op) {
  std::lock_guard lock(awaited_mu_);
  awaited_.erase(op);
}

bool Registry::awaited(const std::string& op) const {
  std::lock_guard lock(awaited_mu_);
  return awaited_.count(op) > 0;
}

void Registry::notify_decided() { decided_.notify_all(); }

uint64_t Registry::decisions() const { return decided_.generation(); }

WaitStatus Registry::wait_decided(uint64_t seen, std::stop_token stop,
                                  Clock::time_point deadline) {
  return decided_.wait(seen, std::move(stop), deadline);
}

}  // namespace tovo::run
