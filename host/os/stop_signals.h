// SPDX-License-Identifier: Apache-2.0
// stop_signals.h - the OS's requests to end the run: SIGINT, SIGTERM and
// SIGHUP on POSIX (stop_signals_posix.cpp), Ctrl+C, Ctrl+Break and the
// console closing on Windows (stop_signals_win32.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace plc_host {

class StopSignals {
public:
    // Made before any other thread: on POSIX the signals are blocked in
    // every thread (the module's cycle thread included) and taken only by
    // wait(); SIGPIPE is ignored.
    StopSignals();
    // Waits up to timeout; the name of the request ("SIGINT", "Ctrl+C"),
    // or nullopt when none came.
    std::optional<std::string> wait(std::chrono::milliseconds timeout);
};

} // namespace plc_host
