// Linking a run step to the chat's MCP connections: the pooled client of each connection
// that is on and belongs to the step's harness (or a new one), and the tools it listed under
// their model-facing names.
#include <fmt/format.h>

#include "app/app.h"
#include "run/run.h"

namespace tovo::run {

Links linked(App& app, std::string_view harness) {
  Links out;
  std::vector<Link> links;
  try {
    links = app.store.links();
  } catch (const std::exception&) {
    // Unreadable connections cost this step its MCP tools, not the run.
    return out;
  }
  for (const auto& link : links) {
    if (!link.enabled || (!link.harness.empty() && link.harness != harness)) continue;
    std::shared_ptr<mcp::Client> client;
    try {
      client = app.connect(link);
    } catch (const std::exception& e) {
      out.failures.push_back(fmt::format("{}: {}", link.name, error_text(e)));
      continue;
    }
    for (const auto& tool : client->tools) {
      // In local-only mode only tools that declare they reach nothing outside are offered.
      if (app.net->local_only() && !tool.closed) continue;
      out.tools.push_back({ToolDef{mcp::public_name(link.name, tool.name), tool.description, tool.schema},
                           client, tool.name, tool.read_only});
    }
  }
  return out;
}

}  // namespace tovo::run
