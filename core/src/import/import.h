// Chat import from other coding tools and chat exports: the records the interfaces see and
// the one-job-at-a-time rule. Every function blocks on files: run it on the blocking pool.
//
// Scanning and importing are not part of this build yet: they take the import flag like
// the real jobs and then fail with a sentence saying so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovo {
class App;
}

namespace tovo::imports {

// One importable conversation: key is the source, ":" and its id there; state is "new",
// "changed", "continued", "same" or "removed".
struct Found {
  std::string key;
  std::string source;
  std::string title;
  std::string folder;
  int64_t updated = 0;
  std::string state;
  bool archived = false;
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

void to_json(nlohmann::json& j, const Found& r);
void to_json(nlohmann::json& j, const Source& r);
void to_json(nlohmann::json& j, const Done& r);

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

std::vector<Source> scan(App& app, const std::filesystem::path& home);
Done run(App& app, const std::filesystem::path& home, std::string_view source,
         const std::optional<std::vector<std::string>>& keys);
Done file(App& app, const std::filesystem::path& path);
uint64_t undo(App& app, std::string_view batch);

}  // namespace tovo::imports
