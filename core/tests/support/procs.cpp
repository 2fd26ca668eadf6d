#include "support/procs.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include "base/lib.h"

namespace tovo::test {
namespace {

struct Stat {
  char state = 0;
  pid_t pgrp = 0;
};

// The fields of /proc/<pid>/stat this library reads. The program name before them may
// hold spaces and parentheses: the last ')' ends it.
std::optional<Stat> stat_of(const std::string& dir) {
  auto text = read_small_file(dir + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  std::istringstream rest(text->substr(close + 2));
  Stat s;
  pid_t ppid = 0;
  if (!(rest >> s.state >> ppid >> s.pgrp)) return std::nullopt;
  return s;
}

bool live(const std::optional<Stat>& s) { return s && s->state != 'Z' && s->state != 'X'; }

std::string dir_of(pid_t pid) { return "/proc/" + std::to_string(pid); }

// Every process now in /proc.
std::vector<pid_t> all_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

std::optional<char> state(pid_t pid) {
  auto s = stat_of(dir_of(pid));
  if (!s) return std::nullopt;
  return s->state;
}

bool running(pid_t pid) { return live(stat_of(dir_of(pid))); }

std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (pid_t pid : all_processes())
    if (auto s = stat_of(dir_of(pid)); live(s) && s->pgrp == pgid) out.push_back(pid);
  return out;
}

std::vector<pid_t> processes_with(std::string_view text, std::string_view comm) {
  std::vector<pid_t> out;
  for (pid_t pid : all_processes()) {
    auto dir = dir_of(pid);
    if (pid == ::getpid() || !live(stat_of(dir))) continue;
    if (!comm.empty() && read_small_file(dir + "/comm") != std::string(comm) + "\n") continue;
    auto cmdline = read_small_file(dir + "/cmdline").value_or("");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) out.push_back(pid);
  }
  return out;
}

}  // namespace tovo::test
