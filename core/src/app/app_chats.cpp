// The application object's operations on projects and chats: adding and removing project
// folders; creating, copying, detaching, archiving, pinning, grouping, moding and deleting
// chats; and writing a chat out as a readable text file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/app.h"
#include "tools/mode.h"
#include "tools/tools.h"

namespace tovo {

namespace fs = std::filesystem;

namespace {


// The match is exact and case-sensitive, so "Plan" or an empty string is refused. set_mode relies
// on this check before it writes the mode; a new mode has to be added to this list before set_mode
// will accept it.
bool is_mode(std::string_view mode) {
  for (auto m : {"plan", "ask", "edits", "auto", "full"})
    if (mode == m) return true;
  return false;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// "%d.%m.%Y %H:%M" of a time in milliseconds, in the computer's time zone; empty when the
// date cannot be had or its year is not one of four digits.
std::string local_time(int64_t ms) {
  // Rounds down rather than toward zero, so times before 1970 land in the right second: -1 ms
  // gives 0 - 1 = -1, while -1000 ms has no remainder and stays at -1.
  int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  // Where time_t is narrower than 64 bits, the cast below could change the value, so a time that
  // does not fit gives an empty string instead.
  if (secs < std::numeric_limits<time_t>::min() || secs > std::numeric_limits<time_t>::max())
    return {};
  time_t t = static_cast<time_t>(secs);
  struct tm parts {};
  if (!::localtime_r(&t, &parts)) return {};
  // tm_year counts from 1900. Widening before the addition keeps a huge year from overflowing int,
  // so the range test below sees the true value.
  int64_t year = int64_t(parts.tm_year) + 1900;
  if (year < 0 || year > 9999) return {};
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", parts.tm_mday, parts.tm_mon + 1, year,
                     parts.tm_hour, parts.tm_min);
}

// Replaces the file's contents with the text (creating it); the system's own
// text on failure.
void write_file(const std::string& path, std::string_view text) {
  auto failed = [](int err) { return Error(std::generic_category().message(err)); };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw failed(errno);
  // write_all hands back an error number, with zero for success, so its result is used here
  // instead of errno.
  if (int err = write_all(fd.get(), text)) throw failed(err);
  // Some file systems report a failed write only at close, so the result is checked. release()
  // gives up ownership first; otherwise the destructor would close the same descriptor number a
  // second time.
  if (::close(fd.release()) != 0) throw failed(errno);
}

}  // namespace

// ---- Projects --------------------------------------------------------------------------

Project App::add_project(std::string_view path) {
  std::string asked(path);
  // Resolves symbolic links and relative parts, so one folder reached by different paths is stored
  // under one path. Given a null buffer, realpath allocates the result with malloc, which is why
  // the pointer is released with free.
  std::unique_ptr<char, void (*)(void*)> real(::realpath(asked.c_str(), nullptr), std::free);
  if (!real) throw Error("Папка не найдена", Error(std::generic_category().message(errno)));
  fs::path canonical(real.get());
  std::error_code ec;
  // The error_code overload reports failure as false instead of throwing, so a folder that cannot
  // be examined gets this same message.
  if (!fs::is_directory(canonical, ec)) throw Error("Это не папка");
  auto name = canonical.filename().string();
  // The root path "/" has no last component, so its filename is empty and there would be nothing
  // to name the project by.
  if (name.empty()) throw Error("Корень диска проектом быть не может");
  // A git directory holds git's own files, its hooks and configuration among them: taken as
  // a project, a model's writes there would run at the user's next git command.
  if (mode::in_git_directory(canonical))
    throw Error(fmt::format("Это папка служебных данных git, а не проект: {}. Выберите папку, в которой лежит код",
                            lossy(canonical.string())));
  auto project = store.add_project(lossy(name), lossy(canonical.string()));
  changed("chats");
  return project;
}

void App::remove_project(std::string_view id) {
  std::vector<std::string> ids;
  for (const auto& c : store.chats())
    if (c.project_id == id) ids.push_back(c.id);
  // Runs before the project's row is removed. delete_chats throws if one of the chats is still
  // running, and the project and its permits then stay as they were.
  delete_chats(ids);
  store.with([&](Db& db) {
    db.run("DELETE FROM projects WHERE id=?1", {id});
    db.run("DELETE FROM permits WHERE project_id=?1", {id});
  });
  changed("chats");
}

// ---- Creating and copying chats --------------------------------------------------------

Chat App::new_chat(std::string_view project, const std::optional<std::string>& parent,
                   std::string_view role, std::string_view brief) {
  // The chat that settings are taken from. With a parent it supplies the model, harness and mode;
  // without one, the project's first unarchived chat in the store's order supplies only the model.
  std::optional<Chat> base;
  if (parent) {
    base = store.chat(*parent);
  } else {
    for (auto& c : store.chats()) {
      if (c.project_id == project && !c.archived) {
        base = std::move(c);
        break;
      }
    }
  }
  std::optional<std::string> model;
  if (base && base->model_id) {
    model = base->model_id;
  } else {
    try {
      auto models = store.models();
      if (!models.empty()) model = models.front().id;
    } catch (...) {
      // Models that cannot be read leave the chat without one; it can be chosen later.
    }
  }
  std::string harness_id =
      parent ? base->harness : store.setting("harness").value_or(std::string("hux"));
  // The harness that comes back may have a different id from the one asked for, so the new chat is
  // stored with harness.id rather than harness_id.
  auto harness = harness::get(store, harness_id, dir);
  if (harness.roles.empty()) throw Error("В обвязке нет ролей");
  // The first role is the fallback: a role id the harness does not have selects it silently
  // instead of failing. The list was checked for emptiness just above, so front() is valid.
  const harness::Role* chosen = &harness.roles.front();
  for (const auto& r : harness.roles)
    if (r.id == role) {
      chosen = &r;
      break;
    }
  std::string title = parent ? chosen->name : std::string("Новая задача");
  auto chat = store.add_chat(project, parent, chosen->id, title, brief, model, harness.id);
  if (parent)
    store.run("UPDATE chats SET mode=(SELECT mode FROM chats WHERE id=?2) WHERE id=?1",
              {chat.id, *parent});
  changed("chats");
  // Read again because the parent's mode was written after add_chat returned, so the earlier
  // object may not show it.
  return store.chat(chat.id);
}

// Copies a chat with its messages, operations, decisions and artifacts. The copy gets no parent
// even when the source is nested, and every copied row gets a new id, so later changes to one
// chat's rows do not touch the other's.
Chat App::fork(std::string_view id) {
  auto source = store.chat(id);
  auto messages = store.messages(id);
  auto operations = store.operations(id);

  constexpr std::string_view prefix = "Копия: ";
  // Strips every leading prefix before adding one back, so copying a copy does not pile them up:
  // "Копия: Копия: X" becomes "X" and then "Копия: X". The result is cut to 120 characters.
  std::string_view rest = source.title;
  while (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  auto title = std::string(first_chars(fmt::format("Копия: {}", rest), 120));

  auto copy = store.add_chat(source.project_id, std::nullopt, source.role, title, source.brief,
                             source.model_id, source.harness);
  store.run("UPDATE chats SET mode=(SELECT mode FROM chats WHERE id=?2) WHERE id=?1",
            {copy.id, source.id});

  store.with([&](Db& db) {
    db.transaction([&] {
      // Messages must be copied before operations, because each copied operation has to point at
      // the new id of its message. An operation whose message is not in this map is left out.
      std::unordered_map<std::string, std::string> moved;  // source message → its copy
      for (const auto& m : messages) {
        auto fresh = new_id();
        db.run(
            "INSERT INTO messages(id,chat_id,role,content,calls,model_name,harness,state,"
            "created,files) SELECT ?1,?2,role,content,calls,model_name,harness,state,created,"
            "files FROM messages WHERE id=?3",
            {fresh, copy.id, m.id});
        moved.emplace(m.id, std::move(fresh));
      }
      for (const auto& op : operations) {
        auto message = moved.find(op.message_id);
        if (message == moved.end()) continue;
        // An operation that has not reached a final state must not be carried out from both chats.
        // In the copy it becomes rejected, with a result saying that the action stayed in the
        // source chat; finished ones keep their state and result.
        bool unfinished = op.state != "done" && op.state != "failed" && op.state != "rejected";
        db.run(
            "INSERT INTO operations(id,chat_id,message_id,call_id,tool,args,effect,state,result,"
            "expect,model_name,created,updated)\n"
            "                     SELECT ?1,?2,?3,call_id,tool,args,effect,CASE WHEN ?5 THEN "
            "'rejected' ELSE state END,CASE WHEN ?5 THEN 'Действие осталось в исходном чате' "
            "ELSE result END,NULL,model_name,created,updated FROM operations WHERE id=?4",
            {new_id(), copy.id, message->second, op.id, unfinished});
      }
      // Collects the ids in full before any insert. Rows are then inserted in order of creation,
      // with rowid settling equal times. The inserts name no target columns, so the select lists
      // must follow the column order of the decisions and artifacts tables.
      auto ids_of = [&](std::string_view sql) {
        return db.all(sql, {source.id}, [](const Row& r) { return r.text(0); });
      };
      for (const auto& d :
           ids_of("SELECT id FROM decisions WHERE chat_id=?1 ORDER BY created, rowid"))
        db.run("INSERT INTO decisions SELECT ?1,?2,text,created FROM decisions WHERE id=?3",
               {new_id(), copy.id, d});
      for (const auto& a :
           ids_of("SELECT id FROM artifacts WHERE chat_id=?1 ORDER BY created, rowid"))
        db.run(
            "INSERT INTO artifacts SELECT ?1,?2,NULL,title,link,created FROM artifacts WHERE "
            "id=?3",
            {new_id(), copy.id, a});
    });
  });
  changed("chats");
  return store.chat(copy.id);
}

void App::detach(std::string_view id) {
  // idle yields an error to throw when the chat is not free, so a busy chat keeps its parent.
  if (auto busy = idle(id)) throw *busy;
  each("UPDATE chats SET parent_id=?2 WHERE id=?1", {std::string(id)}, nullptr);
  changed("chats");
}

// ---- Arranging chats -------------------------------------------------------------------

std::vector<Chat> App::with_nested(const std::vector<std::string>& ids) {
  // by_id points into this vector, so it must stay alive and unchanged until the walk ends.
  auto all = store.chats();
  std::unordered_map<std::string, const Chat*> by_id;
  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const auto& c : all) {
    by_id.emplace(c.id, &c);
    if (c.parent_id) children[*c.parent_id].push_back(c.id);
  }
  std::vector<std::string> stack(ids.begin(), ids.end());
  std::unordered_set<std::string> collected;
  std::vector<Chat> out;
  // Depth-first walk over the requested chats and all their descendants. Unknown ids are dropped,
  // and the collected set keeps a chat requested along with its ancestor from appearing twice, and
  // would also end a loop of parents. The result is not in request order: for {A, B} with C under
  // A, it is B, A, C.
  while (!stack.empty()) {
    auto id = std::move(stack.back());
    stack.pop_back();
    auto found = by_id.find(id);
    if (found == by_id.end() || collected.count(id)) continue;
    if (auto kids = children.find(id); kids != children.end())
      stack.insert(stack.end(), kids->second.begin(), kids->second.end());
    collected.insert(id);
    out.push_back(*found->second);
  }
  return out;
}

int64_t App::archive(const std::vector<std::string>& ids, bool on) {
  auto set = with_nested(ids);
  int64_t n = 0;
  if (on) {
    auto runs = running();
    for (const auto& c : set)
      if (contains(runs, c.id)) stop(c.id);
    // Chats already archived are skipped and keep their earlier time. All the others get one
    // shared now_ms() value, which is what the restoring branch uses to recognise chats archived
    // together.
    std::vector<std::string> targets;
    for (const auto& c : set)
      if (!c.archived) targets.push_back(c.id);
    n = each("UPDATE chats SET archived=?2, pinned=NULL, unread=0 WHERE id=?1", targets,
             now_ms());
  } else {
    // The chats archived in the same step as a requested one come back with it.
    std::set<int64_t> times;
    for (const auto& c : set)
      if (c.archived && contains(ids, c.id)) times.insert(*c.archived);
    std::vector<std::string> targets = ids;
    for (const auto& c : set)
      if (c.archived && times.count(*c.archived) && !contains(targets, c.id))
        targets.push_back(c.id);
    n = each("UPDATE chats SET archived=?2 WHERE id=?1", targets, nullptr);
  }
  changed("chats");
  return n;
}

int64_t App::pin(const std::vector<std::string>& ids, bool on) {
  // A null ?2 means unpin, which is allowed for any chat; a time means pin, which skips archived
  // chats. This keeps an archived chat from being pinned.
  auto n = each("UPDATE chats SET pinned=?2 WHERE id=?1 AND (archived IS NULL OR ?2 IS NULL)",
                ids, on ? Param(now_ms()) : Param(nullptr));
  changed("chats");
  return n;
}

int64_t App::set_group(const std::vector<std::string>& ids, std::string_view group) {
  // Trimming comes first so that surrounding spaces do not use up the 60 characters. A name that
  // is empty after this is stored as NULL, taking the chats out of their group.
  auto cut = first_chars(trim(group), 60);
  auto n = each("UPDATE chats SET grp=?2 WHERE id=?1", ids,
                cut.empty() ? Param(nullptr) : Param(cut));
  changed("chats");
  return n;
}

void App::set_mode(std::string_view id, std::string_view mode) {
  if (!is_mode(mode)) throw Error("Такого режима нет");
  // The returned chat is not used; the call matters only if it throws, which stops the mode from
  // being written.
  store.chat(id);
  store.run("UPDATE chats SET mode=?2 WHERE id=?1", {id, mode});
  // A chat put back to asking asks again for everything it was allowed before.
  if (mode == "ask") store.run("DELETE FROM grants WHERE chat_id=?1", {id});
  changed("chats");
  changed("chat");
}

void App::set_harness(std::string_view id, std::string_view harness) {
  // harness::get may answer with a different harness than the one named, so comparing ids is what
  // detects an unknown name.
  if (harness::get(store, harness, dir).id != harness) throw Error("Обвязка не найдена");
  store.run("UPDATE chats SET harness=?2 WHERE id=?1", {id, harness});
  changed("chats");
}

int64_t App::delete_chats(const std::vector<std::string>& ids) {
  auto set = with_nested(ids);
  auto runs = running();
  // The whole set, nested chats included, is checked before anything is deleted, so one running
  // chat refuses the entire request. Archiving differs here: it stops the running chats itself.
  for (const auto& c : set)
    if (contains(runs, c.id))
      throw Error("В чате ещё работает исполнитель. Остановите его и удалите снова");
  store.with([&](Db& db) {
    db.transaction([&] {
      // Imported conversations whose chats go are not imported again.
      for (const auto& c : set)
        db.run("INSERT OR IGNORE INTO import_removed SELECT key FROM imports WHERE chat_id=?1",
               {c.id});
      // Comes after the keys are saved, since those are looked up by chat_id. Sharing a
      // transaction means a chat is never deleted without its import key being recorded.
      for (const auto& c : set) db.run("DELETE FROM chats WHERE id=?1", {c.id});
    });
  });
  changed("chats");
  return static_cast<int64_t>(set.size());
}

// ---- Export ----------------------------------------------------------------------------

void App::export_chat(std::string_view id, std::string_view path) {
  auto chat = store.chat(id);
  std::string out = fmt::format("# {}\n", chat.title);
  for (const auto& m : store.messages(id)) {
    std::string author;
    if (m.role == "user") {
      author = "Вы";
    } else {
      // Either value may be absent. With both, the heading reads "model · harness"; with one, it
      // stands alone without the separator; with neither, the author is empty.
      for (const auto* part : {&m.model_name, &m.harness}) {
        if (!*part) continue;
        if (!author.empty()) author += " · ";
        author += **part;
      }
    }
    out += fmt::format("\n## {}, {}\n\n{}\n", author, local_time(m.created), trim(m.content));
    for (const auto& f : m.files) out += fmt::format("\n[вложение: {}]\n", f.name);
    for (const auto& call : m.calls) {
      std::string detail;
      if (call.args.is_object()) {
        // The first key in this order that holds a string wins: arguments with both "command" and
        // "title" show the command. If none does, or the arguments are not an object, only the
        // tool's name is written.
        for (auto key : {"path", "command", "title", "name"}) {
          auto it = call.args.find(key);
          if (it != call.args.end() && it->is_string()) {
            detail = it->get<std::string>();
            break;
          }
        }
      }
      out += fmt::format("\n- {} {}\n", call.name, detail);
    }
  }
  // The file is opened only once the whole text is built, so a failure while reading the chat
  // leaves an existing file untouched.
  write_file(std::string(path), out);
}

}  // namespace tovo
