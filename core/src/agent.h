// The agent programs (Claude Code, Codex) as the rest of the core drives them: the one-off
// check of a subscription model. Calls block while the program works.
//
// Driving the programs is not part of this build yet: the check fails with a sentence
// saying so.
#pragma once

#include "config.h"

namespace tovo {
class App;
}

namespace tovo::agent {

// Asks the subscription model one short question that needs a tool, through its program,
// and gives what it showed it can do. Not in this build yet: fails.
Caps check(App& app, const Model& model);

}  // namespace tovo::agent
