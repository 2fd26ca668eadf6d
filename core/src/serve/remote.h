// Phone access's place in the application object: none, or the running phone server's
// stop source. Safe from any thread.
//
// The phone server itself (pairing, method route, event streams on the LAN) is not part of
// this build yet: starting it fails with a sentence saying so, after the local-only
// refusal; its panel shows it switched off with the paired devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "store/config.h"

namespace tovo {
class App;
}

namespace tovo::remote {

// The phone-access panel: JSON {on, url, qr, until, address, devices}.
struct Info {
  bool on = false;
  std::string url;
  std::string qr;
  int64_t until = 0;
  std::string address;
  std::vector<Device> devices;
};
void to_json(nlohmann::json& j, const Info& info);

// The running phone server: running(); record(stop) for a started server (false, nothing
// recorded, when one is recorded already); stop() takes it out and fires its stop source,
// which ends the server and its event streams (nothing when phone access is off; never
// fails).
using Remote = Running<>;

// Starts phone access on the LAN address and the port (the next port when it is taken).
// Succeeds at once when it runs already; refuses in local-only mode with
// "Включён режим «Только на этом ПК»: доступ с телефона закрыт". Blocks.
void start(App& app, uint16_t port);

// The panel: paired devices (a store error is thrown); while phone access is off, `on`
// false and empty values besides the devices.
Info info(App& app, bool fresh);

}  // namespace tovo::remote
