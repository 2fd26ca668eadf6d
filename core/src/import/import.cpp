#include "import/import.h"

#include "app/app.h"

namespace tovo::imports {

void to_json(nlohmann::json& j, const Found& r) {
  j = nlohmann::json{{"key", r.key},         {"source", r.source},   {"title", r.title},
                     {"folder", r.folder},   {"updated", r.updated}, {"state", r.state},
                     {"archived", r.archived}};
}

void to_json(nlohmann::json& j, const Source& r) {
  j = nlohmann::json{{"id", r.id},
                     {"name", r.name},
                     {"total", r.total},
                     {"ready", r.ready},
                     {"in_t3", r.in_t3},
                     {"scripted", r.scripted},
                     {"error", r.error ? nlohmann::json(*r.error) : nlohmann::json()},
                     {"chats", r.chats}};
}

void to_json(nlohmann::json& j, const Done& r) {
  j = nlohmann::json{{"batch", r.batch},   {"added", r.added},   {"updated", r.updated},
                     {"empty", r.empty},   {"failed", r.failed},
                     {"last", r.last ? nlohmann::json(*r.last) : nlohmann::json()}};
}

Job::Job(App& app) : app_(app) {
  if (app_.importing.exchange(true)) throw Error("Перенос уже идёт");
}

Job::~Job() { app_.importing.store(false); }

namespace {

[[noreturn]] void not_built() { throw Error("Переноса чатов пока нет в этой сборке"); }

}  // namespace

std::vector<Source> scan(App& app, const std::filesystem::path&) {
  Job job(app);
  not_built();
}

Done run(App& app, const std::filesystem::path&, std::string_view,
         const std::optional<std::vector<std::string>>&) {
  Job job(app);
  not_built();
}

Done file(App& app, const std::filesystem::path&) {
  Job job(app);
  not_built();
}

uint64_t undo(App& app, std::string_view) {
  Job job(app);
  not_built();
}

}  // namespace tovo::imports
