// Tool calls of a run: linking the chat's MCP connections, and carrying out each call.
#include "run.h"

#include "app.h"

namespace tovo::run {

// Without MCP clients in this build there is nothing to link.
Links linked(App&, std::string_view) { return {}; }

std::optional<Note> execute(App&, const Chat&, const Project&, const harness::Harness&,
                            const std::vector<Linked>&, std::string_view, std::string_view,
                            const ToolCall&, std::stop_token) {
  throw Error("Выполнения инструментов пока нет в этой сборке");
}

}  // namespace tovo::run
