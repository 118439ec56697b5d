// SPDX-License-Identifier: Apache-2.0
// counters.h - the Modbus server's figures: connections, requests,
// exceptions by code and frames dropped, counted by every connection's
// thread at once (atomics) and read whole for the stats line, GET /api/stats
// and the panel.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>

namespace plc_host::modbus {

// Exception codes the server sends (1 illegal function .. 4 server failure).
constexpr unsigned kMaxExceptionCode = 4;

struct ServerCounters {
    std::atomic<uint64_t> connections_now{0};
    std::atomic<uint64_t> connections_total{0}; // accepted and served
    std::atomic<uint64_t> refused{0};           // closed at connect: every slot taken
    std::atomic<uint64_t> evicted{0};           // closed to make room for a new one
    std::atomic<uint64_t> requests{0};          // whole frames handed to the request handler
    std::atomic<uint64_t> exceptions[kMaxExceptionCode + 1] = {}; // by code; [0] unused
    std::atomic<uint64_t> frames_dropped{0};    // connections closed for a frame that broke the rules
    std::atomic<uint64_t> other_unit{0};        // requests for another unit id (not answered)

    void count_exception(unsigned code)
    {
        if (code >= 1 && code <= kMaxExceptionCode)
            exceptions[code].fetch_add(1, std::memory_order_relaxed);
    }

    // {"connections": {"now", "total", "refused", "evicted"}, "requests",
    //  "exceptions": {"1": n, ... "4": n}, "frames_dropped", "other_unit"}
    nlohmann::json to_json() const
    {
        const auto get = [](const std::atomic<uint64_t> &a) { return a.load(std::memory_order_relaxed); };
        nlohmann::json exceptions_by_code = nlohmann::json::object();
        for (unsigned code = 1; code <= kMaxExceptionCode; ++code)
            exceptions_by_code[std::to_string(code)] = get(exceptions[code]);
        return {{"connections",
                 {{"now", get(connections_now)},
                  {"total", get(connections_total)},
                  {"refused", get(refused)},
                  {"evicted", get(evicted)}}},
                {"requests", get(requests)},
                {"exceptions", exceptions_by_code},
                {"frames_dropped", get(frames_dropped)},
                {"other_unit", get(other_unit)}};
    }
};

} // namespace plc_host::modbus
