// The instance lock and the folders start-up creates.
//
// The instance lock is an exclusive whole-file advisory lock (flock) on updates/lock in the
// data folder, held through an open descriptor for the life of the process; closing the
// descriptor, or the end of the process, releases it. The descriptor is close-on-exec, so a
// child never keeps the lock alive.
#pragma once

#include <chrono>
#include <filesystem>
#include <system_error>

namespace tovo::desktop {

// Creates the folder and its missing parents with mode 0700; folders that exist are left as
// they are (never chmod-ed). Returns the error of the first folder that could not be made.
std::error_code make_dirs(const std::filesystem::path& dir);

// Takes the instance lock of the data folder, trying every 30 ms until `timeout` has passed
// (0: exactly one attempt). Creates updates/ and the lock file when missing. The descriptor,
// or -1 when the folder or file cannot be made or the lock stays held elsewhere.
int take_lock(const std::filesystem::path& data, std::chrono::milliseconds timeout);

// Closes the lock descriptor (when there is one), releasing the lock.
void release_lock(int fd);

}  // namespace tovo::desktop
