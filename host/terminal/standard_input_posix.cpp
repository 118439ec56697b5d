// SPDX-License-Identifier: Apache-2.0
// standard_input_posix.cpp - standard input through poll and read.
#include "host/terminal/standard_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace plc_host {

// Polls standard input for at most the timeout, then reads once, so the caller's loop can check
// its quit flag between calls.
long read_standard_input(char *buffer, std::size_t size, std::chrono::milliseconds timeout)
{
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, static_cast<int>(timeout.count()));
    // A signal that interrupts poll counts as no input yet.
    if (ready < 0 && errno != EINTR)
        return 0;
    if (ready <= 0)
        return -1;
    const ssize_t got = ::read(STDIN_FILENO, buffer, size);
    return got > 0 ? static_cast<long>(got) : 0;
}

} // namespace plc_host
