// The local gateway's place in the application object: none, or the running gateway's
// stop source with the address and token other programs use. Safe from any thread.
//
// The gateway server itself (the OpenAI-compatible endpoints on 127.0.0.1) is not part of
// this build yet: starting it fails with a sentence saying so; looking at it and stopping
// it work and find nothing running.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/sync.h"

namespace tovo {
class App;
}

namespace tovo::gateway {

// How a local program reaches the gateway: JSON {baseUrl, token}.
struct Info {
  std::string base_url;  // "http://127.0.0.1:{port}/v1"
  std::string token;
};
void to_json(nlohmann::json& j, const Info& info);

class Gateway {
 public:
  Gateway() = default;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // A copy of the running gateway's info; none when it is stopped. Never fails.
  std::optional<Info> info() const;
  // Takes the running gateway out, fires its stop source and deletes the token file
  // `link.json` from the data folder (a failing delete is ignored). Nothing when the
  // gateway is not running; never fails.
  void stop(const std::filesystem::path& data);
  // Records a started gateway; false (nothing recorded) when one is recorded already.
  bool record(std::stop_source stop, Info info);

 private:
  Running<Info> running_;
};

// Starts the gateway on 127.0.0.1 and the port. Not in this build yet: fails.
Info start(App& app, uint16_t port);

}  // namespace tovo::gateway
