// The shell command runner: a model's command line under /bin/sh in the project's folder,
// plain, without network, or in a bubblewrap cage.
#include "tools/tools_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/proc.h"
#include "platform/sandbox.h"
#include "tools/command.h"
#include "tools/guard.h"
#include "tools/mode.h"
#include "tools/tools.h"

namespace tovo::tools {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeptPerStream = 80'000;
constexpr size_t kResultClip = 20'000;
constexpr const char* kBwrap = "/usr/bin/bwrap";

std::string ascii_upper(std::string_view name) {
  std::string upper(name);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// The proxy variables, passwords and all: only a command with network needs them.
bool proxy_variable(std::string_view name) {
  static constexpr std::array<std::string_view, 4> proxies = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
  return std::find(proxies.begin(), proxies.end(), ascii_upper(name)) != proxies.end();
}

// Variables a sandboxed command must not see: keys, tokens, passwords and agent sockets.
bool secret_variable(std::string_view name) {
  auto upper = ascii_upper(name);
  static constexpr std::array<std::string_view, 9> words = {
      "TOKEN", "SECRET", "PASSWORD", "API_KEY", "ACCESS_KEY", "SSH_AUTH", "PRIVATE", "CREDENTIAL", "PASSWD"};
  for (auto w : words)
    if (upper.find(w) != std::string::npos) return true;
  return upper.ends_with("KEY");
}

// A URL carrying a password: "scheme://user:password@host…".
bool url_with_password(std::string_view value) {
  auto scheme = value.find("://");
  if (scheme == std::string_view::npos) return false;
  auto rest = value.substr(scheme + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos) return false;
  auto userinfo = rest.substr(0, at);
  return userinfo.find('/') == std::string_view::npos && userinfo.find(':') != std::string_view::npos;
}

// This process's environment without the secrets above. The proxy variables stay whatever
// they hold where the command has network (it reaches the network through them) and go
// where it has none.
std::vector<std::string> scrubbed_environment(bool network) {
  std::vector<std::string> env;
  for (auto& entry : proc::environment()) {
    auto eq = entry.find('=');
    auto name = std::string_view(entry).substr(0, eq);
    auto value = eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    bool kept = proxy_variable(name) ? network : !(secret_variable(name) || url_with_password(value));
    if (kept) env.push_back(entry);
  }
  return env;
}

std::vector<std::string> sandbox_environment(const fs::path& temp, bool network) {
  std::vector<std::string> env;
  for (auto& entry : scrubbed_environment(network)) {
    auto name = std::string_view(entry).substr(0, entry.find('='));
    if (name == "TMPDIR" || name == "GOCACHE" || name == "PYTHONPYCACHEPREFIX") continue;
    env.push_back(entry);
  }
  env.push_back("TMPDIR=" + temp.string());
  env.push_back("GOCACHE=" + (temp / "go").string());
  env.push_back("PYTHONPYCACHEPREFIX=" + (temp / "py").string());
  return env;
}

// Gives the variable `name` the value in an environment of "NAME=value" entries.
void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = fmt::format("{}={}", name, value);
  for (auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = std::move(entry);
      return;
    }
  env.push_back(std::move(entry));
}

std::string trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(space);
  return std::string(s.substr(a, b - a + 1));
}

// Runs the child, confined on a thread of its own when bubblewrap runs it: the confinement
// stays with that thread and what it starts, never with the caller's thread. A net-cage
// command never runs with the local ports open or its binds unchecked: the run loop asks
// about it instead where the system cannot do both.
proc::Result run_child(const proc::Options& options, std::stop_token cancel, bool confined, bool net) {
  if (!confined) return proc::run(options, cancel);
  proc::Result result;
  sandbox::run_confined(net, [&] { result = proc::run(options, cancel); });
  return result;
}

}  // namespace

Sandbox Sandbox::choose(const std::optional<std::string>& cage, bool local_only) {
  if (!cage) return {local_only ? Form::local_only : Form::plain, {}};
  if (local_only && *cage == "net") return {Form::caged, "write"};
  return {Form::caged, *cage};
}

std::string sandbox_note(const Sandbox& sandbox) {
  if (sandbox.form != Sandbox::Form::caged) return {};
  if (sandbox.cage == "net")
    return "\n[Команда шла в песочнице с сетью: из личных файлов ей виден только проект, входы пользователя "
           "закрыты. Если помешало это, повтори с full: true, приложение спросит пользователя]";
  if (sandbox.cage == "write")
    return "\n[Команда шла в песочнице: без сети, запись только в папки проекта, ключи и данные программ "
           "закрыты. Если помешало это: нужна сеть — повтори с network: true; нужны запись вне проекта, входы "
           "пользователя или другие программы — с full: true, приложение спросит пользователя]";
  return "\n[Команда шла без сети и записи на диск]";
}

std::string result_note(const Sandbox& sandbox, bool ok, std::string_view result) {
  if (!ok) return sandbox_note(sandbox);
  // A refused write reads "Read-only file system" under bubblewrap.
  static constexpr std::array<std::string_view, 5> refusals = {"Operation not permitted", "EPERM", "ENOTFOUND",
                                                               "resolve host", "Read-only file system"};
  for (auto r : refusals)
    if (result.find(r) != std::string_view::npos) return sandbox_note(sandbox);
  return {};
}

Temp make_temp() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  fs::create_directories(base, ec);  // missing parents as the process mask leaves them
  fs::path folder = base / ("tovo-code-" + new_id());
  // The shared /tmp is open to every user: the folder must be new and ours alone.
  if (::mkdir(folder.c_str(), 0700) != 0)
    throw Error(fmt::format("Временная папка команды не создана: {}", folder.string()),
                std::error_code(errno, std::system_category()).message());
  auto canonical = fs::canonical(folder, ec);
  if (ec) {
    Temp gone(folder);
    throw Error(fmt::format("Временная папка команды не создана: {}", folder.string()), ec.message());
  }
  return Temp(canonical);
}

CommandResult run_command(const Project& project, std::string_view command, const Sandbox& sandbox,
                          const fs::path& data, std::stop_token cancel, std::chrono::milliseconds limit,
                          size_t walk_entries) {
  // The system would end the command at a NUL byte and run less than was asked for.
  if (command.find('\0') != std::string_view::npos)
    throw Error("Команда не запустилась", std::string("В команде есть нулевой байт"));
  proc::Options o;
  o.cwd = project.path;
  o.time_limit = limit;
  o.output_limit = kKeptPerStream;
  std::vector<std::string> shell = {"/bin/sh", "-c", std::string(command)};

  Temp temp;
  bool caged = sandbox.form == Sandbox::Form::caged;
  bool writes = caged && sandbox.cage != "read";
  std::optional<sandbox::Places> places;
  std::optional<guard::Cage> cage;
  std::optional<guard::Use> use;
  // The gate's refusals: a stop while waiting stays a stop; shut folders, or a project the
  // cage could not check, mean the command never ran.
  auto at_gate = [](auto&& enter) {
    try {
      enter();
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::stopped) throw;
      throw Error("Команда не запустилась", e);
    }
  };
  if (caged) {
    temp = make_temp();
    places = mode::places(project, sandbox.cage, temp.path(), data);
    auto home = mode::home().value_or(fs::path());
    // The guard's walk finds the nested repositories; the survey only lists the home folder.
    auto survey = sandbox::survey(*places, home, data);
    if (writes) {
      at_gate([&] { cage.emplace(*places, data, walk_entries, cancel); });
      survey.nested_git = cage->before().nested_git;
    }
    o.argv = {kBwrap};
    auto args = sandbox::bwrap_args(*places, survey);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = sandbox_environment(temp.path(), sandbox.cage == "net");
  } else {
    // A writing cage in the same folders may have left something its undo is about to move,
    // or left them shut.
    at_gate([&] { use.emplace(guard::enter(mode::roots(project), nullptr, cancel)); });
    if (sandbox.form == Sandbox::Form::local_only) {
      o.argv = {kBwrap};
      auto args = sandbox::local_only_args();
      o.argv.insert(o.argv.end(), args.begin(), args.end());
      o.env = scrubbed_environment(false);
    } else {
      // Without a PID namespace a helper outlives the shell and ends whatever it left.
      o.reap_all = true;
    }
    // What runs here without asking (git fetch and pull) never takes a folder a command made a
    // bare repository for its repository: git would obey that folder's configuration.
    if (mode::harmless_outside(project, command)) {
      auto env = o.env ? *o.env : proc::environment();
      for (auto& [name, value] : mode::git_settings(env, {{"safe.bareRepository", "explicit"}}))
        set_variable(env, name, value);
      o.env = std::move(env);
    }
  }
  o.argv.insert(o.argv.end(), shell.begin(), shell.end());

  proc::Result r;
  std::string note = use ? use->note() : std::string();
  try {
    r = run_child(o, cancel, sandbox.form != Sandbox::Form::plain, caged && sandbox.cage == "net");
  } catch (const std::exception& e) {
    if (cage) cage->finish();
    throw Error("Команда не запустилась", e);
  }
  // bubblewrap has exited and its PID namespace with it: nothing of the cage runs any more.
  if (cage) note += cage->finish();
  bool clean = !cage || cage->clean();
  cage.reset();
  use.reset();
  if (r.cut_off)
    note += "\n[Команда завершила или остановила процесс, который следил за ней: всё, что она запустила, "
            "остановлено]";
  if (r.stopped) throw Error("Команда остановлена пользователем" + note, ErrorKind::stopped);
  if (r.timed_out) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    throw Error(fmt::format("Команда не закончилась за {} секунд и остановлена{}", seconds, note));
  }

  std::string output = lossy(r.out);
  if (!r.err.empty()) output += "\n[stderr]\n" + lossy(r.err);
  output = clip(trim(output), kResultClip);
  std::string code = r.exit.signal ? "сигнал" : std::to_string(r.exit.code);
  return {fmt::format("Код завершения: {}\n{}{}", code, output, note), r.exit.success() && clean};
}

}  // namespace tovo::tools
