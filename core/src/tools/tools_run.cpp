// The shell command runner: a model's command line under /bin/sh in the project's folder,
// plain, without network, or in a bubblewrap cage.
#include "tools/tools_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/proc.h"
#include "base/sync.h"
#include "platform/sandbox.h"
#include "tools/caches.h"
#include "tools/command.h"
#include "tools/guard.h"
#include "tools/land.h"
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

// How long the landing after a caged command waits for the cage's last process to end.
// Killed, they end at once; only what the kernel itself holds up (a write to a stuck disk)
// takes longer, and then nothing lands.
constexpr auto kCageEnd = std::chrono::seconds(10);

// The end of everything a cage ran. bubblewrap's own end does not tell it: killed after a stop
// or a time-out, bubblewrap is gone while its PID namespace is still being emptied, and a
// writer there may still change what the landing reads. bubblewrap writes the pid of the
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
  // Once bubblewrap has ended: whether it named the cage's first process at all. It does so
  // before the command starts, so a cage that never told ran no command.
  bool told() {
    settle();
    return told_;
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
    told_ = true;
    size_t i = at + key.size();
    while (i < text.size() && text[i] == ' ') ++i;
    size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == text.size() && !whole) return false;  // more digits may follow
    if (i == digits || i - digits > 9) return true;  // not a pid: the cage's end stays unknown
    auto pid = static_cast<pid_t>(std::stol(text.substr(digits, i - digits)));
    if (pid <= 1) return true;
    int fd = cage_pidfd_open ? cage_pidfd_open(pid) : static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      pidfd_.reset(fd);
      known_ = true;
    } else {
      // Reaped: its namespace has ended. Any other failure (no descriptor or memory left)
      // leaves the end unknown, and then nothing lands.
      known_ = errno == ESRCH;
    }
    return true;
  }

  UniqueFd read_, write_, pidfd_;
  bool known_ = false;  // written by the reader, read after it has been joined
  bool told_ = false;   // the same
  std::jthread reader_;
};

// Runs the child, confined on a thread of its own when bubblewrap runs it: the confinement
// stays with that thread and what it starts, never with the caller's thread.
proc::Result run_child(const proc::Options& options, std::stop_token cancel, bool confined) {
  if (!confined) return proc::run(options, cancel);
  proc::Result result;
  sandbox::run_confined([&] { result = proc::run(options, cancel); });
  return result;
}

// bubblewrap running a caged command on a thread of its own, in the namespaces of the write
// cage's CageEntry or started through the helper for the net cage; `resolver` is the text of
// the net cage's /etc/resolv.conf.
class Launch {
 public:
  Launch(proc::Options o, const std::vector<std::string>& args, std::string_view command,
         const std::optional<std::string>& resolver, const std::vector<int>& more_fds, std::stop_token cancel)
      : relay_(std::move(cancel), Relay{&own_}) {
    o.argv.insert(o.argv.end(), {kBwrap, "--info-fd", "3"});
    o.pass_fds = {end_.fd()};
    if (resolver) {
      // Read by bubblewrap before the command starts: far less than a pipe holds.
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0)
        throw Error("Команда не запустилась", std::error_code(errno, std::system_category()).message());
      UniqueFd in(fds[0]), out(fds[1]);
      if (::write(out.get(), resolver->data(), resolver->size()) != static_cast<ssize_t>(resolver->size()))
        throw Error("Команда не запустилась", std::error_code(errno, std::system_category()).message());
      resolver_ = std::move(in);
      o.pass_fds.push_back(resolver_.get());
    }
    o.pass_fds.insert(o.pass_fds.end(), more_fds.begin(), more_fds.end());
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.argv.insert(o.argv.end(), {"/bin/sh", "-c", std::string(command)});
    thread_ = spawn_thread("cage", [this, o = std::move(o)] {
      try {
        result_ = run_child(o, own_.get_token(), true);
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  }
  ~Launch() {
    if (!thread_.joinable()) return;
    own_.request_stop();
    thread_.join();
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  CageEnd& end() { return end_; }

  // Waits for bubblewrap's end: what it ran, or why it could not start.
  proc::Result wait() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    return std::move(result_);
  }

 private:
  struct Relay {
    std::stop_source* own;
    void operator()() const { own->request_stop(); }
  };
  std::stop_source own_;
  std::stop_callback<Relay> relay_;
  CageEnd end_;
  UniqueFd resolver_;
  proc::Result result_;
  std::exception_ptr error_;
  std::jthread thread_;
};

// The folders a writing cage writes through overlays: the project's roots and the git folders
// serving them, each only once, none inside another (its folder's overlay holds it).
std::vector<fs::path> overlaid(const sandbox::Places& places) {
  std::vector<fs::path> all;
  for (auto* list : {&places.roots, &places.git})
    for (auto& p : *list)
      if (auto e = sandbox::look(p.path); e && e->folder) all.push_back(e->path);
  std::vector<fs::path> out;
  for (auto& f : all)
    if (std::none_of(all.begin(), all.end(), [&](auto& g) { return g != f && within(f, g); }) &&
        std::find(out.begin(), out.end(), f) == out.end())
      out.push_back(f);
  return out;
}

// The net cage's name servers, from the host's /etc/resolv.conf (missing: none beside pasta's).
std::string host_resolver() {
  auto host = tovo::read_file("/etc/resolv.conf", 64 * 1024);
  return sandbox::resolver(host.error ? std::string() : host.text);
}

}  // namespace

Sandbox Sandbox::choose(const std::optional<std::string>& cage, bool local_only) {
  if (!cage) return {local_only ? Form::local_only : Form::plain, {}, local_only};
  if (local_only && *cage == "net") return {Form::caged, "write", true};
  return {Form::caged, *cage, local_only};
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

std::function<int(pid_t)> cage_pidfd_open;

CommandResult run_command(const Project& project, std::string_view command, const Sandbox& sandbox,
                          const fs::path& data, std::stop_token cancel, std::chrono::milliseconds limit,
                          const guard::Options& guard) {
  // The system would end the command at a NUL byte and run less than was asked for.
  if (command.find('\0') != std::string_view::npos)
    throw Error("Команда не запустилась", std::string("В команде есть нулевой байт"));
  // A pull in a writing cage: its fetch from the project's own remote needs the network and
  // writes only git's data, so it runs outside; what would write the work tree runs caged.
  // Under the local-only switch the fetch stays offline as any command outside a cage does,
  // and where it fails the pull fails.
  if (sandbox.form == Sandbox::Form::caged && sandbox.cage != "read")
    if (auto pull = mode::split_pull(project, command)) {
      Sandbox outside{sandbox.local_only ? Sandbox::Form::local_only : Sandbox::Form::plain, {}, sandbox.local_only};
      auto fetched = run_command(project, pull->fetch, outside, data, cancel, limit, guard);
      if (!fetched.ok) return fetched;
      auto merged = run_command(project, pull->merge, sandbox, data, cancel, limit, guard);
      // One result: the merge's exit code, then both outputs.
      auto output = [](const std::string& text) { return text.substr(text.find('\n') + 1); };
      auto head = merged.text.substr(0, merged.text.find('\n') + 1);
      merged.text = head + clip(trim(output(fetched.text) + "\n" + output(merged.text)), kResultClip);
      return merged;
    }
  proc::Options o;
  o.cwd = project.path;
  o.time_limit = limit;
  o.output_limit = kKeptPerStream;

  Temp temp;
  bool caged = sandbox.form == Sandbox::Form::caged;
  bool writes = caged && sandbox.cage != "read";
  bool net = caged && sandbox.cage == "net";
  std::optional<sandbox::Places> places;
  std::optional<guard::Cage> cage;
  std::optional<land::Layers> layers;
  std::optional<land::Layers> cache_layers;  // the net cage's package caches
  std::optional<guard::Use> use;
  // After a net command, whatever its end, the next one's network is made in the background.
  struct NextSpare {
    bool net;
    ~NextSpare() {
      if (net) sandbox::make_net_spare();
    }
  } next_spare{net};
  // The network made ahead of need, when one is ready: it outlives the command's launch.
  std::unique_ptr<sandbox::NetSpare> spare;
  UniqueFd spare_user, spare_net;
  // The write cage's namespaces, which its process enters itself: they outlive its launch.
  std::optional<sandbox::CageEntry> entry;
  std::optional<Launch> launch;
  // The gate's refusals: a stop while waiting stays a stop; anything else means the command
  // never ran.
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
    auto survey = sandbox::survey(*places, home, data);
    o.env = sandbox_environment(temp.path(), net);
    proc::Options launched = o;
    auto args = writes ? sandbox::cage_args(*places, survey) : sandbox::CageArgs{{}, sandbox::bwrap_args(*places, survey)};
    if (writes) {
      // The gate is held from before the command until its landing is done: the program's own
      // git never reads a folder half landed.
      at_gate([&] { cage.emplace(*places, data, cancel); });
      auto folders = overlaid(*places);
      layers.emplace(data, folders);
      std::vector<sandbox::Overlay> overlays;
      for (auto& l : layers->layers()) overlays.push_back({l.real, l.upper, l.work});
      if (net) {
        // The caches are overlays too: what lands of them is only checked content (caches.h),
        // and a cache no overlay covers stays read-only.
        std::error_code ec;
        auto mounts = caches::mounts(places->caches, folders, fs::canonical(data, ec));
        places->caches = mounts.writable;
        cache_layers.emplace(data, mounts.overlaid);
        for (auto& l : cache_layers->layers()) overlays.push_back({l.real, l.upper, l.work});
      }
      if (!net) {
        entry.emplace(std::move(overlays), args.hides);
        entry->give(launched);
      } else {
        if ((spare = sandbox::take_net_spare()) && !spare->open(spare_user, spare_net)) spare.reset();
        launched.argv = sandbox::helper_args(overlays, args.hides, true, spare != nullptr);
      }
    }
    std::vector<int> spare_fds;
    if (spare) spare_fds = {spare_user.get(), spare_net.get()};
    launch.emplace(std::move(launched), args.bwrap, command,
                   net ? std::optional(host_resolver()) : std::nullopt, spare_fds, cancel);
  } else {
    // A writing cage in the same folders may be landing what it wrote.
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
    // What runs here without asking (git fetch) never takes a folder a command made a bare
    // repository for its repository: git would obey that folder's configuration.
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
    r = launch ? launch->wait() : run_child(o, cancel, sandbox.form != Sandbox::Form::plain);
  } catch (const std::exception& e) {
    // Nothing lands from a cage that could not start: its layers go with everything in them.
    throw Error("Команда не запустилась", e);
  }
  bool clean = true;
  if (layers) {
    // The landing runs only once nothing of the cage runs any more; where that cannot be seen,
    // nothing lands and what the command wrote is kept under refused/. bubblewrap tells the
    // cage's first process before the command starts: a cage that never told ran no command
    // and wrote nothing, and its empty layers simply go.
    auto& end = launch->end();
    bool known = end.known();
    if (end.ended(kCageEnd)) {
      note += cage->finish(layers->layers(), guard.known);
      clean = cage->clean();
      // What does not land of the caches is no loss: the user's tools download it again.
      if (cache_layers) {
        auto landed = caches::land(cache_layers->layers(), mode::home().value_or(fs::path()));
        if (!landed.failed.empty())
          note += fmt::format("\n[Песочница не смогла перенести в кэш пакетов: {}]", fmt::join(landed.failed, ", "));
      }
    } else if (end.told()) {
      // Nothing lands, and nothing is thrown away either.
      clean = false;
      auto kept = layers->keep_all(data);
      auto where = kept.empty() ? std::string() : fmt::format("; оно сохранено в {}", kept.string());
      if (known)
        note += fmt::format("\n[Процессы команды в песочнице не закончились за {} секунд: ничего из того, что она "
                            "записала, не перенесено в проект{}]",
                            std::chrono::duration_cast<std::chrono::seconds>(kCageEnd).count(), where);
      else
        note += fmt::format("\n[Не удалось проследить за окончанием процессов команды в песочнице: ничего из "
                            "того, что она записала, не перенесено в проект{}]",
                            where);
    }
  }
  layers.reset();
  cache_layers.reset();
  cage.reset();
  use.reset();
  // Where the sweep could not see everything stopped, the note must not say it was.
  if (r.cut_off)
    note += r.uncaught ? "\n[Команда завершила или остановила процесс, который следил за ней: не всё, что она "
                         "запустила, удалось остановить, часть может работать дальше]"
                       : "\n[Команда завершила или остановила процесс, который следил за ней: всё, что она "
                         "запустила, остановлено]";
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
