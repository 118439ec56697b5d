// SPDX-License-Identifier: Apache-2.0
// retain_directory_lock.h - one plc-host per retain directory.
//
// Two hosts saving into one directory replace each other's files halfway
// through a save. Each host therefore holds an exclusive lock on the file
// "plc-host.lock" in its retain directory for its whole life (flock on
// POSIX, LockFileEx on Windows); the lock ends with the process, however it
// ends, so a host killed outright never leaves the directory locked. The
// file holds the pid of the host that holds it, for the second host's
// message, and is left in place.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace plc_host {

inline constexpr const char *kRetainLockFile = "plc-host.lock";

class RetainDirectoryLock {
public:
    virtual ~RetainDirectoryLock() = default; // releases the lock
};

// Takes the lock of `directory` (which exists). Throws SessionError
// (kBadInput) with "retain directory DIR is in use by another plc-host
// (pid N)" when another process holds it, or with the reason when the lock
// file cannot be opened. On a file system without locks it says so through
// `notice` and goes on without one (nullptr).
std::unique_ptr<RetainDirectoryLock> lock_retain_directory(const std::string &directory,
                                                           const std::function<void(const std::string &)> &notice);

} // namespace plc_host
