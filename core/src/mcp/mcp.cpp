// The MCP client: JSON-RPC requests and their answers, the handshake, tool calls, and the
// two transports (a child process's standard streams; streamable HTTP, also over a local
// socket).
#include "mcp/mcp.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/net.h"
#include "base/proc.h"
#include "base/record.h"
#include "base/sync.h"
#include "base/version.h"
#include "provider/provider.h"

namespace tovo::mcp {

using nlohmann::json;

Error lost(std::string text) { return Error(std::move(text), ErrorKind::lost); }

bool is_lost(const std::exception& e) {
  auto* error = dynamic_cast<const Error*>(&e);
  return error && error->kind() == ErrorKind::lost;
}

namespace {

Error stopped() { return Error("Остановлено", ErrorKind::stopped); }

bool is_stop(const std::exception& e) {
  auto* error = dynamic_cast<const Error*>(&e);
  return error && error->kind() == ErrorKind::stopped;
}

// A wait ends as a stop either on the caller's stop or at its deadline: without the
// caller's, the time ran out.
bool timed_out(const std::exception& e, const std::stop_token& stop) {
  return is_stop(e) && !stop.stop_requested();
}

// Messages go out as compact JSON; keys are sorted by the JSON type itself.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The id of an answer: a non-negative integer "id" on a message without "method" (a
// message with "method" is the server's own request or notification).
std::optional<uint64_t> answer_id(const json& message) {
  if (!message.is_object() || message.contains("method")) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<uint64_t>();
  if (id->is_number_integer() && id->get<int64_t>() >= 0)
    return static_cast<uint64_t>(id->get<int64_t>());
  return std::nullopt;
}

// The largest answer read from a server: one line of a program's output or one JSON body
// (events of a stream have the same bound, Sse's own). Far above any real tool's answer;
// a server sending more is broken or hostile, and reading on would only swell our memory.
constexpr size_t answer_limit = 32 * 1024 * 1024;

}  // namespace

// ---- Transports -----------------------------------------------------------------------

namespace {

// Waiters for answers on a stdio connection, shared with its reader thread.
struct Pending {
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<Oneshot<json>>> waiters;  // guarded by mu
  bool ended = false;  // the server's output ended: nothing will answer any more
};

// A child process speaking one JSON message per line.
struct Stdio {
  proc::Child child;
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  StopLock writing;  // one message at a time, whole
  // A write was cut off part-way: the program's input holds half a message, which would
  // swallow the next one. Set and read under `writing`; never cleared.
  std::atomic<bool> torn{false};
  std::jthread reader;  // last: stopped and joined before the child is killed
};

// Streamable HTTP, directly or over a local socket.
struct HttpWay {
  HttpWay(std::shared_ptr<const Net> n, std::string u, std::optional<std::string> t,
          std::optional<std::string> s)
      : net(std::move(n)), url(std::move(u)), token(std::move(t)), socket(std::move(s)) {}

  std::shared_ptr<const Net> net;
  std::string url;
  std::optional<std::string> token;
  std::optional<std::string> socket;  // the local socket every request goes through
  std::mutex mu;
  std::optional<std::string> session;  // guarded by mu: the last "mcp-session-id" received
};

// The reader thread of a stdio connection: hands each answer to its waiter; skips lines
// that are not JSON (servers that log to their output), the server's own requests and
// notifications, and answers nobody waits for. At the end of the output every waiter
// learns that no answer will come.
void read_answers(proc::Reader out, std::shared_ptr<Pending> pending, std::stop_token stop) {
  try {
    for (;;) {
      auto line = out.read_line(stop);
      if (line.status != WaitStatus::ready) break;
      auto message = record::outside(line.text);
      if (message.is_discarded()) continue;
      auto id = answer_id(message);
      if (!id) continue;
      std::shared_ptr<Oneshot<json>> waiter;
      {
        std::lock_guard lock(pending->mu);
        if (auto it = pending->waiters.find(*id); it != pending->waiters.end()) {
          waiter = std::move(it->second);
          pending->waiters.erase(it);
        }
      }
      if (waiter) waiter->send(std::move(message));
    }
  } catch (...) {
    // A read error ends the connection like the end of output.
  }
  std::map<uint64_t, std::shared_ptr<Oneshot<json>>> left;
  {
    std::lock_guard lock(pending->mu);
    pending->ended = true;
    left = std::exchange(pending->waiters, {});
  }
  for (auto& [id, waiter] : left) waiter->close();
}

// Writes one message as one line, whole or not at all. A stop or the deadline while the
// pipe is full may leave part of it written: then the connection carries no more messages.
void write_line(Stdio& s, const json& message, const std::stop_token& stop,
                Clock::time_point deadline) {
  auto line = compact(message);
  line += '\n';
  auto guard = s.writing.lock(stop, deadline);
  if (!guard) throw stopped();
  if (s.torn.load()) throw Error("Программа подключения закрылась");
  size_t written = 0;
  WaitStatus status;
  try {
    status = s.child.write_stdin(line, stop, deadline, &written);
  } catch (const std::exception& e) {
    throw Error("Программа подключения закрылась", e);
  }
  if (status == WaitStatus::ready) return;
  if (written > 0) s.torn.store(true);
  throw stopped();
}

json send_stdio(Stdio& s, std::optional<uint64_t> id, const json& message,
                const std::stop_token& stop, Clock::time_point deadline) {
  std::shared_ptr<Oneshot<json>> waiter;
  {
    // Once the server's output has ended nothing more goes out: whether a write would still
    // succeed depends on how far the program got in exiting, and the message was never sent.
    std::lock_guard lock(s.pending->mu);
    if (s.pending->ended) throw Error("Программа подключения закрылась");
    if (id) {
      // Registered before the message is written, so no answer can come before its waiter.
      waiter = std::make_shared<Oneshot<json>>();
      auto& slot = s.pending->waiters[*id];
      if (slot) slot->close();
      slot = waiter;
    }
  }
  // An abandoned wait takes its waiter out; a late answer then finds nobody.
  struct Forget {
    Pending& pending;
    std::optional<uint64_t> id;
    const std::shared_ptr<Oneshot<json>>& waiter;
    ~Forget() {
      if (!id) return;
      std::lock_guard lock(pending.mu);
      auto it = pending.waiters.find(*id);
      if (it != pending.waiters.end() && it->second == waiter) pending.waiters.erase(it);
    }
  } forget{*s.pending, id, waiter};

  write_line(s, message, stop, deadline);
  if (!id) return nullptr;
  auto [status, answer] = waiter->wait(stop, deadline);
  if (status == WaitStatus::ready) return std::move(*answer);
  if (status != WaitStatus::closed) throw stopped();
  throw lost("Программа подключения закрылась, не ответив");
}

// The answer to request `id` among the events of a stream, if this event is it.
std::optional<json> match_event(const std::string& data, uint64_t id) {
  auto message = record::outside(data);
  if (message.is_discarded() || answer_id(message) != id) return std::nullopt;
  return message;
}

// Printable ASCII and tabs only: anything else cannot go back in a header.
bool valid_session(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

json send_http(HttpWay& h, std::optional<uint64_t> id, const json& message,
               const std::stop_token& stop, Clock::time_point deadline) {
  tovo::Http client = h.socket ? h.net->socket_client(*h.socket, h.url) : h.net->client(h.url);
  Request request;
  request.method = "POST";
  request.headers = {{"accept", "application/json, text/event-stream"},
                     {"mcp-protocol-version", std::string(protocol_version)},
                     {"content-type", "application/json"}};
  if (h.token) request.headers.emplace_back("authorization", "Bearer " + *h.token);
  {
    std::lock_guard lock(h.mu);
    if (h.session) request.headers.emplace_back("mcp-session-id", *h.session);
  }
  request.body = compact(message);

  std::optional<long> status;
  bool stream = false;
  std::string body;
  Sse sse;
  std::optional<json> answer;
  Sink sink;
  sink.head = [&](const Response& head) {
    status = head.status;
    if (auto session = head.header("mcp-session-id"); session && valid_session(*session)) {
      std::lock_guard lock(h.mu);
      h.session = std::move(*session);
    }
    if (head.status < 200 || head.status > 299 || !id) return false;
    stream = head.header("content-type").value_or("").starts_with("text/event-stream");
    return true;
  };
  sink.body = [&](std::string_view piece) {
    if (!stream) {
      if (body.size() + piece.size() > answer_limit)
        throw HttpError("Ответ сервера слишком велик", NetFailure::other);
      body.append(piece);
      return true;
    }
    for (auto& data : sse.push(piece)) {
      if ((answer = match_event(data, *id))) return false;
    }
    return true;
  };

  try {
    client.send(request, sink, stop, deadline);
  } catch (const HttpError& e) {
    if (!status) {
      auto text = fmt::format("Сервер недоступен: {}", provider::net_error(e));
      // Only a connection never made proves the server saw nothing.
      if (e.failure() == NetFailure::connect) throw Error(text);
      throw lost(text);
    }
    if (stream) throw lost("Связь с сервером прервалась до ответа");
    throw lost("Ответ сервера не разобран");
  }

  long code = *status;
  if (code >= 200 && code <= 299) {
    if (!id) return nullptr;
    if (stream) {
      if (answer) return std::move(*answer);
      if (auto last = sse.finish())
        if (auto found = match_event(*last, *id)) return std::move(*found);
      throw lost("Связь с сервером прервалась до ответа");
    }
    auto value = record::outside(body);
    if (value.is_discarded()) throw lost("Ответ сервера не разобран");
    return value;
  }
  if (code == 401 || code == 403)
    throw Error(fmt::format("Сервер не принял ключ или требует входа через браузер (код {})", code));
  if (code == 404) throw Error("По этому адресу нет MCP-сервера либо сеанс закончился (код 404)");
  if (code < 500) throw Error(fmt::format("Сервер ответил кодом {}", code));
  throw lost(fmt::format("Сервер ответил сбоем {}", code));
}

}  // namespace

struct Client::Transport {
  template <class T, class... Args>
  explicit Transport(std::in_place_type_t<T> t, Args&&... args)
      : way(t, std::forward<Args>(args)...) {}
  std::variant<Stdio, HttpWay> way;
};

// ---- Constructors ---------------------------------------------------------------------

std::shared_ptr<Client> Client::stdio(std::string_view command, const Net& net,
                                      std::stop_token stop, Limits limits) {
  if (net.local_only())
    throw Error(
        "Включён режим «Только на этом ПК»: программа подключения не запущена, она могла бы "
        "выйти в сеть");
  auto words = split_command(command);
  proc::Options options;
  options.argv = words;
  options.input = "";  // a pipe, left open for the messages
  options.out = proc::Sink::pipe();
  options.err = proc::Sink::null();
  auto transport = std::make_unique<Transport>(std::in_place_type<Stdio>);
  auto& s = std::get<Stdio>(transport->way);
  try {
    s.child = proc::spawn(options);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Не запускается программа подключения: {}", words.front()), e);
  }
  auto out = s.child.take_stdout();
  out.limit_lines(answer_limit);
  s.reader = spawn_thread("mcp reader", [out = std::move(out), pending = s.pending](
                                            std::stop_token own) mutable {
    read_answers(std::move(out), std::move(pending), std::move(own));
  });
  return start(std::move(transport), std::move(stop), limits);
}

std::shared_ptr<Client> Client::http(std::optional<std::string> token,
                                     std::shared_ptr<const Net> net, std::string_view url,
                                     std::stop_token stop, Limits limits) {
  net->check(url);
  auto transport = std::make_unique<Transport>(std::in_place_type<HttpWay>, std::move(net),
                                               std::string(url), std::move(token), std::nullopt);
  return start(std::move(transport), std::move(stop), limits);
}

std::shared_ptr<Client> Client::socket(std::string path, std::optional<std::string> token,
                                       std::shared_ptr<const Net> net, std::stop_token stop,
                                       Limits limits) {
  auto transport = std::make_unique<Transport>(std::in_place_type<HttpWay>, std::move(net),
                                               "http://localhost/mcp", std::move(token),
                                               std::move(path));
  return start(std::move(transport), std::move(stop), limits);
}

std::shared_ptr<Client> Client::start(std::unique_ptr<Transport> transport,
                                      std::stop_token stop, Limits limits) {
  auto client = std::make_shared<Client>(std::move(transport), limits);
  auto deadline = Clock::now() + limits.handshake;
  try {
    client->handshake(stop, deadline);
  } catch (const std::exception& e) {
    if (timed_out(e, stop))
      throw Error(fmt::format("Сервер не ответил за {} секунд", limits.handshake.count()));
    throw;
  }
  return client;
}

Client::Client(std::unique_ptr<Transport> transport, Limits limits)
    : transport_(std::move(transport)), limits_(limits) {}

Client::~Client() = default;

bool Client::usable() const {
  auto* stdio = std::get_if<Stdio>(&transport_->way);
  if (!stdio) return true;
  std::lock_guard lock(stdio->pending->mu);
  return !stdio->torn.load() && !stdio->pending->ended;
}

// ---- Requests -------------------------------------------------------------------------

json Client::send(std::optional<uint64_t> id, const json& message, std::stop_token stop,
                  Clock::time_point deadline) {
  if (stop.stop_requested() || Clock::now() >= deadline) throw stopped();
  return std::visit(
      [&](auto& way) -> json {
        if constexpr (std::is_same_v<std::decay_t<decltype(way)>, Stdio>)
          return send_stdio(way, id, message, stop, deadline);
        else
          return send_http(way, id, message, stop, deadline);
      },
      transport_->way);
}

json Client::request(std::string_view method, json params, std::stop_token stop,
                     Clock::time_point deadline) {
  uint64_t id = next_.fetch_add(1);
  json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  json answer = send(id, message, std::move(stop), deadline);
  if (!answer.is_object()) return nullptr;
  if (auto error = answer.find("error"); error != answer.end()) {
    if (error->is_object())
      if (auto text = error->find("message"); text != error->end() && text->is_string())
        throw Error(text->get<std::string>());
    throw Error("Сервер вернул ошибку без пояснения");
  }
  auto result = answer.find("result");
  return result == answer.end() ? json() : std::move(*result);
}

// ---- Handshake ------------------------------------------------------------------------

namespace {

Tool read_tool(const json& entry) {
  Tool tool;
  if (!entry.is_object()) {
    tool.schema = {{"type", "object"}};
    return tool;
  }
  tool.name = record::text_member(entry, "name");
  tool.description = record::text_member(entry, "description");
  auto schema = entry.find("inputSchema");
  tool.schema = schema != entry.end() ? *schema : json{{"type", "object"}};
  if (auto notes = entry.find("annotations"); notes != entry.end() && notes->is_object()) {
    tool.read_only = record::true_member(*notes, "readOnlyHint");
    auto open = notes->find("openWorldHint");
    tool.closed = open != notes->end() && open->is_boolean() && !open->get<bool>();
  }
  return tool;
}

}  // namespace

void Client::handshake(std::stop_token stop, Clock::time_point deadline) {
  json params = {{"capabilities", json::object()},
                 {"clientInfo", {{"name", "tovo-code"}, {"version", version}}},
                 {"protocolVersion", protocol_version}};
  json init = request("initialize", std::move(params), stop, deadline);
  server = "MCP";
  if (init.is_object())
    if (auto info = init.find("serverInfo"); info != init.end() && info->is_object())
      if (auto name = info->find("name"); name != info->end() && name->is_string())
        server = name->get<std::string>();

  send(std::nullopt, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, stop, deadline);

  json page = json::object();
  for (;;) {
    json result = request("tools/list", std::move(page), stop, deadline);
    if (!result.is_object()) break;
    if (auto list = result.find("tools"); list != result.end() && list->is_array())
      for (auto& entry : *list) tools.push_back(read_tool(entry));
    auto cursor = result.find("nextCursor");
    if (cursor == result.end() || cursor->is_null()) break;
    page = {{"cursor", *cursor}};
  }
}

// ---- Tool calls -----------------------------------------------------------------------

Answer render(const json& result) {
  Answer out;
  if (!result.is_object()) return out;
  std::string text;
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (auto& entry : *content) {
      auto type = entry.is_object() ? entry.find("type") : entry.end();
      if (type != entry.end() && type->is_string()) {
        auto kind = type->get<std::string>();
        auto field = [&](const char* key) {
          auto it = entry.find(key);
          if (it != entry.end() && it->is_string()) text += it->get<std::string>();
        };
        if (kind == "text") field("text");
        else if (kind == "resource_link") field("uri");
        else text += fmt::format("[{}: содержимое не передано в чат]", kind);
      }
      text += '\n';
    }
  }
  if (trim(text).empty())
    if (auto structured = result.find("structuredContent");
        structured != result.end() && !structured->is_null())
      text = compact(*structured);
  out.text = std::string(trim(text));
  out.is_error = record::true_member(result, "isError");
  return out;
}

Answer Client::call(std::string_view name, const json& arguments, std::stop_token stop) {
  if (stop.stop_requested()) throw stopped();
  auto deadline = Clock::now() + limits_.call;
  json result;
  try {
    result = request("tools/call", {{"arguments", arguments}, {"name", name}}, stop, deadline);
  } catch (const std::exception& e) {
    if (timed_out(e, stop))
      throw lost(fmt::format("Инструмент не ответил за {} секунд", limits_.call.count()));
    if (is_stop(e)) throw lost("Остановлено во время выполнения");
    throw;
  }
  return render(result);
}

}  // namespace tovo::mcp
