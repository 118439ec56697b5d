// SPDX-License-Identifier: Apache-2.0
// spine_fixture.h - the fixture of the lifecycle and cycle tests,
// SimulatedModuleWithCycleLog: the module over a freshly reset simulated
// platform, run in a scratch directory (the retain files land there), the
// configuration constants restored afterwards, and a log of every cycle the
// module runs that tests can wait on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <source_location>
#include <thread>
#include <vector>

#include "platform/sim_control.h"
#include "plc_module.h"
#include "runtime/plc_internal.h"
#include "support/module_state.h"
#include "support/scratch_directory.h"

struct CycleRecord {
    uint32_t tick;
    int force_save; // ForceSaveRetainReq() inside the cycle
    PLC_TIME current_time;
};

inline std::mutex cycle_log_mutex;
inline std::condition_variable cycle_logged;
inline std::vector<CycleRecord> cycle_log;
// Runs inside the cycle, after the record; tests use it to stretch a cycle.
inline void (*cycle_extra)(void) = nullptr;

inline void record_cycle(uint32_t tick)
{
    {
        std::lock_guard<std::mutex> hold(cycle_log_mutex);
        cycle_log.push_back({tick, ForceSaveRetainReq(), plc_current_time_snapshot()});
    }
    cycle_logged.notify_all();
    if (cycle_extra)
        cycle_extra();
}

inline std::vector<CycleRecord> cycles_so_far()
{
    std::lock_guard<std::mutex> hold(cycle_log_mutex);
    return cycle_log;
}

// Waits until the log holds at least `count` cycles; false (and a failure)
// when the cycle thread does not get there within `limit`, which only a
// hung cycle thread misses.
inline bool wait_for_cycles(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(60000))
{
    std::unique_lock<std::mutex> hold(cycle_log_mutex);
    if (cycle_logged.wait_for(hold, limit, [count] { return cycle_log.size() >= count; }))
        return true;
    ADD_FAILURE() << "only " << cycle_log.size() << " of " << count << " cycles ran in time";
    return false;
}

// Runs `action` on the calling thread under a watchdog; true when it ends
// within `limit`. A hung action ends the whole test process, since it
// cannot be cancelled. The action runs on the test's own thread so that
// how soon a new thread gets a processor on a busy machine does not count.
template <class Action>
bool finishes_within(Action action, std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                     std::source_location caller = std::source_location::current())
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(mutex);
        if (!ended.wait_for(hold, limit, [&] { return done; })) {
            ADD_FAILURE_AT(caller.file_name(), static_cast<int>(caller.line())) << "action did not finish in time";
            std::fflush(stdout);
            std::_Exit(1);
        }
    });
    action();
    {
        std::lock_guard<std::mutex> hold(mutex);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    return true;
}

class SimulatedModuleWithCycleLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_module_state();
        saved_ticktime = common_ticktime__;
        saved_wrap = greatest_tick_count__;
        ASSERT_TRUE(scratch.enter());
        {
            std::lock_guard<std::mutex> hold(cycle_log_mutex);
            cycle_log.clear();
        }
        cycle_extra = nullptr;
        plc_set_cycle_observer(record_cycle);
    }
    void TearDown() override
    {
        if (running)
            stopPLC();
        plc_set_cycle_observer(nullptr);
        common_ticktime__ = saved_ticktime;
        greatest_tick_count__ = saved_wrap;
        reset_module_state();
        scratch.leave();
    }

    void start()
    {
        ASSERT_EQ(startPLC(0, nullptr), 0);
        running = true;
    }
    void stop()
    {
        stopPLC();
        running = false;
    }
    // One cycle of the real cycle thread, deterministically.
    void cycle() { ASSERT_TRUE(sim_timer_fire_and_settle(PLC_timer, 10000)); }
    // Until the cycle thread waits on the timer again (or for the first time).
    void wait_until_cycle_thread_waits() { ASSERT_TRUE(sim_timer_await_waiter(PLC_timer, 10000)); }

    bool running = false;
    uint64_t saved_ticktime = 0;
    uint32_t saved_wrap = 0;
    ScratchDirectory scratch;
};

// The fixture's former name, for tests written before it was renamed.
using Spine = SimulatedModuleWithCycleLog;
