// MCP clients: the live connection to one MCP server as the application object pools it,
// and the two small texts every connection rule uses (the command line split and the
// model-facing tool name). Safe from any thread.
//
// The client's transports and handshake are not part of this build yet: starting a client
// fails with a sentence saying so.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovo {
class Net;
}

namespace tovo::mcp {

// One tool a server offers.
struct Tool {
  std::string name;
  std::string description;
  nlohmann::json schema;     // the server's input schema; an empty object schema when none
  bool read_only = false;    // annotation readOnlyHint is true
  bool closed_world = false; // annotation openWorldHint is false
};

// A live connection to one MCP server. It ends when its last holder lets it go.
class Client {
 public:
  // Starts a program with piped standard streams and runs the handshake. Not in this build.
  static std::shared_ptr<Client> stdio(const std::string& program,
                                       const std::vector<std::string>& args);
  // Net::check of the URL, then the streamable-HTTP transport and the handshake. Not in
  // this build.
  static std::shared_ptr<Client> http(const Net& net, const std::string& url,
                                      const std::optional<std::string>& token);

  const std::string& name() const { return name_; }  // "MCP" when the server gives none
  const std::vector<Tool>& tools() const { return tools_; }

 private:
  std::string name_ = "MCP";
  std::vector<Tool> tools_;
};

// Splits a connection's command line into the program and its arguments, honouring single
// and double quotes and backslash escapes. Fails with "В команде не закрыта кавычка" or
// "Команда подключения не указана" (nothing but white space). Never returns an empty list.
std::vector<std::string> split_command(std::string_view command);

// The model-facing name "{server}__{tool}" with every character other than A-Z, a-z, 0-9,
// "_" and "-" replaced by "_"; over 64 bytes it becomes its first 55 bytes, "_" and the
// first 8 hex digits of the SHA-256 of the whole name. With an empty tool name: the prefix
// every tool of the server shares.
std::string public_name(std::string_view server, std::string_view tool);

}  // namespace tovo::mcp
