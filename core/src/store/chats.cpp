/*
 * Converts the store's plain records to and from JSON, in two separate forms. The to_json
 * overloads build what the interfaces receive, with record lists converted element by element
 * through the overload of their record. The shapes at the top drive the strict readers and the
 * stored text of the `calls` and `files` columns. A key renamed in one form therefore does not
 * change in the other.
 */
#include "store/chats.h"

#include "base/record.h"

namespace tovo {
namespace record {

// Only these three records are ever read from JSON; their shapes also give the stored
// forms of the `calls` and `files` columns.
template <>
struct Shaped<ToolCall> {
  // Built on the first call and shared afterwards; the language makes this initialisation safe
  // between threads. Field order is the key order of the stored text.
  static const Shape<ToolCall>& get() {
    static const Shape<ToolCall> shape{"ToolCall", false,
                                       {field<&ToolCall::id>("id"), field<&ToolCall::name>("name"),
                                        field<&ToolCall::args>("args")}};
    return shape;
  }
};

template <>
struct Shaped<Attached> {
  // Stored lists must stay readable through these keys: attach::clean() takes a list that throws
  // as naming nothing, so its files would be deleted once older than `keep_for`.
  static const Shape<Attached>& get() {
    static const Shape<Attached> shape{"Attached", false,
                                       {field<&Attached::id>("id"), field<&Attached::name>("name"),
                                        field<&Attached::kind>("kind"), field<&Attached::size>("size")}};
    return shape;
  }
};

template <>
struct Shaped<Project> {
  static const Shape<Project>& get() {
    static const Shape<Project> shape{"Project", false,
                                      {field<&Project::id>("id"), field<&Project::name>("name"),
                                       field<&Project::path>("path"), field<&Project::allowed>("allowed"),
                                       field<&Project::mode>("mode")}};
    return shape;
  }
};

}  // namespace record

using record::nullable;

// Each inner pair starts with a string, which makes nlohmann::json build an object and not an
// array.
void to_json(nlohmann::json& j, const Project& r) {
  j = {{"id", r.id}, {"name", r.name}, {"path", r.path}, {"allowed", r.allowed}, {"mode", r.mode}};
}

// An absent optional goes out as null under its key, while an empty plain text such as `note`
// stays "".
void to_json(nlohmann::json& j, const Chat& r) {
  j = {{"id", r.id},
       {"project_id", r.project_id},
       {"parent_id", nullable(r.parent_id)},
       {"role", r.role},
       {"title", r.title},
       {"brief", r.brief},
       {"status", r.status},
       {"note", r.note},
       {"model_id", nullable(r.model_id)},
       {"harness", r.harness},
       {"updated", r.updated},
       {"created", r.created},
       {"archived", nullable(r.archived)},
       {"pinned", nullable(r.pinned)},
       {"unread", r.unread},
       {"group", nullable(r.group)},
       {"mode", r.mode}};
}

void to_json(nlohmann::json& j, const ToolCall& r) {
  j = nlohmann::json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["args"] = r.args;  // set apart: an initializer list would take an array value apart
}

void to_json(nlohmann::json& j, const Attached& r) {
  j = {{"id", r.id}, {"name", r.name}, {"kind", r.kind}, {"size", r.size}};
}

void to_json(nlohmann::json& j, const Message& r) {
  j = {{"id", r.id},
       {"role", r.role},
       {"content", r.content},
       {"calls", r.calls},
       {"files", r.files},
       {"model_name", nullable(r.model_name)},
       {"harness", nullable(r.harness)},
       {"state", r.state},
       {"created", r.created}};
}

void to_json(nlohmann::json& j, const Queued& r) {
  j = {{"id", r.id}, {"text", r.text}, {"files", r.files}};
}

// Assigned key by key for the same reason as ToolCall: `args` may hold any JSON value, an array
// included.
void to_json(nlohmann::json& j, const Operation& r) {
  j = nlohmann::json::object();
  j["id"] = r.id;
  j["chat_id"] = r.chat_id;
  j["message_id"] = r.message_id;
  j["call_id"] = r.call_id;
  j["tool"] = r.tool;
  j["args"] = r.args;
  j["effect"] = r.effect;
  j["state"] = r.state;
  j["result"] = r.result;
  j["expect"] = nullable(r.expect);
  j["model_name"] = nullable(r.model_name);
  j["updated"] = r.updated;
}

void to_json(nlohmann::json& j, const Artifact& r) {
  j = {{"title", r.title}, {"link", r.link}, {"created", r.created}};
}

void to_json(nlohmann::json& j, const Decision& r) { j = {{"text", r.text}, {"created", r.created}}; }

// Field order holds here, unlike in to_json: a call is stored as id, name, args but shown as args,
// id, name.
std::string stored_calls(const std::vector<ToolCall>& calls) { return record::stored(calls); }
// An empty list must give exactly "[]", the text attach::clean() filters out in its query.
std::string stored_files(const std::vector<Attached>& files) { return record::stored(files); }

std::vector<ToolCall> read_calls(std::string_view text) {
  return record::from_text<std::vector<ToolCall>>(text);
}

std::vector<Attached> read_files(std::string_view text) {
  return record::from_text<std::vector<Attached>>(text);
}

std::vector<Attached> read_files(const nlohmann::json& value) {
  return record::from_value<std::vector<Attached>>(value);
}

Project read_project(const nlohmann::json& value) { return record::from_value<Project>(value); }

}  // namespace tovo
