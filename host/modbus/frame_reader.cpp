// SPDX-License-Identifier: Apache-2.0
// frame_reader.cpp - one Modbus TCP frame read whole from a socket.
#include "host/modbus/frame_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace plc_host::modbus {

namespace {

using Clock = std::chrono::steady_clock;

enum class Fill { Done, TimedOut, Closed };

// Waits until fd is readable, until the deadline at most.
Fill wait_readable(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Fill::TimedOut;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready > 0)
            return Fill::Done; // data, or an end the next recv reports
        if (ready < 0 && errno != EINTR)
            return Fill::Closed;
    }
}

// Reads exactly size bytes, waiting until the deadline at most. What has
// arrived is taken without waiting; only a short read waits.
Fill fill(int fd, uint8_t *out, std::size_t size, Clock::time_point deadline)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = recv(fd, out + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return Fill::Closed;
        if (errno != EINTR)
            if (const Fill f = wait_readable(fd, deadline); f != Fill::Done)
                return f;
    }
    return Fill::Done;
}

} // namespace

FrameStatus read_frame(int fd, uint8_t *buffer, int &length, FrameTimes times,
                       const std::function<void()> &on_first_byte)
{
    length = 0;
    // The first byte may take the idle time; the whole frame, from then
    // on, the frame time.
    const auto idle_end = Clock::now() + times.idle;
    ssize_t first = 0;
    while (first <= 0) {
        switch (wait_readable(fd, idle_end)) {
        case Fill::TimedOut: return FrameStatus::Idle;
        case Fill::Closed: return FrameStatus::Closed;
        case Fill::Done: break;
        }
        first = recv(fd, buffer, kMbapHeaderLength - 1, MSG_DONTWAIT);
        if (first == 0 || (first < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return FrameStatus::Closed;
    }
    const auto deadline = Clock::now() + times.frame;
    if (on_first_byte)
        on_first_byte();
    const auto rest = [&](std::size_t from, std::size_t to) {
        switch (fill(fd, buffer + from, to - from, deadline)) {
        case Fill::TimedOut: return FrameStatus::Late;
        case Fill::Closed: return FrameStatus::Truncated;
        case Fill::Done: break;
        }
        return FrameStatus::Frame;
    };
    if (const FrameStatus s = rest(static_cast<std::size_t>(first), kMbapHeaderLength - 1); s != FrameStatus::Frame)
        return s;
    const unsigned protocol = buffer[2] << 8 | buffer[3];
    const unsigned field = buffer[4] << 8 | buffer[5];
    if (protocol != 0 || field < kMinFrameLengthField || field > kMaxFrameLengthField)
        return FrameStatus::Broken;
    const std::size_t total = 6 + field;
    if (const FrameStatus s = rest(kMbapHeaderLength - 1, total); s != FrameStatus::Frame)
        return s;
    length = static_cast<int>(total);
    return FrameStatus::Frame;
}

} // namespace plc_host::modbus
