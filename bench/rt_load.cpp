// SPDX-License-Identifier: Apache-2.0
// rt_load.cpp - wake-up lateness of the module's cycle timer on a thread
// started the way plc-host starts the cycle thread: created with default
// attributes inside plc-host's real-time wrapper (host/realtime.h), so with
// --rt it inherits exactly what `plc-host --rt-priority 80 --lock-memory`
// gives the cycle thread, and without it runs in the normal class; --cpu N
// pins that thread alone, as `plc-host --cpu N` does (and as cyclictest -a
// pins its measuring thread). The timer is used as the cycle thread uses
// it: armed once, waited on for each expiry, each wake-up measured against
// the ideal schedule.
//
//   bench_rt_load [--rt] [--cpu N] [--mark FILE] PERIOD_MS CYCLES
//     -> each lateness in us (to the nanosecond), a line each
// bench/run-load starts it beside cyclictest under a full CPU load. --mark
// writes "stamp NS" to FILE (a trace marker) after each wake-up's stamp,
// for bench/trace-wake, which splits the wake-ups up in the kernel's trace.
#include "bench/bench_support.h"
#include "host/os/realtime.h"
#include "host/session/session.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

std::vector<double> measure_lateness(int32_t period_ms, int cycles, int marker)
{
    std::vector<double> late_us;
    late_us.reserve(static_cast<std::size_t>(cycles));
    plat_timer *timer = plat_timer_create();
    const int64_t period_ns = int64_t{period_ms} * 1000000;
    // Armed once before, so that the arming below runs warm; the time is
    // taken before it: the timer's schedule starts a little later, never
    // earlier, so no sample is counted short.
    plat_timer_arm(timer, period_ns / 100, period_ms);
    int64_t due = bench_now_ns() + period_ns;
    plat_timer_arm(timer, period_ns / 100, period_ms);
    for (int k = 0; k < cycles && plat_timer_wait(timer); ++k) {
        const int64_t now = bench_now_ns();
        late_us.push_back(static_cast<double>(now > due ? now - due : 0) / 1000.0);
        due = bench_next_due(due, period_ns, now);
        if (marker >= 0) {
            char line[40];
            const int length = std::snprintf(line, sizeof line, "stamp %lld\n", static_cast<long long>(now));
            if (write(marker, line, static_cast<std::size_t>(length)) < 0)
                marker = -1;
        }
    }
    plat_timer_close(timer);
    return late_us;
}

} // namespace

int main(int argc, char **argv)
{
    plc_host::RealtimeOptions options;
    int marker = -1;
    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] == '-'; ++arg) {
        if (std::strcmp(argv[arg], "--rt") == 0) {
            options.priority = 80;
            options.lock_memory = true;
        } else if (std::strcmp(argv[arg], "--cpu") == 0 && arg + 1 < argc) {
            options.cpus = {std::atoi(argv[++arg])};
        } else if (std::strcmp(argv[arg], "--mark") == 0 && arg + 1 < argc) {
            marker = open(argv[++arg], O_WRONLY | O_CLOEXEC);
            if (marker < 0) {
                std::perror(argv[arg]);
                return 1;
            }
        } else {
            break;
        }
    }
    if (argc - arg != 2) {
        std::fprintf(stderr, "usage: bench_rt_load [--rt] [--cpu N] [--mark FILE] PERIOD_MS CYCLES\n");
        return 2;
    }
    const int32_t period_ms = std::atoi(argv[arg]);
    const int cycles = std::atoi(argv[arg + 1]);

    plc_host::RealtimeSettings settings(options, [](const std::string &m) { std::fprintf(stderr, "%s\n", m.c_str()); });
    std::vector<double> late_us;
    std::thread cycle;
    try {
        if (const auto refusal = settings.prepare())
            throw std::runtime_error(*refusal);
        settings.wrap_start([&] {
            cycle = std::thread([&] { late_us = measure_lateness(period_ms, cycles, marker); });
            return 0;
        });
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "bench_rt_load: %s\n", e.what());
        return 1;
    }
    cycle.join();
    for (double late : late_us)
        std::printf("%.3f\n", late);
    return 0;
}
