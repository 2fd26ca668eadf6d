// The registry of running chat runs: one entry per chat family that runs, keyed by the
// family's root chat, holding the chat that was resumed and the stop source of its run
// thread; and the operations a live agent turn waits on, with the notification that wakes
// such a turn once the user decided one.
//
// Any thread may call anything here. Lock rules: the runs lock may be held while the
// store's lock is taken (a family's root is found under it), never the reverse: the store's
// lock is innermost. The awaited lock takes nothing inside it. No lock is held across a
// wait: wait_decided() waits on the notification alone.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "store/store.h"

namespace tovo::run {

// The id of the root of the chat's family; the store's error for an unknown chat.
std::string root(Store& store, std::string_view chat);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // ---- Runs ----

  // Records the run of the family of `root`, resumed at `chat`; false (nothing changes)
  // when the family has a run already. Of two claims at once only one succeeds.
  bool claim(const std::string& root, std::string chat, std::stop_source stop);
  // Takes the family's entry out when it is still this run's (same stop source); an entry
  // of a later run of the family stays.
  void release(const std::string& root, const std::stop_source& stop);
  // Whether the chat's family runs. Finds the root in the store under the runs lock; the
  // store's error for an unknown chat.
  bool busy(Store& store, std::string_view chat) const;
  // Fires the stop source of the run of the chat's family (the run ends itself at its next
  // check); a family that does not run is left alone. Finds the root as busy() does.
  void stop(Store& store, std::string_view chat);
  // Fires every run's stop source without waiting for the runs; each run still releases
  // its own entry.
  void stop_all();
  // The chats whose runs are going on, one per running family; order not defined.
  std::vector<std::string> running() const;

  // ---- Operations a live agent turn waits on ----

  // A turn registers the operation before it first reads it, and unregisters when done.
  void await(const std::string& op);
  void unawait(const std::string& op);
  // Whether a live turn waits on the operation: an answer then wakes it instead of
  // resuming the chat.
  bool awaited(const std::string& op) const;
  // Wakes every waiting turn to read its operation again.
  void notify_decided();
  // The generation of decisions. A turn takes it BEFORE it reads its operation; when the
  // operation is still undecided it waits with it, and wait_decided() returns at once when a
  // decision came in between.
  uint64_t decisions() const;
  WaitStatus wait_decided(uint64_t seen, std::stop_token stop = {},
                          Clock::time_point deadline = no_deadline);

 private:
  struct Entry {
    std::string chat;
    std::stop_source stop;
  };

  mutable std::mutex runs_mu_;
  std::map<std::string, Entry> runs_;  // by root chat id; guarded by runs_mu_
  mutable std::mutex awaited_mu_;
  std::set<std::string> awaited_;  // guarded by awaited_mu_
  Notify decided_;
};

}  // namespace tovo::run
