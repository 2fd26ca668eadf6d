// The agent programs (Claude Code, Codex) as the rest of the core drives them: one turn of
// a chat whose model is a subscription account, and the one-off check of a subscription
// model. Calls block while the program works.
//
// Driving the programs is not part of this build yet: both fail with a sentence saying so.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "run/run.h"
#include "store/chats.h"
#include "store/config.h"

namespace tovo {
class App;
}

namespace tovo::agent {

// Asks the subscription model one short question that needs a tool, through its program,
// and gives what it showed it can do. Not in this build yet: fails.
Caps check(App& app, const Model& model);

// One turn of the chat through the account's program, with the run step's linked tools and
// the failure texts of the connections that did not open. Not in this build yet: fails.
run::Outcome turn(App& app, const Chat& chat, const Project& project,
                  const harness::Harness& harness, const Model& model,
                  const std::vector<run::Linked>& linked,
                  const std::vector<std::string>& failures, std::stop_token cancel);

}  // namespace tovo::agent
