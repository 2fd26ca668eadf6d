// The built-in tools that touch the disk and run programs: reading files, folders and
// skills, the two-step crash-safe file write, the built-in tool definitions offered to a
// model, and the shell command runner with its sandbox.
//
// Everything here blocks on the disk or on a child process: call it from a run's thread,
// never from the GTK thread. Functions keep no state between calls and may be called from
// several threads at once. Failures are thrown as tovo::Error with a Russian sentence the
// model reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/provider.h"
#include "store/chats.h"
#include "tools/guard.h"

namespace tovo::tools {

// ---- Records ----

// One skill of the chat's harness as the file tools see it: its name and the path of its
// SKILL.md file, whose folder is the skill's folder.
struct Skill {
  std::string name;
  std::string description;
  std::filesystem::path file;
};

// One prepared file write: made by plan_write, consumed by commit_write.
struct Planned {
  std::filesystem::path path;  // resolved absolute target inside the project's folders
  std::string text;            // the whole new content
  bool created = false;        // the target did not exist when planned (write_file only)
  // The canonical project folder (root or allowed) that holds path; the write goes beneath
  // it. Empty: beneath "/", still without following a link.
  std::filesystem::path folder;
};

// Owns a temporary folder: destroying it removes the folder with everything in it (a
// failure to remove is ignored). Movable, not copyable.
class Temp {
 public:
  Temp() = default;
  explicit Temp(std::filesystem::path path) : path_(std::move(path)) {}
  Temp(Temp&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Temp& operator=(Temp&& other) noexcept;
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  ~Temp();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---- Small helpers ----

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha(std::string_view bytes);

// The string parameter `name` of a call's arguments. Throws "Не передан параметр {name}"
// when it is missing or not a string.
std::string text(const nlohmann::json& args, std::string_view name);

// The path as text relative to the project root when it lies inside the (canonical) root;
// the root itself gives "". Otherwise the whole path. Bytes that are not UTF-8 become U+FFFD.
std::string relative(const Project& project, const std::filesystem::path& path);

// At most 5 distinct design links found in a tool's result text: first the link members of
// a JSON text (url, link, webUrl, file_url, ...), then design addresses among its words.
std::vector<std::string> links(std::string_view text);

// ---- Reading ----

// A whole file as text. Throws "Файла нет: {path}", "Файл больше 5 МБ, целиком в чат не
// читается" (over 5,000,000 bytes), "Это не текстовый файл" (not UTF-8), or the system's
// error when reading fails.
std::string read_text(const std::filesystem::path& path);

// The result text of list_dir, read_file or read_skill. Paths are checked by
// mode::readable (data is the application's data folder); skills are the chat's harness
// skills. Throws the tool's error; another tool name gives "Неизвестный инструмент {}".
std::string read(const Project& project, std::string_view tool, const nlohmann::json& args,
                 const std::vector<Skill>& skills, const std::filesystem::path& data);

// ---- Writing ----

// Prepares write_file, or edit_file for any other tool name (the run loop sends only these
// two). Nothing is written; edit_file reads the file as commit_write writes it, following
// no link below the project folder. Throws the confinement errors of tools::resolve,
// "Не передан параметр {}", the reading errors of read_text, "Фрагмент в файле не найден.
// Прочитай файл заново" and "Фрагмент встречается {n} раза, нужен единственный. Добавь
// соседние строки".
Planned plan_write(const Project& project, std::string_view tool, const nlohmann::json& args);

// Seams for tests of the write: called with the temporary file just before it is renamed
// over the target. Throwing from it stands for a crash or failure at that point.
struct WriteHooks {
  std::function<void(const std::filesystem::path& temp)> before_rename;
};

// Writes the planned text crash-safely: a temporary ".tovo-code-{32 hex}" file in the
// target's folder (missing folders created), written, synced to disk, given the old file's
// permissions, then renamed over the target; the folder is synced after the rename. The
// old content stays whole until the rename. The target's folder is reached from the
// project folder one name at a time following no link, missing folders are made there, and
// the temporary file and the rename count from that open folder: a link swapped onto the
// path since it was confined fails the write and nothing is written outside. Throws
// "Неверный путь" (no parent folder), the system's error when the folders cannot be
// created, or "Файл не записан: {path}" with the system's error as cause, or with
// "путь к файлу идёт через ссылку" for a link on the way or at the target itself; a
// failed write leaves no temporary file behind.
void commit_write(const Planned& planned, const WriteHooks& hooks = {});

// ---- Tool definitions ----

// The built-in tools for one model step (each schema {"properties", "required", "type":
// "object"}): the file and result tools, run_command by mode and
// sandbox, read_skill when the harness has skills, and the browser tools when offered (in
// plan mode only those that read). mode is compared exactly; an unknown text counts as ask.
std::vector<ToolDef> definitions(bool has_skills, bool browser_on, std::string_view mode,
                                    bool can_box);

// ---- Shell commands ----

// The time limit of one shell command.
inline constexpr std::chrono::seconds command_limit{300};

// How a command is confined: plain, without network (local-only mode, no cage), or in a
// sandbox cage ("read", "write", "net").
struct Sandbox {
  enum class Form { plain, local_only, caged };
  Form form = Form::plain;
  std::string cage;  // with caged
  // The local-only switch was on: what runs outside the cage for it (a pull's fetch) runs
  // offline too.
  bool local_only = false;

  // The choice for a call's cage (mode::boxed) under the local-only switch: without a cage
  // plain or local_only; with one caged, "net" becoming "write" in local-only mode.
  static Sandbox choose(const std::optional<std::string>& cage, bool local_only);
};

// The note appended to a command's result in its sandbox ("" for plain and local-only).
std::string sandbox_note(const Sandbox& sandbox);

// The note that goes after a finished command's result: a failed command always gets the
// sandbox note; a successful one only when its output shows a refusal ("Operation not
// permitted", "EPERM", "ENOTFOUND", "resolve host", and here also "Read-only file system").
std::string result_note(const Sandbox& sandbox, bool ok, std::string_view result);

struct CommandResult {
  std::string text;  // "Код завершения: {}\n{}"
  bool ok = false;   // exit code 0 without a signal
};

// Runs a model's command with /bin/sh -c in the project's folder, in its sandbox, with
// standard input from the null device and both output streams captured (80,000 bytes kept
// each). Whatever the command started is killed when it ends, is stopped, or runs out of
// time. data is the application's data folder (closed to caged commands). Throws
// "Команда не запустилась" (with the system's error), "Команда остановлена пользователем",
// "Команда не закончилась за {} секунд и остановлена", or the sandbox's preparation error.
// In the write and net cages the command writes the project's folders through overlays
// whose upper layers are its own; once nothing of the cage runs, what it wrote is landed
// (land::land, judged for the protected names of the project and of the projects in
// guard.known that lie inside its folders), and what did not land is named in the result,
// which then counts as failed; a stop or time-out lands as well and names it in the error.
// A command without a cage waits first until no writing cage runs or lands in the project.
// Where the end of a writing cage cannot be watched, or it does not end, nothing lands: what
// the command wrote is kept under data/refused/<id>/, named, and the result counts as failed.
CommandResult run_command(const Project& project, std::string_view command,
                          const Sandbox& sandbox, const std::filesystem::path& data,
                          std::stop_token cancel,
                          std::chrono::milliseconds limit = command_limit,
                          const guard::Options& guard = {});

// Test seam: opens a pidfd on the first process of a cage (the system's pidfd_open when
// empty); -1 with errno where it cannot.
extern std::function<int(pid_t)> cage_pidfd_open;

// A new private temporary folder "tovo-code-{32 hex}" in the system's temporary folder
// (TMPDIR, else /tmp), created exclusively with mode 0700 and given as its canonical path.
Temp make_temp();

}  // namespace tovo::tools
