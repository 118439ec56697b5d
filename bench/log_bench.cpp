// SPDX-License-Identifier: Apache-2.0
// log_bench.cpp - appending to the module's lock-free log rings, beside the
// obvious alternative (the same ring with one std::mutex held over the whole
// append) and beside a plain memcpy of the message (the limit).
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "plc_module.h"

namespace {

// The alternative: same 16384-byte ring and record layout, one lock around
// reserve-and-copy.
struct MutexRing {
    std::mutex lock;
    unsigned char bytes[PLC_LOG_RING_SIZE];
    uint32_t position = 0;
    uint32_t count = 0;

    void copy_in(uint32_t at, const void *src, uint32_t n)
    {
        uint32_t first = std::min<uint32_t>(n, PLC_LOG_RING_SIZE - at);
        std::memcpy(bytes + at, src, first);
        std::memcpy(bytes, static_cast<const char *>(src) + first, n - first);
    }

    void append(const char *message, uint32_t length)
    {
        PLC_TIME now;
        PLC_GetTime(&now);
        uint32_t header[5] = {0, length, __tick, static_cast<uint32_t>(now.sec), static_cast<uint32_t>(now.nsec)};
        std::lock_guard<std::mutex> hold(lock);
        header[0] = count++;
        uint32_t at = position;
        position = (position + length + 20) & (PLC_LOG_RING_SIZE - 1);
        copy_in(at, message, length);
        copy_in((at + length) & (PLC_LOG_RING_SIZE - 1), header, sizeof header);
    }
};
MutexRing mutex_ring;

std::vector<char> message_of(int64_t size) { return std::vector<char>(static_cast<size_t>(size), 'x'); }

void BM_LogAppend(benchmark::State &state)
{
    auto message = message_of(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(LogMessage(1, message.data(), static_cast<uint32_t>(message.size())));
    state.SetItemsProcessed(state.iterations());
}

void BM_MutexRingAppend(benchmark::State &state)
{
    auto message = message_of(state.range(0));
    for (auto _ : state)
        mutex_ring.append(message.data(), static_cast<uint32_t>(message.size()));
    state.SetItemsProcessed(state.iterations());
}

void BM_Memcpy(benchmark::State &state)
{
    auto message = message_of(state.range(0));
    std::vector<char> target(message.size());
    for (auto _ : state) {
        std::memcpy(target.data(), message.data(), message.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

#define LOG_CASES(BM) BENCHMARK(BM)->Arg(64)->Arg(1024)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()
LOG_CASES(BM_LogAppend);
LOG_CASES(BM_MutexRingAppend);
LOG_CASES(BM_Memcpy);

} // namespace

BENCHMARK_MAIN();
