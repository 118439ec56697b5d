// SPDX-License-Identifier: Apache-2.0
// align_test.cpp - cycle alignment on the simulated platform: the virtual
// clock places every call exactly, and the arming that align_tick hands to
// the cycle timer is read back from the simulated timer.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim_control.h"
#include "plc_module.h"
#include "runtime/plc_internal.h"
#include "runtime/relaxed.h"
#include "support/module_state.h"

namespace {

constexpr int64_t epoch_s = 1700000000;
constexpr int64_t ms = 1000000;

class Align : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_module_state();
        saved_tick = relaxed_load(__tick);
        saved_time = plc_current_time_snapshot();
        timer = plat_timer_create();
        ASSERT_NE(timer, nullptr);
        relaxed_store(PLC_timer, timer);
        set_tick(1);
    }
    void TearDown() override
    {
        relaxed_store(PLC_timer, static_cast<PLC_TIMER_HANDLE>(nullptr));
        plat_timer_close(timer);
        relaxed_store(__tick, saved_tick);
        write_cycle_stamp(saved_time);
        reset_module_state();
    }

    // The virtual clock at `at_ms` after origin_ms (ms after the whole second).
    void clock_at(int64_t at_ms) { sim_clock_set_ns(epoch_s * 1000000000 + (origin_ms + at_ms) * ms); }
    void calibrate_at(int64_t at_ms)
    {
        clock_at(at_ms);
        align_tick(-1);
    }
    void align_at(int64_t at_ms, int ratio)
    {
        clock_at(at_ms);
        align_tick(ratio);
    }
    // A cycle stamped at `at_ms`, as PLC_timer_notify would stamp it
    // (no cycle thread runs here, so nothing else writes the stamp).
    void cycle_started_at(int64_t at_ms, uint32_t tick)
    {
        int64_t total_ms = origin_ms + at_ms;
        write_cycle_stamp(PLC_TIME{static_cast<int32_t>(epoch_s + total_ms / 1000),
                                   static_cast<int32_t>((total_ms % 1000) * ms)});
        set_tick(tick);
    }
    static void write_cycle_stamp(PLC_TIME stamp)
    {
        relaxed_store(__CURRENT_TIME.sec, stamp.sec);
        relaxed_store(__CURRENT_TIME.nsec, stamp.nsec);
    }
    static void set_tick(uint32_t tick) { relaxed_store(__tick, tick); }
    sim_arming arming() const { return sim_timer_arming(timer); }

    int64_t origin_ms = 0;
    plat_timer *timer = nullptr;
    uint32_t saved_tick = 0;
    PLC_TIME saved_time{};
};

// Calibration calls, then one alignment call made `phase_ms` after the
// start of the latest cycle; the exact first delay and period handed over.
struct AlignCase {
    const char *name;
    std::vector<int64_t> calibration_ms;
    int64_t align_ms;
    int ratio;
    double phase_ms;
    int64_t origin_ms;        // where in its second the timeline starts
    int64_t first_due_100ns;  // expected first expiry, 100 ns units
    int32_t period_ms;        // expected period, whole ms
};

void PrintTo(const AlignCase &c, std::ostream *os) { *os << c.name; }

class AlignExample : public Align, public ::testing::WithParamInterface<AlignCase> {};

TEST_P(AlignExample, ArmsTheTimerWithTheExpectedSchedule)
{
    const AlignCase &c = GetParam();
    origin_ms = c.origin_ms;
    for (int64_t at : c.calibration_ms)
        calibrate_at(at);
    EXPECT_FALSE(arming().armed) << "calibration calls never touch the timer";
    cycle_started_at(c.align_ms - static_cast<int64_t>(c.phase_ms), 5);
    align_at(c.align_ms, c.ratio);
    sim_arming armed = arming();
    ASSERT_TRUE(armed.armed);
    EXPECT_EQ(armed.arm_count, 1u);
    EXPECT_EQ(armed.first_due_100ns, c.first_due_100ns);
    EXPECT_EQ(armed.period_ms, c.period_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, AlignExample,
    ::testing::Values(
        // Tsync 50, Nticks 2, FreqCorr 10: base 25, target 28.5
        AlignCase{"TwoTicksPerEvent", {0, 50, 100, 150}, 200, 0, 7, 0, 215000, 28},
        AlignCase{"TwoTicksPerEventAcrossASecond", {0, 50, 100, 150}, 200, 0, 7, 950, 215000, 28},
        // Tsync 23, Nticks 1, FreqCorr 3: base 23, offset 2.3, target 25.7
        AlignCase{"OneTickPerEvent", {0, 23}, 46, 10, 5, 0, 207000, 23},
        AlignCase{"OneTickPerEventAcrossASecond", {0, 23}, 46, 10, 5, 980, 207000, 23},
        // Tsync 5, Nticks 0, FreqCorr 5: base 25, target 26
        AlignCase{"FastEvent", {0, 5, 10}, 15, 40, 3, 0, 230000, 26},
        // a single calibration call: Tsync 30 is the gap to the alignment
        // call; Nticks 1, FreqCorr 10, target (4 + 10) + 20 = 34
        AlignCase{"SingleCalibrationCall", {0}, 30, 0, 4, 0, 300000, 30},
        // Nticks 2 and the latest cycle began 60 ms ago: target 55 ms, so
        // the first delay is negative and the timer is due at once
        AlignCase{"OverdueCycle", {0, 50, 100, 150}, 200, 0, 60, 0, 0, 55}),
    [](const ::testing::TestParamInfo<AlignCase> &info) { return std::string(info.param.name); });

TEST_F(Align, FastEventAlignsAtMostOncePerCycle)
{
    calibrate_at(0);
    calibrate_at(5);
    calibrate_at(10);
    cycle_started_at(12, 7);
    align_at(15, 40);
    ASSERT_EQ(arming().arm_count, 1u);
    align_at(20, 40); // same cycle, __tick still 7
    EXPECT_EQ(arming().arm_count, 1u);
    EXPECT_EQ(arming().first_due_100ns, 230000);

    cycle_started_at(38, 8); // the next cycle aligns again: phase 2
    align_at(40, 40);
    EXPECT_EQ(arming().arm_count, 2u);
    EXPECT_EQ(arming().first_due_100ns, 230000);
    EXPECT_EQ(arming().period_ms, 25); // 25 + 2 - 2
}

TEST_F(Align, FastEventAlignsAgainAfterTheTickWrapped)
{
    calibrate_at(0);
    calibrate_at(5);
    cycle_started_at(8, 0xfffffff0u);
    align_at(10, 0);
    ASSERT_EQ(arming().arm_count, 1u);
    cycle_started_at(33, 3); // __tick wrapped past zero meanwhile
    align_at(35, 0);
    EXPECT_EQ(arming().arm_count, 2u);
}

TEST_F(Align, AlignmentBeforeAnyCalibrationDoesNothing)
{
    cycle_started_at(0, 3);
    align_at(10, 50);
    align_at(30, 0);
    EXPECT_FALSE(arming().armed);
    // Nothing was started either: one calibration call and the next
    // alignment measure just the gap between them (Tsync 23, as above).
    calibrate_at(100);
    cycle_started_at(118, 4);
    align_at(123, 10);
    EXPECT_EQ(arming().first_due_100ns, 207000);
    EXPECT_EQ(arming().period_ms, 23);
}

TEST_F(Align, NewCalibrationWhileCalibratedMeasuresFromItsOwnFirstCall)
{
    for (int64_t at : {0, 50, 100, 150})
        calibrate_at(at);
    cycle_started_at(193, 5);
    align_at(200, 0);
    ASSERT_EQ(arming().period_ms, 28);

    calibrate_at(1000);
    EXPECT_EQ(arming().arm_count, 1u);
    cycle_started_at(1018, 6);
    align_at(1023, 10); // Tsync 23, not 1023 / 5
    EXPECT_EQ(arming().arm_count, 2u);
    EXPECT_EQ(arming().first_due_100ns, 207000);
    EXPECT_EQ(arming().period_ms, 23);
}

// A calibration that measures no positive period leaves the timer alone and
// returns to not calibrated: the following alignment calls do nothing, even
// after an earlier calibration had succeeded.
struct UnusableCalibration {
    const char *name;
    int64_t begin_ms;
    int64_t end_ms;
};

void PrintTo(const UnusableCalibration &c, std::ostream *os) { *os << c.name; }

class AlignUnusable : public Align, public ::testing::WithParamInterface<UnusableCalibration> {};

TEST_P(AlignUnusable, LeavesTheTimerAloneAndForgetsTheCalibration)
{
    const UnusableCalibration &c = GetParam();
    for (int64_t at : {0, 23})
        calibrate_at(at);
    cycle_started_at(41, 5);
    align_at(46, 10);
    ASSERT_EQ(arming().arm_count, 1u);

    origin_ms = 5000;
    calibrate_at(c.begin_ms);
    cycle_started_at(c.end_ms, 6);
    align_at(c.end_ms, 10);
    EXPECT_EQ(arming().arm_count, 1u);
    align_at(c.end_ms + 25, 10);
    align_at(c.end_ms + 50, 10);
    EXPECT_EQ(arming().arm_count, 1u);

    // A fresh calibration works again.
    calibrate_at(1000);
    cycle_started_at(1018, 7);
    align_at(1023, 10);
    EXPECT_EQ(arming().arm_count, 2u);
    EXPECT_EQ(arming().first_due_100ns, 207000);
}

INSTANTIATE_TEST_SUITE_P(
    Calibrations, AlignUnusable,
    ::testing::Values(UnusableCalibration{"SameMillisecond", 0, 0},
                      UnusableCalibration{"ClockSetBack", 200, -3000}),
    [](const ::testing::TestParamInfo<UnusableCalibration> &info) { return std::string(info.param.name); });

TEST_F(Align, SubMillisecondCalibrationIsZeroLength)
{
    sim_clock_set_ns(epoch_s * 1000000000 + 100000);
    align_tick(-1);
    sim_clock_advance_ns(800000); // still the same millisecond of the time source
    align_tick(0);
    EXPECT_FALSE(arming().armed);
}

TEST_F(Align, PercentFarBeyondThePeriodKeepsTheRunningSchedule)
{
    // Tsync 50, Nticks 2: with 1000 % the target interval is negative.
    for (int64_t at : {0, 50, 100, 150})
        calibrate_at(at);
    cycle_started_at(193, 5);
    align_at(200, 1000);
    EXPECT_FALSE(arming().armed);
    cycle_started_at(243, 6);
    align_at(250, 0); // still calibrated
    EXPECT_EQ(arming().first_due_100ns, 215000);
    EXPECT_EQ(arming().period_ms, 28);
}

} // namespace
