// SPDX-License-Identifier: Apache-2.0
// retain_directory.h - the retain directory claimed before the program
// starts: created when missing, proven writable, locked for the host's life.
//
// A directory in which no file can be created would let the program start
// and every save fail; a second host in the same directory would replace
// this host's files mid-save. Both are refused before startPLC, with exit
// status 2 and the reason.
#pragma once

#include "host/os/retain_directory_lock.h"

#include <functional>
#include <memory>
#include <string>

namespace plc_host {

struct ClaimedRetainDirectory {
    std::string path;                          // as given ("." when none was)
    std::unique_ptr<RetainDirectoryLock> lock; // null where locks are missing
};

// Creates `directory` (empty: the current one), then creates, writes and
// removes a probe file in it, then takes its lock. Throws HostError:
// BadInput "cannot work in the directory DIR: ...", "retain directory DIR
// is not writable: ...", or Conflict with the lock's refusal (exit 2).
ClaimedRetainDirectory claim_retain_directory(const std::string &directory,
                                              const std::function<void(const std::string &)> &notice);

} // namespace plc_host
