// SPDX-License-Identifier: Apache-2.0
// retain_directory_lock_win32.cpp - the retain directory's lock as
// LockFileEx on plc-host.lock (see retain_directory_lock.h). The lock covers
// one byte far beyond the pid text, so that a second host can still read
// the pid of the first.
#include "host/os/retain_directory_lock.h"


#include <windows.h>

#include <string>

namespace plc_host {

namespace {

// Goes into OffsetHigh, the upper half of a 64-bit offset, so with a low half of 0 the locked byte
// is 1 * 2^32 = 4294967296. Windows lets a range past the end of the file be locked, and refuses
// other handles' reads of a locked range.
constexpr DWORD kLockedOffsetHigh = 1; // byte 2^32: never part of the text

// Owns the open handle, and the lock lasts exactly as long: no unlock call is made, closing the
// handle releases it.
class LockFileLock : public RetainDirectoryLock {
public:
    explicit LockFileLock(HANDLE file) : file_(file) {}
    ~LockFileLock() override { CloseHandle(file_); }

private:
    HANDLE file_;
};

// Reads at most 31 bytes from offset 0: "4321\r\n" gives "4321". A failed read, an empty file or
// any other character left after trimming gives "unknown".
std::string holder_pid(HANDLE file)
{
    char text[32] = {};
    DWORD read = 0;
    OVERLAPPED at{};
    if (!ReadFile(file, text, sizeof text - 1, &read, &at))
        read = 0;
    std::string pid(text, read);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r' || pid.back() == ' '))
        pid.pop_back();
    return pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ? "unknown" : pid;
}

std::string error_text(DWORD error) { return "error " + std::to_string(error); }

} // namespace

RetainLockResult lock_retain_directory(const std::string &directory,
                                       const std::function<void(const std::string &)> &notice)
{
    const std::string path = directory + "\\" + kRetainLockFile;
    // Both share modes let a second host open the file and get as far as the lock attempt;
    // OPEN_ALWAYS keeps the first host's pid text intact.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {nullptr, "cannot open the lock file " + path + ": " + error_text(GetLastError())};
    SetHandleInformation(file, HANDLE_FLAG_INHERIT, 0);
    OVERLAPPED range{};
    range.OffsetHigh = kLockedOffsetHigh;
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
        // Saved at once, since the calls below can overwrite the thread's last error.
        const DWORD error = GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
            const std::string pid = holder_pid(file);
            CloseHandle(file);
            return {nullptr, "retain directory " + directory + " is in use by another plc-host (pid " + pid + ")"};
        }
        CloseHandle(file);
        notice("the retain directory " + directory + " cannot be locked (" + error_text(error) +
                   "): nothing keeps a second plc-host out of it");
        return {};
    }
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
    DWORD written = 0;
    // Written only under the lock. The file pointer is still at 0, so SetEndOfFile empties the
    // file first: otherwise "678\r\n" over "123456\r\n" would leave "6\r\n" behind and read as
    // "unknown". A failure here costs only the pid text, the lock is kept.
    OVERLAPPED at{};
    if (!SetEndOfFile(file) || !WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, &at))
        notice("cannot write the pid into " + path + ": " + error_text(GetLastError()));
    return {std::make_unique<LockFileLock>(file), std::nullopt};
}

} // namespace plc_host
