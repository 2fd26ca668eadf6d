/*
 * Makes the check of a subscription model fail with a fixed sentence.
 */
#include "agent.h"

#include "lib.h"

namespace tovo::agent {

Caps check(App&, const Model&) { throw Error("Работы с программами Claude Code и Codex пока нет в этой сборке"); }

}  // namespace tovo::agent
