#include "support/app.h"

#include <utility>

#include "api/api.h"

namespace tovo::test {

Hooks quiet() {
  Hooks h;
  h.reap = [](Store&) {};
  return h;
}

AppFixture::AppFixture(std::string_view stem) : tmp(stem), data(tmp.path / "data") {}

std::shared_ptr<App>& AppFixture::open(Hooks hooks) {
  auto to_events = events.sink();
  auto to_seen = seen.sink();
  app = App::open(data, secrets,
                  [to_events, to_seen](const Event& e) {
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
