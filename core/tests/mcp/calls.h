// Helpers for the connection tests: what a call threw (and whether it was of unknown
// outcome), and a stop that fires later from another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>

#include "base/lib.h"
#include "mcp/mcp.h"

namespace tovo::test {

// What a failing call threw: its whole text and whether it was of unknown outcome.
struct Failure {
  std::string text;
  bool lost = false;
  bool operator==(const Failure&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Failure& f) {
  return os << "{" << f.text << (f.lost ? ", lost}" : "}");
}

// "ok" when the call returns.
inline Failure failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return {error_text(e), mcp::is_lost(e)};
  }
  return {"ok", false};
}

// A stop that fires after a while, from another thread.
struct StopLater {
  std::stop_source source;
  std::jthread thread;
  explicit StopLater(std::chrono::milliseconds after)
      : thread([this, after](std::stop_token own) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, own, after, [] { return false; }) && !own.stop_requested())
            source.request_stop();
        }) {}
  // Stops once `ready` holds (looked at every few milliseconds, for at most 30 s): a stop
  // that must land after the server has a message waits for the server to say so.
  explicit StopLater(std::function<bool()> ready)
      : thread([this, ready = std::move(ready)](std::stop_token own) {
          for (int i = 0; i < 6000 && !own.stop_requested() && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (!own.stop_requested()) source.request_stop();
        }) {}
};

}  // namespace tovo::test
