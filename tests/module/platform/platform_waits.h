// SPDX-License-Identifier: Apache-2.0
// platform_waits.h - how the platform tests wait for another thread to get
// into a blocking call before they act: a taker blocked on a semaphore
// (the simulated and the POSIX pools count them), a waiter on a timer (the
// simulated one counts them), each polled with a generous guard.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"
#ifdef PLC_SIMULATED
#include "platform/sim_control.h"
#elif !defined(_WIN32)
#include "platform/sync_common.h"
#endif

namespace {

using namespace std::chrono_literals;

// Waits (real time, generously) until `done` holds.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits until `count` threads are blocked in a take of sem. The simulated
// and the POSIX semaphores count their blocked takers; Win32's do not tell,
// and there a pause stands in (the outcomes checked are the same whether a
// taker got there first or not).
bool takers_blocked(plat_sem *sem, int count)
{
#ifdef PLC_SIMULATED
    return eventually([&] { return sim_sem_waiters(sem) == count; });
#elif !defined(_WIN32)
    return eventually([&] { return plat_common::sem_waiters(sem) == count; });
#else
    (void)sem, (void)count;
    std::this_thread::sleep_for(50ms);
    return true;
#endif
}

// Waits until a thread waits on the timer (the simulated one counts its
// waiters); the native timers do not tell, and there a pause stands in:
// the checks after it hold whether the waiter got there first or not (a
// close or a re-arming before the wait ends it the same way).
bool timer_waited_on(plat_timer *timer)
{
#ifdef PLC_SIMULATED
    return eventually([&] { return sim_timer_waiters(timer) == 1; });
#else
    (void)timer;
    std::this_thread::sleep_for(20ms);
    return true;
#endif
}

} // namespace
