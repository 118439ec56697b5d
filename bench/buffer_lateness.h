// SPDX-License-Identifier: Apache-2.0
// buffer_lateness.h - for the host's benchmarks: how late each debug buffer
// of a running session arrives against the base-period schedule, over a
// stretch of wall time.
#pragma once

#include "host/session/session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace plc_host::bench {

struct BufferLateness {
    std::vector<double> late_us; // each buffer's, in arrival order
    uint64_t missed = 0;         // buffers the subscription dropped meanwhile
};

// Microseconds each buffer came after its due time; the earliest arrival
// sets the schedule, so lateness is measured from it.
inline BufferLateness buffer_lateness_us(Session &session, double seconds)
{
    auto subscription = session.subscribe(8192);
    const double period_s = static_cast<double>(session.base_period_ns()) / 1e9;
    std::vector<double> offsets;
    uint32_t first_tick = 0;
    double first_time = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const auto snapshot = subscription->next(std::chrono::milliseconds(100));
        if (!snapshot)
            continue;
        if (offsets.empty()) {
            first_tick = snapshot->tick;
            first_time = snapshot->host_time;
        }
        offsets.push_back(snapshot->host_time - first_time - (snapshot->tick - first_tick) * period_s);
    }
    const double earliest = offsets.empty() ? 0 : *std::min_element(offsets.begin(), offsets.end());
    for (double &o : offsets)
        o = (o - earliest) * 1e6;
    return {std::move(offsets), subscription->missed()};
}

} // namespace plc_host::bench
