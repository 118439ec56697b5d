// SPDX-License-Identifier: Apache-2.0
// cycle_bench.cpp - the cost of one cycle of the real module (__run: tick,
// Python input, program, debug/retain walk, Python output) with debugging
// off, with all 191 variables watched, and with a retain save in the cycle.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "plc_module.h"

namespace {

void watch_all(bool on)
{
    suspendDebug(0);
    ResetDebugVariables();
    if (on)
        for (uint32_t i = 0; i < PLC_VARIABLE_COUNT; ++i)
            RegisterDebugVariable(i, nullptr);
    resumeDebug();
    if (!on)
        suspendDebug(1);
}

void BM_CycleDebugOff(benchmark::State &state)
{
    watch_all(false);
    for (auto _ : state)
        __run();
}
BENCHMARK(BM_CycleDebugOff);

void BM_CycleAllWatched(benchmark::State &state)
{
    watch_all(true);
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    for (auto _ : state) {
        __run();
        // The reader's side, inline: take the wake-up and give the buffer back.
        GetDebugData(&tick, &size, &buffer);
        FreeDebugData();
    }
    state.counters["bytes"] = size;
    watch_all(false);
}
BENCHMARK(BM_CycleAllWatched);

void BM_CycleWithRetainSave(benchmark::State &state)
{
    watch_all(false);
    PLC_shutdown = 1; // the final-cycle rule: every cycle saves
    for (auto _ : state)
        __run();
    PLC_shutdown = 0;
}
BENCHMARK(BM_CycleWithRetainSave);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_start_quiet_module();
    benchmark::RunSpecifiedBenchmarks();
    bench_stop_module();
    benchmark::Shutdown();
    return 0;
}
