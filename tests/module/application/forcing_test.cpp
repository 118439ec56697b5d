// SPDX-License-Identifier: Apache-2.0
// forcing_test.cpp - how forced cells act on the program: a forced result
// freezes its node, a forced timer enable freezes the timer, a forced step
// pulse steps every cycle, and initialisation keeps force flags.
#include "program_driver.h"

#include <atomic>
#include <thread>

namespace {

using program_driver::force;
using program_driver::ProgramTest;
using program_driver::release;

TEST_F(ProgramTest, ForcedResultFreezesNodeAndItsEnableOut)
{
    force(program.RISE_OUT, 777);
    cycle();
    program.HIGH_REQUEST.value = 1;
    cycle();
    ASSERT_TRUE(run_pulses(3));
    // RISE_ENO is never written, so LEVEL never receives RISE_OUT.
    EXPECT_EQ(program.RISE_ENO.value, 0);
    EXPECT_EQ(program.RISE_OUT.value, 777);
    EXPECT_EQ(program.LEVEL.value, 29000);

    // With the enable-out cell reading TRUE the target follows the forced
    // result in every cycle, pulse or not.
    force(program.RISE_ENO, 1);
    cycle();
    EXPECT_EQ(program.LEVEL.value, 777);
    program.LEVEL.value = 5;
    cycle();
    EXPECT_EQ(program.LEVEL.value, 777);

    // Released, the node works again: no pulse, so disabled with result 0.
    release(program.RISE_OUT);
    release(program.RISE_ENO);
    cycle();
    EXPECT_EQ(program.RISE_ENO.value, 0);
    EXPECT_EQ(program.RISE_OUT.value, 0);
}

// A forced comparison result enables the nodes that hang on it.
TEST_F(ProgramTest, ForcedComparisonResultDrivesTheNextNode)
{
    force(program.TARGET_TOO_HIGH_OUT, 1);
    cycle();
    program.HIGH_REQUEST.value = 1;
    cycle();
    EXPECT_EQ(program.TARGET_TOO_HIGH_ENO.value, 0); // frozen, never written
    EXPECT_EQ(program.TARGET_LESS_STEP_OUT.value, 49000);
    EXPECT_EQ(program.TARGET.value, 48999);
    // Outside the edge cycle the forced result keeps the subtraction enabled.
    cycle();
    EXPECT_EQ(program.TARGET_LESS_STEP_ENO.value, 1);
    EXPECT_EQ(program.TARGET.value, 47998);
}

// A forced target keeps its value although the node delivers to it.
TEST_F(ProgramTest, ForcedTargetIsNotWritten)
{
    force(program.LEVEL, 1234);
    cycle();
    program.LOW_REQUEST.value = 1;
    cycle();
    EXPECT_EQ(program.LOW_BELOW_FLOOR_OUT.value, 1);
    EXPECT_EQ(program.LOW_LIFT_TO_FLOOR_ENO.value, 1);
    EXPECT_EQ(program.LEVEL.value, 1234);
    EXPECT_EQ(program.LEVEL_OUT.value, 1234);
}

TEST_F(ProgramTest, ForcedTimerEnableFreezesTheTimer)
{
    for (bool at_pulse : {false, true}) {
        SCOPED_TRACE(at_pulse ? "frozen in a pulse cycle" : "frozen while timing");
        restart(1700000000LL * 1000000000LL);
        run(at_pulse ? 6 : 3);
        ASSERT_EQ(program.STEP_PULSE.value, at_pulse ? 1 : 0);
        const PLC_TIME sampled = program.STEP_TIMER.SAMPLED_TIME.value;
        const PLC_SINT phase = program.STEP_TIMER.PHASE.value;
        const PLC_BOOL previous_in = program.STEP_TIMER.PREVIOUS_IN.value;

        force(program.STEP_TIMER.EN, 0);
        for (int k = 0; k < 20; ++k) {
            EXPECT_EQ(cycle(), at_pulse) << "cycle " << k;
            EXPECT_EQ(program.STEP_TIMER.ENO.value, 0);
            EXPECT_EQ(program.STEP_TIMER.Q.value, at_pulse ? 1 : 0);
        }
        EXPECT_EQ(program.STEP_TIMER.SAMPLED_TIME.value.sec, sampled.sec);
        EXPECT_EQ(program.STEP_TIMER.SAMPLED_TIME.value.nsec, sampled.nsec);
        EXPECT_EQ(program.STEP_TIMER.PHASE.value, phase);
        EXPECT_EQ(program.STEP_TIMER.PREVIOUS_IN.value, previous_in);
    }
}

TEST_F(ProgramTest, ForcedStepPulseStepsEveryCycle)
{
    force(program.STEP_PULSE, 1);
    cycle();
    program.HIGH_REQUEST.value = 1;
    cycle();
    // Lifted to 29000 and stepped once in the edge cycle itself.
    EXPECT_EQ(program.LEVEL.value, 30000);
    for (int k = 1; k <= 10; ++k) {
        cycle();
        EXPECT_EQ(program.LEVEL.value, 30000 + 1000 * k);
        EXPECT_EQ(program.STEP_TIMER.IN.value, 0);
        EXPECT_EQ(program.STEP_TIMER.PHASE.value, 0);
        EXPECT_EQ(program.STEP_TIMER.Q.value, 0);
    }
}

// On-delay timer on its own: elapsed time while timing, Q and ET = PT once
// the deadline is reached, reset on IN FALSE, no restart while IN stays TRUE.
TEST(OnDelayTimer, TimesFromRisingEdgeWhileIdle)
{
    TON timer{};
    TON_init__(&timer, 0);
    timer.PT.value = PLC_TIME{0, 100000000};
    auto evaluate = [&](PLC_BOOL in, PLC_TIME now) {
        timer.IN.value = in;
        __CURRENT_TIME = now;
        TON_body__(&timer);
    };
    evaluate(1, {10, 950000000});
    EXPECT_EQ(timer.PHASE.value, 1);
    EXPECT_EQ(timer.START_TIME.value.nsec, 950000000);
    evaluate(1, {11, 10000000});
    EXPECT_EQ(timer.Q.value, 0);
    EXPECT_EQ(timer.ET.value.sec, 0);
    EXPECT_EQ(timer.ET.value.nsec, 60000000);
    evaluate(1, {11, 50000000});
    EXPECT_EQ(timer.Q.value, 1);
    EXPECT_EQ(timer.PHASE.value, 2);
    EXPECT_EQ(timer.ET.value.nsec, 100000000);
    evaluate(1, {12, 0});
    EXPECT_EQ(timer.Q.value, 1);
    EXPECT_EQ(timer.ET.value.nsec, 100000000);
    evaluate(0, {12, 20000000});
    EXPECT_EQ(timer.Q.value, 0);
    EXPECT_EQ(timer.PHASE.value, 0);
    EXPECT_EQ(timer.ET.value.nsec, 0);
    // A TRUE IN with PREVIOUS_IN TRUE while idle does not start timing.
    timer.PREVIOUS_IN.value = 1;
    evaluate(1, {13, 0});
    EXPECT_EQ(timer.PHASE.value, 0);
    evaluate(1, {14, 0});
    EXPECT_EQ(timer.PHASE.value, 0);
    EXPECT_EQ(timer.Q.value, 0);
}

TEST_F(ProgramTest, InitialisingForcedCellsKeepsTheirForce)
{
    force(program.LEVEL, 4321);
    force(program.STEP_TIMER.EN, 0);
    force(program.STEP_TIMER.PT, PLC_TIME{9, 9});
    force(program.HIGH_REQ_EDGE_A.M, 1);
    force(program.LEVEL_TO_WORD_OUT, 999);
    program.LEVEL.flags |= PLC_FLAG_WATCH;
    QUORVALIN_init__(&program, 0);

    EXPECT_EQ(program.LEVEL.value, 0);
    EXPECT_EQ(program.LEVEL.flags, PLC_FLAG_FORCE | PLC_FLAG_WATCH);
    EXPECT_EQ(program.STEP_TIMER.EN.value, 1);
    EXPECT_EQ(program.STEP_TIMER.EN.flags, PLC_FLAG_FORCE);
    EXPECT_EQ(program.STEP_TIMER.PT.value.sec, 0);
    EXPECT_EQ(program.STEP_TIMER.PT.value.nsec, 0);
    EXPECT_EQ(program.STEP_TIMER.PT.flags, PLC_FLAG_FORCE);
    EXPECT_EQ(program.HIGH_REQ_EDGE_A.M.value, 0);
    EXPECT_EQ(program.HIGH_REQ_EDGE_A.M.flags, PLC_FLAG_FORCE | PLC_FLAG_RETAIN);
    EXPECT_EQ(program.LEVEL_TO_WORD_OUT.value, 0);
    EXPECT_EQ(program.LEVEL_TO_WORD_OUT.flags, PLC_FLAG_FORCE);

    // The forced cells then hold their initial values while the program runs.
    cycle();
    program.LOW_REQUEST.value = 1;
    run(3);
    EXPECT_EQ(program.LEVEL.value, 0);
    EXPECT_EQ(program.STEP_TIMER.PT.value.nsec, 0);
    EXPECT_EQ(program.LEVEL_TO_WORD_OUT.value, 0);
}

// A host thread forcing, releasing and reading cells while the cycles run,
// the way the debugger does: every access on both sides is atomic, so this
// is clean under the thread sanitizer, and the program runs on normally
// once the forces are gone and it is started afresh.
TEST_F(ProgramTest, HostForcesWhileCyclesRun)
{
    std::atomic<bool> stop{false};
    std::thread host([&] {
        for (uint32_t round = 0; !stop.load(); ++round) {
            relaxed_store(program.LEVEL.value, static_cast<PLC_DINT>(round));
            relaxed_or(program.LEVEL.flags, PLC_FLAG_FORCE);
            relaxed_store(program.STEP_PULSE.value, static_cast<PLC_BOOL>(round & 1));
            relaxed_or(program.STEP_PULSE.flags, PLC_FLAG_FORCE);
            relaxed_store(program.HIGH_REQUEST.value, static_cast<PLC_BOOL>((round >> 3) & 1));
            (void)PLC_GET(program.STEP_TIMER.ET);
            (void)PLC_GET(program.LEVEL_OUT);
            relaxed_and(program.LEVEL.flags, static_cast<uint8_t>(~PLC_FLAG_FORCE));
            relaxed_and(program.STEP_PULSE.flags, static_cast<uint8_t>(~PLC_FLAG_FORCE));
        }
    });
    run(3000);
    stop.store(true);
    host.join();

    // Whatever state the race left, a fresh start ramps as usual.
    ASSERT_EQ(program.LEVEL.flags & PLC_FLAG_FORCE, 0);
    ASSERT_EQ(program.STEP_PULSE.flags & PLC_FLAG_FORCE, 0);
    QUORVALIN_init__(&program, 0);
    cycle();
    program.HIGH_REQUEST.value = 1;
    cycle();
    EXPECT_EQ(program.LEVEL.value, 29000);
    ASSERT_TRUE(run_pulses(1));
    EXPECT_EQ(program.LEVEL.value, 30000);
    EXPECT_EQ(program.LEVEL_OUT.value, 30000);
}

} // namespace
