// SPDX-License-Identifier: Apache-2.0
// rt_load.cpp - wake-up lateness of the module's cycle timer on a thread
// started the way plc-host starts the cycle thread: created with default
// attributes inside plc-host's real-time wrapper (host/realtime.h), so with
// --rt it inherits exactly what `plc-host --rt-priority 80 --lock-memory`
// gives the cycle thread, and without it runs in the normal class. The
// timer is used as the cycle thread uses it: armed once, waited on for each
// expiry, each wake-up measured against the ideal schedule.
//
//   bench_rt_load [--rt] PERIOD_MS CYCLES   -> each lateness in us, a line each
// bench/run-load starts it beside cyclictest under a full CPU load.
#include "bench/bench_support.h"
#include "host/os/realtime.h"
#include "host/session/session.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::vector<double> measure_lateness(int32_t period_ms, int cycles)
{
    std::vector<double> late_us;
    late_us.reserve(static_cast<std::size_t>(cycles));
    plat_timer *timer = plat_timer_create();
    const int64_t period_ns = int64_t{period_ms} * 1000000;
    const int64_t first = bench_now_ns() + period_ns;
    plat_timer_arm(timer, period_ns / 100, period_ms);
    for (int k = 0; k < cycles && plat_timer_wait(timer); ++k) {
        // A late wait is ended by the latest schedule point before it.
        const int64_t since_first = bench_now_ns() - first;
        late_us.push_back(static_cast<double>(since_first < 0 ? 0 : since_first % period_ns) / 1000.0);
    }
    plat_timer_close(timer);
    return late_us;
}

} // namespace

int main(int argc, char **argv)
{
    const bool rt = argc > 1 && std::strcmp(argv[1], "--rt") == 0;
    if (argc != 3 + rt) {
        std::fprintf(stderr, "usage: bench_rt_load [--rt] PERIOD_MS CYCLES\n");
        return 2;
    }
    const int32_t period_ms = std::atoi(argv[1 + rt]);
    const int cycles = std::atoi(argv[2 + rt]);

    plc_host::RealtimeOptions options;
    if (rt) {
        options.priority = 80;
        options.lock_memory = true;
    }
    plc_host::RealtimeSettings settings(options, [](const std::string &m) { std::fprintf(stderr, "%s\n", m.c_str()); });
    std::vector<double> late_us;
    std::thread cycle;
    try {
        if (const auto refusal = settings.prepare())
            throw std::runtime_error(*refusal);
        settings.wrap_start([&] {
            cycle = std::thread([&] { late_us = measure_lateness(period_ms, cycles); });
            return 0;
        });
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "bench_rt_load: %s\n", e.what());
        return 1;
    }
    cycle.join();
    for (double late : late_us)
        std::printf("%.1f\n", late);
    return 0;
}
