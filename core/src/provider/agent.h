// The subscription model check through its agent program, and the conversation as the one
// prompt text an agent program gets. The check blocks while the program works.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "provider/provider.h"
#include "store/config.h"

namespace tovo {
class App;
}

namespace tovo::agent {

// How long the whole check may take.
inline constexpr std::chrono::milliseconds check_limit{180'000};

// Asks the subscription model what time it is in Moscow, offering the one tool "get_time"
// (answered "12:30"), and gives what it showed: chat true, tools whether it called
// get_time, vision unknown. Usage is booked as "check". Throws the start's and the
// program's errors, "Модель приняла запрос, но не ответила" without text, and "Модель не
// ответила за 3 минуты" after `limit`.
Caps check(App& app, const Model& model, std::chrono::milliseconds limit = check_limit);

// The history turns as one prompt: nothing, the one turn's text, or the exchange framed as
// a transcript with the last message after it.
std::string transcript(const std::vector<Turn>& turns);

}  // namespace tovo::agent
