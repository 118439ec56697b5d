// SPDX-License-Identifier: Apache-2.0
// align_real_test.cpp - cycle alignment in real time through the built
// module on the native platform: an event every 25 ms, reported through
// align_tick, pulls the 20 ms base cycle to the event's period. Bounds are
// wide: shared machines are noisy, and the point is only that the cycle
// follows the event instead of its own base period.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "plc_module.h"
#include "support/scratch_directory.h"

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

uint32_t current_tick() { return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed); }

// The module writes its retain files into the working directory.
class AlignRealTime : public InScratchDirectory {};

TEST_F(AlignRealTime, EventEvery25msBringsTheCycleTo25ms)
{
    ASSERT_EQ(startPLC(0, nullptr), 0);

    constexpr auto event_period = 25ms;
    constexpr int calibration_events = 12;
    constexpr int settle_events = 8;
    constexpr int measured_events = 40; // about a second
    auto next_event = steady::now() + 50ms;
    auto report = [&](int ratio) {
        std::this_thread::sleep_until(next_event);
        align_tick(ratio);
        next_event += event_period;
    };

    for (int i = 0; i < calibration_events; ++i)
        report(-1);
    for (int i = 0; i < settle_events; ++i)
        report(30);
    uint32_t first_tick = current_tick();
    auto first_time = steady::now();
    for (int i = 0; i < measured_events; ++i)
        report(30);
    uint32_t last_tick = current_tick();
    auto last_time = steady::now();
    stopPLC();

    uint32_t cycles = last_tick - first_tick;
    ASSERT_GT(cycles, 0u);
    double mean_ms = std::chrono::duration<double, std::milli>(last_time - first_time).count() / cycles;
    // Unaligned, the cycle would run every 20 ms.
    EXPECT_GT(mean_ms, 22.5) << cycles << " cycles";
    EXPECT_LT(mean_ms, 40.0) << cycles << " cycles";
}

} // namespace
