// The scans of Claude Code, Codex, Kimi Code and Cursor: which conversations each keeps under
// the home folder, read only as far as the listing needs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stack>
#include <unordered_map>

#include "base/lib.h"
#include "base/record.h"
#include "import/import.h"

namespace tovo::imports {

namespace fs = std::filesystem;
using record::member;
using record::opt_text_member;
using record::true_member;

namespace {

// A small JSON file another program wrote (state, metadata): its value, or none when it is
// not a regular file, cannot be read, is larger than the bound or is not JSON.
constexpr size_t small_file = size_t{4} << 20;

std::optional<nlohmann::json> small_json(const fs::path& path) {
  UniqueFd fd = open_regular(path);
  if (!fd) return std::nullopt;
  auto got = read_fd(fd.get(), small_file);
  if (got.error) return std::nullopt;
  auto v = record::outside(got.text);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// A text that is not blank, kept as it is.
std::optional<std::string> filled(std::optional<std::string> s) {
  // A title or prompt made only of white space counts as missing, so callers can fall through to
  // their next source with a plain test.
  if (s && trim(*s).empty()) return std::nullopt;
  return s;
}

std::string stem_of(const fs::path& p) { return lossy(p.stem().native()); }

// An entry whose type cannot be read counts as a link too, so callers skip it instead of walking
// into it.
bool is_link(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_symlink(ec) || ec;
}

// ---- Claude Code ---------------------------------------------------------------------------

struct Meta {
  bool archived = false;
  bool starred = false;
  // None when the file has no title or a blank one; claude_one then keeps the title it took from
  // the conversation itself.
  std::optional<std::string> title;
};

// Maps cliSessionId to the flags and title kept beside it; claude_one looks the id up by the stem
// of a conversation's file name. When two files name the same id, the one read last wins.
std::map<std::string, Meta> claude_meta(const fs::path& home) {
  std::map<std::string, Meta> out;
  std::stack<std::pair<fs::path, int>> todo;
  // The number is how many levels may still be entered: the start folder has 4, its subfolders 3,
  // and folders reached with 0 are read but not descended from.
  todo.push({home / "Library" / "Application Support" / "Claude" / "claude-code-sessions", 4});
  while (!todo.empty()) {
    auto [folder, depth] = todo.top();
    todo.pop();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // A missing or unreadable folder only ends its own listing; the folders still on the stack are
    // walked.
    for (; !ec && it != end; it.increment(ec)) {
      // Links are not followed: a link would lead the walk out of the tool's folder.
      if (is_link(*it)) continue;
      std::error_code kind;
      if (it->is_directory(kind) && depth > 0) {
        todo.push({it->path(), depth - 1});
        continue;
      }
      if (it->path().extension() != ".json") continue;
      auto v = small_json(it->path());
      if (!v) continue;
      auto id = opt_text_member(*v, "cliSessionId");
      if (!id) continue;
      out[*id] = Meta{true_member(*v, "isArchived"), true_member(*v, "isStarred"),
                      filled(opt_text_member(*v, "title"))};
    }
  }
  return out;
}

// What one Claude file yields before the whole set is judged. `drop` is settled by the file alone,
// while `single` matters only once scan_claude has counted how many candidates share the same
// `head`.
struct Candidate {
  Found found;
  std::string head;
  bool drop = false;
  bool single = false;
};

// Feeds the lines of both ends of the file, in order, to one lambda that gathers titles, folder
// and prompts. Gives none when the file cannot be read or neither end holds a user prompt.
std::optional<Candidate> claude_one(const fs::path& path, const std::map<std::string, Meta>& meta) {
  std::pair<std::string, std::string> ends;
  try {
    // A file of up to 524288 bytes comes back whole in the first part. In a longer one the middle
    // is not read, so `prompts` counts only the prompts seen at the two ends.
    ends = edges(path, 524288);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<std::string> ai, custom, first;
  std::string cwd;
  uint64_t prompts = 0;
  bool is_human = false, sdk = false;
  auto line_of = [&](std::string_view line) {
    // A cheap text search that spares most work: a line with none of these marks is not parsed.
    // The second mark covers both "ai-title" and "custom-title".
    if (line.find("\"user\"") == std::string_view::npos &&
        line.find("-title\"") == std::string_view::npos &&
        line.find("\"summary\"") == std::string_view::npos)
      return;
    auto v = record::outside(line);
    // A line cut in two by the end of the first part or the start of the second is not a whole
    // JSON object and is dropped here.
    if (!v.is_object()) return;
    auto type = opt_text_member(v, "type");
    if (type == "ai-title") {
      if (auto t = opt_text_member(v, "aiTitle")) ai = t;
      return;
    }
    if (type == "custom-title") {
      if (auto t = opt_text_member(v, "customTitle")) custom = t;
      return;
    }
    if (type == "summary") {
      // A summary stands in only while there is no generated title, and a later ai-title replaces
      // it. Summary A, summary B, then ai-title C leaves A, A and C in turn.
      if (auto t = opt_text_member(v, "summary"); t && !ai) ai = t;
      return;
    }
    // The first folder named is kept, and it is taken before the prompt test, so a line that turns
    // out to be no prompt can still supply it.
    if (cwd.empty())
      if (auto c = opt_text_member(v, "cwd")) cwd = *c;
    auto prompt = claude_user(v);
    if (!prompt) return;
    ++prompts;
    if (!first) first = prompt;
    // One prompt marked as human is enough to protect the whole conversation from both `drop` and
    // `single`.
    if (opt_text_member(member(v, "origin"), "kind") == "human")
      is_human = true;
    if (auto e = opt_text_member(v, "entrypoint"); e && e->starts_with("sdk-")) sdk = true;
  };
  for (const std::string* part : {&ends.first, &ends.second}) {
    std::string_view rest = *part;
    while (!rest.empty()) {
      size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      // Only a line closed by a line feed loses its carriage return; the unfinished last piece is
      // passed on as it stands.
      if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos)
        line.remove_suffix(1);
      line_of(line);
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  if (!first) return std::nullopt;
  // A custom title outranks a generated one, and the first prompt names the conversation when the
  // chosen title is missing or blank.
  std::optional<std::string> chosen = custom ? custom : ai;
  std::string title = chosen && !trim(*chosen).empty() ? *chosen : name_from(*first);
  Candidate c;
  c.head = std::string(first_chars(*first, 40));
  // Without a human prompt, a conversation is dropped when it came through an "sdk-" entry point
  // or ran in a temporary folder.
  c.drop = !is_human && (sdk || temporary(cwd));
  c.single = !is_human && prompts == 1;
  auto id = stem_of(path);
  bool archived = false, starred = false;
  if (auto m = meta.find(id); m != meta.end()) {
    archived = m->second.archived;
    starred = m->second.starred;
    // The title from the session metadata outranks every title found in the conversation.
    if (m->second.title) title = *m->second.title;
  }
  c.found = found("claude", id, title, cwd, mtime(path), path);
  c.found.archived = archived;
  c.found.starred = starred;
  return c;
}

// ---- Codex ---------------------------------------------------------------------------------

std::map<std::string, std::string> codex_titles(const fs::path& home) {
  // A later line for the same id replaces the earlier one, so the last name in the index is used.
  std::map<std::string, std::string> out;
  int fd = open_regular(home / ".codex" / "session_index.jsonl").release();
  if (fd < 0) return out;
  Lines lines(fd);
  std::string line;
  try {
    for (;;) {
      auto step = lines.next(0, [](std::string_view) { return true; }, line);
      if (step == Lines::Step::end) break;
      if (step != Lines::Step::kept) continue;
      auto v = record::outside(line);
      auto id = opt_text_member(v, "id");
      auto name = opt_text_member(v, "thread_name");
      if (id && name) out[*id] = *name;
    }
  } catch (const std::exception&) {
    // A read error ends the index with the names gathered so far.
  }
  return out;
}

// The first line must be a session_meta record with an id; after it the file is read only until
// the first user prompt. Every failure, a read error included, leaves the file out of the listing
// and does not stop the scan.
std::optional<Found> codex_one(const fs::path& path,
                               const std::map<std::string, std::string>& titles) {
  int fd = open_regular(path).release();
  if (fd < 0) return std::nullopt;
  Lines lines(fd, 8192);
  std::string line;
  try {
    if (lines.next(0, [](std::string_view) { return true; }, line) != Lines::Step::kept)
      return std::nullopt;
    auto meta = record::outside(line);
    if (opt_text_member(meta, "type") != "session_meta") return std::nullopt;
    const auto& payload = member(meta, "payload");
    // A session whose source is an object rather than plain text is not listed.
    if (member(payload, "source").is_object()) return std::nullopt;
    auto id = opt_text_member(payload, "id");
    if (!id) return std::nullopt;
    static constexpr std::string_view marker = "\"role\":\"user\"";
    std::optional<std::string> first;
    // The limit counts skipped lines as well, so a file with no prompt within 400 lines after the
    // first is left out instead of being read to its end.
    for (int n = 0; n < 400 && !first; ++n) {
      auto step = lines.next(
          600,
          [](std::string_view head) {
            // The marker is written without spaces, so it matches compact JSON only. It is just a
            // filter: codex_user still decides, and the loop goes on when it finds no prompt in
            // the line.
            return head.size() >= marker.size() && head.find(marker) != std::string_view::npos;
          },
          line);
      if (step == Lines::Step::end) break;
      if (step != Lines::Step::kept) continue;
      auto v = record::outside(line);
      first = codex_user(member(v, "payload"));
    }
    if (!first) return std::nullopt;
    std::string title;
    if (auto t = titles.find(*id); t != titles.end() && !trim(t->second).empty())
      title = t->second;
    else
      title = name_from(*first);
    auto f = found("codex", *id, title, record::text_member(payload, "cwd"), mtime(path),
                   path);
    // Whole path components are compared, so a folder whose name merely contains these words does
    // not mark the session as archived.
    for (const auto& part : path)
      if (part == "archived_sessions") f.archived = true;
    return f;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- Kimi Code -----------------------------------------------------------------------------

std::optional<Found> kimi_one(const fs::path& folder) {
  // The title comes from the state file, or else from the last prompt; a session with neither is
  // not listed.
  auto state = small_json(folder / "state.json");
  if (!state) return std::nullopt;
  std::string title;
  if (auto t = filled(opt_text_member(*state, "title")))
    title = *t;
  else if (auto p = filled(opt_text_member(*state, "lastPrompt")))
    title = name_from(*p);
  else
    return std::nullopt;
  auto wire = folder / "agents" / "main" / "wire.jsonl";
  std::error_code ec;
  // symlink_status does not follow links, so a wire.jsonl that is a link is refused, as is a
  // missing one.
  if (!fs::is_regular_file(fs::symlink_status(wire, ec))) return std::nullopt;
  // When the state gives no positive time, the conversation file's own modification time is used.
  int64_t updated = when(member(*state, "updatedAt"));
  if (updated <= 0) updated = mtime(wire);
  auto f = found("kimi", lossy(folder.filename().native()), title,
                 record::text_member(*state, "cwd"), updated, wire);
  f.archived = true_member(*state, "archived");
  return f;
}

// ---- Cursor --------------------------------------------------------------------------------

std::optional<Found> cursor_one(const fs::path& path) {
  std::vector<Msg> messages;
  try {
    messages = read_cursor(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto first = std::find_if(messages.begin(), messages.end(),
                            [](const Msg& m) { return m.role == "user"; });
  if (first == messages.end()) return std::nullopt;
  // Climbs to the nearest agent-transcripts folder; the folder above it is named after the
  // project's path. A file in projects/home-u-app/agent-transcripts gives "home-u-app", which
  // unslug may resolve to /home/u/app.
  fs::path up = path;
  while (up.has_relative_path() && up.filename() != "agent-transcripts") up = up.parent_path();
  if (up.filename() != "agent-transcripts") return std::nullopt;
  auto project = up.parent_path();
  if (project.filename().empty()) return std::nullopt;
  // When no folder on the disk fits the name, the conversation is still listed, with an empty
  // folder.
  auto folder = unslug(lossy(project.filename().native()), "/");
  return found("cursor", stem_of(path), name_from(first->content),
               folder ? lossy(folder->native()) : "", mtime(path), path);
}

// Follows links, and takes an error as "not a folder".
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// ---- Shared pieces -----------------------------------------------------------------------

std::pair<std::string, std::string> edges(const fs::path& path, size_t n) {
  UniqueFd fd = open_regular(path);
  if (!fd) throw Error(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error(std::strerror(errno));
  auto length = static_cast<size_t>(st.st_size);
  auto read_at = [&](size_t from, size_t count) {
    std::string out(count, '\0');
    size_t got = 0;
    // pread may return fewer bytes than asked or be interrupted by a signal, so it is repeated;
    // zero means the file became shorter after fstat, and the text is then cut to what was read.
    while (got < count) {
      ssize_t r = ::pread(fd.get(), out.data() + got, count - got, static_cast<off_t>(from + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw Error(std::strerror(errno));
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  };
  std::string head = read_at(0, std::min(n, length));
  std::string tail;
  if (length > n) {
    // Starting no earlier than n keeps the two parts from overlapping, so no line is counted
    // twice. With n = 10, a length of 15 gives bytes 0-9 and 10-14; a length of 30 gives 0-9 and
    // 20-29.
    size_t from = std::max(n, length - n);
    tail = read_at(from, std::min(n, length - from));
  }
  return {lossy(head), lossy(tail)};
}

bool temporary(std::string_view folder) {
  // The added slash lets "/tmp" itself match while "/tmpfoo" does not.
  std::string f = std::string(folder) + "/";
  for (std::string_view p : {"/tmp/", "/private/tmp/", "/var/folders/", "/private/var/folders/"})
    if (f.starts_with(p)) return true;
  return folder.find("\\AppData\\Local\\Temp\\") != std::string_view::npos;
}

// Turns each run of characters other than ASCII letters and digits into one dash, with none at
// either end: "my_app (2)" becomes "my-app-2". A name with no such letter or digit becomes empty.
std::string slugged(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      dash = !out.empty();
      continue;
    }
    if (dash) out += '-';
    dash = false;
    out += c;
  }
  return out;
}

// A slug does not tell a path separator from any other replaced character, so the real folders are
// searched depth first for a path that spells it. "home-u-my-app" goes through /home and /home/u,
// then matches "my-app" there.
std::optional<fs::path> unslug(std::string_view slug, const fs::path& folder) {
  if (slug.empty()) return folder;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  std::vector<std::pair<std::string, fs::path>> subs;
  for (; !ec && it != end; it.increment(ec)) {
    if (!is_folder(it->path())) continue;
    subs.emplace_back(slugged(lossy(it->path().filename().native())), it->path());
  }
  // Sorting fixes the order of attempts and puts shorter names first. With "my" and "my-app" side
  // by side, the slug "my-app" first looks for "app" inside "my", then falls back to "my-app".
  std::sort(subs.begin(), subs.end());
  for (const auto& [name, path] : subs) {
    if (name.empty() || !slug.starts_with(name)) continue;
    if (name.size() == slug.size()) {
      // A subfolder whose own name slugs to nothing makes the match ambiguous, since the slug
      // cannot show whether it was part of the path; such a folder is passed over.
      bool nameless = false;
      std::error_code inner;
      fs::directory_iterator sub(path, inner);
      for (; !inner && sub != end; sub.increment(inner))
        if (is_folder(sub->path()) && slugged(lossy(sub->path().filename().native())).empty())
          nameless = true;
      if (!nameless) return path;
    } else if (slug[name.size()] == '-') {
      // The name must end at a dash, so "app" is not taken as the start of "apple". A failed
      // branch only moves on to the next folder.
      if (auto found = unslug(slug.substr(name.size() + 1), path)) return found;
    }
  }
  return std::nullopt;
}

// ---- The four scans ------------------------------------------------------------------------

std::pair<std::vector<Found>, uint64_t> scan_claude(const fs::path& home, unsigned threads) {
  // The metadata is complete before the files are handed out, and claude_one only reads it.
  auto meta = claude_meta(home);
  std::vector<fs::path> files;
  walk(home / ".claude" / "projects", 1, files);
  std::erase_if(files, [](const fs::path& p) { return stem_of(p).starts_with("agent-"); });
  auto candidates = each<Candidate>(
      files, [&](const fs::path& p) { return claude_one(p, meta); }, threads);
  // The count covers every candidate, the ones about to be dropped included.
  std::unordered_map<std::string, uint64_t> heads;
  for (const auto& c : candidates) ++heads[c.head];
  std::vector<Found> kept;
  for (auto& c : candidates) {
    // One-prompt conversations that share their first 40 characters are taken as a series once
    // there are more than four: five of them all go, four all stay.
    if (c.drop || (c.single && heads[c.head] > 4)) continue;
    kept.push_back(std::move(c.found));
  }
  // The second value counts candidates left out here, not files that gave no candidate. std::move
  // only makes a reference, so the size is read before the vector is emptied.
  return {std::move(kept), candidates.size() - kept.size()};
}

std::vector<Found> scan_codex(const fs::path& home, unsigned threads) {
  // Both folders go through the same reader; codex_one tells archived sessions by their path.
  std::vector<fs::path> files;
  walk(home / ".codex" / "sessions", 4, files);
  walk(home / ".codex" / "archived_sessions", 1, files);
  auto titles = codex_titles(home);
  return each<Found>(files, [&](const fs::path& p) { return codex_one(p, titles); }, threads);
}

std::vector<Found> scan_kimi(const fs::path& home, unsigned threads) {
  std::vector<fs::path> sessions;
  std::error_code ec;
  fs::directory_iterator top(home / ".kimi-code" / "sessions", ec), end;
  for (; !ec && top != end; top.increment(ec)) {
    if (is_link(*top)) continue;
    // Each group folder has its own error code, so one that cannot be listed does not end the
    // outer loop.
    std::error_code inner;
    fs::directory_iterator it(top->path(), inner);
    for (; !inner && it != end; it.increment(inner))
      if (!is_link(*it)) sessions.push_back(it->path());
  }
  return each<Found>(sessions, kimi_one, threads);
}

std::vector<Found> scan_cursor(const fs::path& home, unsigned threads) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(home / ".cursor" / "projects", ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (!is_link(*it)) walk(it->path() / "agent-transcripts", 1, files);
  // Conversations below a "subagents" folder are removed before any file is read.
  std::erase_if(files, [](const fs::path& p) {
    return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == "subagents"; });
  });
  return each<Found>(files, cursor_one, threads);
}

}  // namespace tovo::imports
