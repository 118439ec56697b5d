// SPDX-License-Identifier: Apache-2.0
// retain_directory.cpp - creating, probing and locking the retain directory
// (see retain_directory.h).
#include "host/app/retain_directory.h"
#include "host/os/utf8_path.h"

#include "host/session/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define plc_getpid _getpid
#else
#include <unistd.h>
#define plc_getpid getpid
#endif

namespace plc_host {

namespace {

// Creates, writes, flushes and removes a file of the host's own name; the
// reason it could not, nothing when it could.
std::optional<std::string> probe_writable(const std::string &directory)
{
    // The process id keeps two hosts that probe the same directory apart, as the lock is taken
    // only after the probe.
    const std::string probe = directory + "/plc-host.probe." + std::to_string(plc_getpid());
    std::FILE *file = std::fopen(probe.c_str(), "wb");
    if (!file)
        return std::strerror(errno);
    // fputs may only fill the buffer; the flush makes a full disk show up here.
    const bool written = std::fputs("probe\n", file) >= 0 && std::fflush(file) == 0;
    // Saved at once, because fclose and the removal can change errno.
    const int write_error = errno;
    const bool closed = std::fclose(file) == 0;
    std::error_code ec;
    // Removed after a failed write too, and only after closing, since Windows does not delete a
    // file that is still open this way.
    std::filesystem::remove(utf8_path(probe), ec);
    if (!written || !closed)
        return std::strerror(written ? errno : write_error);
    // A directory that accepts new files but does not let them be removed is refused as well.
    if (ec)
        return "the probe file " + probe + " cannot be removed: " + ec.message();
    return std::nullopt;
}

} // namespace

ClaimedRetainDirectory claim_retain_directory(const std::string &directory,
                                              const std::function<void(const std::string &)> &notice)
{
    ClaimedRetainDirectory claimed;
    claimed.path = directory.empty() ? "." : directory;
    std::error_code ec;
    // An empty name means the current directory, which needs no creating.
    if (!directory.empty())
        std::filesystem::create_directories(utf8_path(directory), ec);
    // Looks only when creation gave no error, so the first cause is the one reported.
    if (!ec && !std::filesystem::is_directory(utf8_path(claimed.path), ec))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec)
        throw HostError(ErrorKind::BadInput, "cannot work in the directory " + claimed.path + ": " + ec.message());
    if (const std::optional<std::string> reason = probe_writable(claimed.path))
        throw HostError(ErrorKind::BadInput, "retain directory " + claimed.path + " is not writable: " + *reason);
    // A missing lock without a refusal is accepted: where locks are not available, the start goes
    // on with a null lock.
    RetainLockResult locked = lock_retain_directory(claimed.path, notice);
    if (locked.refused)
        throw HostError(ErrorKind::Conflict, *locked.refused);
    // Ownership passes to the caller, and the directory stays claimed only while the returned
    // object lives.
    claimed.lock = std::move(locked.lock);
    return claimed;
}

} // namespace plc_host
