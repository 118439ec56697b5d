// SPDX-License-Identifier: Apache-2.0
// sync_test.cpp - binary semaphore, close semantics, threads and the lock,
// run against both the simulated and the native platform.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#ifdef PLC_SIMULATED
#include "platform/sim_control.h"
#endif
#include "platform_waits.h"

namespace {

using namespace std::chrono_literals;

// Exercises the platform's semaphores, threads, lock and timers, mostly with real threads. The
// blocking tests share one order: start a thread, wait through takers_blocked or timer_waited_on
// until it is inside the call, act from the test thread, join, then check what the thread
// recorded. Acting before that wait could let the event come first, and the test would no longer
// show that a blocked call is woken. Simulator state is reset before each test; the native build
// has nothing to reset.
class PlatformSync : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef PLC_SIMULATED
        sim_reset();
#endif
    }
};

struct SemCase {
    const char *name;
    // Passed to plat_sem_create as it stands; the table expects 5 to behave as 1 and -3 as 0.
    int initial;
    // R = release, T = zero time-out take; `takes` lists the expected
    // results of the T steps in order.
    const char *steps;
    const char *takes;
};

const SemCase sem_cases[] = {
    {"count 1 is taken once", 1, "TT", "10"},
    {"count 0 is not taken", 0, "T", "0"},
    {"a release makes one take succeed", 0, "RTT", "10"},
    {"a release at count 1 is lost", 1, "RTT", "10"},
    {"two releases count once", 0, "RRTT", "10"},
    {"release after take refills", 1, "TRTT", "110"},
    {"initial above 1 is a count of 1", 5, "TT", "10"},
    {"negative initial is a count of 0", -3, "T", "0"},
};

TEST_F(PlatformSync, BinarySemaphoreRules)
{
    for (const SemCase &c : sem_cases) {
        SCOPED_TRACE(c.name);
        plat_sem *sem = plat_sem_create(c.initial);
        ASSERT_NE(sem, nullptr);
        std::string results;
        // Example "TRTT" from 1: the take succeeds and leaves 0, the release brings back 1, the
        // next take succeeds and the last fails, giving "110". All steps run on this one thread,
        // so the takes must not block: nobody else could release.
        for (const char *step = c.steps; *step; ++step) {
            if (*step == 'R')
                plat_sem_release(sem);
            else
                results += plat_sem_take(sem, false) ? '1' : '0';
        }
        EXPECT_EQ(results, c.takes);
        plat_sem_close(sem);
    }
}

TEST_F(PlatformSync, AnyThreadMayReleaseAndWakeABlockedTake)
{
    plat_sem *sem = plat_sem_create(1);
    ASSERT_TRUE(plat_sem_take(sem, true)); // taken here, released elsewhere
    std::atomic<bool> taken{false};
    std::thread waiter([&] { taken = plat_sem_take(sem, true); });
    EXPECT_TRUE(takers_blocked(sem, 1));
    EXPECT_FALSE(taken.load());
    std::thread releaser([&] { plat_sem_release(sem); });
    releaser.join();
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_FALSE(plat_sem_take(sem, false)); // the one release was consumed
    plat_sem_close(sem);
}

TEST_F(PlatformSync, CloseWakesEveryWaiterAndLaterTakesFailAtOnce)
{
    plat_sem *sem = plat_sem_create(0);
    constexpr int waiter_count = 4;
    // Counts only takes that returned false, so a waiter that was wrongly granted the semaphore
    // leaves the total below 4.
    std::atomic<int> failed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < waiter_count; ++i)
        waiters.emplace_back([&] {
            if (!plat_sem_take(sem, true))
                ++failed;
        });
    EXPECT_TRUE(takers_blocked(sem, waiter_count));
    plat_sem_close(sem);
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(failed.load(), waiter_count);

    // Asks to block, but on a closed handle it has to return at once; if it waited, the test would
    // hang here.
    EXPECT_FALSE(plat_sem_take(sem, true));
    // Read straight after the failed take, before another platform call can change the error.
    EXPECT_NE(plat_last_error(), 0);
    EXPECT_FALSE(plat_sem_take(sem, false));
    plat_sem_release(sem); // harmless on a closed handle
    EXPECT_FALSE(plat_sem_take(sem, true));
    plat_sem_close(sem); // a second close too
}

TEST_F(PlatformSync, ReleaseJustBeforeCloseStillWakesOneBlockedTaker)
{
    // The stop sequence of the module: wake the reader, then close.
    plat_sem *sem = plat_sem_create(0);
    // Which of the two threads gets the release is not fixed, so the test counts outcomes instead
    // of checking a particular thread.
    std::atomic<int> woken{0}, failed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] { ++(plat_sem_take(sem, true) ? woken : failed); });
    EXPECT_TRUE(takers_blocked(sem, 2));
    plat_sem_release(sem);
    plat_sem_close(sem);
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(failed.load(), 1);
    EXPECT_FALSE(plat_sem_take(sem, false)); // the count is not left for later takers
}

TEST_F(PlatformSync, NullAndForeignHandlesNeverCrash)
{
    EXPECT_FALSE(plat_sem_take(nullptr, true));
    EXPECT_FALSE(plat_sem_take(nullptr, false));
    plat_sem_release(nullptr);
    plat_sem_close(nullptr);
    // Not null, but never returned by plat_sem_create. The calls must reject it by its value,
    // since following it as a pointer could crash.
    plat_sem *foreign = reinterpret_cast<plat_sem *>(uintptr_t{0xFFFFFFFF});
    EXPECT_FALSE(plat_sem_take(foreign, true));
    plat_sem_release(foreign);
    plat_sem_close(foreign);

    EXPECT_FALSE(plat_timer_wait(nullptr));
    EXPECT_FALSE(plat_timer_arm(nullptr, 0, 1));
    plat_timer_close(nullptr);

    plat_thread_join(nullptr);
    plat_thread_close(nullptr);
    plat_lock_enter(nullptr);
    plat_lock_leave(nullptr);
    plat_lock_delete(nullptr);
}

TEST_F(PlatformSync, StaleHandleStaysDeadWhenItsSlotIsReused)
{
    plat_sem *stale = plat_sem_create(1);
    plat_sem_close(stale);
    // Far more creations than slots, so the stale handle's slot is reused.
    for (int round = 0; round < 300; ++round) {
        plat_sem *fresh = plat_sem_create(1);
        ASSERT_NE(fresh, nullptr) << "round " << round;
        // The slot comes round again but the handle must not, or the old holder would be operating
        // on the new semaphore.
        EXPECT_NE(fresh, stale);
        EXPECT_FALSE(plat_sem_take(stale, true));
        plat_sem_release(stale);
        plat_sem_close(stale);
        // Shows that the stale calls did not reach the new semaphore: a stale take would have used
        // up its count of 1, and a stale close would have made this take fail.
        EXPECT_TRUE(plat_sem_take(fresh, false)) << "round " << round;
        plat_sem_close(fresh);
    }
}

// Stores through its argument, so reading 42 after the join proves both that the function ran and
// that the pointer arrived.
uint32_t store_argument(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(42);
    return 7;
}

TEST_F(PlatformSync, ThreadRunsItsFunctionAndJoinWaitsForIt)
{
    // More rounds than thread slots: closed slots must come back.
    for (int round = 0; round < 40; ++round) {
        // Lives on this round's stack while the thread writes to it, so the join has to come
        // before the round ends.
        std::atomic<int> seen{0};
        plat_thread *thread = plat_thread_create(store_argument, &seen);
        ASSERT_NE(thread, nullptr) << "round " << round;
        plat_thread_join(thread);
        EXPECT_EQ(seen.load(), 42);
        plat_thread_join(thread); // a second join returns at once
        plat_thread_close(thread);
        plat_thread_join(thread); // so does a join after close
        plat_thread_close(thread);
    }
}

// Static: the detached thread may outlive the test body's stack frame.
std::atomic<bool> detached_release{false};
std::atomic<bool> detached_finished{false};

// Uses only the two static flags and ignores its argument, because nobody joins this thread and
// the test's locals may be gone while it still runs.
uint32_t wait_for_release(void *)
{
    while (!detached_release.load())
        std::this_thread::sleep_for(1ms);
    detached_finished = true;
    return 0;
}

TEST_F(PlatformSync, ClosingARunningThreadLetsItFinishDetached)
{
    plat_thread *thread = plat_thread_create(wait_for_release, nullptr);
    ASSERT_NE(thread, nullptr);
    plat_thread_close(thread);
    // detached_release is set only further down, so a join that really waited would never return.
    plat_thread_join(thread); // closed: no wait
    EXPECT_FALSE(detached_finished.load());
    detached_release = true;
    // The closed handle can no longer be joined, so the flag is polled instead.
    EXPECT_TRUE(eventually([] { return detached_finished.load(); }));
}

TEST_F(PlatformSync, LockSerialisesItsHolders)
{
    plat_lock *lock = plat_lock_create();
    ASSERT_NE(lock, nullptr);
    // A plain integer on purpose: if two holders overlapped, increments could be lost and the
    // total could fall short of 4 * 10000.
    uint64_t counter = 0; // guarded by the lock only
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                plat_lock_enter(lock);
                ++counter;
                plat_lock_leave(lock);
            }
        });
    for (std::thread &t : workers)
        t.join();
    EXPECT_EQ(counter, 40000u);
    plat_lock_delete(lock);
}

TEST_F(PlatformSync, WallClockMillisecondsStayInRange)
{
    int32_t seconds = 0;
    // Starts just outside the valid range, so a call that writes nothing fails the check below.
    uint16_t milliseconds = 1000;
    plat_time_of_day(&seconds, &milliseconds);
    EXPECT_LT(milliseconds, 1000);
    EXPECT_GT(seconds, 1600000000); // after 2020: a wall clock, not uptime
}

TEST_F(PlatformSync, TimerCloseWakesItsWaiterAndLaterWaitsFail)
{
    plat_timer *timer = plat_timer_create();
    ASSERT_NE(timer, nullptr);
    // Armed far in the future: only the close can end the wait.
    ASSERT_TRUE(plat_timer_arm(timer, 600LL * 10000000, 600000));
    // -1 means still waiting, 0 a wait that failed, 1 a wait ended by an expiry.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = plat_timer_wait(timer) ? 1 : 0; });
    EXPECT_TRUE(timer_waited_on(timer));
    EXPECT_EQ(result.load(), -1);
    // Has to come before the join, which would otherwise last until the expiry.
    plat_timer_close(timer);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(plat_timer_wait(timer));
    EXPECT_FALSE(plat_timer_arm(timer, 0, 1));
    plat_timer_close(timer);
}

TEST_F(PlatformSync, CloseOfANeverArmedTimerEndsTheWait)
{
    plat_timer *timer = plat_timer_create();
    std::atomic<bool> returned{false};
    // Starts as true so that the final check passes only if the wait really returned false. It
    // needs no atomic because it is read after the join.
    bool expired = true;
    std::thread waiter([&] {
        expired = plat_timer_wait(timer);
        returned = true;
    });
    EXPECT_TRUE(timer_waited_on(timer));
    EXPECT_FALSE(returned.load());
    plat_timer_close(timer);
    waiter.join();
    EXPECT_FALSE(expired);
}

TEST_F(PlatformSync, ReArmingGovernsAWaitInProgress)
{
    plat_timer *timer = plat_timer_create();
    // The first due time counts 100 ns units, so 600 * 10000000 of them make 600 s; the period is
    // in milliseconds, and 600000 is the same length.
    ASSERT_TRUE(plat_timer_arm(timer, 600LL * 10000000, 600000)); // ten minutes
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = plat_timer_wait(timer) ? 1 : 0; });
    EXPECT_TRUE(timer_waited_on(timer));
    EXPECT_EQ(result.load(), -1);
    ASSERT_TRUE(plat_timer_arm(timer, 0, 1000)); // due at once
    // Polls for at most 10 s, so a wait that kept its old due time is reported here before the
    // join sits out the rest of it.
    EXPECT_TRUE(eventually([&] { return result.load() != -1; }));
    waiter.join();
    // 1 and not 0: re-arming must end the wait as an expiry, not as a failure.
    EXPECT_EQ(result.load(), 1);
    plat_timer_close(timer);
}

} // namespace
