// SPDX-License-Identifier: Apache-2.0
// program_driver.h - runs the program instance cycle by cycle with the cycle
// time advanced by exactly 20 ms, as the cycle thread would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "application/quorvalin.h"

namespace program_driver {

inline PLC_TIME time_at(int64_t ns)
{
    return PLC_TIME{static_cast<int32_t>(ns / 1000000000), static_cast<int32_t>(ns % 1000000000)};
}

template <class Cell, class V>
void force(Cell &cell, V value)
{
    cell.value = value;
    cell.flags |= PLC_FLAG_FORCE;
}

template <class Cell>
void release(Cell &cell)
{
    cell.flags &= static_cast<uint8_t>(~PLC_FLAG_FORCE);
}

// Fresh instance as after load and start: all zero, then initialised with
// retain FALSE. Cycle k runs at start_ns + k * 20 ms.
class ProgramTest : public ::testing::Test {
protected:
    static constexpr int64_t cycle_ns = 20000000;

    void SetUp() override { restart(1700000000LL * 1000000000LL); }

    void restart(int64_t start_ns)
    {
        std::memset(&program, 0, sizeof program);
        QUORVALIN_init__(&program, 0);
        start = start_ns;
        cycles = 0;
    }

    // One cycle; returns STEP_PULSE after it.
    bool cycle()
    {
        __CURRENT_TIME = time_at(start + cycles * cycle_ns);
        QUORVALIN_body__(&program);
        ++cycles;
        return program.STEP_PULSE.value != 0;
    }

    void run(int count)
    {
        for (int i = 0; i < count; ++i)
            cycle();
    }

    // Runs until `count` more step pulses have come; false if they do not
    // come within a generous bound.
    bool run_pulses(int count)
    {
        for (int guard = 0; count > 0 && guard < 100 * 7 * (count + 1); ++guard) {
            if (cycle())
                --count;
        }
        return count == 0;
    }

    QUORVALIN program{};
    int64_t start = 0;
    int64_t cycles = 0;
};

} // namespace program_driver
