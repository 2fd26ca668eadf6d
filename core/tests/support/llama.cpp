/*
 * Runs the script through proc::run and keeps the folder it printed in a static, under a lock held
 * for the whole run, so parallel callers wait for one result.
 */
#include "support/llama.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "base/lib.h"
#include "base/proc.h"

namespace tovo::test {

std::filesystem::path llama_dir(const std::filesystem::path& source) {
  static std::mutex mu;
  static std::filesystem::path dir;
  std::lock_guard lock(mu);
  if (!dir.empty()) return dir;
  proc::Options options;
  options.argv = {(source / "scripts/llama-server").string()};
  options.err = proc::Sink::null();
  auto result = proc::run(options);
  auto out = std::string(trim(result.out));
  // Only the last line is the answer: "building\n/opt/x" has its newline at 8, so substr(9) gives
  // "/opt/x".
  auto last = out.rfind('\n');
  if (!result.exit.success() || out.empty())
    throw std::runtime_error("scripts/llama-server failed: " + result.out);
  dir = out.substr(last == std::string::npos ? 0 : last + 1);
  return dir;
}

}  // namespace tovo::test
