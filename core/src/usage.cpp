/*
 * Turns a quota reading into JSON through one template, so that nlohmann's key-sorted type and its
 * insertion-ordered type get the same fields and values.
 */
#include "usage.h"

namespace tovo::usage {

namespace {

template <class Json>
void write(Json& j, const Quota& q) {
  j = Json::object();
  j["window"] = q.window;
  j["label"] = q.label;
  j["seconds"] = q.seconds ? Json(*q.seconds) : Json(nullptr);
  j["used"] = q.used;
  j["resets_at"] = q.resets_at ? Json(*q.resets_at) : Json(nullptr);
}

}  // namespace

void to_json(nlohmann::json& j, const Quota& q) { write(j, q); }
void to_json(nlohmann::ordered_json& j, const Quota& q) { write(j, q); }

}  // namespace tovo::usage
