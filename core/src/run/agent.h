// One model step of a chat whose model is a subscription account: the account's agent
// program gets the conversation, answers, and asks for the system's own tools, which run
// here under the approval policy. Blocks while the program works.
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

// Most tool calls of one turn.
inline constexpr unsigned max_calls = 500;

// One turn of the chat through the account's program, with the run step's linked tools and
// the failure texts of the connections that did not open. Finished: the answer is stored
// and the run goes on; a note: the run pauses with it. Throws what ends the run.
run::Outcome turn(App& app, const Chat& chat, const Project& project,
                  const harness::Harness& harness, const Model& model,
                  const std::vector<run::Linked>& linked,
                  const std::vector<std::string>& failures, std::stop_token cancel);

}  // namespace tovo::agent
