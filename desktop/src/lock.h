// The instance lock's release and the folders start-up creates.
//
// The instance lock (taken by the updater's start step) is an exclusive whole-file advisory
// lock on updates/lock in the data folder, held through an open descriptor for the life of
// the process; closing the descriptor, or the end of the process, releases it.
#pragma once

#include <filesystem>
#include <system_error>

namespace tovo::desktop {

// Creates the folder and its missing parents with mode 0700; folders that exist are left as
// they are (never chmod-ed). Returns the error of the first folder that could not be made.
std::error_code make_dirs(const std::filesystem::path& dir);

// Closes the lock descriptor (when there is one), releasing the lock.
void release_lock(int fd);

}  // namespace tovo::desktop
