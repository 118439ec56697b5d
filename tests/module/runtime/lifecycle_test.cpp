// SPDX-License-Identifier: Apache-2.0
// lifecycle_test.cpp - startPLC and stopPLC (including every failed step),
// the debug section, the transfer signal, the Python semaphores and the
// compare-exchange operations, on the simulated platform.
#include <atomic>
#include <string>

#include "spine_fixture.h"
#include "support/thread_state.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST_F(SimulatedModuleWithCycleLog, StopWithoutStartReturnsAtOnce)
{
    EXPECT_TRUE(finishes_within([] { stopPLC(); }));
    uint32_t tick = 77;
    EXPECT_TRUE(finishes_within([&] { EXPECT_EQ(WaitDebugData(&tick), 1); }));
}

struct StartFailure {
    const char *name;
    void (*inject)(void);
    std::string message;
};

const StartFailure start_failures[] = {
    {"debug_sem", [] { sim_fail_sem_create(1, 31); }, "startPLC CreateSemaphore debug_sem error: 31\n"},
    {"debug_wait_sem", [] { sim_fail_sem_create(2, 32); }, "startPLC CreateSemaphore debug_wait_sem error: 32\n"},
    {"python_sem", [] { sim_fail_sem_create(3, 33); }, "startPLC CreateSemaphore python_sem error: 33\n"},
    {"python_wait_sem", [] { sim_fail_sem_create(4, 34); }, "startPLC CreateSemaphore python_wait_sem error: 34\n"},
    {"timer", [] { sim_fail_timer_create(1453); }, "CreateWaitableTimer failed (1453)\n"},
};

TEST_F(SimulatedModuleWithCycleLog, FailedStartStepPrintsItsMessageAndLeavesNothingRunning)
{
    // A successful run first, so that stale handles of it are in the globals.
    start();
    cycle();
    stop();
    uint32_t tick_before = __tick;
    for (const StartFailure &failure : start_failures) {
        SCOPED_TRACE(failure.name);
        sim_reset();
        uint32_t armings = sim_timer_arming(nullptr).arm_count;
        failure.inject();
        CaptureStdout();
        EXPECT_EQ(startPLC(0, nullptr), 1);
        EXPECT_EQ(GetCapturedStdout(), failure.message);
        EXPECT_EQ(sim_timer_arming(nullptr).arm_count, armings); // never armed
        EXPECT_TRUE(finishes_within([] { stopPLC(); }));
        uint32_t tick = 0;
        EXPECT_TRUE(finishes_within([&] { EXPECT_EQ(WaitDebugData(&tick), 1); }));
        EXPECT_EQ(TryLockPython(), 0);
        EXPECT_NE(WaitPythonCommands(), 0);
    }
    EXPECT_EQ(__tick, tick_before); // no cycle ran in any failed start
    // And the module still starts normally afterwards.
    sim_reset();
    start();
    cycle();
    EXPECT_EQ(__tick, tick_before + 1);
}

// A start that cannot create its cycle thread would run no cycle: it is a
// failed start, which releases what it created (the retain file that the
// restore opened included) and leaves the module stopped.
TEST_F(SimulatedModuleWithCycleLog, FailedThreadCreationIsAFailedStartThatCleansUp)
{
    start();
    cycle();
    stop(); // a retain file to restore from
    uint32_t tick_before = __tick;
    sim_fail_thread_create(8);
    CaptureStdout();
    EXPECT_EQ(startPLC(0, nullptr), 1);
    EXPECT_EQ(GetCapturedStdout(), "startPLC CreateThread error: 8\n");
    EXPECT_EQ(PLC_thread, nullptr);
    EXPECT_EQ(retain_buffer, nullptr) << "the restore stream is closed";
    uint32_t tick = 0;
    EXPECT_TRUE(finishes_within([&] { EXPECT_EQ(WaitDebugData(&tick), 1); }));
    EXPECT_TRUE(finishes_within([] { stopPLC(); }));
    EXPECT_EQ(__tick, tick_before);
    start(); // and a normal start follows
    cycle();
    EXPECT_EQ(__tick, tick_before + 1);
}

TEST_F(SimulatedModuleWithCycleLog, StartArmsOneBasePeriodAndAsksFor1msResolution)
{
    start();
    sim_arming arming = sim_timer_arming(PLC_timer);
    EXPECT_EQ(arming.first_due_100ns, 200000); // 20 ms
    EXPECT_EQ(arming.period_ms, 20);
    EXPECT_EQ(arming.arm_count, 1u);
    EXPECT_EQ(sim_timer_resolution_requests(), 1);
}

TEST_F(SimulatedModuleWithCycleLog, ZeroTickTimeBecomesOneMillisecond)
{
    common_ticktime__ = 0;
    start();
    EXPECT_EQ(common_ticktime__, 1000000u);
    sim_arming arming = sim_timer_arming(PLC_timer);
    EXPECT_EQ(arming.first_due_100ns, 10000);
    EXPECT_EQ(arming.period_ms, 1);
}

struct SetTimerCase {
    uint64_t next, period;
    int64_t first_due_100ns;
    int32_t period_ms;
};

TEST_F(SimulatedModuleWithCycleLog, SetTimerConvertsToHundredsOfNanosecondsAndWholeMilliseconds)
{
    const SetTimerCase cases[] = {
        {0, 0, 0, 1},
        {99, 999999, 0, 1},
        {static_cast<uint64_t>(-5), 1000000, 0, 1}, // negative read signed
        {100, 1999999, 1, 1},
        {20000000, 2000000, 200000, 2},
        {20000000, 20000000, 200000, 20},
        {1000, UINT64_MAX, 10, INT32_MAX}, // held at the signed 32-bit limit
    };
    start();
    for (const SetTimerCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.next << " / " << c.period);
        PLC_SetTimer(c.next, c.period);
        sim_arming arming = sim_timer_arming(PLC_timer);
        EXPECT_EQ(arming.first_due_100ns, c.first_due_100ns);
        EXPECT_EQ(arming.period_ms, c.period_ms);
    }
}

TEST_F(SimulatedModuleWithCycleLog, RefusedArmingIsReportedAndTheStartGoesOn)
{
    sim_fail_timer_arm(1234);
    CaptureStdout();
    EXPECT_EQ(startPLC(0, nullptr), 0);
    running = true;
    EXPECT_EQ(GetCapturedStdout(), "SetWaitableTimer failed (1234)\n");
    EXPECT_NE(PLC_thread, nullptr);
}

TEST_F(SimulatedModuleWithCycleLog, StartStopStartInOneProcess)
{
    __tick = 0;
    start();
    cycle();
    cycle();
    PLC_SEM_HANDLE first_debug_sem = debug_sem;
    stop();
    EXPECT_EQ(__tick, 3u); // two cycles and the final one
    start();
    EXPECT_NE(debug_sem, first_debug_sem);
    EXPECT_EQ(TASK0, 0); // the configuration was initialised again
    cycle();
    EXPECT_EQ(__tick, 4u); // the tick carries over
    EXPECT_EQ(ForceSaveRetainReq(), 0);
    stop();
    EXPECT_EQ(__tick, 5u);
    EXPECT_NE(ForceSaveRetainReq(), 0);
}

TEST_F(SimulatedModuleWithCycleLog, AfterStopEveryTakeFailsAtOnce)
{
    __tick = 0;
    start();
    cycle();
    InitiateDebugTransfer();
    stop();
    uint32_t tick = 0;
    EXPECT_TRUE(finishes_within([&] { EXPECT_EQ(WaitDebugData(&tick), 1); }));
    EXPECT_NE(tick, 0u); // the tick of the latest signal is still stored
    EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_EQ(TryLockPython(), 0);
    EXPECT_TRUE(finishes_within([] { EXPECT_NE(WaitPythonCommands(), 0); }));
    EXPECT_TRUE(finishes_within([] { EXPECT_EQ(LockPython(), 0); }));
    EXPECT_TRUE(finishes_within([] { EXPECT_EQ(suspendDebug(0), 1); })); // nothing to hold
    EXPECT_EQ(WaitDebugData(nullptr), 1); // a null tick pointer is skipped
}

TEST_F(SimulatedModuleWithCycleLog, StopWakesABlockedDebugReaderAndPythonThread)
{
    start();
    std::atomic<int> debug_result{-1}, python_result{-1};
    std::atomic<ThreadId> reader_id{0}, python_id{0};
    std::thread reader([&] {
        reader_id = this_thread_id();
        uint32_t tick;
        // The first wake-up may be __cleanup_debug's; the next wait fails.
        while (WaitDebugData(&tick) == 0) {
        }
        debug_result = 1;
    });
    std::thread python([&] {
        python_id = this_thread_id();
        while (WaitPythonCommands() == 0) {
        }
        python_result = 1;
    });
    // Both blocked in their waits before the stop (ids set before the wait).
    EXPECT_TRUE(await_blocked_in_wait_once_known(reader_id));
    EXPECT_TRUE(await_blocked_in_wait_once_known(python_id));
    stop();
    reader.join();
    python.join();
    EXPECT_EQ(debug_result.load(), 1);
    EXPECT_EQ(python_result.load(), 1);
}

TEST_F(SimulatedModuleWithCycleLog, DebugSectionRules)
{
    __DEBUG = 0; // carries over from an earlier run in the same process
    start();
    // Debugging off: the cycle's try fails and leaves the section free.
    EXPECT_EQ(__DEBUG, 0);
    EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_TRUE(finishes_within([] { suspendDebug(0); }));
    EXPECT_EQ(__DEBUG, 1);
    EXPECT_EQ(TryEnterDebugSection(), 0); // the host holds it
    resumeDebug();
    EXPECT_EQ(TryEnterDebugSection(), 1);
    std::atomic<bool> suspended{false};
    std::atomic<ThreadId> host_id{0};
    std::thread host([&] {
        host_id = this_thread_id();
        EXPECT_EQ(suspendDebug(1), 0); // waits for the cycle to leave
        suspended = true;
    });
    EXPECT_TRUE(await_blocked_in_wait_once_known(host_id));
    EXPECT_FALSE(suspended.load());
    LeaveDebugSection();
    host.join();
    EXPECT_EQ(__DEBUG, 0);
    EXPECT_EQ(TryEnterDebugSection(), 0); // off again, and free:
    EXPECT_TRUE(finishes_within([] { suspendDebug(1); }));
    // resumeDebug without a suspend: on, and the lost release keeps it free.
    resumeDebug();
    EXPECT_EQ(__DEBUG, 1);
    EXPECT_EQ(TryEnterDebugSection(), 1);
    EXPECT_EQ(TryEnterDebugSection(), 0);
    LeaveDebugSection();
}

TEST_F(SimulatedModuleWithCycleLog, TwoTransfersBeforeTheReaderWaitCountOnce)
{
    __tick = 0;
    start();
    cycle();
    InitiateDebugTransfer();
    cycle();
    InitiateDebugTransfer();
    uint32_t tick = 0;
    EXPECT_EQ(WaitDebugData(&tick), 0);
    EXPECT_EQ(tick, 2u);
    std::atomic<int> second{-1};
    std::atomic<ThreadId> reader_id{0};
    std::thread reader([&] {
        reader_id = this_thread_id();
        second = WaitDebugData(&tick);
    });
    EXPECT_TRUE(await_blocked_in_wait_once_known(reader_id));
    EXPECT_EQ(second.load(), -1); // blocked: the second signal was lost
    stop();
    reader.join();
    EXPECT_NE(second.load(), -1);
}

TEST_F(SimulatedModuleWithCycleLog, PythonLockIsABinarySemaphore)
{
    start();
    EXPECT_EQ(TryLockPython(), 1);
    EXPECT_EQ(TryLockPython(), 0);
    std::thread other([] { UnLockPython(); }); // any thread may release
    other.join();
    EXPECT_TRUE(finishes_within([] { LockPython(); }));
    UnLockPython();
    UnBlockPythonCommands();
    UnBlockPythonCommands();
    EXPECT_EQ(WaitPythonCommands(), 0);
}

struct Exchange32 {
    uint32_t initial, expected, replacement, result, after;
};

TEST(CompareExchange, ThirtyTwoBit)
{
    const Exchange32 cases[] = {
        {5, 5, 9, 5, 9},
        {5, 4, 9, 5, 5},
        {0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0},
    };
    for (const Exchange32 &c : cases) {
        uint32_t word = c.initial;
        EXPECT_EQ(AtomicCompareExchange(&word, c.expected, c.replacement), c.result);
        EXPECT_EQ(word, c.after);
    }
    EXPECT_EQ(AtomicCompareExchange(nullptr, 1, 2), 0u);
}

struct Exchange64 {
    uint64_t initial, expected, replacement, result, after;
};

TEST(CompareExchange, SixtyFourBitComparesBothHalves)
{
    const Exchange64 cases[] = {
        {0x100000002ull, 0x100000002ull, 7, 0x100000002ull, 7},
        {0x100000002ull, 0x200000002ull, 7, 0x100000002ull, 0x100000002ull}, // low half matches
        {0x100000002ull, 0x100000003ull, 7, 0x100000002ull, 0x100000002ull}, // high half matches
    };
    for (const Exchange64 &c : cases) {
        uint64_t word = c.initial;
        EXPECT_EQ(AtomicCompareExchange64(&word, c.expected, c.replacement), c.result);
        EXPECT_EQ(word, c.after);
    }
    EXPECT_EQ(AtomicCompareExchange64(nullptr, 1, 2), 0u);
}

} // namespace
