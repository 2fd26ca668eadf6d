#include "provider/agent.h"

#include "base/lib.h"

namespace tovo::agent {

namespace {
constexpr const char* not_built = "Работы с программами Claude Code и Codex пока нет в этой сборке";
}

Caps check(App&, const Model&) { throw Error(not_built); }

run::Outcome turn(App&, const Chat&, const Project&, const harness::Harness&, const Model&,
                  const std::vector<run::Linked>&, const std::vector<std::string>&,
                  std::stop_token) {
  throw Error(not_built);
}

}  // namespace tovo::agent
