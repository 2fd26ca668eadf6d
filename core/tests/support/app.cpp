/*
 * Opens the application object for a test and routes each event into both logs through a shared
 * gate. The sink owns a share of the gate, so it can still check it after the fixture is gone.
 * Closing the gate then turns late events away from the destroyed logs.
 */
#include "support/app.h"

#include <utility>

#include "api/api.h"

namespace tovo::test {

Hooks quiet() {
  Hooks h;
  h.reap = [](Store&) {};
  return h;
}

Model cloud_model(std::string id, std::string account) {
  Model m;
  m.id = std::move(id);
  m.name = "GPT " + m.id;
  m.kind = "cloud";
  m.protocol = "openai";
  m.auth = "bearer";
  m.base_url = "https://api.example.com/v1";
  m.account = std::move(account);
  m.price_in = 3;
  m.price_out = 15;
  return m;
}

AppFixture::AppFixture(std::string_view stem) : tmp(stem), data(tmp.path / "data") {}

AppFixture::~AppFixture() {
  app.reset();
  // Taking the lock waits for a delivery in progress; later ones find the gate closed and return
  // before touching the logs.
  std::lock_guard lock(gate_->mu);
  gate_->open = false;
}

std::shared_ptr<App>& AppFixture::open(Hooks hooks) {
  auto to_events = events.sink();
  auto to_seen = seen.sink();
  app = App::open(data, secrets,
                  [to_events, to_seen, gate = gate_](const Event& e) {
                    std::lock_guard lock(gate->mu);
                    if (!gate->open) return;
                    to_events(e);
                    to_seen(e);
                  },
                  std::move(hooks));
  return app;
}

nlohmann::json AppFixture::call(std::string_view method, const nlohmann::json& args) {
  return api::call(app, method, args);
}

}  // namespace tovo::test
