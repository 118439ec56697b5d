// SPDX-License-Identifier: Apache-2.0
// statistics.h - cycle and debug-transfer figures of a running session.
//
// The debug reader reports every received buffer; any thread may take a
// snapshot (StatsSnapshot in session.h) at any time. Buffer intervals are
// also counted in a histogram of kHistogramBuckets buckets, each a tenth
// of the base period wide, the last one holding everything longer.
#pragma once

#include "host/session/session.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace plc_host {

class CycleStatistics {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kHistogramBuckets = 41; // 0 .. 4 base periods, then longer
    static constexpr double kBucketsPerPeriod = 10;

    void started(uint32_t tick, uint64_t period_ns);
    void buffer_received(Clock::time_point at);
    void set_realtime(std::string text);
    // The cycle, buffer and scheduling fields (the session adds the rest).
    StatsSnapshot snapshot(uint32_t tick_now) const;

private:
    mutable std::mutex mutex_;
    Clock::time_point start_ = Clock::now();
    uint32_t start_tick_ = 0;
    uint64_t period_ns_ = 1;
    uint64_t buffers_ = 0;
    uint64_t intervals_ = 0;
    double sum_ = 0, sum_squares_ = 0;
    double min_ = 0, max_ = 0;
    std::optional<Clock::time_point> last_buffer_;
    std::array<uint64_t, kHistogramBuckets> histogram_{};
    std::string realtime_;
};

} // namespace plc_host
