// SPDX-License-Identifier: Apache-2.0
// thread_state.h - whether another thread of the test's process is blocked
// in a wait, read from the kernel (/proc/self/task/TID): for a test that
// must know a thread has got into a blocking call it cannot see into (the
// module's own semaphores, inside the built library) before acting.
//
//   ThreadId id = this_thread_id();        // on the thread, first
//   await_blocked_in_wait(id);             // elsewhere: true once it waits
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

using ThreadId = long;

inline ThreadId this_thread_id()
{
#ifdef __linux__
    return static_cast<ThreadId>(syscall(SYS_gettid));
#else
    return 1; // any id but 0, which await_blocked_in_wait_once_known reads as "not yet known"
#endif
}

// True when the thread sleeps in a futex wait (a mutex, condition or
// semaphore) right now.
inline bool blocked_in_wait(ThreadId id)
{
#ifdef __linux__
    const std::string task = "/proc/self/task/" + std::to_string(id);
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')'); // the name may hold spaces and parentheses
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'S')
        return false;
    std::ifstream syscall_file(task + "/syscall");
    long number = -1;
    syscall_file >> number;
    return number == SYS_futex;
#else
    (void)id;
    return true;
#endif
}

// Waits (real time, up to `limit`) until the thread is blocked in a wait.
// A thread found blocked before it reached the wait (at a lock on its way)
// is taken for blocked: callers check the outcome, which is the same.
// Where the kernel does not tell (not Linux), a pause of 200 ms stands in.
inline bool await_blocked_in_wait(ThreadId id, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
#ifdef __linux__
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!blocked_in_wait(id)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the poll's step
    }
    return true;
#else
    (void)id, (void)limit;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
#endif
}

// The same for a thread that stores its id in `id` first thing: waits for
// the id, then for the wait.
inline bool await_blocked_in_wait_once_known(const std::atomic<ThreadId> &id,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (id.load() == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return await_blocked_in_wait(id.load(), limit);
}
