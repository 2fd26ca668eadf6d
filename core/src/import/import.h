// Chat import from other coding tools and from chat-service exports: the scan of the five
// tools' folders, the readers that turn one conversation into plain messages, storing them as
// chats (and taking them back), and the one-job-at-a-time rule. Every function blocks on
// files: run it on the blocking pool.
//
// Everything read from another tool's folder or from an export is outside input: files are
// opened without following a final link and must be regular files, reads are bounded, and
// JSON is read through record::outside with its nesting bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovo {
class App;
class Db;
class Store;
struct Project;
}  // namespace tovo

namespace tovo::imports {

// One importable conversation: key is the source, ":" and its id there; state is "new",
// "changed", "continued", "same" or "removed". `path` and `starred` stay in memory.
struct Found {
  std::string key;
  std::string source;
  std::string title;
  std::string folder;
  int64_t updated = 0;
  std::string state;
  bool archived = false;
  std::filesystem::path path;  // where the reader reads the conversation from
  bool starred = false;
};

// One tool's findings.
struct Source {
  std::string id;
  std::string name;
  uint64_t total = 0;
  uint64_t ready = 0;
  uint64_t in_t3 = 0;
  uint64_t scripted = 0;
  std::optional<std::string> error;
  std::vector<Found> chats;
};

// The outcome of one import batch.
struct Done {
  std::string batch;
  uint64_t added = 0;
  uint64_t updated = 0;
  uint64_t empty = 0;
  std::vector<std::string> failed;
  std::optional<std::string> last;
};

// One imported message: content trimmed and never empty; model only for answers.
struct Msg {
  std::string content;
  std::optional<std::string> model;
  std::string role;  // "user" or "assistant"
  int64_t time = 0;  // ms since the epoch, 0 when unknown
};

// What the store holds about one earlier import.
struct Known {
  std::string chat_id;
  int64_t count = 0;    // messages the conversation had at that import
  int64_t updated = 0;  // the conversation's time at that import
  bool continued = false;  // the chat's number of messages differs from count
};

// A conversation's messages, or what stopped its reading.
struct Read {
  std::vector<Msg> messages;
  std::exception_ptr error;  // set when the read failed
};

void to_json(nlohmann::json& j, const Found& r);
void to_json(nlohmann::json& j, const Source& r);
void to_json(nlohmann::json& j, const Done& r);

// The seams of the import jobs; the defaults are the real ones.
struct Seams {
  unsigned threads = 0;  // workers of each(); 0: the machine's parallelism, at most 8
  std::function<Read(const Found&)> read;  // empty: imports::read
  uint64_t export_bytes = uint64_t{1} << 32;  // most bytes read from an export
};

// Holds the application's import flag for one job: a second job meanwhile fails at once
// with "Перенос уже идёт". The flag is cleared when the holder ends, also on failure.
class Job {
 public:
  explicit Job(App& app);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

 private:
  App& app_;
};

// ---- The interface's operations ---------------------------------------------------------

// TOVO_IMPORT_HOME when set (also empty), else the user's home; "Домашняя папка не найдена".
std::filesystem::path home();

// Scans every tool under `home`, replaces app.found and answers the listed sources.
std::vector<Source> scan(App& app, const std::filesystem::path& home);
// Imports the cached conversations of `source` (empty: all) or of `keys`.
Done run(App& app, const std::filesystem::path& home, std::string_view source,
         const std::optional<std::vector<std::string>>& keys);
// Imports a ChatGPT or Claude export: conversations.json or a zip archive holding it.
Done file(App& app, const std::filesystem::path& path);
// Removes the chats of a batch that nobody changed since; their number.
uint64_t undo(App& app, std::string_view batch);

// ---- Pieces, for the scans, the job and their tests ----------------------------------------

// The part of a user text that a person wrote, or none.
std::optional<std::string> human(std::string_view text);

Found found(std::string_view source, std::string_view id, std::string_view title,
            std::string_view folder, int64_t updated, const std::filesystem::path& path);
std::map<std::string, Known> known(Store& store);
std::set<std::string> removed(Store& store);
void mark(std::vector<Found>& founds, const std::map<std::string, Known>& known,
          const std::set<std::string>& removed);

// The workers of each() by default: the machine's parallelism, at most 8; 4 when unknown.
unsigned default_threads();
// Runs work over every path on `threads` threads (0: default_threads()); the present
// results in no defined order. The first exception a work item throws is rethrown.
template <class R>
std::vector<R> each(const std::vector<std::filesystem::path>& paths,
                    const std::function<std::optional<R>(const std::filesystem::path&)>& work,
                    unsigned threads = 0);

// Appends the regular ".jsonl" files under the folder, down `depth` folder levels; links are
// never followed.
void walk(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& out);
int64_t when(const nlohmann::json& value);
int64_t mtime(const std::filesystem::path& path);
std::string name_from(std::string_view text);
// The T3 Code database, read-only, with a 5 s busy time-out.
std::unique_ptr<Db> database(const std::filesystem::path& path);

// Per-source scans of the home folder.
struct T3Scan {
  std::vector<Found> chats;
  std::set<std::string> held;  // other programs' session ids that T3 Code keeps
  std::optional<std::string> error;
};
T3Scan scan_t3(const std::filesystem::path& home);
std::pair<std::vector<Found>, uint64_t> scan_claude(const std::filesystem::path& home,
                                                    unsigned threads = 0);
std::vector<Found> scan_codex(const std::filesystem::path& home, unsigned threads = 0);
std::vector<Found> scan_kimi(const std::filesystem::path& home, unsigned threads = 0);
std::vector<Found> scan_cursor(const std::filesystem::path& home, unsigned threads = 0);

// The first and the last n bytes of a file (never overlapping), as lossy UTF-8.
std::pair<std::string, std::string> edges(const std::filesystem::path& path, size_t n);
bool temporary(std::string_view folder);
std::string slugged(std::string_view name);
std::optional<std::filesystem::path> unslug(std::string_view slug,
                                            const std::filesystem::path& folder);

// Readers.
Read read(const Found& found);
void push(std::vector<Msg>& list, Msg msg);
std::string text_of(const nlohmann::json& value);
std::optional<std::string> claude_user(const nlohmann::json& line);
std::optional<std::string> codex_user(const nlohmann::json& payload);
std::optional<std::string> kimi_user(const nlohmann::json& message);
std::vector<Msg> read_cursor(const std::filesystem::path& path);

// Storing.
std::string project_for(const std::filesystem::path& root, const std::vector<Project>& projects);
std::string place(App& app, const std::filesystem::path& home, const Found& found,
                  const std::vector<Project>& projects);
std::optional<std::pair<std::string, bool>> store(App& app, const std::filesystem::path& home,
                                                  const Found& found,
                                                  const std::vector<Msg>& messages,
                                                  const std::optional<Known>& known,
                                                  std::string_view batch);
std::string name_of(std::string_view source);
// The per-conversation loop over conversations read beforehand.
Done save(App& app, const std::filesystem::path& home,
          std::vector<std::pair<Found, Read>> items);

// One conversation of an export file, or none when its shape is unknown or it has no id.
std::optional<std::pair<Found, std::vector<Msg>>> exported(const nlohmann::json& conversation,
                                                           const std::filesystem::path& path);

// Reads an opened file line by line through one 1 MiB buffer. Each line (its line feed
// included) is first shown to `keep` by its first n bytes (the whole line when shorter); a
// line kept is gathered whole, one refused is skipped to its end without being kept, and so
// is one longer than max_line. A read error throws the system's text.
class Lines {
 public:
  enum class Step { end, passed, kept };
  static constexpr size_t max_line = size_t{64} << 20;

  explicit Lines(int fd, size_t buffer = size_t{1} << 20);  // takes the descriptor
  ~Lines();
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  Step next(size_t n, const std::function<bool(std::string_view head)>& keep,
            std::string& line);

 private:
  bool fill();
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// ---- each() ------------------------------------------------------------------------------

template <class R>
std::vector<R> each(const std::vector<std::filesystem::path>& paths,
                    const std::function<std::optional<R>(const std::filesystem::path&)>& work,
                    unsigned threads) {
  if (threads == 0) threads = default_threads();
  std::atomic<size_t> next{0};
  std::mutex guard;
  std::vector<R> out;
  std::exception_ptr failure;
  auto body = [&] {
    try {
      for (;;) {
        size_t i = next.fetch_add(1);
        if (i >= paths.size()) return;
        auto r = work(paths[i]);
        if (r) {
          std::lock_guard lock(guard);
          out.push_back(std::move(*r));
        }
      }
    } catch (...) {
      std::lock_guard lock(guard);
      if (!failure) failure = std::current_exception();
      next.store(paths.size());
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  try {
    for (unsigned k = 0; k < threads; ++k) pool.emplace_back(body);
  } catch (...) {
    next.store(paths.size());
    for (auto& t : pool) t.join();
    throw;
  }
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace tovo::imports
