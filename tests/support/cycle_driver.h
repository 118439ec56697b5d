// SPDX-License-Identifier: Apache-2.0
// cycle_driver.h - the one cycle driver of the tests, in two versions, so a
// test written once runs over the module in either form:
//   SimulatedCycles  the module linked over the simulated platform (the
//                    folder's plc_sim_test executable): every cycle is
//                    fired by the test and awaited on the simulated timer;
//   RealCycles       the built library over the native platform (the
//                    plc_real_test executable): cycles come from the real
//                    timer every base period.
// CycleDrivers names the version the executable is built for; tests over
// both are typed tests: TYPED_TEST_SUITE(Suite, CycleDrivers,
// CycleDriverNames) gives Suite/Simulated.Case and Suite/Real.Case.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "plc_module.h"

#ifdef PLC_SIMULATED
#include "platform/sim_control.h"
#include "support/module_state.h"

struct SimulatedCycles {
    static constexpr const char *name = "Simulated";
    static void reset_module() { reset_module_state(); }
    // Fires one cycle and waits until the cycle thread has run it.
    static bool run_cycle() { return sim_timer_fire_and_settle(nullptr, 10000); }
    // Runs cycles until `done()` holds; false when a cycle did not run or
    // `done` did not come within `limit` (real time).
    template <class Done>
    static bool run_until(Done done, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline || !run_cycle())
                return false;
        }
        return true;
    }
};
using CycleDrivers = ::testing::Types<SimulatedCycles>;

#else

struct RealCycles {
    static constexpr const char *name = "Real";
    // The built library's state is its own; the exported interface offers
    // no reset, and every test starts and stops the module itself.
    static void reset_module() {}
    // Lets one base period of real time pass: at least one cycle runs.
    static bool run_cycle()
    {
        std::this_thread::sleep_for(base_period());
        return true;
    }
    // Checks `done()` once per base period while the module cycles on its
    // own; false when it does not come within `limit`.
    template <class Done>
    static bool run_until(Done done, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(base_period());
        }
        return true;
    }
    static std::chrono::nanoseconds base_period()
    {
        return std::chrono::nanoseconds(std::atomic_ref<uint64_t>(common_ticktime__).load(std::memory_order_relaxed));
    }
};
using CycleDrivers = ::testing::Types<RealCycles>;

#endif

struct CycleDriverNames {
    template <class Driver>
    static std::string GetName(int) { return Driver::name; }
};
