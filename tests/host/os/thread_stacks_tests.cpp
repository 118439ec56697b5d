// SPDX-License-Identifier: Apache-2.0
// thread_stacks_tests.cpp - threads started after bound_thread_stacks() and
// the Python thread's own get the stacks the host chose.
#include "host/os/thread_stacks.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

namespace {

// Asks the calling thread about itself, so it has to run inside the thread being measured; 0 means
// the attributes could not be read.
std::size_t own_stack_size()
{
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

} // namespace

TEST(ThreadStacks, EveryThreadGetsTheBoundAndThePythonThreadItsOwn)
{
    plc_host::bound_thread_stacks();
    std::size_t plain = 0, python = 0;
    // std::thread takes no stack size, so this one shows the default left by the call above. The
    // join makes the write to plain visible here.
    std::thread([&] { plain = own_stack_size(); }).join();
    plc_host::StackThread thread(plc_host::kPythonStackBytes, [&] { python = own_stack_size(); });
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    // Checked only now so that starting and joining a StackThread is tested even where the sizes
    // are not.
    if (!plc_host::thread_stacks_bounded())
        GTEST_SKIP() << "sanitizer builds keep the system's stacks (the sanitizers size them)";
    EXPECT_EQ(plain, plc_host::kThreadStackBytes);
    EXPECT_EQ(python, plc_host::kPythonStackBytes);
}
