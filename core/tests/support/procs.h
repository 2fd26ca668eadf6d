// What the tests see of other processes, read from /proc. A process may end while its
// files are read: that reads as gone, never as an error.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace tovo::test {

// The state letter of the process ('R', 'S', 'Z' for a zombie, ...), or none when it is gone.
std::optional<char> state(pid_t pid);

// Whether the process is there and neither a zombie nor dead: a killed child stays a zombie
// until its parent reaps it.
bool running(pid_t pid);

// The running processes of the process group.
std::vector<pid_t> group_members(pid_t pgid);

// The running processes, this one aside, whose command line (its arguments joined by
// spaces) holds the text; with `comm`, only those whose program name is that.
std::vector<pid_t> processes_with(std::string_view text, std::string_view comm = "");

}  // namespace tovo::test
