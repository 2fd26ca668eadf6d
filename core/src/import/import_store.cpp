// Storing read conversations as chats, the import job that feeds it, and undo.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "app/app.h"
#include "base/lib.h"
#include "harness/harness.h"
#include "import/import.h"
#include "store/store.h"

namespace tovo::imports {

namespace fs = std::filesystem;

namespace {

// Whether `path` is `root` or lies inside it, component by component.
bool inside(const fs::path& path, const fs::path& root) {
  // Whole components are compared, so /w/apple is not inside /w/app. Nothing is resolved on the
  // disk: links and ".." count as written.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Resolves links, which requires that the path exists; an empty, missing or unreachable path gives
// none.
std::optional<fs::path> canon(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The root of the repository the `.git` entry of `dir` makes, or none to keep the folder;
// throws when a worktree's main repository cannot be canonicalised.
std::optional<fs::path> repository(const fs::path& dir, const fs::file_status& git) {
  // A `.git` folder marks the root of a repository, while a `.git` file points elsewhere and has
  // to be followed.
  if (fs::is_directory(git)) return dir;
  if (!fs::is_regular_file(git)) return std::nullopt;
  UniqueFd fd = open_regular(dir / ".git");
  if (!fd) return std::nullopt;
  auto got = read_fd(fd.get(), 65536);
  if (got.error) return std::nullopt;
  auto text = trim(got.text);
  if (!text.starts_with("gitdir: ")) return std::nullopt;
  fs::path target(std::string(text.substr(8)));
  // A relative gitdir (a submodule's) is relative to the folder of the `.git` file, as git
  // reads it, never to the process's working folder.
  if (target.is_relative()) target = dir / target;
  target = target.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  fs::path up = target;
  // Climbs to the `.git` component and takes the folder above it. A worktree's /r/.git/worktrees/w
  // leads to /r, and so does a submodule's /r/.git/modules/x, so their conversations join the main
  // repository. A target with no such component gives none.
  while (up.filename() != ".git") {
    if (!up.has_relative_path()) return std::nullopt;
    up = up.parent_path();
  }
  std::error_code ec;
  if (!fs::is_directory(up.parent_path(), ec)) return std::nullopt;
  auto main = canon(up.parent_path());
  // Throwing differs from giving none: chosen_root then gives up on a root altogether instead of
  // keeping the conversation's folder.
  if (!main) throw std::runtime_error("no folder");
  return main;
}

// The paths are canonical because the root they are compared with is canonical too. Those that do
// not exist are left out, as is the system folder when it cannot be determined.
std::vector<fs::path> temporaries() {
  std::vector<fs::path> out;
  std::error_code ec;
  auto sys = fs::temp_directory_path(ec);
  for (const auto& p : {ec ? fs::path() : sys, fs::path("/tmp"), fs::path("/private/var/folders")})
    if (auto c = canon(p)) out.push_back(*c);
  return out;
}

// Picks the folder whose project should hold the conversation: its repository's root, or the
// folder itself when there is none. None means the folder is gone or unsuitable, and place then
// uses the project without a folder.
std::optional<fs::path> chosen_root(const fs::path& home, const Found& found) {
  auto folder = canon(found.folder);
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return std::nullopt;
  auto h = canon(home);
  if (!h) return std::nullopt;
  fs::path root = *folder;
  for (fs::path d = *folder;; d = d.parent_path()) {
    std::error_code gec;
    auto git = fs::symlink_status(d / ".git", gec);
    // A `.git` in the home folder or above it does not count, or one repository there would
    // swallow every folder below it.
    if (!gec && fs::exists(git) && !inside(*h, d)) {
      try {
        if (auto r = repository(d, git)) root = *r;
      } catch (const std::exception&) {
        return std::nullopt;
      }
      // The nearest `.git` settles the search, even when repository gave none and the folder
      // itself is kept.
      break;
    }
    if (!d.has_relative_path()) break;
  }
  // The home folder, the folders above it and the root of the file system are too wide to be a
  // project.
  if (inside(*h, root) || !root.has_relative_path()) return std::nullopt;
  // Temporary folders are refused, except when the root also lies in the home folder, so a home
  // placed under a temporary folder still works.
  for (const auto& t : temporaries())
    if (inside(root, t) && !inside(root, *h)) return std::nullopt;
  if (inside(root, *h)) {
    auto below = root.lexically_relative(*h);
    auto first = lossy(below.begin()->native());
    // Looks at the first component below home, so ~/.config/x and ~/Library/x are refused at any
    // depth.
    if (first.starts_with(".") || first == "Library" || first == "AppData") return std::nullopt;
    // These three are refused only as roots themselves; ~/Documents/app is accepted.
    if (root.parent_path() == *h &&
        (first == "Desktop" || first == "Documents" || first == "Downloads"))
      return std::nullopt;
  }
  return root;
}

// Describes the chat by its last user message longer than 19 characters, so a closing "thanks"
// does not become the brief. If all are shorter, the first user message serves, and with no user
// message the brief is empty.
std::string brief_of(const std::vector<Msg>& messages) {
  const Msg* pick = nullptr;
  for (const auto& m : messages)
    if (m.role == "user" && first_chars(m.content, 19).size() < m.content.size()) pick = &m;
  if (!pick)
    for (const auto& m : messages)
      if (m.role == "user") {
        pick = &m;
        break;
      }
  return pick ? clip(pick->content, 2000) : "";
}

// Inserts the messages from index `from` to the end. Both callers run it inside a transaction
// together with the imports row, so that the stored count and the messages change together.
void append(Db& db, std::string_view chat, const Found& found, const std::vector<Msg>& messages,
            size_t from) {
  auto harness = name_of(found.source);
  for (size_t k = from; k < messages.size(); ++k) {
    const auto& m = messages[k];
    bool answer = m.role == "assistant";
    // Only answers carry a model and a harness name; other roles get null there. A message without
    // a time takes the conversation's own.
    db.run("INSERT INTO messages(id,chat_id,role,content,calls,model_name,harness,state,created) "
           "VALUES(?1,?2,?3,?4,'[]',?5,?6,'done',?7)",
           {new_id(), chat, m.role, m.content,
            answer ? Param(m.model.value_or("Модель не указана")) : Param(nullptr),
            answer ? Param(harness) : Param(nullptr), m.time > 0 ? m.time : found.updated});
  }
}

// The per-conversation loop: `get` gives conversation i with its read, just before its turn.
Done loop(App& app, const fs::path& home, size_t n,
          const std::function<std::pair<const Found*, Read>(size_t)>& get) {
  // One batch id covers the whole job, and undo later uses it to find the chats made here.
  Done done;
  done.batch = new_id();
  int64_t best = 0;
  auto kn = known(app.store);
  for (size_t i = 0; i < n; ++i) {
    // The conversation is read only when its turn comes, so run does not hold all of them in
    // memory. The pointer must stay valid for the turn; both callers point into a list that
    // outlives the loop.
    auto [found, read] = get(i);
    app.emit(event::Import{i, n});
    auto fail = [&](std::exception_ptr e) {
      done.failed.push_back(fmt::format("{}: {}", found->title, error_text(e)));
    };
    // A failure is recorded under the conversation's title and the loop goes on with the next one.
    if (read.error) {
      fail(read.error);
      continue;
    }
    // Besides skipping conversations with no prompt, this makes sure the list is not empty, which
    // store relies on when it takes the first message.
    if (std::none_of(read.messages.begin(), read.messages.end(),
                     [](const Msg& m) { return m.role == "user"; })) {
      ++done.empty;
      continue;
    }
    std::optional<Known> k;
    if (auto it = kn.find(found->key); it != kn.end()) k = it->second;
    try {
      auto stored = store(app, home, *found, read.messages, k, done.batch);
      // None means the known chat was left as it was; it is counted together with the empty ones.
      if (!stored) {
        ++done.empty;
        continue;
      }
      ++(stored->second ? done.added : done.updated);
      // Keeps the chat with the newest conversation; on equal times the later one in the loop
      // wins.
      if (found->updated >= best) {
        done.last = stored->first;
        best = found->updated;
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }
  app.emit(event::Import{n, n});
  app.changed("chats");
  app.changed("chat");
  return done;
}

}  // namespace

// An id not in the table is returned unchanged as its own name.
std::string name_of(std::string_view source) {
  static constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"t3", "T3 Code"}, {"claude", "Claude Code"}, {"codex", "Codex"},
      {"kimi", "Kimi Code"}, {"cursor", "Cursor"}, {"claude-ai", "Claude"},
      {"chatgpt", "ChatGPT"}};
  for (auto [id, name] : names)
    if (id == source) return std::string(name);
  return std::string(source);
}

// The longest project path that contains the root wins: for /w/app/src, a project at /w/app beats
// one at /w. On equal length the later in the list is taken, and an empty id means no project
// fits.
std::string project_for(const fs::path& root, const std::vector<Project>& projects) {
  const Project* best = nullptr;
  for (const auto& p : projects)
    if (inside(root, p.path) && (!best || p.path.size() >= best->path.size())) best = &p;
  return best ? best->id : "";
}

// Uses the closest existing project, else makes one at the chosen root, else falls back to a
// project over the app's own "chats" folder.
std::string place(App& app, const fs::path& home, const Found& found,
                  const std::vector<Project>& projects) {
  if (auto root = chosen_root(home, found)) {
    if (auto id = project_for(*root, projects); !id.empty()) return id;
    return app.store.add_project(lossy(root->filename().native()), lossy(root->native())).id;
  }
  auto folder = app.dir / "chats";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error("Папка для чатов без проекта не создана", ec.message());
  // The folder has to be created first, because canonical fails on a path that does not exist.
  auto path = fs::canonical(folder, ec);
  if (ec) throw Error(ec.message());
  return app.store.add_project("Без папки", lossy(path.native())).id;
}

// Updates the known chat or makes a new one. Returns the chat's id and whether it is new, or none
// when a known chat needed no change; throws when that chat is running. A new chat needs at least
// one message.
std::optional<std::pair<std::string, bool>> store(App& app, const fs::path& home,
                                                  const Found& found,
                                                  const std::vector<Msg>& messages,
                                                  const std::optional<Known>& known,
                                                  std::string_view batch) {
  auto n = static_cast<int64_t>(messages.size());
  if (known) {
    auto running = app.running();
    if (std::find(running.begin(), running.end(), known->chat_id) != running.end())
      throw Error("в этом чате сейчас работает исполнитель");
    int64_t c = known->count;
    bool touched = app.store.with([&](Db& db) {
      return db.transaction([&] {
        // A chat that gained or lost messages since its import was continued here (a run
        // that just ended, a phone's message): its newest message is not the source's.
        auto have = db.all("SELECT COUNT(*) FROM messages WHERE chat_id=?1", {known->chat_id},
                           [](const Row& r) { return r.int64(0); });
        if (have.empty() || have.front() != c) return false;
        // The newest stored message is compared with its source, since it may have grown after the
        // last import. With 4 stored and 6 read, the fourth is compared with messages[3], then
        // messages[4] and messages[5] are added.
        auto last = db.all("SELECT id, content FROM messages WHERE chat_id=?1 ORDER BY seq DESC "
                           "LIMIT 1",
                           {known->chat_id},
                           [](const Row& r) { return std::pair(r.text(0), r.text(1)); });
        bool rewrote = false;
        if (c >= 1 && c <= n && !last.empty() &&
            last.front().second != messages[static_cast<size_t>(c - 1)].content) {
          db.run("UPDATE messages SET content=?2 WHERE id=?1",
                 {last.front().first, messages[static_cast<size_t>(c - 1)].content});
          rewrote = true;
        }
        if (c <= n) append(db, known->chat_id, found, messages, static_cast<size_t>(c));
        // Written even when the chat itself stays the same. The count does not go down when the
        // source became shorter, so it keeps matching the rows in the chat, which the check above
        // and undo both depend on.
        db.run("UPDATE imports SET count=?2, updated=?3 WHERE key=?1",
               {found.key, std::max(c, n), found.updated});
        if (c < n || rewrote) {
          db.run("UPDATE chats SET updated=?2, brief=?3 WHERE id=?1",
                 {known->chat_id, found.updated, brief_of(messages)});
          return true;
        }
        return false;
      });
    });
    if (!touched) return std::nullopt;
    return std::pair(known->chat_id, false);
  }
  // The projects are read anew for each conversation, so one made for an earlier conversation in
  // the same job is found here.
  auto project = place(app, home, found, app.store.projects());
  auto harness_id = app.store.setting("harness").value_or("hux");
  auto harness = harness::get(app.store, harness_id, app.dir);
  std::string role = harness.roles.empty() ? "main" : harness.roles.front().id;
  auto models = app.store.models();
  std::optional<std::string> model;
  // With no models set up, the chat is stored with a null model.
  if (!models.empty()) model = models.front().id;
  auto chat = new_id();
  std::string title;
  if (auto t = trim(found.title); !t.empty()) title = std::string(first_chars(t, 120));
  else title = name_from(messages.front().content);
  int64_t created = messages.front().time > 0 ? messages.front().time : found.updated;
  // The chat, its messages and its imports row go in as one transaction, so a failure leaves no
  // half-imported chat.
  app.store.with([&](Db& db) {
    db.transaction([&] {
      db.run("INSERT INTO chats(id,project_id,parent_id,role,title,brief,model_id,harness,created,"
             "updated,archived,pinned) VALUES(?1,?2,NULL,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
             {chat, project, role, title, brief_of(messages), model, harness_id, created,
              found.updated, found.archived ? Param(found.updated) : Param(nullptr),
              found.starred ? Param(found.updated) : Param(nullptr)});
      append(db, chat, found, messages, 0);
      // Importing a conversation again clears the mark that it was once removed.
      db.run("DELETE FROM import_removed WHERE key=?1", {found.key});
      db.run("INSERT INTO imports VALUES(?1,?2,?3,?4,?5,?6)",
             {found.key, chat, found.source, n, batch, found.updated});
    });
  });
  return std::pair(chat, true);
}

Done save(App& app, const fs::path& home, std::vector<std::pair<Found, Read>> items) {
  // Moving the messages out is fine because loop asks for each index once.
  return loop(app, home, items.size(), [&](size_t i) {
    return std::pair<const Found*, Read>(&items[i].first, std::move(items[i].second));
  });
}

Done run(App& app, const fs::path& home, std::string_view source,
         const std::optional<std::vector<std::string>>& keys) {
  Job job(app);
  // Copies the chosen entries out, so the slow reading works on its own list. An empty source or
  // absent keys put no limit on the choice.
  auto picked = app.found.with([&](const std::vector<Found>& all) {
    std::vector<Found> out;
    for (const auto& f : all) {
      if (!source.empty() && f.source != source) continue;
      if (keys && std::find(keys->begin(), keys->end(), f.key) == keys->end()) continue;
      out.push_back(f);
    }
    return out;
  });
  // This sets the state that the filter below tests, so it has to come first.
  mark(picked, known(app.store), removed(app.store));
  // A conversation removed earlier comes back only when its key is named, not in an import of
  // everything.
  std::erase_if(picked, [&](const Found& f) {
    return !(f.state == "new" || f.state == "changed" || (keys && f.state == "removed"));
  });
  // Shorter folder paths go first, so that a project for /w/app exists before a conversation from
  // /w/app/src looks for one and can join it. Equal lengths keep their order.
  std::stable_sort(picked.begin(), picked.end(), [](const Found& a, const Found& b) {
    return a.folder.size() < b.folder.size();
  });
  const auto& reader = app.hooks.imports.read;
  return loop(app, home, picked.size(), [&](size_t i) {
    return std::pair<const Found*, Read>(&picked[i], reader ? reader(picked[i]) : read(picked[i]));
  });
}

uint64_t undo(App& app, std::string_view batch) {
  Job job(app);
  auto running = app.running();
  uint64_t count = app.store.with([&](Db& db) {
    return db.transaction([&] {
      // Selects only chats still as imported: the message count equals the stored one and no other
      // chat has them as parent. Chats continued since then are kept.
      auto rows = db.all(
          "SELECT i.chat_id, c.project_id FROM imports i JOIN chats c ON c.id=i.chat_id WHERE "
          "i.batch=?1\n"
          "                 AND i.count=(SELECT COUNT(*) FROM messages m WHERE "
          "m.chat_id=i.chat_id)\n"
          "                 AND NOT EXISTS(SELECT 1 FROM chats k WHERE k.parent_id=i.chat_id)",
          {batch}, [](const Row& r) { return std::pair(r.text(0), r.text(1)); }, Prepare::fresh);
      uint64_t gone = 0;
      std::set<std::string> projects;
      for (const auto& [chat, project] : rows) {
        projects.insert(project);
        // A chat with a run in progress is left alone and not counted.
        if (std::find(running.begin(), running.end(), chat) != running.end()) continue;
        gone += static_cast<uint64_t>(db.run("DELETE FROM chats WHERE id=?1", {chat}));
      }
      // Runs after the chats are deleted, so a project is removed only if it has none left; one
      // that still holds a chat stays.
      for (const auto& p : projects)
        db.run("DELETE FROM projects WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM chats WHERE "
               "project_id=?1)",
               {p});
      return gone;
    });
  });
  app.changed("chats");
  return count;
}

}  // namespace tovo::imports
