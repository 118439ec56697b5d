// SPDX-License-Identifier: Apache-2.0
// program_test.cpp - the program's cycle: presets, the step pulse, the high
// and low ramps, the off sequence and the 16-bit output.
#include "program_driver.h"

#include <vector>

namespace {

using program_driver::force;
using program_driver::ProgramTest;

// restart() zeroes the whole instance, so the edge memories start at 0 and the first body run sees
// the start condition as a rise. That rise loads the four presets, and it comes once only.
TEST_F(ProgramTest, FirstCycleLoadsPresetsOnce)
{
    cycle();
    EXPECT_EQ(program.RUN_FLAG.value, 1);
    EXPECT_EQ(program.HIGH_LEVEL.value, 50000);
    EXPECT_EQ(program.RISE_STEP_PRESET.value, 1000);
    EXPECT_EQ(program.FALL_STEP_PRESET.value, 1000);
    EXPECT_EQ(program.LOW_LEVEL.value, 29000);
    EXPECT_EQ(program.STEP_TIMER.PHASE.value, 1);
    EXPECT_EQ(program.STEP_TIMER.PT.value.nsec, 100000000);
    EXPECT_EQ(program.LEVEL_OUT.value, 0);

    // Overwriting the loaded preset tells one load from a repeated one: a second load would put
    // 50000 back over 123 within the next three cycles.
    program.HIGH_LEVEL.value = 123;
    run(3);
    EXPECT_EQ(program.HIGH_LEVEL.value, 123);
    EXPECT_EQ(program.LOAD_HIGH_LEVEL_ENO.value, 0);
}

// With a restored edge memory the start edges see no rise.
TEST_F(ProgramTest, RestoredStartMemoryLoadsNoPreset)
{
    // M set to 1 before the first cycle stands for an edge already seen. No rise follows, so the
    // presets keep the zeros that restart() wrote.
    for (R_TRIG *edge : {&program.START_EDGE_1, &program.START_EDGE_2, &program.START_EDGE_3, &program.START_EDGE_4})
        edge->M.value = 1;
    run(2);
    EXPECT_EQ(program.HIGH_LEVEL.value, 0);
    EXPECT_EQ(program.RISE_STEP_PRESET.value, 0);
    EXPECT_EQ(program.FALL_STEP_PRESET.value, 0);
    EXPECT_EQ(program.LOW_LEVEL.value, 0);
}

// Every seventh cycle, whatever the sub-second phase of the start time
// (deadlines that cross a second boundary included).
TEST_F(ProgramTest, StepPulseEverySeventhCycle)
{
    // The 100 ms preset is five cycles of 20 ms. At phase 900 ms the first deadline, 900 + 100,
    // falls exactly on the next second; at 990 and 999 ms it lies past it. All phases must give
    // the same pulse cycles.
    for (int64_t phase_ns : {0LL, 900000000LL, 990000000LL, 999000000LL}) {
        SCOPED_TRACE(phase_ns);
        restart(1700000000LL * 1000000000LL + phase_ns);
        std::vector<int> pulses;
        for (int k = 0; k < 30; ++k) {
            if (cycle())
                pulses.push_back(k);
        }
        // The first pulse comes at k = 5, after 5 * 20 ms = 100 ms. Later ones are 7 cycles apart,
        // two more than the preset alone would take.
        EXPECT_EQ(pulses, (std::vector<int>{5, 12, 19, 26}));
    }
}

TEST_F(ProgramTest, HighRampFromZero)
{
    // The presets must be loaded before the request arrives, or TARGET and RISE_STEP would not
    // have the values checked below.
    cycle();
    program.HIGH_REQUEST.value = 1;
    ASSERT_FALSE(cycle()); // the edge cycle has no pulse
    // The request edge lifts LEVEL from 0 to LOW_LEVEL in one go, without waiting for a pulse. The
    // ramp proper therefore starts at 29000.
    EXPECT_EQ(program.LEVEL.value, 29000);
    EXPECT_EQ(program.TARGET.value, 50000);
    EXPECT_EQ(program.RISE_STEP.value, 1000);
    EXPECT_EQ(program.HIGH_LATCH.value, 1);
    EXPECT_EQ(program.HIGH_ACTIVE.value, 1);
    EXPECT_EQ(program.HIGH_RAMP.value, 1);
    EXPECT_EQ(program.LEVEL_OUT.value, 29000);

    // Pulse 21 brings LEVEL to 29000 + 21 * 1000 = 50000, yet HIGH_DONE is still 0: the level test
    // in a pulse cycle sees the value from before that cycle's step.
    for (int pulse = 1; pulse <= 21; ++pulse) {
        ASSERT_TRUE(run_pulses(1));
        EXPECT_EQ(program.LEVEL.value, 29000 + 1000 * pulse) << "pulse " << pulse;
        EXPECT_EQ(program.HIGH_DONE.value, 0) << "pulse " << pulse;
        // This extra cycle falls between pulses, which are seven cycles apart, so it cannot
        // swallow one and upset the count.
        cycle();
        EXPECT_EQ(program.AT_HIGH.value, 0) << "no pulse, no test";
    }
    // Pulse 22 finds 50000 already reached, so it sets the done flag and adds no further step.
    ASSERT_TRUE(run_pulses(1));
    EXPECT_EQ(program.LEVEL.value, 50000);
    EXPECT_EQ(program.AT_HIGH.value, 1);
    EXPECT_EQ(program.HIGH_DONE.value, 1);

    cycle();
    EXPECT_EQ(program.HIGH_LATCH.value, 0);
    EXPECT_EQ(program.HIGH_ACTIVE.value, 0);
    EXPECT_EQ(program.HIGH_RAMP.value, 0);
    EXPECT_EQ(program.HIGH_DONE.value, 0);
    run_pulses(2);
    EXPECT_EQ(program.LEVEL.value, 50000);
    EXPECT_EQ(program.LEVEL_OUT.value, 50000);
}

TEST_F(ProgramTest, HighLevelForcedTo65000CutsTarget)
{
    // The force has to be in place before the first cycle. The load is still enabled, as its ENO
    // shows, but the forced cell keeps 65000 instead of taking 50000.
    force(program.HIGH_LEVEL, 65000);
    cycle();
    EXPECT_EQ(program.HIGH_LEVEL.value, 65000);
    EXPECT_EQ(program.LOAD_HIGH_LEVEL_ENO.value, 1);
    program.HIGH_REQUEST.value = 1;
    cycle();
    // The limit check works on HIGH_LEVEL plus one rise step, 65000 + 1000 = 66000, and the cut
    // replaces TARGET by 63999.
    EXPECT_EQ(program.TARGET_SUM_OUT.value, 66000);
    EXPECT_EQ(program.TARGET_TOO_HIGH_OUT.value, 1);
    EXPECT_EQ(program.TARGET.value, 63999);
    for (int guard = 0; guard < 100 && !program.HIGH_DONE.value; ++guard)
        ASSERT_TRUE(run_pulses(1));
    EXPECT_EQ(program.HIGH_DONE.value, 1);
    // Steps of 1000 from 29000 never hit 63999: 63000 is still below it, so pulse 35 steps to
    // 64000 and pulse 36 sets the done flag. The final level is one above the cut target.
    EXPECT_EQ(program.LEVEL.value, 64000);
    EXPECT_EQ(program.LEVEL_OUT.value, 64000);
}

// How a ramp ends, by request and starting LEVEL: the pulses until its done
// flag is set (0: in the edge cycle) and the final LEVEL.
struct RampCase {
    const char *what;
    bool high;
    PLC_DINT start_level;
    // Counts the steps plus the closing pulse that only finds the end reached. From 49500 upwards,
    // pulse 1 steps to 50500 and pulse 2 sets the flag, which makes 2.
    int pulses;
    PLC_DINT final_level;
};

// The end test is "at or past the target", so a ramp may end up to one step beyond it and is not
// pulled back: 60000 stays 60000 on a high request. A low request from under 29000 is first lifted
// to 29000, which already ends it.
const RampCase ramp_cases[] = {
    {"high from 0", true, 0, 22, 50000},
    {"high from the floor", true, 29000, 22, 50000},
    {"high overshoots by less than a step", true, 49500, 2, 50500},
    {"high already at target", true, 50000, 0, 50000},
    {"high above target", true, 60000, 0, 60000},
    {"low from 50000", false, 50000, 22, 29000},
    {"low undershoots by less than a step", false, 29500, 2, 28500},
    {"low from 0 is lifted and done", false, 0, 0, 29000},
    {"low from below the floor", false, 12345, 0, 29000},
    {"low at the floor", false, 29000, 0, 29000},
};

TEST_F(ProgramTest, RampEndings)
{
    for (const auto &c : ramp_cases) {
        SCOPED_TRACE(c.what);
        restart(1700000000LL * 1000000000LL);
        cycle();
        // LEVEL is set after the preset cycle and before the request, so the edge cycle is the
        // first one to act on the starting value.
        program.LEVEL.value = c.start_level;
        (c.high ? program.HIGH_REQUEST : program.LOW_REQUEST).value = 1;
        const PLC_BOOL_CELL &done = c.high ? program.HIGH_DONE : program.LOW_DONE;
        // The edge cycle must be free of a pulse, otherwise a step would be taken that the loop
        // below does not count.
        ASSERT_FALSE(cycle());
        int pulses = 0;
        while (!done.value && pulses < 200) {
            ASSERT_TRUE(run_pulses(1));
            ++pulses;
        }
        EXPECT_EQ(pulses, c.pulses);
        EXPECT_EQ(program.LEVEL.value, c.final_level);
        EXPECT_EQ((c.high ? program.AT_HIGH : program.AT_LOW).value, 1);
        // The latch reacts to the done flag one cycle late. After this cycle both must be 0 and
        // LEVEL unchanged.
        cycle();
        EXPECT_EQ(done.value, 0);
        EXPECT_EQ((c.high ? program.HIGH_LATCH : program.LOW_LATCH).value, 0);
        EXPECT_EQ(program.LEVEL.value, c.final_level);
    }
}

TEST_F(ProgramTest, OffSequenceFrom50000)
{
    cycle();
    program.LEVEL.value = 50000;
    program.OFF_REQUEST.value = 1;
    ASSERT_FALSE(cycle());
    EXPECT_EQ(program.OFF_LATCH.value, 1);
    EXPECT_EQ(program.OFF_SEQUENCE.value, 1);
    EXPECT_EQ(program.LOW_OFF_ACTIVE.value, 1);
    EXPECT_EQ(program.ABOVE_LOW.value, 1);
    EXPECT_EQ(program.OFF_RAMPING.value, 1);
    EXPECT_EQ(program.OFF_ZERO.value, 0);
    EXPECT_EQ(program.LOW_RAMP.value, 0); // read OFF_RAMPING of the previous cycle
    cycle();
    EXPECT_EQ(program.LOW_RAMP.value, 1);
    EXPECT_EQ(program.TARGET.value, 29000);

    for (int pulse = 1; pulse <= 21; ++pulse) {
        ASSERT_TRUE(run_pulses(1));
        EXPECT_EQ(program.LEVEL.value, 50000 - 1000 * pulse) << "pulse " << pulse;
        EXPECT_EQ(program.OFF_DONE.value, 0);
    }
    // As in the high ramp, the 22nd pulse only finds the floor reached. LOW_DONE, OFF_ZERO and
    // OFF_DONE then follow within that same cycle, and LEVEL drops from 29000 straight to 0.
    ASSERT_TRUE(run_pulses(1));
    EXPECT_EQ(program.LOW_DONE.value, 1);
    EXPECT_EQ(program.OFF_ZERO.value, 1);
    EXPECT_EQ(program.OFF_DONE.value, 1);
    EXPECT_EQ(program.LEVEL.value, 0);
    EXPECT_EQ(program.LEVEL_OUT.value, 0);

    cycle();
    for (const PLC_BOOL_CELL *cell : {&program.OFF_LATCH, &program.OFF_SEQUENCE, &program.OFF_RAMPING,
                                      &program.OFF_ZERO, &program.OFF_DONE})
        EXPECT_EQ(cell->value, 0);
    EXPECT_EQ(program.LOW_RAMP.value, 1); // falls one cycle later
    cycle();
    EXPECT_EQ(program.LOW_RAMP.value, 0);
    EXPECT_EQ(program.LOW_DONE.value, 0);
    EXPECT_EQ(program.LOW_OFF_ACTIVE.value, 0);
    // One more pulse after everything has dropped shows that no leftover ramp moves LEVEL away
    // from 0.
    run_pulses(1);
    EXPECT_EQ(program.LEVEL.value, 0);
}

TEST_F(ProgramTest, OffSequenceAtOrBelowFloorClearsAtOnce)
{
    // 29000 is the boundary: ABOVE_LOW needs a level strictly over the floor, so an equal level
    // skips the ramp and is cleared in the request cycle itself.
    for (PLC_DINT level : {0, 12345, 29000}) {
        SCOPED_TRACE(level);
        restart(1700000000LL * 1000000000LL);
        cycle();
        program.LEVEL.value = level;
        program.OFF_REQUEST.value = 1;
        cycle();
        EXPECT_EQ(program.ABOVE_LOW.value, 0);
        EXPECT_EQ(program.OFF_RAMPING.value, 0);
        EXPECT_EQ(program.OFF_ZERO.value, 1);
        EXPECT_EQ(program.OFF_DONE.value, 1);
        EXPECT_EQ(program.LEVEL.value, 0);
        cycle();
        EXPECT_EQ(program.OFF_LATCH.value, 0);
        EXPECT_EQ(program.OFF_DONE.value, 0);
        EXPECT_EQ(program.LOW_RAMP.value, 0);
        EXPECT_EQ(program.LEVEL.value, 0);
    }
}

// A request edge in the cycle right after the ramp finished is swallowed:
// the latch step still sees the done flag of the previous cycle.
TEST_F(ProgramTest, RequestEdgeRightAfterDoneIsSwallowed)
{
    cycle();
    program.LEVEL.value = 49500;
    program.HIGH_REQUEST.value = 1;
    cycle();
    // The request has to return to 0 during the ramp, so that setting it again below produces a
    // new rising edge.
    program.HIGH_REQUEST.value = 0;
    ASSERT_TRUE(run_pulses(2));
    ASSERT_EQ(program.HIGH_DONE.value, 1);
    program.HIGH_REQUEST.value = 1;
    cycle();
    EXPECT_EQ(program.HIGH_REQ_EDGE_A.Q.value, 1);
    EXPECT_EQ(program.HIGH_LATCH.value, 0);
    EXPECT_EQ(program.HIGH_ACTIVE.value, 0);
    // The request is still 1 here, but its only edge is spent. The lost request is not made up
    // later, and LEVEL stays at 50500.
    run_pulses(2);
    EXPECT_EQ(program.HIGH_LATCH.value, 0);
    EXPECT_EQ(program.LEVEL.value, 50500);
}

TEST_F(ProgramTest, OutputHoldsLow16Bits)
{
    // The output is the level modulo 65536: 70000 - 65536 = 4464, and -1 has all of its low 16
    // bits set, giving 65535.
    const struct {
        PLC_DINT level;
        PLC_UINT out;
    } cases[] = {{70000, 4464}, {-1, 65535}, {65536, 0}, {INT32_MIN, 0}, {12345, 12345}};
    for (const auto &c : cases) {
        program.LEVEL.value = c.level;
        cycle();
        EXPECT_EQ(program.LEVEL_TO_WORD_OUT.value, c.out) << c.level;
        EXPECT_EQ(program.LEVEL_OUT.value, c.out) << c.level;
    }
}

// A step at the wrap point of DINT wraps rather than saturating.
TEST_F(ProgramTest, RiseWrapsAround)
{
    cycle();
    program.HIGH_LEVEL.value = INT32_MAX;
    program.LEVEL.value = INT32_MAX - 10;
    program.HIGH_REQUEST.value = 1;
    // Forcing the pulse makes the edge cycle a stepping cycle too, so a single body run is enough.
    program_driver::force(program.STEP_PULSE, 1);
    cycle();
    // TARGET_SUM wrapped negative, so no cut; one rise wraps LEVEL.
    EXPECT_EQ(program.TARGET.value, INT32_MAX);
    // The expected value is computed unsigned because signed overflow is undefined in C++. The
    // result is INT32_MIN + 989.
    EXPECT_EQ(program.LEVEL.value, static_cast<PLC_DINT>(static_cast<uint32_t>(INT32_MAX) - 10u + 1000u));
}

TEST(Resource, InitAndRunDriveTheInstance)
{
    // LEVEL and TASK0 are made nonzero first, so the zeros checked after config_init__ must come
    // from the initialisation.
    RES0__INSTANCE0.LEVEL.value = 77;
    relaxed_store(TASK0, PLC_BOOL{1});
    config_init__();
    EXPECT_EQ(TASK0, 0);
    EXPECT_EQ(RES0__INSTANCE0.LEVEL.value, 0);
    EXPECT_EQ(RES0__INSTANCE0.STEP_TIMER.EN.value, 1);
    EXPECT_EQ(RES0__INSTANCE0.HIGH_REQ_EDGE_A.M.flags & PLC_FLAG_RETAIN, PLC_FLAG_RETAIN);
    EXPECT_EQ(RES0__INSTANCE0.LEVEL.flags & PLC_FLAG_RETAIN, 0);

    // With STEP_PULSE forced every body run steps LEVEL once: one run per
    // call, whatever the tick.
    program_driver::force(RES0__INSTANCE0.STEP_PULSE, 1);
    __CURRENT_TIME = PLC_TIME{100, 0};
    config_run__(0);
    EXPECT_EQ(TASK0, 1);
    EXPECT_EQ(RES0__INSTANCE0.HIGH_LEVEL.value, 50000);
    RES0__INSTANCE0.HIGH_REQUEST.value = 1;
    config_run__(0xFFFFFFFFu);
    // The edge lifts LEVEL to 29000 and the forced pulse adds 1000 in the same run. The next call
    // adds exactly one more step, giving 31000.
    EXPECT_EQ(RES0__INSTANCE0.LEVEL.value, 30000);
    RES0_run__(7);
    EXPECT_EQ(RES0__INSTANCE0.LEVEL.value, 31000);
    EXPECT_EQ(TASK0, 1);
}

TEST(Resource, NullInstanceIsIgnored)
{
    // There is nothing to compare here: the test passes when both calls return.
    QUORVALIN_init__(nullptr, 1);
    QUORVALIN_body__(nullptr);
}

TEST(Configuration, TimingConstants)
{
    // This is the same 20 ms, in nanoseconds, as cycle_ns in ProgramTest. A change of the cycle
    // time has to be made in both places.
    EXPECT_EQ(common_ticktime__, 20000000u);
    EXPECT_EQ(greatest_tick_count__, 0u);
}

} // namespace
