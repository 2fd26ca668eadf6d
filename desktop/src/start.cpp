/*
 * Settles a few facts about the process from its environment, its executable path and the user's
 * account entry. Lookups that can fail return an empty optional instead of throwing, so the caller
 * chooses the fallback. The environment reader is passed in as a function, which lets the folder
 * and shell choices run against made-up variables. The longest path is import_path: it picks a
 * shell, runs it with a time limit, cuts PATH out of the printed text and writes it into this
 * process's environment, where later children inherit it.
 */
#include "start.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <glib.h>

extern char** environ;

namespace tovo::desktop {

namespace {

// The home folder: HOME when set, else the account entry's.
std::optional<std::filesystem::path> home_folder(const Getenv& env) {
  // An empty HOME counts as unset, so the account entry is asked next.
  if (const char* home = env("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

bool utf8(std::string_view text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

}  // namespace

std::optional<FinishArgs> finish_args(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[1] != "--finish-update") return std::nullopt;
  return FinishArgs{args[2], args[3]};
}

std::optional<std::filesystem::path> data_folder(const Getenv& env) {
  if (const char* dir = env("TOVO_CODE_DATA")) return std::filesystem::path(dir);
  std::filesystem::path base;
  // A relative value such as "data" is ignored and the home folder is used, so the result does not
  // depend on the working directory.
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (auto home = home_folder(env)) {
    base = *home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "ru.kestrom.tovo-code";
}

// For /opt/app/bin/prog the root is /opt/app, returned only if /opt/app/bundle.json is a regular
// file. The error_code overload turns a failed lookup into false instead of an exception.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable) {
  auto bin = executable.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  auto root = bin.parent_path();
  std::error_code ec;
  if (root.empty() || !std::filesystem::is_regular_file(root / "bundle.json", ec)) return std::nullopt;
  return root;
}

std::optional<std::filesystem::path> own_bundle() {
  std::error_code ec;
  // Resolving the link gives the real executable even when the program was started through a
  // symlink elsewhere, so the "bin" test sees the real folder.
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return bundle_of(exe);
}

std::string login_shell(const Getenv& env) {
  if (const char* shell = env("SHELL"); shell && *shell && utf8(shell)) return shell;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) return pw->pw_shell;
  return "/bin/sh";
}

std::optional<std::string> path_from_output(std::string_view output) {
  if (!utf8(output)) return std::nullopt;
  // Text that start-up files print before the marker is skipped: "hi <</usr/bin:/bin>> bye" gives
  // "/usr/bin:/bin".
  auto open = output.find("<<");
  if (open == std::string_view::npos) return std::nullopt;
  auto rest = output.substr(open + 2);
  auto close = rest.find(">>");
  if (close == std::string_view::npos) return std::nullopt;
  auto path = rest.substr(0, close);
  if (path.find('/') == std::string_view::npos) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> login_path(const std::string& shell, std::chrono::milliseconds limit) {
  int out[2];
  // Non-blocking, so drain can empty the pipe and return while the shell is still running.
  if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  // Keeps descriptors this process holds open from reaching the shell and whatever it starts.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a hang is killed whole
  // The mask, default signals and group set above take effect only through these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string command = "printf '<<%s>>' \"$PATH\"";
  char* argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>("-ilc"), command.data(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, shell.c_str(), &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  // The output is read while the shell runs, so a chatty start-up file cannot fill the pipe
  // and stall the shell until the limit.
  std::string output;
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      auto n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // EOF, nothing more for now, or a read error: keep what was read
    }
  };
  auto start = std::chrono::steady_clock::now();
  bool ended = false;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A waitpid error also ends the loop, since there is no child left to wait for; the output
    // read so far is still used.
    if (r == pid || r < 0) {
      ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() - start > limit) break;
    pollfd p{out[0], POLLIN, 0};
    ::poll(&p, 1, 20);
    drain();
  }
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    return std::nullopt;
  }
  // Collects what the shell wrote between the last read and its exit, which may be the whole
  // answer.
  drain();
  ::close(out[0]);
  return path_from_output(output);
}

void import_path() {
  auto shell = login_shell([](const char* name) { return std::getenv(name); });
  if (auto path = login_path(shell, std::chrono::seconds(3))) ::setenv("PATH", path->c_str(), 1);
}

}  // namespace tovo::desktop
