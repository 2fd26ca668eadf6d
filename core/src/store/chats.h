// The plain records of the user's work that the store keeps and the interfaces show.
// Records carry no behaviour; their JSON forms and readers stand next to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovo {

// One project folder.
struct Project {
  std::string id;
  std::string name;
  std::string path;                  // canonical folder path; one project per folder
  std::vector<std::string> allowed;  // further folders the project's chats may use
  std::string mode = "auto";         // plan, ask, edits, auto, full
};

// One chat; a chat opened under another chat for a harness role is a role chat.
struct Chat {
  std::string id;
  std::string project_id;
  std::optional<std::string> parent_id;
  std::string role;
  std::string title;
  std::string brief;
  std::string status = "idle";  // idle, work, review, done, pause
  std::string note;
  std::optional<std::string> model_id;
  std::string harness = "hux";
  int64_t updated = 0;
  int64_t created = 0;
  std::optional<int64_t> archived;
  std::optional<int64_t> pinned;
  bool unread = false;
  std::optional<std::string> group;  // column grp
  std::string mode;                  // effective mode: chat's own, else project's, else auto
};

// A model's request to call a tool.
struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json args;
};

// One file attached to a message or a queued message.
struct Attached {
  std::string id;    // stored file name: new_id, ".", extension
  std::string name;  // display name
  std::string kind;  // image or text
  uint64_t size = 0;
};

// One message of a chat.
struct Message {
  std::string id;
  std::string role;  // user or assistant
  std::string content;
  std::vector<ToolCall> calls;
  std::vector<Attached> files;
  std::optional<std::string> model_name;
  std::optional<std::string> harness;
  std::string state = "done";  // done, error, stopped
  int64_t created = 0;
};

// A message waiting because its chat is running.
struct Queued {
  std::string id;
  std::string text;
  std::vector<Attached> files;
};

// One tool call turned into an action.
struct Operation {
  std::string id;
  std::string chat_id;
  std::string message_id;
  std::string call_id;
  std::string tool;
  nlohmann::json args;  // null when the stored text does not read as JSON
  std::string effect;   // read, write, external
  std::string state;    // approval, approved, running, done, failed, unknown, rejected
  std::string result;
  std::optional<std::string> expect;  // SHA-256 of the content a file write writes
  std::optional<std::string> model_name;
  int64_t updated = 0;
};

// A result a chat produced, listed as a link.
struct Artifact {
  std::string title;
  std::string link;
  int64_t created = 0;
};

// A decision a chat recorded.
struct Decision {
  std::string text;
  int64_t created = 0;
};

// Interface forms: JSON objects with every field present (null for an absent optional);
// nlohmann::json keeps object keys sorted, so the text lists them in ascending order.
void to_json(nlohmann::json& j, const Project& r);
void to_json(nlohmann::json& j, const Chat& r);
void to_json(nlohmann::json& j, const ToolCall& r);
void to_json(nlohmann::json& j, const Attached& r);
void to_json(nlohmann::json& j, const Message& r);
void to_json(nlohmann::json& j, const Queued& r);
void to_json(nlohmann::json& j, const Operation& r);
void to_json(nlohmann::json& j, const Artifact& r);
void to_json(nlohmann::json& j, const Decision& r);

// Stored forms of the `calls` and `files` columns: compact JSON, keys in field order.
// Never fail, also on invalid UTF-8.
std::string stored_calls(const std::vector<ToolCall>& calls);
std::string stored_files(const std::vector<Attached>& files);

// Strict readers (object or array form). Throw tovo::Error with the reader's text
// ("missing field `id` at line 1 column 9", ...).
std::vector<ToolCall> read_calls(std::string_view text);
std::vector<Attached> read_files(std::string_view text);
std::vector<Attached> read_files(const nlohmann::json& value);
// A std::string or a literal is a text (both would also convert to a JSON value).
inline std::vector<Attached> read_files(const std::string& text) { return read_files(std::string_view(text)); }
inline std::vector<Attached> read_files(const char* text) { return read_files(std::string_view(text)); }
Project read_project(const nlohmann::json& value);

}  // namespace tovo
