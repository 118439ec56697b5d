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
#include <optional>
#include <string>

namespace plc_host {

inline constexpr const char *kRetainLockFile = "plc-host.lock";

class RetainDirectoryLock {
public:
    virtual ~RetainDirectoryLock() = default; // releases the lock
};

struct RetainLockResult {
    // Held until destroyed; null when refused, or on a file system without
    // locks (said through the notice: the host goes on without one).
    std::unique_ptr<RetainDirectoryLock> lock;
    // Why the directory cannot be used: "retain directory DIR is in use by
    // another plc-host (pid N)", or why the lock file cannot be opened.
    std::optional<std::string> refused;
};

// Takes the lock of `directory` (which exists).
RetainLockResult lock_retain_directory(const std::string &directory,
                                       const std::function<void(const std::string &)> &notice);

} // namespace plc_host
