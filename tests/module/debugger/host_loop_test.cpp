// SPDX-License-Identifier: Apache-2.0
// host_loop_test.cpp - a host's debug reader on its own thread against the
// running module, once over the simulated platform (cycles fired by the
// test) and once through the built library with its real 20 ms cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "plc_module.h"
#include "support/cycle_driver.h"
#include "support/scratch_directory.h"
#include "support/start_gate.h"
#include "support/thread_state.h"

#include "host_reader.h"

namespace {

template <class Driver>
class HostReaderOverRunningModule : public InScratchDirectory {
protected:
    void SetUp() override
    {
        Driver::reset_module();
        InScratchDirectory::SetUp();
    }
};
TYPED_TEST_SUITE(HostReaderOverRunningModule, CycleDrivers, CycleDriverNames);

TYPED_TEST(HostReaderOverRunningModule, ReaderReceivesWatchedAndForcedValuesEveryFreedCycle)
{
    ASSERT_EQ(startPLC(0, nullptr), 0);
    Reader reader;
    reader.start();

    suspendDebug(0);
    RegisterDebugVariable(3, nullptr);   // SPARE_1, BOOL
    RegisterDebugVariable(28, nullptr);  // LEVEL, DINT
    const PLC_DINT forced_target = 1234;
    RegisterDebugVariable(29, &forced_target);  // TARGET, forced
    resumeDebug();

    bool received = TypeParam::run_until([&] { return reader.count() >= 3; });
    stopPLC();
    reader.thread.join();
    EXPECT_TRUE(received);

    EXPECT_EQ(reader.final_result, 1) << "after stop the wait fails";
    std::lock_guard<std::mutex> guard(reader.lock);
    ASSERT_GE(reader.deliveries.size(), 3u);
    // Packed buffers of 1 + 4 + 4 bytes; only around the stop may an empty
    // one come (the stop rewinds the buffer and wakes the reader).
    uint32_t previous_tick = 0;
    size_t packed = 0;
    for (size_t i = 0; i < reader.deliveries.size(); ++i) {
        const Delivery &d = reader.deliveries[i];
        SCOPED_TRACE(i);
        if (d.bytes.empty()) {
            EXPECT_GE(i + 2, reader.deliveries.size());
            continue;
        }
        ++packed;
        ASSERT_EQ(d.bytes.size(), 9u);
        PLC_DINT target = 0;
        std::memcpy(&target, d.bytes.data() + 5, 4);
        EXPECT_EQ(target, 1234);
        EXPECT_GT(d.tick, previous_tick);
        previous_tick = d.tick;
    }
    EXPECT_GE(packed, 3u);
}

TYPED_TEST(HostReaderOverRunningModule, StopWhileTheReaderWaitsDeliversAnEmptyBufferThenFails)
{
    ASSERT_EQ(startPLC(0, nullptr), 0);
    suspendDebug(1);  // debugging off: no cycle wakes the reader
    RegisterDebugVariable(28, nullptr);
    std::atomic<int> first{-1}, second{-1};
    std::atomic<uint32_t> first_size{99};
    StartGate reader_waits;
    std::atomic<ThreadId> reader_id{0};
    std::thread reader([&] {
        uint32_t tick = 0, size = 99;
        void *buffer = nullptr;
        reader_id = this_thread_id();
        reader_waits.open();
        first = GetDebugData(&tick, &size, &buffer);
        first_size = size;
        second = GetDebugData(&tick, &size, &buffer);
    });
    reader_waits.wait();
    // The module does not tell that the reader blocks inside GetDebugData;
    // the kernel does.
    EXPECT_TRUE(await_blocked_in_wait(reader_id));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(TypeParam::run_cycle());
    EXPECT_EQ(first, -1) << "no wake-up while debugging is off";
    stopPLC();
    reader.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(first_size, 0u);
    EXPECT_EQ(second, 1);
}

} // namespace
