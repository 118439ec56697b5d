// SPDX-License-Identifier: Apache-2.0
// py_ext_real_test.cpp - the host's Python thread against the built module on
// the native platform: it sleeps in PythonIterator while the program runs
// (the program queues nothing) and is woken with null by stopPLC.
#include <gtest/gtest.h>

#include "support/scratch_directory.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "plc_module.h"

namespace {

// The built module started and stopped in a scratch directory.
class PythonBridgeOverBuiltModule : public InScratchDirectory {};

TEST_F(PythonBridgeOverBuiltModule, StopPLCWakesTheWaitingPythonThreadWithNull)
{
    ASSERT_EQ(startPLC(0, nullptr), 0);
    std::promise<const char *> returned;
    std::future<const char *> result = returned.get_future();
    std::thread python_thread([&] {
        void *id = nullptr;
        returned.set_value(PythonIterator(nullptr, &id));
    });
    // Nothing is queued, so the thread stays in PythonIterator while the
    // cycle runs.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    stopPLC();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the Python thread was not woken by stopPLC";
    EXPECT_EQ(result.get(), nullptr);
    python_thread.join();
}

} // namespace
