// SPDX-License-Identifier: Apache-2.0
// misuse_test.cpp - host calls out of turn on the simulated platform, where
// the cycle is driven exactly: a start while running, alignment after a
// stop, releases with nothing held.
#include <string>

#include "spine_fixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST_F(Spine, StartWhileRunningIsRefusedAndTheRunGoesOn)
{
    start();
    PLC_TIMER_HANDLE timer = PLC_timer;
    PLC_THREAD_HANDLE thread = PLC_thread;
    CaptureStdout();
    EXPECT_EQ(startPLC(0, nullptr), 1);
    EXPECT_EQ(GetCapturedStdout(), "startPLC refused: the module is running\n");
    EXPECT_EQ(PLC_timer, timer) << "nothing was created";
    EXPECT_EQ(PLC_thread, thread);
    uint32_t tick = __tick;
    cycle();
    EXPECT_EQ(__tick, tick + 1);
    stop();
    EXPECT_TRUE(finishes_within([] { stopPLC(); })) << "a second stop returns at once";
}

// A stop closes the timer; an alignment afterwards has nothing to move and
// must not report a failed arming (which reads like a failed start).
TEST_F(Spine, AlignmentAfterAStopLeavesTheClosedTimerAloneAndSaysNothing)
{
    plc_align_reset();
    start();
    PLC_TIMER_HANDLE timer = PLC_timer;
    stop();
    uint32_t armings = sim_timer_arming(timer).arm_count;
    CaptureStdout();
    align_tick(-1);
    sim_clock_advance_ms(50);
    align_tick(-1);
    sim_clock_advance_ms(50);
    align_tick(0);
    align_tick(30);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(sim_timer_arming(timer).arm_count, armings);
    plc_align_reset();
}

// Releases with nothing held free nothing: the section the cycle needs is
// not opened to a second host by a stray resumeDebug or LeaveDebugSection.
TEST_F(Spine, ReleasesWithNothingHeldFreeNothing)
{
    start();
    ASSERT_EQ(suspendDebug(0), 0);
    resumeDebug();
    resumeDebug(); // nothing held any more
    ASSERT_EQ(TryEnterDebugSection(), 1);
    resumeDebug(); // not the pair of TryEnterDebugSection
    EXPECT_EQ(TryEnterDebugSection(), 0) << "the section is still held";
    LeaveDebugSection();
    LeaveDebugSection();
    EXPECT_EQ(TryEnterDebugSection(), 1);
    LeaveDebugSection();

    ASSERT_EQ(LockPython(), 1);
    UnLockPython();
    UnLockPython(); // nothing held
    ASSERT_EQ(TryLockPython(), 1);
    EXPECT_EQ(TryLockPython(), 0);
    UnLockPython();
}

} // namespace
