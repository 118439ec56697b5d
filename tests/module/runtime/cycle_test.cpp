// SPDX-License-Identifier: Apache-2.0
// cycle_test.cpp - the cycle thread on the simulated platform: tick, time
// stamp, the final cycle and the no-catch-up rule of the cycle timer.
#include <atomic>
#include <chrono>
#include <thread>

#include "spine_fixture.h"

namespace {

constexpr int64_t period_ns = 20000000;

TEST_F(SimulatedModuleWithCycleLog, FirstCycleRunsAtTheFirstExpiryWithTickOneAndItsTime)
{
    const int64_t start_ns = 1800000000LL * 1000000000LL + 979500000LL; // x.9795 s
    sim_clock_set_ns(start_ns);
    __tick = 0;
    start();
    EXPECT_EQ(TASK0, 0);
    sim_clock_advance_ns(period_ns - 1);
    wait_until_cycle_thread_waits(); // with no expiry pending: a due one would have run first
    EXPECT_TRUE(cycles_so_far().empty()); // not before one base period
    sim_clock_advance_ns(1);
    ASSERT_TRUE(wait_for_cycles(1));
    CycleRecord first = cycles_so_far().at(0);
    EXPECT_EQ(first.tick, 1u);
    EXPECT_EQ(first.force_save, 0);
    // 1800000000.9995 s: milliseconds truncated, 999 ms -> 999000000 ns.
    EXPECT_EQ(first.current_time.sec, 1800000000);
    EXPECT_EQ(first.current_time.nsec, 999000000);
    EXPECT_EQ(TASK0, 1);
}

TEST_F(SimulatedModuleWithCycleLog, TickWrapsAtTheGreatestTickCount)
{
    greatest_tick_count__ = 5;
    __tick = 0;
    start();
    for (int i = 0; i < 6; ++i)
        cycle();
    std::vector<uint32_t> ticks;
    for (const CycleRecord &r : cycles_so_far())
        ticks.push_back(r.tick);
    EXPECT_EQ(ticks, (std::vector<uint32_t>{1, 2, 3, 4, 0, 1}));
}

TEST_F(SimulatedModuleWithCycleLog, TickWithoutWrapRollsOverAtTheTopOf32Bits)
{
    __tick = 0xFFFFFFFEu;
    start();
    cycle();
    cycle();
    ASSERT_EQ(cycles_so_far().size(), 2u);
    EXPECT_EQ(cycles_so_far()[0].tick, 0xFFFFFFFFu);
    EXPECT_EQ(cycles_so_far()[1].tick, 0u);
}

TEST_F(SimulatedModuleWithCycleLog, StopRunsExactlyOneFinalCycleWithTheForcedSave)
{
    __tick = 0;
    start();
    for (int i = 0; i < 3; ++i)
        cycle();
    EXPECT_EQ(ForceSaveRetainReq(), 0);
    stop(); // returns only after the final cycle
    std::vector<CycleRecord> cycles = cycles_so_far();
    ASSERT_EQ(cycles.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cycles[i].force_save, 0) << i;
    EXPECT_NE(cycles[3].force_save, 0);
    EXPECT_EQ(cycles[3].tick, 4u);
    EXPECT_NE(ForceSaveRetainReq(), 0);
    EXPECT_EQ(TASK0, 1);
    sim_clock_advance_ns(3 * period_ns);
    EXPECT_EQ(cycles_so_far().size(), 4u); // stopPLC has joined the thread: nothing follows
}

TEST_F(SimulatedModuleWithCycleLog, PlcLoopAfterAFailedWaitRunsOneCycleAndReturnsTheStopFlag)
{
    // No timer at all: the very first wait fails.
    EXPECT_EQ(PlcLoop(nullptr), 1u);
    ASSERT_EQ(cycles_so_far().size(), 1u);
    EXPECT_EQ(cycles_so_far()[0].force_save, 1);
}

std::atomic<bool> stretch_next_cycle{false};

void stretch_cycle_two_and_a_half_periods(void)
{
    if (stretch_next_cycle.exchange(false))
        sim_clock_advance_ns(period_ns * 5 / 2);
}

TEST_F(SimulatedModuleWithCycleLog, LongCycleIsFollowedByExactlyOneImmediateCycle)
{
    cycle_extra = stretch_cycle_two_and_a_half_periods;
    __tick = 0;
    int64_t started_at = sim_clock_now_ns();
    start();
    stretch_next_cycle = true;
    sim_clock_advance_ns(period_ns); // first expiry: the long cycle
    // Its overrun ends the next wait at once, without the test moving time.
    ASSERT_TRUE(wait_for_cycles(2));
    wait_until_cycle_thread_waits(); // with no expiry pending: a catch-up one would have run first
    EXPECT_EQ(cycles_so_far().size(), 2u); // no burst of catch-up cycles
    EXPECT_EQ(sim_timer_next_due_ns(PLC_timer), started_at + 4 * period_ns);
    sim_clock_advance_ns(period_ns / 2); // now at the next expiry of the schedule
    ASSERT_TRUE(wait_for_cycles(3));
    EXPECT_EQ(cycles_so_far()[2].tick, 3u);
}

} // namespace

namespace {

// Each cycle comes 1.001 s after the one before, so in every genuine stamp
// the milliseconds equal the seconds modulo 1000; a torn read breaks that.
constexpr int64_t stamp_base_s = 1800000000;

TEST_F(SimulatedModuleWithCycleLog, TimeSnapshotNeverMixesTwoCycles)
{
    sim_clock_set_ns(stamp_base_s * 1000000000LL);
    start();
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, reads{0};
    // The reader reads as fast as it can but yields after every read, so
    // that on a loaded machine the cycle thread still gets its turns.
    std::thread reader([&] {
        while (!done) {
            PLC_TIME t = plc_current_time_snapshot();
            ++reads;
            if ((t.sec != 0 || t.nsec != 0) && // else before the first stamp
                (t.sec - stamp_base_s) % 1000 != t.nsec / 1000000)
                ++torn;
            std::this_thread::yield();
        }
    });
    for (size_t i = 1; i <= 300; ++i) {
        sim_clock_advance_ns(1001000000); // one expiry, however many periods
        if (!wait_for_cycles(i))
            break;
    }
    // On a loaded machine the reader may not have had its first turn yet.
    for (int waited_ms = 0; reads.load() == 0 && waited_ms < 30000; ++waited_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

} // namespace
