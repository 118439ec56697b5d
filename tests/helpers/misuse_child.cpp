// SPDX-License-Identifier: Apache-2.0
// misuse_child.cpp - one host mistake per process, against the built
// library, for tests/module/runtime/misuse_real_test.cpp.
//
//   misuse_child <module path> <case>
//
// The library is loaded with dlopen (this program does not link it), so a
// case can also unload it. Each case checks the outcome the interface
// documents and exits 0 when it holds; a failed check prints its reason on
// stderr and exits 1. A crash or a hang is seen by the parent test.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>

#include "plc_module.h"
#include "support/frozen_storage.h"

namespace {

using namespace std::chrono_literals;

// The module's operations the cases use, bound by name.
struct Module {
    void *library = nullptr;
    decltype(&::startPLC) startPLC = nullptr;
    decltype(&::stopPLC) stopPLC = nullptr;
    decltype(&::suspendDebug) suspendDebug = nullptr;
    decltype(&::resumeDebug) resumeDebug = nullptr;
    decltype(&::TryEnterDebugSection) TryEnterDebugSection = nullptr;
    decltype(&::LeaveDebugSection) LeaveDebugSection = nullptr;
    decltype(&::GetDebugData) GetDebugData = nullptr;
    decltype(&::LockPython) LockPython = nullptr;
    decltype(&::TryLockPython) TryLockPython = nullptr;
    decltype(&::UnLockPython) UnLockPython = nullptr;
    decltype(&::PythonIterator) PythonIterator = nullptr;
    uint32_t *tick = nullptr;
};

Module module;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "misuse_child: %s\n", what);
    std::fflush(stdout);
    std::_Exit(1);
}

void check(bool holds, const char *what)
{
    if (!holds)
        fail(what);
}

template <class Fn>
void bind(Fn &fn, const char *name)
{
    fn = reinterpret_cast<Fn>(dlsym(module.library, name));
    check(fn != nullptr, name);
}

void load(const char *path)
{
    module.library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    check(module.library != nullptr, "dlopen");
    bind(module.startPLC, "startPLC");
    bind(module.stopPLC, "stopPLC");
    bind(module.suspendDebug, "suspendDebug");
    bind(module.resumeDebug, "resumeDebug");
    bind(module.TryEnterDebugSection, "TryEnterDebugSection");
    bind(module.LeaveDebugSection, "LeaveDebugSection");
    bind(module.GetDebugData, "GetDebugData");
    bind(module.LockPython, "LockPython");
    bind(module.TryLockPython, "TryLockPython");
    bind(module.UnLockPython, "UnLockPython");
    bind(module.PythonIterator, "PythonIterator");
    module.tick = static_cast<uint32_t *>(dlsym(module.library, "__tick"));
    check(module.tick != nullptr, "__tick");
}

uint32_t tick_now(void) { return std::atomic_ref<uint32_t>(*module.tick).load(); }

// Sleep-polls until the cycle counter has moved `cycles` on (real time,
// generously bounded: the machine may be busy).
bool cycles_advance(uint32_t cycles)
{
    uint32_t from = tick_now();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (tick_now() - from < cycles) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Two threads released at the same moment, each running `call`.
void at_once(const std::function<void()> &call)
{
    std::latch ready(2);
    auto racer = [&] {
        ready.arrive_and_wait();
        call();
    };
    std::thread a(racer), b(racer);
    a.join();
    b.join();
}

// A debug reader left blocked: debugging is off, so no cycle wakes it.
void leave_a_reader_blocked(void)
{
    module.suspendDebug(1);
    std::thread([] {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        module.GetDebugData(&tick, &size, &buffer);
    }).detach();
    std::this_thread::sleep_for(50ms);
}

void start_while_running(void)
{
    check(module.startPLC(0, nullptr) == 0, "first start");
    check(cycles_advance(2), "cycles run");
    check(module.startPLC(0, nullptr) == 1, "a start while running is refused");
    module.stopPLC();
    // One cycle thread only: after the stop nothing cycles any more.
    uint32_t stopped_at = tick_now();
    std::this_thread::sleep_for(100ms);
    check(tick_now() == stopped_at, "no second cycle thread runs on");
    check(module.startPLC(0, nullptr) == 0, "a start after the stop");
    check(cycles_advance(2), "cycles run again");
    module.stopPLC();
}

void concurrent_starts(void)
{
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> started{0}, refused{0};
        auto start = [&] { (module.startPLC(0, nullptr) == 0 ? started : refused).fetch_add(1); };
        at_once(start);
        check(started.load() == 1 && refused.load() == 1, "exactly one of two starts goes ahead");
        module.stopPLC();
    }
}

void concurrent_stops(void)
{
    for (int round = 0; round < 20; ++round) {
        check(module.startPLC(0, nullptr) == 0, "start");
        check(cycles_advance(1), "a cycle");
        auto stop = [] { module.stopPLC(); };
        at_once(stop);
    }
    check(module.startPLC(0, nullptr) == 0, "a start after the double stops");
    module.stopPLC();
}

void exit_while_running_with_a_blocked_reader(void)
{
    check(module.startPLC(0, nullptr) == 0, "start");
    leave_a_reader_blocked();
    std::exit(0);
}

void unload_while_running(bool with_blocked_reader)
{
    check(module.startPLC(0, nullptr) == 0, "start");
    check(cycles_advance(1), "a cycle");
    if (with_blocked_reader)
        leave_a_reader_blocked();
    check(dlclose(module.library) == 0, "dlclose");
    // The library stays loaded while it runs: its cycles go on safely.
    check(cycles_advance(3), "cycles go on after the unload");
    std::exit(0);
}

// The host takes the debug section in one run and "releases" it after a
// restart, while it holds the new run's section by another take.
void resume_after_a_restart(void)
{
    check(module.startPLC(0, nullptr) == 0, "start");
    check(module.suspendDebug(0) == 0, "suspendDebug(0) takes the section");
    module.stopPLC();
    check(module.startPLC(0, nullptr) == 0, "restart");
    // The cycle may hold the section for a moment: try until the host has it.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (module.TryEnterDebugSection() != 1) {
        check(std::chrono::steady_clock::now() < deadline, "the host takes the new section");
        std::this_thread::sleep_for(1ms);
    }
    module.resumeDebug(); // the old run's take: frees nothing now
    int entered = -1;
    std::thread third([&] { entered = module.TryEnterDebugSection(); });
    third.join();
    check(entered == 0, "no third party enters while the section is held");
    module.LeaveDebugSection();
    module.stopPLC();
}

// The Python thread of one run is left over and releases after a restart,
// while another host thread holds the new run's lock.
void stale_release_from_another_thread(void)
{
    check(module.startPLC(0, nullptr) == 0, "start");
    std::atomic<int> step{0};
    std::thread old_python_thread([&] {
        // The lock is taken between cycles; retry while a cycle holds it.
        while (module.TryLockPython() != 1)
            std::this_thread::sleep_for(1ms);
        step.store(1);
        while (step.load() != 2)
            std::this_thread::sleep_for(1ms);
        module.UnLockPython(); // its take ended with the first run: frees nothing
        step.store(3);
    });
    while (step.load() != 1)
        std::this_thread::sleep_for(1ms);
    module.stopPLC();
    check(module.startPLC(0, nullptr) == 0, "restart");
    check(module.LockPython() == 1, "the new run's lock");
    step.store(2);
    old_python_thread.join();
    int taken = -1;
    std::thread third([&] { taken = module.TryLockPython(); });
    third.join();
    check(taken == 0, "the new run's lock is still held after the stale release");
    module.UnLockPython();
    module.stopPLC();
}

bool wait_for(const std::function<bool()> &condition)
{
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

int thread_count(void)
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Run with the frozen storage preloaded (frozen_storage_preload.cpp): the
// final save is still pending when stopPLC returns, the host unloads the
// library, then the storage answers and the saver finishes inside it.
void unload_with_a_pending_final_save(void)
{
    // A sanitizer starts a thread of its own with the first thread: counted
    // from here on.
    std::thread([] {}).join();
    const int threads_before = thread_count();
    check(module.startPLC(0, nullptr) == 0, "start");
    check(wait_for([] { return access("retain_buffer_file", F_OK) == 0; }), "a first save");
    std::fclose(std::fopen(frozen_storage::kFreezeFile, "w"));
    module.stopPLC(); // returns after its own wait, the save pending
    check(dlclose(module.library) == 0, "dlclose");
    // Held at the final save's file sync, or still at the directory sync
    // of a periodic save that was ending when the storage froze: either
    // way the saver runs on inside the unloaded library.
    check(thread_count() > threads_before, "the saver is held at a sync after the stop");
    std::remove(frozen_storage::kFreezeFile);
    check(wait_for([] { return access("retain_buffer_file.tmp", F_OK) != 0; }), "the save lands after the thaw");
    check(wait_for([&] { return thread_count() == threads_before; }), "the saver thread ends");
    std::exit(0);
}

void takes_on_a_stopped_module(void)
{
    check(module.suspendDebug(0) == 1, "suspendDebug(0) reports that it holds nothing");
    check(module.LockPython() == 0, "LockPython reports the failed take");
    void *id = nullptr;
    check(module.PythonIterator(nullptr, &id) == nullptr, "PythonIterator without the lock returns null");
    check(module.startPLC(0, nullptr) == 0, "start");
    module.stopPLC();
    check(module.suspendDebug(0) == 1, "after a stop too");
}

const std::map<std::string, void (*)(void)> cases = {
    {"start-while-running", start_while_running},
    {"concurrent-starts", concurrent_starts},
    {"concurrent-stops", concurrent_stops},
    {"exit-while-running-reader-blocked", exit_while_running_with_a_blocked_reader},
    {"unload-while-running", [] { unload_while_running(false); }},
    {"unload-while-running-reader-blocked", [] { unload_while_running(true); }},
    {"resume-after-restart", resume_after_a_restart},
    {"takes-on-a-stopped-module", takes_on_a_stopped_module},
    {"stale-release-from-another-thread", stale_release_from_another_thread},
    {"unload-with-a-pending-final-save", unload_with_a_pending_final_save},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: misuse_child <module path> <case>\n");
        return 2;
    }
    auto found = cases.find(argv[2]);
    if (found == cases.end()) {
        std::fprintf(stderr, "misuse_child: no case %s\n", argv[2]);
        return 2;
    }
    load(argv[1]);
    found->second();
    std::fflush(stdout);
    return 0;
}
