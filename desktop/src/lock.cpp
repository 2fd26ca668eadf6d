/*
 * Creates a folder path one component at a time, parents first, and closes the lock's descriptor.
 */
#include "lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovo::desktop {

std::error_code make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir.lexically_normal()) {
    at /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return {errno, std::generic_category()};
  }
  // EEXIST above also covers a plain file, so one at the final path is reported here as
  // not_a_directory.
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

void release_lock(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace tovo::desktop
