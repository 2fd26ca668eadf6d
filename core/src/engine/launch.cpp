// Starting llama-server for a model file and waiting until it serves.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/net.h"
#include "engine/engine.h"
#include "store/store.h"

namespace tovo::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Error system_error(int err) { return Error(std::strerror(err)); }

// A port the system considers free on the loopback address right now.
int free_port() {
  // Binding to port 0 makes the system pick a port, and getsockname tells which one. The socket
  // closes on return, which leaves the number for the server to bind.
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw system_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw system_error(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw system_error(errno);
  return ntohs(addr.sin_port);
}

// Waits `pause` or until the stop; whether the stop came.
bool pause_or_stop(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies this local condition variable; only the stop token or the timeout ends the
  // wait. The constant false predicate keeps a spurious wakeup from cutting the pause short.
  return cv.wait_for(lock, stop, pause, [] { return false; }) || stop.stop_requested();
}

std::string exit_text(const proc::Exit& e) {
  return e.signal ? fmt::format("сигнал {}", e.signal) : fmt::format("код выхода {}", e.code);
}

void clear_pid(Store& store) {
  try {
    store.set_setting("engine_pid", "");
  } catch (...) {
    // A stale id is harmless: the next open finds no such server and clears it.
  }
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The log read back after the server exited; bounded, since the server wrote it.
std::string read_log(const fs::path& path) {
  // A log that cannot be read gives an empty text, for which reason has a fallback sentence.
  auto read = read_file(path, 4 << 20);
  return read.error ? std::string() : read.text;
}

struct Launched {
  Running running;
  Served served;
};

// Runs under the engine lock that ensure holds. Picks the context size, starts the server on a
// free port with a fresh key, then polls /health until it answers, exits, times out or is stopped.
// Once the state is "loading", a failure in the try block stops the child, clears the stored id
// and sets the state back to "empty".
Launched launch(Engine& engine, Store& store, const fs::path& data, const Model& model,
                std::stop_token stop, const std::function<void()>& changed,
                std::chrono::milliseconds ready_limit) {
  auto server = find(store, data);
  if (!server)
    throw Error("Движок llama.cpp не найден. Укажите путь к нему или установите в настройках моделей");
  auto fit = check(model.path);
  // The model's own setting can only lower the context: with a fit of 8192, 4096 gives 4096 and
  // 32768 gives 8192.
  uint64_t ctx = model.ctx ? std::min<uint64_t>(fit.ctx, model.ctx) : fit.ctx;
  engine.set_state(State{"loading", model.id, ctx, fit.need}, changed);

  proc::Child child;
  fs::path log;
  try {
    int port = free_port();
    auto key = new_id();
    auto [log_fd, log_path] = tempfile_log();
    log = log_path;
    proc::Options options;
    options.argv = {server->string(), "--host",  "127.0.0.1", "--port",    std::to_string(port),
                    "--ctx-size",     std::to_string(ctx),      "--parallel", "1",
                    "--jinja",        "--offline", "--no-webui", "--model",  model.path};
    // The key goes through the environment because a command line shows up in process listings.
    options.env_changes = {{"LLAMA_API_KEY", key}};
    options.out = proc::Sink::null();
    options.err = proc::Sink::to(log_fd.get());
    try {
      child = proc::spawn(options);
    } catch (const std::exception& e) {
      throw Error("Движок не запустился", e);
    }
    // The child has its own copy of the descriptor; from here the log is reached by path.
    log_fd.reset();
    store.set_setting("engine_pid", std::to_string(child.pid()));

    auto base = fmt::format("http://127.0.0.1:{}", port);
    Net net(false, NetLimits{2s, 2s});
    auto health = net.client(base + "/health");
    auto started = Clock::now();
    for (bool first = true;; first = false) {
      if (!first) {
        if (Clock::now() - started > ready_limit)
          throw Error("Модель не загрузилась за 5 минут. Выберите модель меньше");
        if (pause_or_stop(stop, 250ms)) throw Error("Остановлено", ErrorKind::stopped);
      }
      // A deadline of now makes this a poll. It comes before the health request, so a server that
      // died is reported with its log instead of being asked until the limit.
      if (auto exit = child.wait({}, Clock::now()))
        throw Error(fmt::format("Движок не смог открыть модель ({}). {}", exit_text(*exit),
                                reason(read_log(log))));
      try {
        // A stop that breaks off this request is swallowed by the catch below and noticed by
        // pause_or_stop on the next pass.
        auto r = health.send(Request{}, Sink{}, stop, Clock::now() + 2s);
        if (r.status >= 200 && r.status <= 299) break;
      } catch (...) {
        // Not listening yet, still loading, or slow: the next pass asks again.
      }
    }
    remove_file(log);
    Running running{std::move(child), model.id, base + "/v1", key, ctx};
    engine.set_state(State{"ready", model.id, ctx, fit.need}, changed);
    // Copies url and key before running is moved out on the next line.
    Served served{running.url, running.key, ctx};
    return {std::move(running), std::move(served)};
  } catch (...) {
    // A failed port, log or spawn leaves child as it was constructed, with no process to stop.
    if (child.valid()) {
      stop_child(child);
      remove_file(log);
    }
    clear_pid(store);
    engine.set_state(State{"empty", std::nullopt, 0, 0}, changed);
    throw;
  }
}

}  // namespace

bool Engine::serving(std::string_view model_id) {
  if (!running || running->model_id != model_id) return false;
  try {
    return !running->child.wait({}, Clock::now());
  } catch (...) {
    return false;  // a failing status query counts as exited
  }
}

// Callers queue on the engine lock, so one server starts at a time, and a second caller for the
// same model finds it serving once the first is done. A server for another model, or one that has
// exited, is stopped before the new launch. If launch throws, engine.running is not assigned.
Served ensure(Engine& engine, Store& store, const fs::path& data, const Model& model,
              std::stop_token stop, const std::function<void()>& changed,
              std::chrono::milliseconds ready_limit) {
  auto hold = engine.lock.lock(stop);
  if (!hold) throw Error("Остановлено", ErrorKind::stopped);
  if (engine.serving(model.id)) return Served{engine.running->url, engine.running->key, engine.running->ctx};
  if (engine.running) {
    engine.stop_running();
    clear_pid(store);
  }
  engine.set_state(State{"empty", std::nullopt, 0, 0}, changed);
  auto launched = launch(engine, store, data, model, stop, changed, ready_limit);
  engine.running = std::move(launched.running);
  return launched.served;
}

std::string reason(std::string_view log) {
  std::string lower(log);
  // Changes ASCII letters only, byte for byte, so an offset found in lower is valid in log too.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  if (lower.find("unknown model architecture") != std::string::npos)
    return "Эта версия движка не знает такую архитектуру. Обновите llama.cpp или выберите другую "
           "модель";
  for (const char* memory : {"out of memory", "failed to allocate", "insufficient memory"})
    if (lower.find(memory) != std::string::npos)
      return "Не хватило памяти. Закройте тяжёлые программы или выберите модель меньше";
  std::string_view rest(log);
  std::string_view rest_lower(lower);
  while (!rest.empty()) {
    // Takes lines from the end, so the latest error wins. In "a error\nb\n" it tries the empty
    // tail, then "b", then returns "a error". Both views are cut at the same place to keep their
    // offsets equal.
    auto nl = rest.rfind('\n', rest.size() - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    auto line = rest.substr(start);
    if (rest_lower.substr(start).find("error") != std::string_view::npos)
      return clip(trim(lossy(line)), 300);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
    rest_lower = rest_lower.substr(0, nl);
  }
  return "Причину движок не назвал";
}

std::pair<UniqueFd, fs::path> tempfile_log() {
  auto path = fs::temp_directory_path() / fmt::format("tovo-code-engine-{}.log", new_id());
  UniqueFd fd = create_private(path);
  if (!fd) throw system_error(errno);
  return {std::move(fd), path};
}

}  // namespace tovo::engine
