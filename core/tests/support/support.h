// Small helpers shared by the core's tests, the desktop's tests and the benchmarks:
// temporary folders, whole-file reads and writes, Base64, waiting for a condition, and the time zone.
#pragma once

#include <stdlib.h>  // mkdtemp

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/lib.h"

namespace tovo::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
struct TempDir {
  std::filesystem::path path;

  explicit TempDir(std::string_view stem = "tovo-test") {
    auto tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + tmpl);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // a leftover in /tmp is no failure of the test
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Sets the process's time zone (TZ) for the life of the object, then restores the one before.
struct Zone {
  std::optional<std::string> was;
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) was = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (was)
      ::setenv("TZ", was->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;
};

// The whole error text of a read, or "ok" when it read.
inline std::string outcome(const std::function<void()>& read) {
  try {
    read();
    return "ok";
  } catch (const std::exception& e) {
    return error_text(e);
  }
}

// Writes the text as the whole file (bytes as given), making its parent folders.
void write(const std::filesystem::path& path, std::string_view text);

// Standard Base64 with padding, as uploads arrive.
std::string base64(std::string_view bytes);

// The whole of a file, or "" when it cannot be read: a missing file, or a /proc file of a
// process that ended during the read.
std::string slurp(const std::filesystem::path& path);

// Tests run on shared, busy machines, under sanitizers that slow the code several times: a
// time bound in a test only guards against a hang, and no bound may be what a slow machine
// meets.
// How long a call that should end at once (at a stop, a kill, a short limit, a quick answer,
// a condition that soon holds) may take before a test counts it as hung: far past what a
// loaded sanitizer build needs.
constexpr std::chrono::seconds kPrompt{120};
// A time limit that must never be the one that ends a call: the call ends by its stop, its
// answer or a shorter limit first, long before it (and before CTest's time-out).
constexpr std::chrono::seconds kLong{3600};

// Looks at the condition every few milliseconds until it holds or the limit passes, and
// once more at the end; whether it held. A wait, never a time assertion: the limit is long.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = kPrompt);

// Runs `call` on a thread of its own and whether it returned (or threw) within `limit`. A
// call still held then by a reader of one of the named pipes `pipes` is let go: each pipe is
// opened for writing and closed again, which gives its readers the end of the file, so the
// test ends and reports the hang instead of hanging itself.
bool returns_within(const std::function<void()>& call, const std::vector<std::filesystem::path>& pipes,
                    std::chrono::milliseconds limit = kPrompt);

// The reset of this process's peak resident memory (VmHWM) to the memory in use now, which
// returns the peak read right after, in bytes; and how far the peak rose above such a reading,
// so a test can see the peak of its own step. The kernel folds the memory in use into the peak
// only now and then, so a later reading can come out a little lower than the first after a
// reset: that counts as no growth.
size_t reset_peak_memory();
size_t peak_growth(size_t since);

}  // namespace tovo::test
