/*
 * Does the file, waiting and memory work the tests lean on. The peak-memory functions run on the
 * file helpers here: a reset goes through write, so a refused one throws, while a reading goes
 * through slurp, so an unreadable one gives 0. Both waiting helpers tell their outcome as a bool.
 */
#include "support/support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace tovo::test {

void write(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed open or write leaves the stream failed, so this one check covers them too.
  if (!out.flush()) throw std::runtime_error("write: " + path.string());
}

std::string base64(std::string_view bytes) {
  // Every three bytes begun give four characters, plus the NUL that EVP_EncodeBlock adds: 4 bytes
  // need 9, and the resize leaves 8.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string slurp(const std::filesystem::path& path) {
  return read_small_file(path.string()).value_or("");
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // A short first pause answers quickly; later ones grow so a long wait scans little.
  auto pause = std::chrono::milliseconds(1);
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    if (holds()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  // Catches a condition that came true during the last pause.
  return holds();
}

bool returns_within(const std::function<void()>& call, const std::vector<std::filesystem::path>& pipes,
                    std::chrono::milliseconds limit) {
  auto done = std::async(std::launch::async, [&] {
    try {
      call();
    } catch (...) {
    }
  });
  if (done.wait_for(limit) == std::future_status::ready) return true;
  // The future of std::async waits for its thread when destroyed, so returning while the call is
  // held would hang. O_NONBLOCK makes the open fail at once on a pipe without a reader.
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    for (auto& pipe : pipes)
      if (int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  return false;
}

namespace {

size_t peak_memory() {
  auto status = slurp("/proc/self/status");
  auto at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  // Skips the six characters of the label: 2048 kB gives 2097152.
  return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;  // given in kB
}

}  // namespace

size_t reset_peak_memory() {
  write("/proc/self/clear_refs", "5");
  return peak_memory();
}

size_t peak_growth(size_t since) {
  size_t now = peak_memory();
  return now > since ? now - since : 0;
}

}  // namespace tovo::test
