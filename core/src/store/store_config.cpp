// Store operations on the configuration tables: models, connections and harness entries
// (whole records as JSON bodies), paired devices, per-chat grants and per-project permits.
#include <algorithm>

#include "base/net.h"
#include "store/store.h"

namespace tovo {

namespace {

// A new id gets a row stamped now; a known id only gets the new body, so its `created`
// and with it its place in the list stay.
constexpr std::string_view save_model_sql =
    "INSERT INTO models VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET body=excluded.body";
constexpr std::string_view save_link_sql =
    "INSERT INTO connections VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET body=excluded.body";
constexpr std::string_view save_harness_sql =
    "INSERT INTO harnesses VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET body=excluded.body";

bool any_row(const Row&) { return true; }

}  // namespace

// ---- models

bool Model::local(const Model& model) {
  if (model.kind == "file") return true;
  try {
    return is_loopback(Net(false).check(model.base_url));
  } catch (const std::exception&) {
    return false;  // an address that does not parse names no computer, least of all this one
  }
}

// ---- records kept as JSON bodies

void Store::save_model(const Model& model) {
  run(save_model_sql, {model.id, stored_model(model), now_ms()});
}

void Store::save_link(const Link& link) {
  run(save_link_sql, {link.id, stored_link(link), now_ms()});
}

void Store::save_harness(const harness::Saved& entry) {
  run(save_harness_sql, {entry.id, harness::stored_saved(entry), now_ms()});
}

std::vector<Model> Store::models() {
  return bodies(BodyTable::models, [](std::string_view t) { return read_model(t); });
}

std::vector<Link> Store::links() {
  return bodies(BodyTable::connections, [](std::string_view t) { return read_link(t); });
}

std::vector<harness::Saved> Store::harnesses() {
  return bodies(BodyTable::harnesses, [](std::string_view t) { return harness::read_saved(t); });
}

Model Store::model(std::string_view id) {
  for (auto& m : models())
    if (m.id == id) return std::move(m);
  throw Error("Модель не найдена, выберите другую");
}

void Store::remove_model(std::string_view id) {
  run("DELETE FROM models WHERE id=?1", {id});
  run("UPDATE chats SET model_id=NULL WHERE model_id=?1", {id});
}

void Store::remove_link(std::string_view id) { run("DELETE FROM connections WHERE id=?1", {id}); }

void Store::remove_harness(std::string_view id) {
  run("DELETE FROM harnesses WHERE id=?1", {id});
  run("UPDATE chats SET harness='hux' WHERE harness=?1", {id});
}

// ---- devices

void Store::load_devices() {
  auto ids = all("SELECT hash, id FROM devices", {}, [](const Row& r) { return std::pair(r.text(0), r.text(1)); });
  std::lock_guard lock(paired_->mu);
  paired_->ids = std::move(ids);
}

void Store::add_device(std::string_view name, std::string_view hash) {
  std::string id = new_id();
  run("INSERT INTO devices VALUES(?1,?2,?3,?4,?4)", {id, name, hash, now_ms()});
  std::lock_guard lock(paired_->mu);
  paired_->ids.emplace_back(hash, std::move(id));
}

std::vector<Device> Store::devices() {
  return all("SELECT id, name, created, seen FROM devices ORDER BY seen DESC", {},
             [](const Row& r) { return Device{r.text(0), r.text(1), r.int64(2), r.int64(3)}; });
}

std::optional<std::string> Store::device_by(std::string_view hash) {
  std::lock_guard lock(paired_->mu);
  for (const auto& [digest, id] : paired_->ids)
    if (digest == hash) return id;
  return std::nullopt;
}

bool Store::has_device(std::string_view id) {
  std::lock_guard lock(paired_->mu);
  return std::any_of(paired_->ids.begin(), paired_->ids.end(), [&](const auto& d) { return d.second == id; });
}

void Store::seen_device(std::string_view id) { run("UPDATE devices SET seen=?2 WHERE id=?1", {id, now_ms()}); }

// The key stops opening doors before its row goes: a phone that is removed is refused at once,
// and stays refused if the row cannot be deleted.
void Store::remove_device(std::string_view id) {
  {
    std::lock_guard lock(paired_->mu);
    std::erase_if(paired_->ids, [&](const auto& d) { return d.second == id; });
  }
  run("DELETE FROM devices WHERE id=?1", {id});
}

// ---- grants and permits

bool Store::granted(std::string_view chat_id, std::string_view key) {
  return !all("SELECT 1 FROM grants WHERE chat_id=?1 AND tool=?2", {chat_id, key}, any_row).empty();
}

void Store::grant(std::string_view chat_id, std::string_view key) {
  run("INSERT OR IGNORE INTO grants VALUES(?1,?2)", {chat_id, key});
}

void Store::clear_grants(std::string_view chat_id) {
  run("DELETE FROM grants WHERE chat_id=?1", {chat_id});
}

void Store::permit(std::string_view project_id, std::string_view key) {
  run("INSERT OR IGNORE INTO permits VALUES(?1,?2,?3)", {project_id, key, now_ms()});
}

std::vector<std::string> Store::permits(std::string_view project_id) {
  return all("SELECT key FROM permits WHERE project_id=?1 ORDER BY created", {project_id},
             [](const Row& r) { return r.text(0); });
}

bool Store::permitted(std::string_view project_id, std::string_view key) {
  return !all("SELECT 1 FROM permits WHERE project_id=?1 AND key=?2", {project_id, key}, any_row)
              .empty();
}

void Store::drop_permit(std::string_view project_id, std::string_view key) {
  run("DELETE FROM permits WHERE project_id=?1 AND key=?2", {project_id, key});
}

}  // namespace tovo
