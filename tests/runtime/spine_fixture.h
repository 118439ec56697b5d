// spine_fixture.h - shared fixture of the lifecycle and cycle tests: a fresh
// simulated platform, a temporary working directory (the retain files land
// there), the configuration constants restored afterwards, and a record of
// every cycle the module runs.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sim_control.h"
#include "plc_module.h"
#include "runtime/plc_internal.h"

struct CycleRecord {
    uint32_t tick;
    int force_save; // ForceSaveRetainReq() inside the cycle
    PLC_TIME current_time;
};

inline std::mutex cycle_log_mutex;
inline std::vector<CycleRecord> cycle_log;
// Runs inside the cycle, after the record; tests use it to stretch a cycle.
inline void (*cycle_extra)(void) = nullptr;

inline void record_cycle(uint32_t tick)
{
    {
        std::lock_guard<std::mutex> hold(cycle_log_mutex);
        cycle_log.push_back({tick, ForceSaveRetainReq(), plc_current_time_snapshot()});
    }
    if (cycle_extra)
        cycle_extra();
}

inline std::vector<CycleRecord> cycles_so_far()
{
    std::lock_guard<std::mutex> hold(cycle_log_mutex);
    return cycle_log;
}

// Runs `action` on its own thread; true when it ends within `limit`. A hung
// action ends the whole test process, since it cannot be cancelled.
template <class Action>
bool finishes_within(Action action, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    struct Shared {
        std::mutex mutex;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, action] {
        action();
        std::lock_guard<std::mutex> hold(shared->mutex);
        shared->done = true;
    }).detach();
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(shared->mutex);
            if (shared->done)
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "action did not finish in time";
            std::fflush(stdout);
            std::_Exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class Spine : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        saved_ticktime = common_ticktime__;
        saved_wrap = greatest_tick_count__;
        original_dir = std::filesystem::current_path();
        char pattern[] = "/tmp/plc_spine_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work_dir = pattern;
        std::filesystem::current_path(work_dir);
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
        sim_reset();
        std::filesystem::current_path(original_dir);
        std::filesystem::remove_all(work_dir);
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

    bool running = false;
    uint64_t saved_ticktime = 0;
    uint32_t saved_wrap = 0;
    std::filesystem::path original_dir, work_dir;
};
