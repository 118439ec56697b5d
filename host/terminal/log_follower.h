// SPDX-License-Identifier: Apache-2.0
// log_follower.h - the terminal's view of the module's log: every message
// of every level as one line "[log L #I] tick T at HH:MM:SS.mmm: text".
// print_new() prints what arrived since its last call (--log), print_all()
// everything the rings still hold (the "log" command).
#pragma once

#include "host/frontend/console.h"
#include "host/session/session.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace plc_host {

// "HH:MM:SS.mmm" of a Unix time, local time.
std::string wall_clock_text(int32_t sec, int32_t nsec);

class LogFollower {
public:
    LogFollower(const Session &session, Console &console) : session_(session), console_(console) {}
    void print_new();
    void print_all();

private:
    void print(const LogEntry &entry);

    const Session &session_;
    Console &console_;
    std::mutex mutex_;
    uint32_t next_[PLC_LOG_LEVELS] = {};
};

} // namespace plc_host
