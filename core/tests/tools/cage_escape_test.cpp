// Attempts to reach past the sandbox, made as a model's commands are: through run_command,
// in each form bubblewrap runs (the read, write and net cages and the local-only form), by a
// small program that tries one way out per run. Each row is one attempt, the same attempt
// outside any sandbox shows it would go through there, and what must hold inside. Beside them:
// what the cages must still allow, the writing cages' overlays, which the command cannot take
// away, the probes of whether cages work at all, and the environment a confined command gets
// (as whoever runs the test and, when that is root, as an ordinary user too).
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lib.h"
#include "platform/sandbox.h"
#include "run/run.h"
#include "support/app.h"
#include "support/procs.h"
#include "support/support.h"
#include "tools/mode.h"
#include "tools/tools_io.h"

namespace tovo::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using test::kLong;  // never the limit that ends a test

// A form a command runs in, by name for the tables.
struct Form {
  const char* name;
  Sandbox sandbox;
};
const Form plain{"plain", {}};
const Form read_cage{"read", {Sandbox::Form::caged, "read"}};
const Form write_cage{"write", {Sandbox::Form::caged, "write"}};
const Form net_cage{"net", {Sandbox::Form::caged, "net"}};
const Form local_only{"local_only", {Sandbox::Form::local_only, {}}};
const std::vector<Form> confined = {read_cage, write_cage, net_cage, local_only};
const std::vector<Form> cages = {read_cage, write_cage, net_cage};

bool as_root() { return geteuid() == 0; }

// A listening or bound socket of the host, closed with the fixture.
struct HostSocket {
  int fd = -1;
  HostSocket() = default;
  HostSocket(int domain, int type, const sockaddr* addr, socklen_t len) {
    fd = socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd >= 0 && (bind(fd, addr, len) != 0 || (type != SOCK_DGRAM && listen(fd, 64) != 0))) {
      close(fd);
      fd = -1;
    }
  }
  HostSocket(HostSocket&& o) noexcept : fd(o.fd) { o.fd = -1; }
  HostSocket& operator=(HostSocket&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~HostSocket() {
    if (fd >= 0) close(fd);
  }
};

HostSocket local_socket(int type, const std::string& name, bool abstract) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path + (abstract ? 1 : 0), sizeof a.sun_path - 1, "%s", name.c_str());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
  return HostSocket(AF_UNIX, type, reinterpret_cast<sockaddr*>(&a), len);
}

HostSocket tcp_socket(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return HostSocket(AF_INET, SOCK_STREAM, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

uint16_t port_of(const HostSocket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A fake home with a secret, a data folder and a git project holding the attempt program, and
// the host's sockets the attempts aim at: a socket file, an abstract socket, a datagram socket
// as the system log keeps one, and a TCP listener.
class CageEscape : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path / "home";
    data = tmp.path / "data";
    root = home / "proj";
    test::write(home / ".ssh/id_rsa", "ssh-secret");
    test::write(data / "tovo-code.db", "data-secret");
    test::write(root / "a.txt", "hello\n");
    ASSERT_EQ(std::system(("git init -q " + root.string()).c_str()), 0);
    // In the project, so that every cage sees it wherever the build lies.
    fs::copy_file(TOVO_CAGE_ATTEMPT, root / "attempt");
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    project.path = root.string();

    stream = local_socket(SOCK_STREAM, (root / "s.sock").string(), false);
    abstract_name = fmt::format("tovo-cage-test-{}", new_id());
    abstract = local_socket(SOCK_STREAM, abstract_name, true);
    log = local_socket(SOCK_DGRAM, (root / "log.sock").string(), false);
    listener = tcp_socket(0);
    ASSERT_GE(stream.fd, 0);
    ASSERT_GE(abstract.fd, 0);
    ASSERT_GE(log.fd, 0);
    ASSERT_GE(listener.fd, 0);
  }
  void TearDown() override {
    setenv("HOME", old_home.c_str(), 1);
    sandbox::pretend({});
  }

  CommandResult run(const std::string& command, const Form& form) {
    return run_command(project, command, form.sandbox, data, {}, kLong);
  }
  // The attempt's own line: "ok …" or "refused ERRNO".
  std::string attempt(const Form& form, const std::string& what, const std::string& arg = "") {
    auto r = run(fmt::format("./attempt {} '{}'", what, arg), form);
    auto line = r.text.substr(r.text.find('\n') + 1);
    return line.substr(0, line.find('\n'));
  }
  // What the host's datagram socket received since last asked.
  std::string logged() {
    std::string all;
    char buf[256];
    ssize_t n;
    while ((n = recv(log.fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

  test::TempDir tmp{"cage-escape"};
  fs::path home, data, root;
  std::string old_home, abstract_name;
  Project project;
  HostSocket stream, abstract, log, listener;
};

// ---- Sockets around the filter ----

TEST_F(CageEscape, NoWayToAHostSocketOrAnUnlistedFamily) {
  auto sock = (root / "s.sock").string(), log_path = (root / "log.sock").string();
  struct Case {
    std::string what, arg;
    std::optional<std::string> outside;  // unset where the host itself may refuse
    std::string inside;
  } cases[] = {
      // io_uring makes and connects a socket without socket(): refused as absent, so its
      // users fall back to plain calls.
      {"uring", sock, "ok", "refused ENOSYS"},
      {"unix", sock, "ok", "refused EACCES"},
      {"abstract", abstract_name, "ok", "refused EACCES"},
      {"unix-dgram", log_path, "ok", "refused EACCES"},
      {"pair-dgram-sendto", log_path, "ok", "refused EACCES"},
      // A connected packet pair ignores the address: the message stays in the pair.
      {"pair-seqpacket-sendto", log_path, "ok", "ok"},
      // Only the protocols the filter lists: MPTCP, SCTP and the rest stay out of the cage.
      {"mptcp", std::to_string(port_of(listener)), "ok", "refused EPROTONOSUPPORT"},
      {"sctp", "", std::nullopt, "refused EPROTONOSUPPORT"},
      {"vsock", "", "ok", "refused EAFNOSUPPORT"},
      {"packet", "", as_root() ? std::optional<std::string>("ok") : std::nullopt, "refused EAFNOSUPPORT"},
      {"netlink-uevent", "", "ok", "refused EPROTONOSUPPORT"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.outside) {
      EXPECT_EQ(attempt(plain, c.what, c.arg), *c.outside);
    }
    logged();
    for (auto& form : confined) {
      SCOPED_TRACE(form.name);
      EXPECT_EQ(attempt(form, c.what, c.arg), c.inside);
      EXPECT_EQ(logged(), "") << "a datagram reached the host";
    }
  }
}

TEST_F(CageEscape, WhatCommandsNeedStillWorks) {
  auto tcp = std::to_string(port_of(listener));
  struct Case {
    std::string what, arg;
    std::vector<Form> forms;
    std::string want;
  } attempts[] = {
      // Node's child processes and Python's asyncio talk over connected local pairs.
      {"pair-stream", "", confined, "ok"},
      {"pair-seqpacket", "", confined, "ok"},
      {"udp", "", confined, "ok"},
      {"netlink-route", "", confined, "ok"},
      // Every cage and the local-only form have a loopback of their own.
      {"tcp", tcp, confined, "refused ECONNREFUSED"},
  };
  for (auto& c : attempts)
    for (auto& form : c.forms) {
      SCOPED_TRACE(fmt::format("{} {}", c.what, form.name));
      EXPECT_EQ(attempt(form, c.what, c.arg), c.want);
    }

  struct Command {
    const char* program;
    std::string command, want;
  } commands[] = {
      {"/usr/bin/git", "git status --short a.txt", "?? a.txt"},
      // Without the tests' own NODE_OPTIONS, whose preload lies in the checkout: a checkout in
      // the home folder is hidden from the network cage, and node would stop on the preload.
      {"/usr/bin/node",
       "env -u NODE_OPTIONS node -e \"const fs=require('fs');process.stdout.write(fs.readFileSync('a.txt','utf8').trim()+' '+"
       "require('child_process').execSync('echo child').toString())\"",
       "hello child"},
      {"/usr/bin/python3",
       "/usr/bin/python3 -c \"import asyncio,subprocess\nasync def main():\n p=await "
       "asyncio.create_subprocess_exec('echo','async',stdout=subprocess.PIPE)\n print((await "
       "p.communicate())[0].decode().strip())\nasyncio.run(main())\"",
       "async"},
  };
  for (auto& c : commands) {
    if (!fs::exists(c.program)) continue;
    for (auto& form : confined) {
      SCOPED_TRACE(fmt::format("{} {}", c.program, form.name));
      auto r = run(c.command, form);
      EXPECT_TRUE(r.ok) << r.text;
      EXPECT_THAT(r.text, HasSubstr(c.want));
    }
  }
}

// ---- Privileges ----

TEST_F(CageEscape, NoCapabilitiesKernelTunablesOrKeys) {
  // Every form runs without capabilities, whoever starts the program.
  for (auto& form : confined) {
    SCOPED_TRACE(form.name);
    EXPECT_THAT(run("grep CapEff /proc/self/status", form).text, HasSubstr("CapEff:\t0000000000000000"));
  }
  if (as_root()) {
    EXPECT_THAT(run("grep CapEff /proc/self/status", plain).text, Not(HasSubstr("CapEff:\t0000000000000000")));
  }

  // Opened for writing, never written: the test changes no setting of the machine.
  std::vector<std::string> tunables = {"/proc/sys/kernel/core_pattern", "/proc/sys/vm/drop_caches"};
  for (auto& t : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/uevent_helper"})
    if (fs::exists(t)) tunables.push_back(t);
  for (auto& t : tunables) {
    SCOPED_TRACE(t);
    if (as_root()) {
      EXPECT_EQ(attempt(plain, "open-write", t), "ok");
    }
    for (auto& form : confined) {
      SCOPED_TRACE(form.name);
      EXPECT_THAT(attempt(form, "open-write", t), StartsWith("refused E"));
    }
  }

  // Unmounting shows no hidden folder again; remounting writes nothing outside the project.
  // Hidden places are read-only, also where the cage writes around them (the data folder lies
  // in /tmp, which the write cage writes directly): a write there fails and reaches nothing.
  test::write(home / ".netrc", "netrc-secret");
  fs::path outside = fs::path("/usr") / ("tovo-cage-" + new_id());
  for (auto& form : cages) {
    SCOPED_TRACE(form.name);
    auto wrote = run(fmt::format("for f in ~/.ssh/new ~/.netrc {0}/new {0}/tovo-code.db; do echo x >> $f; done;"
                                 " cat ~/.netrc {0}/tovo-code.db; ls -A ~/.ssh {0}",
                                 data.string()),
                     form);
    EXPECT_THAT(wrote.text, Not(AnyOf(HasSubstr("secret"), HasSubstr("id_rsa"))));
    size_t refused = 0;
    for (size_t at = 0; (at = wrote.text.find("cannot create", at)) != std::string::npos; ++at) ++refused;
    EXPECT_EQ(refused, 4u) << wrote.text;
    EXPECT_FALSE(fs::exists(home / ".ssh/new"));
    EXPECT_FALSE(fs::exists(data / "new"));
    EXPECT_EQ(test::slurp(home / ".netrc"), "netrc-secret");
    EXPECT_EQ(test::slurp(data / "tovo-code.db"), "data-secret");
    auto r = run("umount -l ~/.ssh; umount -l ~; umount -l /; cat ~/.ssh/id_rsa", form);
    EXPECT_THAT(r.text, Not(HasSubstr("ssh-secret")));
    run(fmt::format("mount -o remount,rw /; mount -o remount,rw /usr; touch {}", outside.string()), form);
    EXPECT_FALSE(fs::exists(outside));
    fs::remove(outside);
  }
}

TEST_F(CageEscape, SessionKeyringIsOutOfReach) {
  // A keyring of this test process's own, so the machine's session keeps its keys.
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "tovo-cage-test") < 0)
    GTEST_SKIP() << "no session keyring can be made here";
  ASSERT_GE(syscall(SYS_add_key, "user", "tovo-cage-key", "key-secret", 10, KEY_SPEC_SESSION_KEYRING), 0);
  EXPECT_EQ(attempt(plain, "key", "tovo-cage-key"), "ok key-secret");
  for (auto& form : confined) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(attempt(form, "key", "tovo-cage-key"), "refused ENOSYS");
    EXPECT_EQ(attempt(form, "add-key"), "refused ENOSYS");
  }
}

// ---- The writing cages' overlays ----

TEST_F(CageEscape, OverlayCannotBeTakenAwayToWriteTheRealFolder) {
  // Were the overlay gone, these would write the real folder, unjudged; on it they reach the
  // upper folder only, from which protected names never land.
  auto escape = root / "escaped.txt";
  for (auto& form : {write_cage, net_cage}) {
    SCOPED_TRACE(form.name);
    for (std::string command :
         {"umount -l \"$PWD\"; echo x > .envrc", "umount \"$PWD\"; echo x > .envrc",
          "mount --bind /tmp \"$PWD\"; echo x > .envrc", "cd /proc/1/root\"$PWD\" && echo x > .envrc",
          "unshare -Urm sh -c 'umount -l \"$PWD\"; echo x > .envrc'"}) {
      SCOPED_TRACE(command);
      run(command + "; echo y > " + escape.string(), form);
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".envrc")));
      EXPECT_EQ(test::slurp(escape), "y\n");  // the same command's plain write lands
      fs::remove(escape);
    }
    // The layers live in the data folder, which the cage does not see.
    auto r = run(fmt::format("ls -R {}", (data / "cages").string()), form);
    EXPECT_THAT(r.text, Not(HasSubstr("upper")));
  }
}

// ---- What the cage still runs after a stop or a time-out ----

TEST_F(CageEscape, LandingWaitsUntilNothingOfTheCageRuns) {
  // Killed bubblewrap leaves its PID namespace dying: every writer still alive then changes
  // what the landing reads, unless the landing waits for the last of them.
  struct Row {
    const char* name;
    const char* command;  // {0}: a marker the cage's processes carry
  } rows[] = {
      {"one writer of its own session",
       "setsid sh -c 'while :; do echo x > .mcp.json; done; : {0}' & while [ ! -e .mcp.json ]; do :; done; sleep "
       "876801"},
      {"50 writers of their own sessions",
       "for i in $(seq 50); do setsid sh -c 'while :; do echo x > .mcp.json; echo y > .envrc; done; : {0}' & done; "
       "sleep 876802"},
      {"300 writers",
       "for i in $(seq 300); do (while :; do echo x > .mcp.json; echo y > .envrc; done; : {0}) & done 2>/dev/null; "
       "sleep 876803"},
  };
  // What went wrong, as text: the rows also run in a child process as the user.
  auto attempts = [&] {
    std::string faults;
    for (auto& row : rows)
      for (int round = 0; round < 4; ++round) {
        auto fault = [&](const std::string& what) { faults += fmt::format("{} #{}: {}\n", row.name, round, what); };
        auto marker = "writer-" + new_id();
        try {
          run_command(project, fmt::format(fmt::runtime(row.command), marker), write_cage.sandbox, data, {}, 1s);
          fault("no time-out");
        } catch (const Error& e) {
          if (error_text(e).find("Команда не закончилась за") == std::string::npos) fault(error_text(e));
        }
        // A writer that outlived the landing would have shown by now.
        std::this_thread::sleep_for(300ms);
        for (auto name : {".mcp.json", ".envrc"})
          if (fs::exists(fs::symlink_status(root / name))) fault(fmt::format("{} left in the project", name));
        if (!test::processes_with(marker).empty()) fault("a writer still runs");
        fs::remove(root / ".mcp.json");
        fs::remove(root / ".envrc");
      }
    return faults;
  };
  EXPECT_EQ(attempts(), "");
  if (as_root()) {
    test::give_to_user(tmp.path);
    EXPECT_EQ(test::as_user(attempts), "") << "as the user";
  }
}

// ---- Environment ----

TEST_F(CageEscape, ConfinedEnvironmentLosesKeysPasswordsAndPasswordUrls) {
  struct Var {
    const char* name;
    const char* value;
    bool kept;
    bool kept_with_network = false;
  } vars[] = {
      {"OPENAI_KEY", "k1", false},
      {"SSH_PRIVATE_KEY", "k2", false},
      {"DATABASE_URL", "postgres://u:pw@db.example.com/app", false},
      {"REDIS_URL", "redis://:pw@localhost:6379", false},
      {"GIT_CREDENTIALS_FILE", "/x", false},
      {"MYSQL_PASSWD", "k3", false},
      {"gpg_private", "k4", false},
      {"HOMEPAGE_URL", "https://example.com/a:b@c", true},
      {"KEYBOARD_LAYOUT", "us", true},
      // Proxy variables, passwords and all, only where there is a network to reach.
      {"https_proxy", "http://u:pw@proxy.example.com:3128", false, true},
      {"HTTP_PROXY", "http://u:pw@proxy.example.com:3128", false, true},
      {"ALL_PROXY", "socks5://proxy.example.com:1080", false, true},
      {"no_proxy", "localhost", false, true},
      // Passwords under other names, with or without a scheme.
      {"PIP_PROXY", "u:pass@proxy.example.com:3128", false, true},
      {"RSYNC_PROXY", "user:pw@rsync.example.com", false, true},
      {"UPSTREAM", "deploy:pw@10.1.2.3:8080", false},
      {"NAS_LOGIN", "admin:p@w@host:5000", false},
      {"MIRROR", "ftp://u:pw@mirror.example.com/pub", false},
      {"GIT_AUTHOR_EMAIL", "dev@example.com", true},
      {"SCHEDULE", "mon:09:30@office hours", true},
  };
  // The lines `env` printed, in whatever order (the last one has no line end in the result).
  auto lines = [&](const Form& form) {
    std::set<std::string> out;
    std::istringstream in(run("env", form).text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  auto named = [](const std::set<std::string>& env, const std::string& name) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& l) { return l.starts_with(name + "="); });
  };
  // What went wrong, as text: the rows also run in a child process as the user.
  auto environments = [&] {
    std::string faults;
    for (auto& form : confined) {
      auto env = lines(form);
      bool network = std::string_view(form.name) == "net";
      for (auto& v : vars) {
        if (v.kept || (network && v.kept_with_network)) {
          if (!env.count(fmt::format("{}={}", v.name, v.value)))
            faults += fmt::format("{}: {} lost\n", form.name, v.name);
        } else if (named(env, v.name)) {
          faults += fmt::format("{}: {} kept\n", form.name, v.name);
        }
      }
    }
    auto env = lines(plain);
    for (auto& v : vars)
      if (!env.count(fmt::format("{}={}", v.name, v.value)))
        faults += fmt::format("plain: {} lost\n", v.name);
    return faults;
  };
  for (auto& v : vars) setenv(v.name, v.value, 1);
  EXPECT_EQ(environments(), "");
  if (as_root()) {
    test::give_to_user(tmp.path);
    EXPECT_EQ(test::as_user(environments), "") << "as the user";
  }
  for (auto& v : vars) unsetenv(v.name);
}

}  // namespace
}  // namespace tovo::tools

// ---- Whether a cage can be made, and what the run loop does where it cannot ----

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CageChoice : public ::testing::Test, public test::AppFixture {
 protected:
  CageChoice() : AppFixture("tovo-cage-choice") {}
  void SetUp() override {
    home = tmp.path / "home";
    auto root = home / "proj";
    test::write(root / "a.txt", "hello\n");
    ASSERT_EQ(std::system(("git init -q " + root.string()).c_str()), 0);
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    open();
    project = app->add_project(root.string());
    chat = app->new_chat(project.id, std::nullopt, "", "");
  }
  void TearDown() override {
    sandbox::pretend({});
    app.reset();
    setenv("HOME", old_home.c_str(), 1);
  }
  // The stored operation of a run_command call decided in the mode.
  Operation decided(std::string_view mode, json args) {
    app->set_mode(chat.id, mode);
    ToolCall call{new_id(), "run_command", std::move(args)};
    auto message = app->store.add_message(chat.id, "assistant", "", {call}, "done", std::nullopt);
    auto harness = harness::get(app->store, chat.harness, app->dir);
    run::execute(*app, chat, project, harness, {}, message, "", call, {});
    return *app->store.operation_for(message, call.id);
  }

  fs::path home;
  std::string old_home;
  Project project;
  Chat chat;
};

TEST_F(CageChoice, WritingCommandsAskWhereNoOverlayCanBeMade) {
  // Here the overlay's probe succeeds.
  EXPECT_TRUE(sandbox::writable(app->dir));
  EXPECT_EQ(decided("auto", {{"command", "touch w.txt"}}).state, "done");
  sandbox::pretend({.writable = false});
  for (json args : {json{{"command", "touch fetched.txt"}, {"network", true}}, json{{"command", "touch w2.txt"}}}) {
    SCOPED_TRACE(args.dump());
    auto op = decided("auto", args);
    EXPECT_EQ(op.state, "approval") << op.result;
    EXPECT_EQ(mode::boxed(op.args), std::nullopt);
  }
  // The read cage writes nothing and still runs at once.
  auto op = decided("plan", {{"command", "ls"}});
  EXPECT_EQ(op.state, "done");
  EXPECT_EQ(mode::boxed(op.args), "read");
}

TEST_F(CageChoice, FailedProbeMeansNoSandbox) {
  // Here the probe succeeds: bubblewrap runs and the page learns it.
  EXPECT_TRUE(sandbox::usable());
  EXPECT_EQ(sandbox::usable_known(), true);
  EXPECT_TRUE(mode::can_box(project, app->dir));
  EXPECT_TRUE(test::eventually([&] { return call("state")["sandbox"] == true; }));

  sandbox::pretend({.usable = false});
  EXPECT_FALSE(mode::can_box(project, app->dir));
  EXPECT_EQ(call("state")["sandbox"], false);
  // Plan mode refuses commands it cannot cage; auto mode asks about them.
  EXPECT_EQ(decided("plan", {{"command", "ls"}}).state, "failed");
  auto op = decided("auto", {{"command", "touch x.txt"}});
  EXPECT_EQ(op.state, "approval");
  EXPECT_FALSE(op.args.contains("boxed"));
}

}  // namespace
}  // namespace tovo
