// The shell command runner: a model's command line under /bin/sh in the project's folder,
// plain, without network, or in a bubblewrap cage.
#include "tools/tools_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/proc.h"
#include "base/sync.h"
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

// The proxy variables (HTTP_PROXY, NO_PROXY, and those of single programs: PIP_PROXY,
// RSYNC_PROXY, …), passwords and all: only a command with network needs them.
bool proxy_variable(std::string_view name) {
  auto upper = ascii_upper(name);
  return upper == "ALL_PROXY" || upper.ends_with("_PROXY");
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

// A value carrying a password: "user:password@host[:port]", with or without "scheme://"
// before it, and with a URL's path or query after it. The host follows the last '@' before
// the path, as URL parsers take it: a password may hold '@' ("admin:p@w@host").
bool value_with_password(std::string_view value) {
  auto scheme = value.find("://");
  auto rest = scheme == std::string_view::npos ? value : value.substr(scheme + 3);
  auto at = rest.substr(0, rest.find('/')).rfind('@');
  if (at == std::string_view::npos) return false;
  auto userinfo = rest.substr(0, at);
  if (userinfo.find(':') == std::string_view::npos ||
      userinfo.find_first_of("/ \t\n") != std::string_view::npos)
    return false;
  if (scheme != std::string_view::npos) return true;
  // Without a scheme the rest must be a host, so that other texts with ':' and '@' stay.
  auto host = rest.substr(at + 1);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.empty()) return false;
  auto colon = host.rfind(':');
  if (host.front() != '[' && colon != std::string_view::npos) {
    auto port = host.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    host = host.substr(0, colon);
  }
  if (host.front() == '[') return host.find(']') != std::string_view::npos;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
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
    bool kept = proxy_variable(name) ? network : !(secret_variable(name) || value_with_password(value));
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

// How long the check after a caged command waits for the cage's last process to end. Killed,
// they end at once; only what the kernel itself holds up (a write to a stuck disk) takes
// longer, and then the project stays shut instead.
constexpr auto kCageEnd = std::chrono::seconds(10);

// The end of everything a cage ran. bubblewrap's own end does not tell it: killed after a stop
// or a time-out, bubblewrap is gone while its PID namespace is still being emptied, and a
// writer there may still put back what the check just moved. bubblewrap writes the pid of the
// namespace's first process to its info descriptor before the command starts; a pidfd opened
// on it as soon as it comes tells when nothing of the cage runs any more, since the kernel
// ends every other process of a PID namespace before the end of its first can be seen. A pid
// that no longer exists when it is read was reaped, so its namespace is empty already.
class CageEnd {
 public:
  CageEnd() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      throw Error("Команда не запустилась", std::error_code(errno, std::system_category()).message());
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    int flags = fcntl(read_.get(), F_GETFL);
    fcntl(read_.get(), F_SETFL, flags | O_NONBLOCK);
    reader_ = spawn_thread("cage-end", [this](std::stop_token stop) { read(stop); });
  }
  ~CageEnd() { settle(); }
  CageEnd(const CageEnd&) = delete;
  CageEnd& operator=(const CageEnd&) = delete;

  // The descriptor bubblewrap reports on (its 3 once started).
  int fd() const { return write_.get(); }

  // Once bubblewrap has ended: whether the cage's first process was made known.
  bool known() {
    settle();
    return known_;
  }
  // Once bubblewrap has ended: ends what is left of the cage (its first process, whose end
  // ends all others, in case it outlived bubblewrap) and says whether all of it has ended,
  // waiting up to `bound`; false where the cage's first process was never made known.
  bool ended(std::chrono::milliseconds bound) {
    settle();
    if (!known_) return false;
    if (!pidfd_) return true;
    syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);  // ESRCH: gone already
    auto deadline = Clock::now() + bound;
    for (;;) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      int n = poll(&p, 1, poll_timeout(deadline));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }

 private:
  // No more reports: what is in the pipe is read, then the reader ends.
  void settle() {
    write_.reset();
    if (reader_.joinable()) {
      reader_.request_stop();
      reader_.join();
    }
  }

  // Reads bubblewrap's report ("child-pid": N, …) until the pid is known, the pipe ends or the
  // reader is told to stop.
  void read(std::stop_token stop) {
    StopWaker waker(stop);
    std::string text;
    for (;;) {
      pollfd fds[2] = {{read_.get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      bool last = fds[1].revents != 0;
      char buf[512];
      ssize_t n = ::read(read_.get(), buf, sizeof buf);
      if (n > 0 && text.size() < 4096) text.append(buf, static_cast<size_t>(n));
      bool end = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      if (take_pid(text, end || (n < 0 && last))) return;
      if (end || (n < 0 && last)) return;
    }
  }

  // Opens the pidfd once the pid has been read whole; true when done with the report.
  bool take_pid(const std::string& text, bool whole) {
    constexpr std::string_view key = "\"child-pid\":";
    auto at = text.find(key);
    if (at == std::string::npos) return false;
    size_t i = at + key.size();
    while (i < text.size() && text[i] == ' ') ++i;
    size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == text.size() && !whole) return false;  // more digits may follow
    if (i == digits || i - digits > 9) return true;  // not a pid: the cage's end stays unknown
    auto pid = static_cast<pid_t>(std::stol(text.substr(digits, i - digits)));
    if (pid <= 1) return true;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      pidfd_.reset(fd);
      known_ = true;
    } else {
      known_ = errno == ESRCH;  // reaped: its namespace has ended
    }
    return true;
  }

  UniqueFd read_, write_, pidfd_;
  bool known_ = false;  // written by the reader, read after it has been joined
  std::jthread reader_;
};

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

// bubblewrap running a caged command, on a thread of its own. A held cage is set up
// (namespaces, mounts, the shell) while the caller takes its look at the protected places,
// but the command starts only on go(): the shell first reads a go from a descriptor. Without
// it (the cage dropped, or this process gone) the shell ends and the command never runs.
class Launch {
 public:
  Launch(proc::Options o, const std::vector<std::string>& args, std::string_view command, bool held, bool net,
         std::stop_token cancel)
      : relay_(std::move(cancel), Relay{&own_}) {
    o.argv = {kBwrap, "--info-fd", "3"};
    o.pass_fds = {end_.fd()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    if (held) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw Error("Команда не запустилась", std::error_code(errno, std::system_category()).message());
      go_.reset(fds[0]);
      theirs_.reset(fds[1]);  // the child's copy is made on the thread
      o.pass_fds.push_back(theirs_.get());
      o.argv.insert(o.argv.end(), {"/bin/sh", "-c",
                                   "IFS= read -r go <&4 && [ \"$go\" = go ] || exit 125; exec 4<&-; "
                                   "exec /bin/sh -c \"$1\"",
                                   "/bin/sh", std::string(command)});
    } else {
      o.argv.insert(o.argv.end(), {"/bin/sh", "-c", std::string(command)});
    }
    thread_ = spawn_thread("cage", [this, o = std::move(o), net] {
      try {
        result_ = run_child(o, own_.get_token(), true, net);
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  }
  ~Launch() { drop(); }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  CageEnd& end() { return end_; }

  // Lets a held cage start the command.
  void go() {
    if (!go_) return;
    send(go_.get(), "go\n", 3, MSG_NOSIGNAL);  // EPIPE: bubblewrap has ended already
    go_.reset();
  }

  // Waits for bubblewrap's end: what it ran, or why it could not start.
  proc::Result wait() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    return std::move(result_);
  }

  // Ends the cage unless it has ended: a held one's shell sees its go end first and runs
  // nothing, then bubblewrap and what it set up are ended.
  void drop() {
    go_.reset();
    if (!thread_.joinable()) return;
    own_.request_stop();
    thread_.join();
  }

 private:
  struct Relay {
    std::stop_source* own;
    void operator()() const { own->request_stop(); }
  };
  std::stop_source own_;
  std::stop_callback<Relay> relay_;
  CageEnd end_;
  UniqueFd go_, theirs_;
  proc::Result result_;
  std::exception_ptr error_;
  std::jthread thread_;
};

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
                          const guard::Options& guard) {
  // The system would end the command at a NUL byte and run less than was asked for.
  if (command.find('\0') != std::string_view::npos)
    throw Error("Команда не запустилась", std::string("В команде есть нулевой байт"));
  proc::Options o;
  o.cwd = project.path;
  o.time_limit = limit;
  o.output_limit = kKeptPerStream;

  Temp temp;
  bool caged = sandbox.form == Sandbox::Form::caged;
  bool writes = caged && sandbox.cage != "read";
  std::optional<sandbox::Places> places;
  std::optional<guard::Cage> cage;
  std::optional<guard::Use> use;
  std::optional<Launch> launch;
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
    if (writes) guard::add_known(*places, guard.known);
    auto home = mode::home().value_or(fs::path());
    auto survey = sandbox::survey(*places, home, data);
    o.env = sandbox_environment(temp.path(), sandbox.cage == "net");
    auto start = [&](bool held) {
      launch.reset();
      launch.emplace(o, sandbox::bwrap_args(*places, survey), command, held, sandbox.cage == "net", cancel);
    };
    // The landing of the command's layers comes with the overlay launcher; until then the
    // cage only holds the gate while it runs.
    if (writes) at_gate([&] { cage.emplace(*places, data, cancel); });
    start(false);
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
    o.argv.insert(o.argv.end(), {"/bin/sh", "-c", std::string(command)});
  }

  proc::Result r;
  std::string note;
  try {
    r = launch ? launch->wait() : run_child(o, cancel, sandbox.form != Sandbox::Form::plain, false);
  } catch (const std::exception& e) {
    // A launch that failed before bubblewrap made its cage known ran no command: bubblewrap
    // tells before the command starts.
    if (cage && (!launch->end().known() || launch->end().ended(kCageEnd))) cage->finish({}, guard.known);
    throw Error("Команда не запустилась", e);
  }
  bool clean = true;
  if (launch) {
    // The check runs only once nothing of the cage runs any more; where that cannot be seen,
    // it does not run and the folders stay shut (the cage is left unfinished).
    auto& end = launch->end();
    bool known = end.known();
    if (end.ended(kCageEnd)) {
      if (cage) note += cage->finish({}, guard.known);
    } else if (cage) {
      note += known ? fmt::format("\n[Процессы команды в песочнице не закончились за {} секунд: проект не проверен и "
                                  "закрыт для git и команд без песочницы, пока проверка не пройдёт целиком]",
                                  std::chrono::duration_cast<std::chrono::seconds>(kCageEnd).count())
                    : std::string("\n[Песочница не узнала, закончились ли процессы команды: проект не проверен и "
                                  "закрыт для git и команд без песочницы, пока проверка не пройдёт целиком]");
    }
    clean = !cage || cage->clean();
  }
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
