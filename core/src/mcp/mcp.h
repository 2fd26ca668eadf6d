// MCP clients: one live JSON-RPC 2.0 connection to one server of the Model Context
// Protocol (protocol version "2025-06-18"), over a child process's standard streams, over
// streamable HTTP, or over HTTP on a companion application's local socket; the connection
// of a saved `Link`; and the two small texts every connection rule uses (the command line
// split and the model-facing tool name).
//
// A client is built only by a constructor that finished the handshake and the tool listing;
// after that its `server` and `tools` never change, and any number of threads may send
// requests through it at once (answers are matched by request id). It is shared by
// reference count: dropping the last holder ends the connection (a child process is killed).
//
// Failures come in two classes. An ordinary `Error` means the server did nothing; an Error
// of kind `ErrorKind::lost` (built with `mcp::lost`) means the message may have reached the
// server but no usable answer came back, so whether it acted is unknown.
//
// Every call here may block (a program start, the network, a server's answer): keep them off
// the GTK main thread. Each takes a stop token; a stop ends the wait at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/lib.h"
#include "base/sync.h"

namespace tovo {
class Net;
class Secrets;
struct Link;
}  // namespace tovo

namespace tovo::mcp {

// The version this client speaks and announces.
inline constexpr std::string_view protocol_version = "2025-06-18";

// One tool as the server listed it.
struct Tool {
  std::string name;         // the server's own name, used unchanged in "tools/call"
  std::string description;  // empty when the listing had none
  nlohmann::json schema;    // "inputSchema" as listed; {"type": "object"} when absent
  bool read_only = false;   // annotations.readOnlyHint is true
  bool closed = false;      // annotations.openWorldHint is false: reaches nothing outside
};

// The time limits of a connection. The defaults are the product's; tests use smaller ones.
struct Limits {
  // The whole handshake, from the transport's creation (a program's start-up included) to
  // the end of the tool listing.
  std::chrono::seconds handshake{30};
  // One tool call, from sending to its answer.
  std::chrono::seconds call{180};
};

// An error of unknown outcome: the message may have reached the server.
Error lost(std::string text);
// Whether the error is of unknown outcome.
bool is_lost(const std::exception& e);

// What a tool call gave: the text for the model and whether the server marked it failed.
struct Answer {
  std::string text;
  bool is_error = false;
};

// A live connection to one MCP server.
class Client {
 public:
  struct Transport;  // how messages travel: a child's streams or HTTP (private to mcp.cpp)

  // Starts the server program of a command line (split as split_command does, the first
  // word looked up along PATH) with piped standard input and output and standard error
  // discarded, then runs the handshake. Refused in local-only mode.
  static std::shared_ptr<Client> stdio(std::string_view command, const Net& net,
                                       std::stop_token stop = {}, Limits limits = {});
  // Streamable HTTP to the URL (admitted by Net::check now and before every message), with
  // a bearer token when given, then the handshake.
  static std::shared_ptr<Client> http(std::optional<std::string> token,
                                       std::shared_ptr<const Net> net, std::string_view url,
                                       std::stop_token stop = {}, Limits limits = {});
  // Streamable HTTP over the local socket at `path` to "http://localhost/mcp", then the
  // handshake.
  static std::shared_ptr<Client> socket(std::string path, std::optional<std::string> token,
                                        std::shared_ptr<const Net> net,
                                        std::stop_token stop = {}, Limits limits = {});

  // Builds the client around a transport and runs the handshake within the handshake limit:
  // "Сервер не ответил за 30 секунд" (ordinary) when it runs out, else the handshake's own
  // error. A failure drops the transport (a program is killed).
  static std::shared_ptr<Client> start(std::unique_ptr<Transport> transport,
                                       std::stop_token stop, Limits limits);

  Client(std::unique_ptr<Transport> transport, Limits limits);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request with the next id and returns the "result" of its answer (null when it
  // has none). An answer with an "error" member fails with its "message", or "Сервер вернул
  // ошибку без пояснения". Transport errors come unchanged; a stop or the deadline, as Error
  // of kind stopped.
  nlohmann::json request(std::string_view method, nlohmann::json params,
                         std::stop_token stop = {}, Clock::time_point deadline = no_deadline);
  // Hands one whole message to the transport. With an id, waits for and returns the answer
  // message with that id; without one (a notification), returns null once it is delivered.
  // A message cut off part-way on a program's input (a stop or the deadline while the pipe
  // was full), or the end of the program's output, ends that connection: every later message
  // fails at once with "Программа подключения закрылась", and usable() turns false.
  nlohmann::json send(std::optional<uint64_t> id, const nlohmann::json& message,
                      std::stop_token stop = {}, Clock::time_point deadline = no_deadline);

  // Whether messages can still go out on this connection (see send). A pool replaces a
  // client that is not.
  bool usable() const;

  // Calls a tool by the server's own name within the call limit and renders its result.
  // Running out of time is lost "Инструмент не ответил за 180 секунд"; a stop after the
  // call began is lost "Остановлено во время выполнения" (the server may be acting on it).
  Answer call(std::string_view name, const nlohmann::json& arguments, std::stop_token stop = {});

  // Set by the handshake, then read-only.
  std::string server;  // serverInfo.name, or "MCP"
  std::vector<Tool> tools;

 private:
  void handshake(std::stop_token stop, Clock::time_point deadline);

  std::unique_ptr<Transport> transport_;
  Limits limits_;
  std::atomic<uint64_t> next_{1};  // the id of the next request
};

// The text for the model of a "tools/call" result: each content entry's text (its "text";
// a resource link's "uri"; "[{type}: содержимое не передано в чат]" for other kinds)
// followed by a line feed, or the compact "structuredContent" when that gives nothing,
// trimmed; `is_error` exactly when "isError" is true.
Answer render(const nlohmann::json& result);

// The client for a saved connection: kind "stdio" from its command, "tovo" through the
// running companion application, any other kind over HTTP to its URL with the bearer token
// kept as the secret "link:{id}". Errors are those of the chosen way, unchanged.
std::shared_ptr<Client> connect(const Link& link, std::shared_ptr<const Net> net,
                                const Secrets& secrets, std::stop_token stop = {},
                                Limits limits = {});

// A running companion application as its discovery file announces it.
struct Companion {
  uint16_t port = 0;  // TCP port of its MCP server; 0: none
  bool ready = false; // it hands out a client token, or needs none
  std::optional<std::string> socket;  // local socket of its MCP server
  std::optional<std::string> token;   // client token
  std::string version;
  std::string started_at;
};

// The running companion applications found through their discovery files, best first:
// those on port 7600 first, then the most recently started. Never fails.
std::vector<Companion> companions();

// The client of the first ready companion application of the list: over HTTP to its port
// on 127.0.0.1, else over its local socket. "Tovo не запущена. Откройте её и повторите"
// for an empty list; "Эта версия Tovo не выдаёт токен для клиентов. Обновите Tovo" when
// none is ready; "Tovo запущена без доступа для других программ. Включите MCP в её
// настройках" when the chosen one has neither.
std::shared_ptr<Client> connect_companion(const std::vector<Companion>& found,
                                          std::shared_ptr<const Net> net,
                                          std::stop_token stop = {}, Limits limits = {});

// Splits a connection's command line into the program and its arguments, honouring single
// and double quotes (\" inside double quotes). Fails with "В команде не закрыта кавычка" or
// "Команда подключения не указана" (nothing but white space). Never returns an empty list.
std::vector<std::string> split_command(std::string_view command);

// The model-facing name "{server}__{tool}" with every character other than A-Z, a-z, 0-9,
// "_" and "-" replaced by "_"; over 64 bytes it becomes its first 55 bytes, "_" and the
// first 8 hex digits of the SHA-256 of the whole name. With an empty tool name: the prefix
// every tool of the server shares.
std::string public_name(std::string_view server, std::string_view tool);

}  // namespace tovo::mcp
