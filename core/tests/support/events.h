// Event sinks for the core's tests: what an application object emitted, kept in the
// desktop's text form or as values.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace tovo::test {

// The events a sink received, as their desktop text.
struct Texts {
  std::mutex mu;
  std::vector<std::string> texts;

  EventSink sink() {
    return [this](const Event& e) {
      nlohmann::ordered_json j = e;
      std::lock_guard lock(mu);
      texts.push_back(j.dump());
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(texts, {});
  }
  size_t size() {
    std::lock_guard lock(mu);
    return texts.size();
  }
};

// The events a sink received (value form), with an optional reaction on the emitting thread.
struct Seen {
  std::mutex mu;
  std::vector<nlohmann::json> all;
  std::function<void(const nlohmann::json&)> react;

  EventSink sink() {
    return [this](const Event& e) {
      nlohmann::json j = e;
      std::function<void(const nlohmann::json&)> r;
      {
        std::lock_guard lock(mu);
        all.push_back(j);
        r = react;
      }
      if (r) r(j);
    };
  }
  std::vector<nlohmann::json> take() {
    std::lock_guard lock(mu);
    return std::exchange(all, {});
  }
  void on(std::function<void(const nlohmann::json&)> f) {
    std::lock_guard lock(mu);
    react = std::move(f);
  }
};

// The events of one type, in order.
inline std::vector<nlohmann::json> of_type(const std::vector<nlohmann::json>& events,
                                           std::string_view type) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events)
    if (e["type"] == type) out.push_back(e);
  return out;
}

}  // namespace tovo::test
