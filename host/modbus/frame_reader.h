// SPDX-License-Identifier: Apache-2.0
// frame_reader.h - one Modbus TCP frame read whole from a socket, before
// anything decodes it.
//
// The MBAP header is read first and checked (protocol id 0, length field
// 2..256, so that a request one step past the protocol's counts still
// arrives whole and can get its exception); then exactly the bytes the
// length field gives. The whole frame must arrive within the frame time,
// counted from its first byte, whatever the gaps between bytes: a client
// that trickles bytes cannot hold a connection with a half-read frame.
#pragma once

#include "host/modbus/request_handler.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace plc_host::modbus {

enum class FrameStatus {
    Frame,     // a whole frame is in the buffer
    Idle,      // no byte within the idle time
    Closed,    // the peer closed (or the server shut the socket) between frames
    Broken,    // a header that breaks the rules: wrong protocol id or length
    Late,      // the frame did not arrive whole within the frame time
    Truncated, // the peer closed in the middle of a frame
};

struct FrameTimes {
    std::chrono::milliseconds idle;  // the wait for a frame's first byte
    std::chrono::milliseconds frame; // from the first byte to the last
};

// Reads one frame into buffer (kMaxFrameLength bytes); length gets its size.
// on_first_byte, if given, is called once the frame has begun (the
// connection is not idle from then on).
FrameStatus read_frame(int fd, uint8_t *buffer, int &length, FrameTimes times,
                       const std::function<void()> &on_first_byte = {});

} // namespace plc_host::modbus
