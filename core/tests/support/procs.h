// What the tests see of other processes, read from /proc. A process may end while its
// files are read: that reads as gone, never as an error. And the second, unprivileged user
// that tests run by root also run their rows as.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// What /proc tells of a process, to name it in a failure: its state, parent, session, flags
// and start (clock ticks after boot); "gone" when it has no entry.
std::string facts(pid_t pid);

// Every process below `pid`, dead or alive, from one look at /proc.
std::vector<pid_t> descendants(pid_t pid);

// The running processes, this one aside, whose command line (its arguments joined by
// spaces) holds the text; with `comm`, only those whose program name is that.
std::vector<pid_t> processes_with(std::string_view text, std::string_view comm = "");

// The unprivileged user (nobody) whose rows a test run by root adds beside its own.
constexpr uid_t kUser = 65534;

// How long a child of the two below may go without an answer before it is taken for hung.
constexpr std::chrono::seconds kChildAnswer{100};

// Runs `body` in a child of this process, forked and never started anew, as kUser with no
// supplementary groups and "/" as its folder, and gives back the text it returned. So
// nothing of the checkout needs to be open to that user, only what the body itself reaches:
// the writing cages it starts run a copy of the cage helper that this process keeps where
// the user can run it. The child's GoogleTest checks would be lost: the body tells what
// went wrong in its text. What it threw comes back as "threw: …", an end by a signal or exit
// code as a line after its text. A child that gives no answer within `limit` has its stacks
// shown on the standard error, is killed and runs once more, after `fresh` (when given) has
// made again here what the body starts from: the killed child may have left its work half
// done. The limit only tells a hang: a body that may itself wait for long passes a longer one.
// Needs root.
std::string as_user(const std::function<std::string()>& body, const std::function<void()>& fresh = {},
                    std::chrono::seconds limit = kChildAnswer);

// The same, as this process's own user and in its folder: a fresh process in all that
// this one keeps in memory, as a new start of the program would be.
std::string in_child(const std::function<std::string()>& body);

// Gives the folder and everything below it to kUser: links themselves, never what they lead
// to, once the layers of ended commands are removed. Throws when any of it cannot be given.
void give_to_user(const std::filesystem::path& folder);

}  // namespace tovo::test
