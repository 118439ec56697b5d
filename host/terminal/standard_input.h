// SPDX-License-Identifier: Apache-2.0
// standard_input.h - reading the terminal's commands without blocking the
// stop: a read waits at most a given time (standard_input_posix.cpp: poll;
// standard_input_win32.cpp: pipe, console or file).
#pragma once

#include <chrono>
#include <cstddef>

namespace plc_host {

// What standard input holds, waiting up to timeout: the count of bytes
// read (> 0), 0 at the end of input or on a read error, -1 when nothing
// came in time.
long read_standard_input(char *buffer, std::size_t size, std::chrono::milliseconds timeout);

} // namespace plc_host
