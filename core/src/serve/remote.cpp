#include "serve/remote.h"

#include "app/app.h"

namespace tovo::remote {

void to_json(nlohmann::json& j, const Info& info) {
  j = nlohmann::json{{"on", info.on},           {"url", info.url},
                     {"qr", info.qr},           {"until", info.until},
                     {"address", info.address}, {"devices", info.devices}};
}

void start(App& app, uint16_t) {
  if (app.remote.running()) return;
  if (app.net->local_only())
    throw Error("Включён режим «Только на этом ПК»: доступ с телефона закрыт");
  throw Error("Доступа с телефона пока нет в этой сборке");
}

Info info(App& app, bool) {
  Info out;
  out.devices = app.store.devices();
  // While the server is not part of this build it never runs, so there is no address or
  // pairing code to show.
  return out;
}

}  // namespace tovo::remote
