// SPDX-License-Identifier: Apache-2.0
// timer_test.cpp - the periodic cycle timer: first expiry, period, the
// no-catch-up rule and re-arming. Deterministic on the simulated platform
// (virtual clock); the native variant checks the same rules in real time
// with wide margins, relying mostly on bounds that noise cannot break
// (an expiry never comes early).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#ifdef PLC_SIMULATED
#include "platform/sim_control.h"
#endif

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int64_t ms_in_100ns = 10000;

#ifdef PLC_SIMULATED

class SimTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        timer = plat_timer_create();
        ASSERT_NE(timer, nullptr);
    }
    void TearDown() override { plat_timer_close(timer); }

    // True when a wait would end now: a waiter thread returns while the
    // virtual clock stands still. Decided by what the waiter does, not by
    // how long it takes: either it returns, or the simulated timer counts it
    // as blocked with no expiry pending (then it is let go by a fire).
    bool wait_ends_without_time_passing()
    {
        std::atomic<bool> ended{false};
        std::thread waiter([&] { ended = plat_timer_wait(timer); });
        auto guard = steady::now() + 20s;
        bool blocked = false;
        while (!ended && !blocked && steady::now() < guard) {
            std::this_thread::sleep_for(1ms);
            blocked = sim_timer_waiters(timer) > 0;
        }
        bool result = ended.load();
        if (!result)
            sim_timer_fire(timer); // let the waiter go
        waiter.join();
        return result;
    }

    plat_timer *timer = nullptr;
};

struct FirstDueCase {
    int64_t first_due_100ns;
    int64_t expected_delay_ns;
};

TEST_F(SimTimer, FirstExpiryIsCountedIn100nsUnitsFromTheArming)
{
    const FirstDueCase cases[] = {{0, 0}, {-5, 0}, {1, 100}, {200000, 20000000}};
    for (const FirstDueCase &c : cases) {
        SCOPED_TRACE(c.first_due_100ns);
        int64_t now = sim_clock_now_ns();
        ASSERT_TRUE(plat_timer_arm(timer, c.first_due_100ns, 20));
        sim_arming arming = sim_timer_arming(timer);
        EXPECT_EQ(arming.first_due_100ns, c.first_due_100ns);
        EXPECT_EQ(arming.period_ms, 20);
        EXPECT_EQ(arming.armed_at_ns, now);
        if (c.expected_delay_ns == 0) {
            EXPECT_TRUE(plat_timer_wait(timer)); // due at once
            EXPECT_EQ(sim_timer_next_due_ns(timer), now + 20000000);
        } else {
            EXPECT_EQ(sim_timer_next_due_ns(timer), now + c.expected_delay_ns);
        }
    }
    EXPECT_EQ(sim_timer_arming(nullptr).arm_count, 4u); // null: latest timer
}

TEST_F(SimTimer, OverrunGivesOneImmediateExpiryThenTheOldSchedule)
{
    const int64_t period_ns = 20000000;
    int64_t armed_at = sim_clock_now_ns();
    ASSERT_TRUE(plat_timer_arm(timer, 20 * ms_in_100ns, 20));
    sim_clock_advance_ns(period_ns);
    ASSERT_TRUE(plat_timer_wait(timer)); // first cycle begins at +20 ms
    // The cycle lasts two and a half periods: expiries at +40 and +60 ms
    // pass while it runs.
    sim_clock_advance_ns(period_ns * 5 / 2);
    EXPECT_TRUE(wait_ends_without_time_passing());
    EXPECT_FALSE(wait_ends_without_time_passing()); // no catch-up burst
    EXPECT_EQ(sim_timer_next_due_ns(timer), armed_at + 4 * period_ns);
    sim_clock_advance_ns(period_ns / 2 - 1);
    EXPECT_FALSE(wait_ends_without_time_passing());
    sim_clock_advance_ns(1);
    EXPECT_TRUE(wait_ends_without_time_passing());
}

TEST_F(SimTimer, PeriodBelowOneMillisecondIsOneMillisecond)
{
    ASSERT_TRUE(plat_timer_arm(timer, 0, 0));
    ASSERT_TRUE(plat_timer_wait(timer));
    int64_t now = sim_clock_now_ns();
    EXPECT_EQ(sim_timer_next_due_ns(timer), now + 1000000);
}

TEST_F(SimTimer, ReArmingDropsAPendingExpiry)
{
    ASSERT_TRUE(plat_timer_arm(timer, 0, 20)); // pending at once
    ASSERT_TRUE(plat_timer_arm(timer, 10 * ms_in_100ns, 20));
    EXPECT_FALSE(wait_ends_without_time_passing());
    sim_clock_advance_ms(10);
    EXPECT_TRUE(wait_ends_without_time_passing());
}

TEST_F(SimTimer, FireAndSettleRunsOneIterationOfAWaitingThread)
{
    std::atomic<int> iterations{0};
    std::thread loop([&] {
        while (plat_timer_wait(timer))
            ++iterations;
    });
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(sim_timer_fire_and_settle(timer, 10000));
        EXPECT_EQ(iterations.load(), i);
    }
    plat_timer_close(timer);
    loop.join();
    EXPECT_FALSE(sim_timer_fire_and_settle(timer, 10)); // closed: nothing waits
}

TEST_F(SimTimer, InjectedFailuresCarryTheirErrorCode)
{
    sim_fail_timer_create(1455);
    EXPECT_EQ(plat_timer_create(), nullptr);
    EXPECT_EQ(plat_last_error(), 1455);
    plat_timer *second = plat_timer_create(); // one-shot
    EXPECT_NE(second, nullptr);
    plat_timer_close(second);

    sim_fail_timer_arm(87);
    EXPECT_FALSE(plat_timer_arm(timer, 0, 1));
    EXPECT_EQ(plat_last_error(), 87);
    EXPECT_FALSE(plat_timer_arm(timer, 0, 1)); // persistent
    sim_fail_timer_arm(0);
    EXPECT_TRUE(plat_timer_arm(timer, 0, 1));

    sim_fail_sem_create(2, 5);
    plat_sem *first = plat_sem_create(1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(plat_sem_create(1), nullptr);
    EXPECT_EQ(plat_last_error(), 5);
    plat_sem *third = plat_sem_create(1);
    EXPECT_NE(third, nullptr);
    plat_sem_close(first);
    plat_sem_close(third);

    sim_fail_thread_create(11);
    EXPECT_EQ(plat_thread_create([](void *) -> uint32_t { return 0; }, nullptr), nullptr);
    EXPECT_EQ(plat_last_error(), 11);

    plat_request_1ms_timer_resolution();
    EXPECT_EQ(sim_timer_resolution_requests(), 1);
}

#else // native

int64_t ms_since(steady::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
}

TEST(NativeTimer, OverrunGivesOneImmediateExpiryThenTheOldSchedule)
{
    plat_timer *timer = plat_timer_create();
    ASSERT_NE(timer, nullptr);
    const int period_ms = 50;
    auto armed_at = steady::now();
    ASSERT_TRUE(plat_timer_arm(timer, period_ms * ms_in_100ns, period_ms));
    ASSERT_TRUE(plat_timer_wait(timer));
    EXPECT_GE(ms_since(armed_at), period_ms - 1); // never early
    // A cycle lasting two and a half periods.
    std::this_thread::sleep_until(armed_at + std::chrono::milliseconds(period_ms * 7 / 2));
    auto overrun_wait = steady::now();
    ASSERT_TRUE(plat_timer_wait(timer));
    EXPECT_LT(ms_since(overrun_wait), period_ms); // at once, whatever the noise
    // The next expiry keeps the schedule: first + 3 periods, not sooner.
    ASSERT_TRUE(plat_timer_wait(timer));
    EXPECT_GE(ms_since(armed_at), 4 * period_ms - 1);
    EXPECT_LT(ms_since(armed_at), 4 * period_ms + 2000);
    plat_timer_close(timer);
}

TEST(NativeTimer, DueAtOnceAndPeriodic)
{
    plat_timer *timer = plat_timer_create();
    auto start = steady::now();
    ASSERT_TRUE(plat_timer_arm(timer, 0, 5));
    ASSERT_TRUE(plat_timer_wait(timer));
    EXPECT_LT(ms_since(start), 2000);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(plat_timer_wait(timer));
    EXPECT_GE(ms_since(start), 10 * 5 - 1);
    plat_timer_close(timer);
}

// Two threads asleep on the same expiry wake together: one takes it, the
// other sleeps on until the close (the next expiry is ten minutes away).
TEST(NativeTimer, OneExpiryEndsOneWaitOfSeveral)
{
    plat_timer *timer = plat_timer_create();
    ASSERT_TRUE(plat_timer_arm(timer, 50 * ms_in_100ns, 600000));
    std::atomic<int> expired{0};
    std::atomic<int> failed{0};
    auto wait = [&] { ++(plat_timer_wait(timer) ? expired : failed); };
    std::thread first(wait);
    std::thread second(wait);
    const auto give_up = steady::now() + 60s;
    while (expired.load() == 0 && steady::now() < give_up)
        std::this_thread::yield();
    plat_timer_close(timer);
    first.join();
    second.join();
    EXPECT_EQ(expired.load(), 1);
    EXPECT_EQ(failed.load(), 1);
}

#endif

} // namespace
