// The browser sign-in of the agent programs: the start, the pasted codes and the two tasks
// that watch a sign-in to its end.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "app/app.h"
#include "base/record.h"
#include "provider/accounts.h"
#include "provider/driver.h"

namespace tovo::account {

using nlohmann::json;

namespace {

constexpr std::string_view late = "Вход не завершён за 10 минут";

// Most bytes of one output line of Claude Code looked at for the page's address.
constexpr size_t out_line = 64 * 1024;

// How long the standard error of an ended Claude Code may still be read after its exit.
constexpr auto err_grace = std::chrono::seconds(2);

// The first piece of the line, cut at white space, that is an https address.
std::optional<std::string> page(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size()) {
      auto ch = utf8_at(line, i);
      if (!is_white(ch.c)) break;
      i += ch.len;
    }
    size_t start = i;
    while (i < line.size()) {
      auto ch = utf8_at(line, i);
      if (is_white(ch.c)) break;
      i += ch.len;
    }
    auto piece = line.substr(start, i - start);
    if (piece.starts_with("https://")) return std::string(piece);
  }
  return std::nullopt;
}

// Reads the stream to its end (or the stop), keeping only its last error_tail bytes: a
// program that fills its standard error is never blocked, and nothing it writes piles up.
void keep_tail(proc::Reader& err, const std::stop_token& stop, Locked<std::string>& tail) {
  StopWaker waker(stop);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(err.fd(), buf, sizeof buf);
    if (n > 0) {
      tail.with([&](std::string& t) {
        t.append(buf, static_cast<size_t>(n));
        if (t.size() > error_tail) t.erase(0, t.size() - error_tail);
      });
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return;
    if (stop.stop_requested()) return;
    pollfd fds[2] = {{err.fd(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
  }
}

// The kept tail as text: a character cut by the start of the tail is dropped; bytes that
// are not UTF-8 anyway give no text.
std::string tail_text(std::string tail) {
  size_t cut = 0;
  while (cut < tail.size() && cut < 3 && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80)
    ++cut;
  tail.erase(0, cut);
  return valid_utf8(tail) ? tail : std::string();
}

std::string last_line(std::string_view text) {
  text = trim(text);
  if (auto nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return std::string(trim(text));
}

// Records the end of a sign-in, when the application is still there.
void ended(const std::weak_ptr<App>& weak, const std::stop_token& cancel,
           const std::optional<std::string>& failure) {
  if (auto app = weak.lock()) finish(*app, cancel, failure);
}

// Waits for Codex's completion notice, the cancel or the deadline.
void watch_codex(const std::weak_ptr<App>& weak, std::optional<agent::Codex> codex,
                 const std::stop_token& cancel, Clock::time_point deadline) {
  std::optional<std::string> failure;
  try {
    auto params = codex->wait("account/login/completed", cancel, deadline);
    if (!params) {
      if (cancel.stop_requested()) return;
      failure = std::string(late);
    } else if (!params->is_object() || params->value("success", json()) != true) {
      failure = record::text_member(*params, "error", "Вход не завершён");
    }
  } catch (const std::exception& e) {
    failure = error_text(e);
  }
  codex.reset();  // the program is gone before the end is told
  ended(weak, cancel, failure);
}

// Watches Claude Code: the page's address from its output, the pasted codes into its
// input, its standard error read all along, its exit, the cancel and the deadline.
void watch_claude(const std::weak_ptr<App>& weak, proc::Child child,
                  const std::shared_ptr<Codes>& codes, const std::stop_token& cancel,
                  Clock::time_point deadline) {
  auto out = child.take_stdout();
  out.cut_lines(out_line);
  auto err = child.take_stderr();
  Locked<std::string> tail;
  std::promise<void> err_done;
  auto err_read = err_done.get_future();
  std::optional<std::string> failure;
  bool record = true;
  {
    auto err_reader = spawn_thread("login-err", [&](std::stop_token stop) {
      keep_tail(err, stop, tail);
      err_done.set_value();
    });
    auto out_reader = spawn_thread("login-out", [&](std::stop_token stop) {
      for (;;) {
        auto line = out.read_line(stop);
        if (line.status != WaitStatus::ready) return;
        auto url = page(line.text);
        if (!url || cancel.stop_requested()) continue;
        auto app = weak.lock();
        if (!app) return;
        app->login.with([&](std::optional<Login>& login) {
          if (login && !login->stop.stop_requested()) login->url = *url;
        });
        app->changed("accounts");
      }
    });
    auto writer = spawn_thread("login-code", [&](std::stop_token stop) {
      while (auto code = codes->recv(stop)) {
        try {
          child.write_stdin(*code + "\n", stop);
        } catch (...) {
          // A program that no longer reads ends by itself; its exit tells how.
        }
      }
    });
    std::optional<proc::Exit> exit;
    bool failed = false;
    try {
      exit = child.wait(cancel, deadline);
    } catch (...) {
      failed = true;
    }
    if (!exit && !failed) {
      if (cancel.stop_requested())
        record = false;
      else
        failure = std::string(late);
    } else {
      // What the program left running goes too, so that its standard error reaches its end.
      child.kill_group();
      err_read.wait_for(err_grace);
      err_reader.request_stop();
      err_reader.join();
      if (failed || !exit->success())
        failure = fmt::format("Вход не завершён. {}",
                              last_line(tail_text(tail.with([](std::string& t) { return t; }))));
    }
    writer.request_stop();
    out_reader.request_stop();
  }
  child = proc::Child();  // killed and reaped before the end is told
  if (record) ended(weak, cancel, failure);
}

// Starts the watch task of the sign-in just recorded; without a task nobody would ever end
// the record, so a failed start takes it out again.
template <class F>
std::jthread watched(App& app, F start) {
  try {
    return start();
  } catch (...) {
    cancel(app);
    throw;
  }
}

}  // namespace

json login(const std::shared_ptr<App>& app, std::string_view id, std::chrono::milliseconds limit) {
  title(id);
  online(app->net->local_only());
  cancel(*app);
  std::stop_source stop;
  auto deadline = Clock::now() + limit;
  auto done = std::make_shared<std::promise<void>>();
  Login record{std::string(id), "", "", stop, nullptr, true, done->get_future().share()};
  std::weak_ptr<App> weak = app;
  std::jthread task;
  json answer;
  if (id == "codex") {
    auto codex = agent::Codex::open(*app);
    json started;
    try {
      started = codex.call("account/login/start", {{"type", "chatgpt"}});
    } catch (const std::exception& e) {
      throw Error("Codex не начал вход", e);
    }
    const auto& url = started.is_object() ? started.value("authUrl", json()) : json();
    if (!url.is_string() || !url.get<std::string>().starts_with("https://"))
      throw Error("Codex не дал адрес страницы входа");
    record.url = url.get<std::string>();
    app->login.with([&](std::optional<Login>& login) { login = record; });
    task = watched(*app, [&] {
      return spawn_thread("login-codex", [weak, codex = std::move(codex),
                                          token = stop.get_token(), deadline, done]() mutable {
        watch_codex(weak, std::optional<agent::Codex>(std::move(codex)), token, deadline);
        done->set_value();
      });
    });
    answer = {{"open", true}, {"url", record.url}};
  } else {
    auto cmd = command(*app, "claude");
    for (const char* a : {"auth", "login", "--claudeai"}) cmd.argv.emplace_back(a);
    proc::Child child;
    try {
      child = proc::spawn(cmd);
    } catch (const std::exception& e) {
      throw Error("Claude Code не запустился", e);
    }
    record.codes = std::make_shared<Codes>();
    app->login.with([&](std::optional<Login>& login) { login = record; });
    task = watched(*app, [&] {
      return spawn_thread("login-claude", [weak, child = std::move(child), codes = record.codes,
                                           token = stop.get_token(), deadline, done]() mutable {
        watch_claude(weak, std::move(child), codes, token, deadline);
        done->set_value();
      });
    });
    answer = {{"open", false}, {"url", ""}};
  }
  task.detach();
  return answer;
}

void code(App& app, std::string_view code) {
  auto trimmed = std::string(trim(code));
  if (trimmed.empty() || trimmed.find_first_of("\r\n") != std::string::npos)
    throw Error("Вставьте код со страницы входа");
  auto codes = app.login.with([](const std::optional<Login>& login) {
    return login ? login->codes : nullptr;
  });
  if (!codes || !codes->send(std::move(trimmed))) throw Error("Вход уже закончился");
}

}  // namespace tovo::account
