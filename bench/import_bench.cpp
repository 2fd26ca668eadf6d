// The import scan and reader at scale, each against a baseline of the same run:
//  - 10,000 generated Claude Code sessions scanned with the default worker pool against one
//    worker: the ratio shows what the pool pays;
//  - the peak memory of reading a 200 MB session of tool-output lines against a 2 MB one:
//    memory follows the longest line, never the file, so the growth stays within a few MiB.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "import/import.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tovo::imports::Found;

double seconds(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A session of `bytes` made of one prompt and tool results of about 64 KiB each.
void session(const fs::path& path, size_t bytes) {
  std::string out = json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "Собери проект"}}}}.dump() + "\n";
  std::string line =
      json{{"type", "user"},
           {"message", {{"role", "user"},
                        {"content", json::array({{{"type", "tool_result"}, {"content", std::string(65536, 'x')}}})}}}}
          .dump() +
      "\n";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(out.data(), 1, out.size(), f);
  for (size_t n = out.size(); n < bytes; n += line.size()) std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

size_t peak_of_read(const fs::path& path) {
  size_t before = tovo::test::reset_peak_memory();
  auto r = tovo::imports::read(tovo::imports::found("claude", "x", "", "", 0, path));
  if (r.error || r.messages.size() != 1) std::abort();
  return tovo::test::peak_growth(before);
}

}  // namespace

int main() {
  tovo::test::TempDir tmp("import-bench");
  auto home = tmp.path;
  // Memory first, while the process has not yet grown for the scan.
  session(tmp.path / "small.jsonl", size_t{2} << 20);
  session(tmp.path / "big.jsonl", size_t{200} << 20);
  size_t small = peak_of_read(tmp.path / "small.jsonl");
  size_t big = peak_of_read(tmp.path / "big.jsonl");
  std::printf("peak memory growth of a read: 2 MB session %.2f MiB, 200 MB session %.2f MiB, "
              "difference %.2f MiB\n",
              small / 1048576.0, big / 1048576.0, (double(big) - double(small)) / 1048576.0);

  for (int k = 0; k < 10000; ++k) {
    auto prompt = json{{"type", "user"},
                       {"cwd", "/home/me/work"},
                       {"origin", {{"kind", "human"}}},
                       {"message", {{"role", "user"}, {"content", fmt::format("Задача номер {} про сборку", k)}}}};
    auto answer = json{{"type", "assistant"},
                       {"message", {{"role", "assistant"}, {"model", "m"}, {"content", std::string(2000, 'a')}}}};
    tovo::test::write(home / ".claude/projects" / fmt::format("p{}", k % 50) / fmt::format("s{}.jsonl", k),
                      prompt.dump() + "\n" + answer.dump() + "\n");
  }
  size_t found = 0;
  tovo::imports::scan_claude(home, 1);  // warm the file cache for both runs
  double one = seconds([&] { found = tovo::imports::scan_claude(home, 1).first.size(); });
  double pool = seconds([&] { found = tovo::imports::scan_claude(home, 0).first.size(); });
  if (found != 10000) std::abort();
  std::printf("scan of 10000 sessions: one worker %.3f s, pool of %u %.3f s, ratio %.2f\n", one,
              tovo::imports::default_threads(), pool, one / pool);
  return 0;
}
