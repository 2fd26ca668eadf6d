#include "lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tovo::desktop {

std::error_code make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir.lexically_normal()) {
    at /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return {errno, std::generic_category()};
  }
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

int take_lock(const std::filesystem::path& data, std::chrono::milliseconds timeout) {
  auto home = data / "updates";
  if (make_dirs(home)) return -1;
  // The file only carries the lock; nothing is ever written to it.
  int fd = ::open((home / "lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (std::chrono::steady_clock::now() - start >= timeout) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ::close(fd);
  return -1;
}

void release_lock(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace tovo::desktop
