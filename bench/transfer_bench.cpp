// SPDX-License-Identifier: Apache-2.0
// transfer_bench.cpp - latency of the debug transfer, from the cycle's
// InitiateDebugTransfer to the host reader's return from GetDebugData,
// beside a bare ping through one semaphore between two threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/platform.h"
#include "plc_module.h"

namespace {

int samples_wanted() { return 20000; }

void report(benchmark::State &state, std::vector<double> &us)
{
    state.counters["p50_us"] = bench_percentile(us, 50);
    state.counters["p99_us"] = bench_percentile(us, 99);
    state.counters["max_us"] = bench_percentile(us, 100);
}

// Runs in lock step: this thread stamps `sent`, starts one transfer and waits for the reader's
// acknowledgement, so one transfer is in flight at a time and each sample is paired with its own
// stamp.
void BM_DebugTransfer(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    std::vector<double> us;
    for (auto _ : state) {
        std::atomic<int64_t> sent{0};
        std::atomic<int> received{0};
        us.clear();
        std::thread reader([&] {
            uint32_t tick, size;
            void *buffer;
            for (int i = 0; i < n; ++i) {
                if (GetDebugData(&tick, &size, &buffer) != 0)
                    break;
                // Read before the push_back, so that storing this sample is not counted in it.
                int64_t t1 = bench_now_ns();
                us.push_back(static_cast<double>(t1 - sent.load()) / 1000.0);
                // Published after the sample is stored. The count is i + 1, so for i = 0 the other
                // side leaves its `received <= 0` wait when it sees 1.
                received.store(i + 1, std::memory_order_release);
            }
        });
        for (int i = 0; i < n; ++i) {
            // The stamp has to precede the call, or the reader could wake and subtract the
            // previous round's time.
            sent.store(bench_now_ns());
            InitiateDebugTransfer();
            while (received.load(std::memory_order_acquire) <= i)
                std::this_thread::yield();
        }
        // The join ends the reader's use of the captured locals and makes `us` complete for
        // report().
        reader.join();
    }
    report(state, us);
}

// Same handshake as BM_DebugTransfer with a bare semaphore in place of the transfer, so the gap
// between the two results is what the transfer adds to a thread wake-up.
void BM_SemaphorePing(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    std::vector<double> us;
    plat_sem *sem = plat_sem_create(0);
    for (auto _ : state) {
        std::atomic<int64_t> sent{0};
        std::atomic<int> received{0};
        us.clear();
        std::thread reader([&] {
            for (int i = 0; i < n; ++i) {
                if (!plat_sem_take(sem, true))
                    break;
                int64_t t1 = bench_now_ns();
                us.push_back(static_cast<double>(t1 - sent.load()) / 1000.0);
                received.store(i + 1, std::memory_order_release);
            }
        });
        for (int i = 0; i < n; ++i) {
            sent.store(bench_now_ns());
            plat_sem_release(sem);
            while (received.load(std::memory_order_acquire) <= i)
                std::this_thread::yield();
        }
        reader.join();
    }
    // Closed only after the last reader has been joined.
    plat_sem_close(sem);
    report(state, us);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    int n = samples_wanted();
    // Only the first character is compared, so "10" selects the short run as well.
    if (const char *quick = std::getenv("PLC_BENCH_QUICK"); quick && *quick == '1')
        n = 50;
    // Registered here because n is known only at run time; the single iteration already holds all
    // n round trips.
    BENCHMARK(BM_DebugTransfer)->Arg(n)->Iterations(1)->UseRealTime();
    BENCHMARK(BM_SemaphorePing)->Arg(n)->Iterations(1)->UseRealTime();
    bench_start_quiet_module();
    benchmark::RunSpecifiedBenchmarks();
    bench_stop_module();
    benchmark::Shutdown();
    return 0;
}
