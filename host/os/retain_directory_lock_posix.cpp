// SPDX-License-Identifier: Apache-2.0
// retain_directory_lock_posix.cpp - the retain directory's lock as flock on
// plc-host.lock (see retain_directory_lock.h).
#include "host/os/retain_directory_lock.h"


#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace plc_host {

namespace {

// Keeps a retain directory to one host through an flock on a file inside it. The lock lives as
// long as the open descriptor, which passes to a FlockLock once the lock is won and is closed on
// the other paths. The pid in the file only serves the message; the flock alone decides who holds
// the directory.
class FlockLock : public RetainDirectoryLock {
public:
    explicit FlockLock(int fd) : fd_(fd) {}
    ~FlockLock() override { close(fd_); }

private:
    int fd_;
};

std::string holder_pid(int fd)
{
    // One byte stays free for the terminator. "4711\n" gives "4711"; an empty file, as before the
    // holder has written its pid, gives "unknown".
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    std::string pid(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
        pid.pop_back();
    return pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ? "unknown" : pid;
}

} // namespace

RetainLockResult lock_retain_directory(const std::string &directory,
                                       const std::function<void(const std::string &)> &notice)
{
    const std::string path = directory + "/" + kRetainLockFile;
    // Close-on-exec: a child of the host (a Python text's) must not keep the
    // directory locked after the host is gone.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return {nullptr, "cannot open the lock file " + path + ": " + std::strerror(errno)};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since close() may change errno before the notice uses it.
        const int error = errno;
        if (error == EWOULDBLOCK) {
            const std::string pid = holder_pid(fd);
            close(fd);
            return {nullptr, "retain directory " + directory + " is in use by another plc-host (pid " + pid + ")"};
        }
        close(fd);
        notice("the retain directory " + directory + " cannot be locked (" + std::strerror(error) +
                   "): nothing keeps a second plc-host out of it");
        return {};
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    // Written only once the lock is held, so a refused host never wipes the holder's pid. A failed
    // write is reported but keeps the lock.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        notice("cannot write the pid into " + path + ": " + std::strerror(errno));
    return {std::make_unique<FlockLock>(fd), std::nullopt};
}

} // namespace plc_host
