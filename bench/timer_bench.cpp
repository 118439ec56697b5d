// SPDX-License-Identifier: Apache-2.0
// timer_bench.cpp - wake-up lateness of the native periodic timer used the
// way the cycle thread uses it: arm once, then wait for each expiry, and
// measure each wake-up against the schedule point its wait was for.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include "bench/bench_support.h"
#include "platform/platform.h"

namespace {

void BM_TimerLateness(benchmark::State &state)
{
    int32_t period_ms = static_cast<int32_t>(state.range(0));
    int cycles = static_cast<int>(state.range(1));
    std::vector<double> late_us;
    for (auto _ : state) {
        plat_timer *timer = plat_timer_create();
        late_us.clear();
        int64_t period_ns = int64_t{period_ms} * 1000000;
        plat_timer_arm(timer, period_ns / 100, period_ms); // the arming below then runs warm
        int64_t due = bench_now_ns() + period_ns;            // the timer's schedule starts no earlier
        plat_timer_arm(timer, period_ns / 100, period_ms);
        for (int k = 0; k < cycles; ++k) {
            if (!plat_timer_wait(timer))
                break;
            int64_t now = bench_now_ns();
            late_us.push_back(static_cast<double>(now > due ? now - due : 0) / 1000.0);
            due = bench_next_due(due, period_ns, now);
        }
        plat_timer_close(timer);
    }
    // bench/run pools the samples of its rounds, which their percentiles
    // alone would not allow.
    if (const char *path = std::getenv("PLC_BENCH_TIMER_SAMPLES"); path && *path) {
        if (std::FILE *file = std::fopen(path, "a")) {
            for (double late : late_us)
                std::fprintf(file, "%.3f\n", late);
            std::fclose(file);
        }
    }
    state.counters["p50_us"] = bench_percentile(late_us, 50);
    state.counters["p99_us"] = bench_percentile(late_us, 99);
    state.counters["max_us"] = bench_percentile(late_us, 100);
}

} // namespace

// Both this and the reference run SCHED_FIFO at the same priority, where
// the scheduler gives neither any timer slack (a normal-class thread's
// wake-ups are deferred by a per-thread slack that differs between them).
bool use_fifo_class(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // As cyclictest -m: no page of the process can be taken away meanwhile.
    mlockall(MCL_CURRENT | MCL_FUTURE);
    if (!use_fifo_class(80))
        std::fprintf(stderr, "timer_bench: SCHED_FIFO not granted, running in the normal class\n");
    int cycles = 1000; // per round: bench/run runs two
    if (const char *quick = std::getenv("PLC_BENCH_QUICK"); quick && *quick == '1')
        cycles = 20;
    BENCHMARK(BM_TimerLateness)->Args({1, cycles})->Args({20, cycles})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
