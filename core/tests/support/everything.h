// The real MCP server-everything of tests/mcp (npm ci there) over streamable HTTP, on a
// port of 127.0.0.1 that was free a moment before; it is killed with the object.
#pragma once

#include <filesystem>
#include <string>

#include "base/proc.h"

namespace tovo::test {

struct EverythingHttp {
  // Starts the server from the npm folder `servers` and waits (up to 30 s) until it says it
  // listens; throws std::runtime_error when it does not.
  explicit EverythingHttp(const std::filesystem::path& servers);

  int port = 0;
  std::string url() const;  // "http://127.0.0.1:PORT/mcp"

 private:
  proc::Child child_;
};

}  // namespace tovo::test
