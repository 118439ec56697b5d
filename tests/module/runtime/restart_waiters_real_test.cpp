// SPDX-License-Identifier: Apache-2.0
// restart_waiters_real_test.cpp - restarts of the built module while host
// threads blocked in its semaphores are starved: woken by the stop, they do
// not run again for the rest of the test. A restart must not depend on them
// being scheduled.
//
// A starved thread is made deterministic here: once a host thread is
// blocked inside a module wait, it is frozen so that it cannot return from
// the wait until the test thaws it at the very end: on POSIX a signal runs
// a handler on it that blocks on a pipe, on Windows the thread is
// suspended. Each of the first 128 runs leaves one
// such thread behind on one of its semaphores; then the restarts go on with
// all 128 starved at once. Counts from PLC_RESTART_WAITERS and
// PLC_RESTARTS (defaults 128 and 500).
#include <gtest/gtest.h>

#include "support/scratch_directory.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plc_module.h"

namespace {

using namespace std::chrono_literals;

int env_count(const char *name, int fallback)
{
    const char *text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

// Sleep-polls `done` with a generous guard.
template <class Condition>
bool eventually(Condition done)
{
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

#ifdef _WIN32

// The thread that calls it, as a handle that can suspend and resume it.
struct FreezeHandle {
    HANDLE thread = nullptr;
};
FreezeHandle this_thread_for_freezing(void)
{
    return {OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetCurrentThreadId())};
}
bool prepare_freezing(void) { return true; }
// No scheduler state to read: a short pause lets it reach the wait (should
// it not, it only becomes a waiter that finds the module stopped later).
bool wait_until_blocked(const FreezeHandle &)
{
    std::this_thread::sleep_for(5ms);
    return true;
}
bool freeze(const FreezeHandle &handle) { return SuspendThread(handle.thread) != static_cast<DWORD>(-1); }
void thaw_all(std::vector<FreezeHandle> &handles)
{
    for (FreezeHandle &handle : handles) {
        if (handle.thread) {
            ResumeThread(handle.thread);
            CloseHandle(handle.thread);
            handle.thread = nullptr;
        }
    }
}

#else

int thaw_pipe[2] = {-1, -1};
std::atomic<int> frozen{0};

void freeze_here(int)
{
    frozen.fetch_add(1);
    char byte;
    while (read(thaw_pipe[0], &byte, 1) < 0) {
    }
}

struct FreezeHandle {
    pthread_t thread{};
    pid_t tid = 0;
};
FreezeHandle this_thread_for_freezing(void) { return {pthread_self(), gettid()}; }

bool prepare_freezing(void)
{
    if (pipe(thaw_pipe) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = freeze_here;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGUSR1, &action, nullptr) == 0;
}

// Scheduler state of a thread of this process: 'S' while it sleeps in a wait.
char thread_state(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end_of_name = text.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < text.size() ? text[end_of_name + 2] : '?';
}

bool wait_until_blocked(const FreezeHandle &handle)
{
    return eventually([&] { return thread_state(handle.tid) == 'S'; });
}

bool freeze(const FreezeHandle &handle)
{
    int before = frozen.load();
    return pthread_kill(handle.thread, SIGUSR1) == 0 && eventually([&] { return frozen.load() == before + 1; });
}

void thaw_all(std::vector<FreezeHandle> &handles)
{
    std::string bytes(handles.size(), 'x');
    if (write(thaw_pipe[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::perror("thaw");
    handles.clear();
}

#endif

// One host thread that blocks, when its turn comes, in one of the module's
// waits: the debug reader's, the Python thread's, or the debug section
// held by the test.
struct Waiter {
    std::thread thread;
    FreezeHandle handle;          // written before `waiting`
    std::atomic<bool> waiting{false}; // about to enter its wait
    std::atomic<bool> returned{false};
};

enum class Wait { debug_data, python_commands, debug_section };

class RestartWaitersReal : public InScratchDirectory {};

TEST_F(RestartWaitersReal, RestartsNeverFailWhileWokenWaitersAreStarved)
{
    const int waiters = env_count("PLC_RESTART_WAITERS", 128);
    const int restarts = env_count("PLC_RESTARTS", 500);
    ASSERT_TRUE(prepare_freezing());

    std::mutex mutex;
    std::condition_variable turn_changed;
    int turn = -1;
    std::vector<Waiter> pool(static_cast<size_t>(waiters));
    std::vector<FreezeHandle> frozen_threads;
    for (int i = 0; i < waiters; ++i) {
        Waiter &w = pool[static_cast<size_t>(i)];
        w.thread = std::thread([&, i] {
            {
                std::unique_lock<std::mutex> hold(mutex);
                turn_changed.wait(hold, [&] { return turn >= i; });
            }
            w.handle = this_thread_for_freezing();
            w.waiting = true;
            switch (static_cast<Wait>(i % 3)) {
            case Wait::debug_data:
                WaitDebugData(nullptr);
                break;
            case Wait::python_commands:
                WaitPythonCommands();
                break;
            case Wait::debug_section:
                suspendDebug(0); // the test holds it: blocks
                break;
            }
            w.returned = true;
        });
    }
    // However the test ends, every thread is let go and joined: the module
    // stopped, every turn given (a wait on a stopped module fails at once),
    // every starved thread thawed.
    auto release_all = [&, done = false]() mutable {
        if (done)
            return;
        done = true;
        stopPLC();
        {
            std::lock_guard<std::mutex> hold(mutex);
            turn = waiters;
        }
        turn_changed.notify_all();
        thaw_all(frozen_threads);
        for (Waiter &w : pool)
            w.thread.join();
    };
    struct AtExit {
        decltype(release_all) &release;
        ~AtExit() { release(); }
    } at_exit{release_all};

    int failed_starts = 0;
    for (int run = 0; run < restarts; ++run) {
        if (startPLC(0, nullptr) != 0) {
            ++failed_starts;
            continue;
        }
        suspendDebug(1); // no cycle wakes the debug reader
        if (run < waiters) {
            Waiter &w = pool[static_cast<size_t>(run)];
            if (static_cast<Wait>(run % 3) == Wait::debug_section) {
                ASSERT_EQ(suspendDebug(0), 0);
            }
            {
                std::lock_guard<std::mutex> hold(mutex);
                turn = run;
            }
            turn_changed.notify_all();
            ASSERT_TRUE(eventually([&] { return w.waiting.load(); }));
            ASSERT_TRUE(wait_until_blocked(w.handle));
            ASSERT_TRUE(freeze(w.handle));
            frozen_threads.push_back(w.handle);
        }
        stopPLC();
    }
    EXPECT_EQ(failed_starts, 0);
    EXPECT_EQ(frozen_threads.size(), static_cast<size_t>(std::min(waiters, restarts)));

    // Thawed, every waiter leaves its (long closed) wait.
    release_all();
    for (const Waiter &w : pool)
        EXPECT_TRUE(w.returned.load());
}

} // namespace
