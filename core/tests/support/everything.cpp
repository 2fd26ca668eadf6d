/*
 * Starts the Node server as a child process on a probed port and returns from the constructor once
 * its stderr reports that it is listening.
 */
#include "support/everything.h"

#include <chrono>
#include <stdexcept>

#include "base/sync.h"
#include "support/loopback.h"
#include "support/support.h"

namespace tovo::test {

EverythingHttp::EverythingHttp(const std::filesystem::path& servers) {
  {
    // The inner scope destroys the probe, freeing its port before the server has to bind it.
    Loopback probe;
    port = probe.port();
  }
  proc::Options options;
  options.argv = {"node", (servers / "@modelcontextprotocol/server-everything/dist/index.js").string(),
                  "streamableHttp"};
  options.env_changes = {{"PORT", std::to_string(port)}};
  options.out = proc::Sink::null();
  child_ = proc::spawn(options);
  auto log = child_.take_stderr();
  for (;;) {
    // Each read gets a new deadline, so kPrompt limits the wait for one line.
    auto line = log.read_line({}, Clock::now() + kPrompt);
    if (line.status != WaitStatus::ready) throw std::runtime_error("server-everything did not start");
    if (line.text.find("listening on port") != std::string::npos) return;
  }
}

std::string EverythingHttp::url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

}  // namespace tovo::test
