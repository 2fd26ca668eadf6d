// Store operations on projects, chats and what a chat holds: messages, the queue,
// operations, decisions and artifacts.
#include <unordered_set>

#include "base/record.h"
#include "store/store.h"

namespace tovo {

namespace {

// Stored lists that a chat must always be able to show read leniently: text that does not
// read gives an empty list.
std::vector<ToolCall> lenient_calls(std::string_view text) {
  if (text == "[]") return {};  // most messages: skip the parser
  try {
    return read_calls(text);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<Attached> lenient_files(std::string_view text) {
  // Only the exact text takes this shortcut; another spelling such as "[ ]" still goes through the
  // parser.
  if (text == "[]") return {};
  try {
    return read_files(text);
  } catch (const std::exception&) {
    return {};
  }
}

// All or nothing: `["/a", 5, "/b"]` gives an empty list, not the two readable paths. A project
// read that way and then passed to save_project has "[]" written over the damaged text.
std::vector<std::string> lenient_paths(std::string_view text) {
  auto value = record::outside(text);
  std::vector<std::string> out;
  // A discarded value is not an array either, so text that does not parse ends here too.
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// One line, with non-ASCII letters kept as UTF-8. Bytes that are not valid UTF-8 become U+FFFD;
// under the default handler dump would throw and the write calling this would fail.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads columns by position, so the indexes here and the column list in project_select must change
// together.
Project project_row(const Row& r) {
  return Project{r.text(0), r.text(1), r.text(2), lenient_paths(r.text(3)), r.text(4)};
}

// The indexes follow the SELECT in Store::messages. A damaged list of calls or files costs only
// that list; the message and its text still show.
Message message_row(const Row& r) {
  Message m;
  m.id = r.text(0);
  m.role = r.text(1);
  m.content = r.text(2);
  m.calls = lenient_calls(r.text(3));
  m.model_name = r.opt_text(4);
  m.harness = r.opt_text(5);
  m.state = r.text(6);
  m.created = r.int64(7);
  m.files = lenient_files(r.text(8));
  return m;
}

constexpr std::string_view project_select =
    "SELECT id,name,path,allowed,mode FROM projects ORDER BY created";

// Appends the condition as it is, so it must begin with a space, or it runs into the last word of
// the select.
std::string with_condition(std::string_view select, std::string_view condition) {
  std::string sql(select);
  sql += condition;
  return sql;
}

}  // namespace

// Positions 0 to 16 must match the column order of chat_select; a column added in the middle
// shifts each index after it. The opt_ reads are for columns that may be NULL, such as the parent
// of a root chat.
Chat chat_row(const Row& r) {
  Chat c;
  c.id = r.text(0);
  c.project_id = r.text(1);
  c.parent_id = r.opt_text(2);
  c.role = r.text(3);
  c.title = r.text(4);
  c.brief = r.text(5);
  c.status = r.text(6);
  c.note = r.text(7);
  c.model_id = r.opt_text(8);
  c.harness = r.text(9);
  c.updated = r.int64(10);
  c.created = r.int64(11);
  c.archived = r.opt_int64(12);
  c.pinned = r.opt_int64(13);
  c.unread = r.flag(14);
  c.group = r.opt_text(15);
  c.mode = r.text(16);
  return c;
}

Operation op_row(const Row& r) {
  Operation o;
  o.id = r.text(0);
  o.chat_id = r.text(1);
  o.message_id = r.text(2);
  o.call_id = r.text(3);
  o.tool = r.text(4);
  o.args = record::outside(r.text(5));
  // Arguments that do not parse become JSON null, so a damaged row still loads and no discarded
  // value reaches callers, where dump would write it out as text that is not JSON.
  if (o.args.is_discarded()) o.args = nullptr;
  o.effect = r.text(6);
  o.state = r.text(7);
  o.result = r.text(8);
  o.expect = r.opt_text(9);
  o.model_name = r.opt_text(10);
  o.updated = r.int64(11);
  return o;
}

// ---- chats

Chat Store::chat(std::string_view id) {
  // Built once, on the first call, and reused after that.
  static const std::string sql = with_condition(chat_select, " WHERE id=?1");
  auto found = all(sql, {id}, chat_row);
  if (found.empty()) throw Error("Чат не найден");
  return std::move(found.front());
}

std::vector<Chat> Store::chats() {
  // Times are milliseconds: chats changed within one (made, then given a status, in a row)
  // tie, and the later made comes first, as it would a moment later.
  static const std::string sql = with_condition(chat_select, " ORDER BY updated DESC, chats.rowid DESC");
  return all(sql, {}, chat_row);
}

// Climbs from any member to the chat without a parent, then gathers everything below it level by
// level. With A over B over C, asking for A, B or C gives A, B, C. A parent comes before its
// children, and siblings keep the order of chats(), latest change first. A parent id with no row
// makes chat() throw.
std::vector<Chat> Store::family(std::string_view id) {
  Chat root = chat(id);
  // Parent links cannot loop through the store's own writes, but a damaged file may hold a
  // loop; climbing it would never end.
  std::unordered_set<std::string> climbed{root.id};
  while (root.parent_id) {
    if (!climbed.insert(*root.parent_id).second) throw Error("Чат не найден");
    // The argument points into `root` itself; that holds because chat() has returned before the
    // assignment replaces it.
    root = chat(*root.parent_id);
  }
  auto list = chats();
  std::vector<Chat> out{root};
  // `out` is both the result and the work list: it grows while the loop runs, hence the index. The
  // root has no parent and any other chat names just one, so none is added twice.
  for (size_t at = 0; at < out.size(); ++at) {
    // A copy, since push_back may move the elements of `out` and leave a reference dangling.
    std::string parent = out[at].id;
    for (const auto& c : list)
      if (c.parent_id == parent) out.push_back(c);
  }
  return out;
}

Chat Store::add_chat(std::string_view project_id, const std::optional<std::string>& parent_id,
                     std::string_view role, std::string_view title, std::string_view brief,
                     const std::optional<std::string>& model_id, std::string_view harness) {
  auto id = new_id();
  // ?9 is used twice, so a new chat has equal `created` and `updated`. Columns not named here take
  // the table's defaults, which is why the chat is read back instead of being built from the
  // arguments.
  run("INSERT INTO chats(id,project_id,parent_id,role,title,brief,model_id,harness,created,"
      "updated) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?9)",
      {id, project_id, parent_id, role, title, brief, model_id, harness, now_ms()});
  return chat(id);
}

// Moves `updated`, so the chat rises to the top of chats(). An unknown id changes no row and
// raises no error.
void Store::set_status(std::string_view id, std::string_view status, std::string_view note) {
  run("UPDATE chats SET status=?2, note=?3, updated=?4 WHERE id=?1", {id, status, note, now_ms()});
}

// Leaves `updated` alone, as set_chat_model does: a new title or model does not reorder the list.
void Store::set_chat_text(std::string_view id, std::string_view title, std::string_view brief) {
  run("UPDATE chats SET title=?2, brief=?3 WHERE id=?1", {id, title, brief});
}

void Store::set_chat_model(std::string_view id, std::string_view model_id) {
  run("UPDATE chats SET model_id=?2 WHERE id=?1", {id, model_id});
}

// ---- projects

std::vector<Project> Store::projects() { return all(project_select, {}, project_row); }

Project Store::project(std::string_view id) {
  for (auto& p : projects())
    if (p.id == id) return std::move(p);
  throw Error("Проект не найден");
}

// A path already known keeps its project: adding "B" at the path of "A" returns "A" with its own
// id, name and mode. The lookup goes by path because the new id is unused in that case.
Project Store::add_project(std::string_view name, std::string_view path) {
  run("INSERT INTO projects(id,name,path,created,mode) VALUES(?1,?2,?3,?4,'auto') "
      "ON CONFLICT(path) DO NOTHING",
      {new_id(), name, path, now_ms()});
  for (auto& p : projects())
    if (p.path == path) return std::move(p);
  throw Error("Проект не сохранён");
}

// Writes only name, allowed and mode; a changed `path` in the argument is not stored.
void Store::save_project(const Project& project) {
  run("UPDATE projects SET name=?2, allowed=?3, mode=?4 WHERE id=?1",
      {project.id, project.name, compact(project.allowed), project.mode});
}

// ---- messages

std::vector<Message> Store::messages(std::string_view chat_id) {
  return all(
      "SELECT id,role,content,calls,model_name,harness,state,created,files FROM messages "
      "WHERE chat_id=?1 ORDER BY seq",
      {chat_id}, message_row);
}

// The message and the chat's new `updated` go in one transaction, so the list order cannot miss a
// message that was stored. Files are not taken here: set_message_files adds them afterwards by the
// returned id.
std::string Store::add_message(std::string_view chat_id, std::string_view role,
                               std::string_view content, const std::vector<ToolCall>& calls,
                               std::string_view state,
                               const std::optional<std::pair<std::string, std::string>>& author) {
  auto id = new_id();
  with([&](Db& db) {
    db.transaction([&] {
      auto calls_text = stored_calls(calls);
      // Without an author both columns stay NULL, and message_row reads them back as empty
      // optionals.
      Param model = nullptr, harness = nullptr;
      if (author) {
        model = author->first;
        harness = author->second;
      }
      db.run(
          "INSERT INTO messages(id,chat_id,role,content,calls,model_name,harness,state,created) "
          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
          {id, chat_id, role, content, calls_text, model, harness, state, now_ms()});
      db.run("UPDATE chats SET updated=?2 WHERE id=?1", {chat_id, now_ms()});
    });
  });
  return id;
}

// Replaces the whole list and does not move the chat's `updated`.
void Store::set_message_files(std::string_view id, const std::vector<Attached>& files) {
  run("UPDATE messages SET files=?2 WHERE id=?1", {id, stored_files(files)});
}

// ---- queue

std::vector<Queued> Store::queue(std::string_view chat_id) {
  // Oldest first; rowid settles items pushed within the same millisecond.
  return all("SELECT id,text,files FROM queue WHERE chat_id=?1 ORDER BY created, rowid", {chat_id},
             [](const Row& r) { return Queued{r.text(0), r.text(1), lenient_files(r.text(2))}; });
}

void Store::push_queue(std::string_view chat_id, std::string_view text,
                       const std::vector<Attached>& files) {
  // No column names, so the five values must match the table's columns in number and order.
  run("INSERT INTO queue VALUES(?1,?2,?3,?4,?5)",
      {new_id(), chat_id, text, stored_files(files), now_ms()});
}

// Hands on what run returns, which the other writes here ignore.
int64_t Store::drop_queue(std::string_view id) {
  return run("DELETE FROM queue WHERE id=?1", {id});
}

// ---- operations

Operation Store::add_operation(std::string_view chat_id, std::string_view message_id,
                               const ToolCall& call, std::string_view effect,
                               std::string_view state, std::string_view model_name) {
  auto id = new_id();
  run("INSERT INTO operations(id,chat_id,message_id,call_id,tool,args,effect,state,model_name,"
      "created,updated) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10)",
      {id, chat_id, message_id, call.id, call.name, compact(call.args), effect, state, model_name,
       now_ms()});
  return operation(id);
}

// A call is found by message and call id together, so the same call id under another message does
// not match. Having no operation yet is an ordinary answer here, while operation() throws.
std::optional<Operation> Store::operation_for(std::string_view message_id,
                                              std::string_view call_id) {
  static const std::string sql = with_condition(op_select, " WHERE message_id=?1 AND call_id=?2");
  auto found = all(sql, {message_id, call_id}, op_row);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

Operation Store::operation(std::string_view id) {
  static const std::string sql = with_condition(op_select, " WHERE id=?1");
  auto found = all(sql, {id}, op_row);
  if (found.empty()) throw Error("Действие не найдено");
  return std::move(found.front());
}

std::vector<Operation> Store::operations(std::string_view chat_id) {
  static const std::string sql = with_condition(op_select, " WHERE chat_id=?1 ORDER BY created, rowid");
  return all(sql, {chat_id}, op_row);
}

void Store::set_operation(std::string_view id, std::string_view state,
                          const std::optional<std::string>& result) {
  // An absent result binds NULL and COALESCE keeps the stored one; an empty string is not NULL and
  // does replace it.
  run("UPDATE operations SET state=?2, result=COALESCE(?3,result), updated=?4 WHERE id=?1",
      {id, state, result, now_ms()});
}

// Stores the outcome with its artifacts and decision in one transaction, so a failure part way
// leaves none of them. Only the id and chat_id of `operation` are used; the caller's copy keeps
// its old state and result.
void Store::finish_operation(const Operation& operation, std::string_view state,
                             std::string_view result,
                             const std::vector<std::pair<std::string, std::string>>& artifacts,
                             const std::optional<std::string>& decision) {
  with([&](Db& db) {
    db.transaction([&] {
      db.run("UPDATE operations SET state=?2, result=?3, updated=?4 WHERE id=?1",
             {operation.id, state, result, now_ms()});
      // A link the chat already has is skipped: ("a", L) then ("b", L) leaves one row, titled "a",
      // with its first time and operation.
      for (const auto& [title, link] : artifacts)
        db.run(
            "INSERT INTO artifacts VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(chat_id,link) DO NOTHING",
            {new_id(), operation.chat_id, operation.id, title, link, now_ms()});
      // Unlike artifacts, decisions have no conflict clause: finishing twice with the same text
      // asks for two rows.
      if (decision)
        db.run("INSERT INTO decisions VALUES(?1,?2,?3,?4)",
               {new_id(), operation.chat_id, *decision, now_ms()});
    });
  });
}

// ---- decisions and artifacts

std::vector<Artifact> Store::artifacts(std::string_view chat_id) {
  return all("SELECT title,link,created FROM artifacts WHERE chat_id=?1 ORDER BY created, rowid",
             {chat_id}, [](const Row& r) { return Artifact{r.text(0), r.text(1), r.int64(2)}; });
}

std::vector<Decision> Store::decisions(std::string_view chat_id) {
  return all("SELECT text,created FROM decisions WHERE chat_id=?1 ORDER BY created, rowid",
             {chat_id}, [](const Row& r) { return Decision{r.text(0), r.int64(1)}; });
}

}  // namespace tovo
