// SPDX-License-Identifier: Apache-2.0
// log_follower.cpp - log lines for the terminal.
#include "host/terminal/log_follower.h"

#include <algorithm>
#include <ctime>

namespace plc_host {

// Prints the session's log entries as console lines with local times. next_ holds, for each level,
// the count up to which print_new has printed; print_all starts from 0 and leaves next_ alone, so
// print_new can repeat its lines. Both hold mutex_ throughout, which keeps their output apart.
std::string wall_clock_text(int32_t sec, int32_t nsec)
{
    const std::time_t t = sec;
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(std::max(0, nsec) / 1000000));
    return text;
}

void LogFollower::print_new()
{
    std::lock_guard lock(mutex_);
    for (uint32_t level = 0; level < PLC_LOG_LEVELS; ++level) {
        // Read once and used as both limit and new position, so an entry arriving meanwhile waits
        // for the next call.
        const uint32_t count = session_.log_count(level);
        // Also keeps the unsigned count - next_[level] from wrapping.
        if (count < next_[level])
            next_[level] = 0; // the counts were reset
        for (const LogEntry &entry : session_.log_since(level, next_[level], count - next_[level]))
            print(entry);
        next_[level] = count;
    }
}

void LogFollower::print_all()
{
    std::lock_guard lock(mutex_);
    for (uint32_t level = 0; level < PLC_LOG_LEVELS; ++level)
        for (const LogEntry &entry : session_.log_since(level, 0, session_.log_count(level)))
            print(entry);
}

void LogFollower::print(const LogEntry &entry)
{
    const std::string prefix = "[log " + std::to_string(entry.level) + " #" + std::to_string(entry.index) + "] ";
    if (!entry.held) {
        console_.info(prefix + "(no longer held)");
        return;
    }
    console_.info(prefix + "tick " + std::to_string(entry.tick) + " at " + wall_clock_text(entry.sec, entry.nsec) +
                  ": " + entry.text);
}

} // namespace plc_host
