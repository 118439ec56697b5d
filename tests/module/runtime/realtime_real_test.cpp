// SPDX-License-Identifier: Apache-2.0
// realtime_real_test.cpp - the built library on the native platform: the
// cycle runs in real time at its 20 ms base period, stops with its final
// cycle, and starts again in the same process. Bounds are deliberately wide.
#include <gtest/gtest.h>

#include "support/scratch_directory.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "plc_module.h"

namespace {

using namespace std::chrono_literals;

class RealTime : public InScratchDirectory {};

uint32_t tick_now(void) { return __atomic_load_n(&__tick, __ATOMIC_RELAXED); }

TEST_F(RealTime, CyclesForAboutASecondThenStopsAndStartsAgain)
{
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        uint32_t before = tick_now();
        ASSERT_EQ(startPLC(0, nullptr), 0);
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(ForceSaveRetainReq(), 0);
        uint32_t during = tick_now() - before;
        // 50 cycles at 20 ms; a loaded machine may lose many, never gain many.
        EXPECT_GE(during, 5u);
        EXPECT_LE(during, 60u);
        auto stopped = std::async(std::launch::async, [] { stopPLC(); });
        ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
        EXPECT_NE(ForceSaveRetainReq(), 0);
        uint32_t after_stop = tick_now();
        EXPECT_GE(after_stop - before, during + 1); // the final cycle
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(tick_now(), after_stop); // the cycle thread has ended
        uint32_t tick = 0;
        auto waited = std::async(std::launch::async, [&] { return WaitDebugData(&tick); });
        ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(waited.get(), 1);
    }
}

} // namespace
