// SPDX-License-Identifier: Apache-2.0
// plc_main.cpp - module lifecycle (startPLC, stopPLC, load and unload hooks)
// and the synchronisation operations shared with the runtime host.
//
// startPLC creates the four binary semaphores and the cycle timer, runs
// __init, arms the timer and starts the cycle thread and the retain saver;
// stopPLC undoes it in the opposite direction. The handle globals keep their (then closed)
// values after stopPLC; the platform layer makes every operation on a
// closed handle fail at once, which is what lets the host's debug reader
// and Python thread fall out of their waits for good.
//
// One lifecycle state (stopped, starting, running, stopping) under one
// lock decides which start or stop may go ahead, so that a host calling
// them out of turn, or from two threads at once, gets a defined answer
// instead of a second cycle thread or a double cleanup.
//
// Every take of a semaphore remembers the handle it took, and the matching
// release frees that handle and no other: a take made in one run can never
// release the semaphore of a later run, whose handle differs.
#include <clocale>
#include <cstdio>
#include <mutex>
#include <utility>

#include "plc_module.h"
#include "platform/platform.h"
#include "runtime/plc_internal.h"
#include "runtime/plc_retain_internal.h"
#include "runtime/relaxed.h"

namespace {

// 0 until __init_debug has returned, 1 after: decides whether __cleanup
// also closes the Python exchange.
int32_t init_level = 0;
uint32_t debug_tick = 0; // __tick of the latest debug transfer signal

enum class lifecycle { stopped, starting, running, stopping };

// Held only while the state is read or changed, never across a start or a
// stop, so a call out of turn is answered at once.
std::mutex lifecycle_lock;
lifecycle lifecycle_state = lifecycle::stopped;

const char *lifecycle_name(lifecycle state)
{
    switch (state) {
    case lifecycle::stopped:
        return "stopped";
    case lifecycle::starting:
        return "starting";
    case lifecycle::running:
        return "running";
    case lifecycle::stopping:
        return "stopping";
    }
    return "?";
}

// Moves the state from `from` to `to`; false, with the state left alone and
// reported through `found`, when it was not `from`.
bool lifecycle_move(lifecycle from, lifecycle to, lifecycle *found = nullptr)
{
    std::lock_guard<std::mutex> hold(lifecycle_lock);
    if (found)
        *found = lifecycle_state;
    if (lifecycle_state != from)
        return false;
    lifecycle_state = to;
    return true;
}

// The run a take belongs to: startPLC counts the runs from 1.
std::atomic<uint64_t> current_run{0};

// The semaphore a take holds, per pair of take and release. The cycle
// thread and the host threads keep apart records, so that a host's release
// never frees what the cycle holds and the other way round. The host's
// threads count as one side: any of them may release what another took.
// Each host thread also remembers the run of its own latest take: a thread
// that took in an earlier run and releases after a restart frees nothing
// of the new run (its take ended with its run).
struct held_semaphore {
    std::atomic<PLC_SEM_HANDLE> handle{nullptr};
    int host_slot = -1; // this record's place in a host thread's runs_of_takes; -1 for the cycle's

    void took(PLC_SEM_HANDLE sem)
    {
        if (host_slot >= 0)
            runs_of_takes()[host_slot] = current_run.load(std::memory_order_relaxed);
        handle.store(sem, std::memory_order_relaxed);
    }
    // Releases what was taken, once; nothing when nothing is held or when
    // this thread's own take belongs to an earlier run.
    void release()
    {
        if (host_slot >= 0) {
            uint64_t run_of_take = std::exchange(runs_of_takes()[host_slot], uint64_t{0});
            if (run_of_take != 0 && run_of_take != current_run.load(std::memory_order_relaxed))
                return;
        }
        plat_sem_release(handle.exchange(nullptr, std::memory_order_relaxed));
    }
    // The run is over: its semaphores are closed and the take with them.
    void forget() { handle.store(nullptr, std::memory_order_relaxed); }

    static uint64_t *runs_of_takes()
    {
        thread_local uint64_t runs[3] = {0, 0, 0};
        return runs;
    }
};

held_semaphore section_held_by_cycle;                // TryEnterDebugSection .. LeaveDebugSection
held_semaphore section_held_by_host_try{nullptr, 0}; // the same pair on a host thread
held_semaphore section_held_by_suspend{nullptr, 1};  // suspendDebug(0) .. resumeDebug
held_semaphore python_held_by_cycle;                 // TryLockPython .. UnLockPython in a cycle
held_semaphore python_held_by_host{nullptr, 2};      // LockPython or TryLockPython .. UnLockPython

held_semaphore &section_try_record(void)
{
    return plc_on_cycle_thread() ? section_held_by_cycle : section_held_by_host_try;
}
held_semaphore &python_record(void) { return plc_on_cycle_thread() ? python_held_by_cycle : python_held_by_host; }

void forget_host_takes(void)
{
    section_held_by_host_try.forget();
    section_held_by_suspend.forget();
    python_held_by_host.forget();
}

void report(const char *format, int error)
{
    std::printf(format, error);
    std::fflush(stdout);
}

// The timer handle that a stop closed last; align_tick leaves it alone.
std::atomic<PLC_TIMER_HANDLE> closed_cycle_timer{nullptr};

// Marked before it is closed, so that an alignment that finds it refused
// knows why.
void close_cycle_timer(void)
{
    PLC_TIMER_HANDLE timer = relaxed_load(PLC_timer);
    closed_cycle_timer.store(timer, std::memory_order_release);
    plat_timer_close(timer);
}

void close_semaphores(void)
{
    plat_sem_close(relaxed_load(debug_wait_sem));
    plat_sem_close(relaxed_load(debug_sem));
    plat_sem_close(relaxed_load(python_wait_sem));
    plat_sem_close(relaxed_load(python_sem));
}

// Close what a start created before __init ran, leaving the (closed)
// handles in the globals.
void release_partial_start(void)
{
    close_cycle_timer();
    close_semaphores();
}

// One semaphore of startPLC: stored at once, reported on failure.
bool create_semaphore(PLC_SEM_HANDLE &global, int initial_count, const char *failure_message)
{
    PLC_SEM_HANDLE sem = plat_sem_create(initial_count);
    relaxed_store(global, sem);
    if (sem)
        return true;
    report(failure_message, plat_last_error());
    return false;
}

bool create_semaphores(void)
{
    return create_semaphore(debug_sem, 1, "startPLC CreateSemaphore debug_sem error: %d\n") &&
           create_semaphore(debug_wait_sem, 0, "startPLC CreateSemaphore debug_wait_sem error: %d\n") &&
           create_semaphore(python_sem, 1, "startPLC CreateSemaphore python_sem error: %d\n") &&
           create_semaphore(python_wait_sem, 0, "startPLC CreateSemaphore python_wait_sem error: %d\n");
}

// Ends a run that got past __init: the timer closed, the cycle thread (if
// any) waited for through its final cycle, the host's waiters woken by
// __cleanup, then every handle closed.
void end_run(void)
{
    close_cycle_timer();
    plat_thread_join(relaxed_load(PLC_thread));
    // The final cycle has handed over the final image; the saver writes it
    // (or it is left pending, and the library stays pinned for it).
    retain_saver_stop();
    __cleanup();
    close_semaphores();
    forget_host_takes();
    plat_thread_close(relaxed_load(PLC_thread));
}

// startPLC's steps, from the stopped state; 0 running, 1 failed with
// everything it created released again.
int start_run(int argc, char **argv)
{
    std::setlocale(LC_NUMERIC, "C");
    current_run.fetch_add(1, std::memory_order_relaxed);
    relaxed_store(PLC_thread, static_cast<PLC_THREAD_HANDLE>(nullptr));
    if (!create_semaphores()) {
        release_partial_start();
        return 1;
    }
    plat_request_1ms_timer_resolution();
    PLC_TIMER_HANDLE timer = plat_timer_create();
    relaxed_store(PLC_timer, timer);
    if (!timer) {
        report("CreateWaitableTimer failed (%d)\n", plat_last_error());
        release_partial_start();
        return 1;
    }
    if (__init(argc, argv) != 0) {
        end_run();
        return 1;
    }
    uint64_t period = relaxed_load(common_ticktime__);
    PLC_SetTimer(period, period);
    PLC_THREAD_HANDLE thread = plat_thread_create(PlcLoop, nullptr);
    relaxed_store(PLC_thread, thread);
    if (!thread) {
        // A start without a cycle would be reported as running while no
        // cycle ever runs: it is a failed start, and ends like a stop.
        report("startPLC CreateThread error: %d\n", plat_last_error());
        end_run();
        return 1;
    }
    retain_saver_start();
    return 0;
}

} // namespace

bool plc_cycle_timer_closed(void)
{
    PLC_TIMER_HANDLE timer = relaxed_load(PLC_timer);
    return timer == nullptr || timer == closed_cycle_timer.load(std::memory_order_acquire);
}

extern "C" {

PLC_API PLC_SEM_HANDLE debug_sem = nullptr;
PLC_API PLC_SEM_HANDLE debug_wait_sem = nullptr;
PLC_API PLC_SEM_HANDLE python_sem = nullptr;
PLC_API PLC_SEM_HANDLE python_wait_sem = nullptr;
PLC_API PLC_TIMER_HANDLE PLC_timer = nullptr;
PLC_API PLC_THREAD_HANDLE PLC_thread = nullptr;
PLC_API uint8_t __DEBUG = 0;
PLC_API const char *PLC_ID = nullptr;
PLC_API PLC_LOCK_HANDLE Atomic64CS = nullptr;

PLC_API int startPLC(int argc, char **argv)
{
    lifecycle found;
    if (!lifecycle_move(lifecycle::stopped, lifecycle::starting, &found)) {
        std::printf("startPLC refused: the module is %s\n", lifecycle_name(found));
        std::fflush(stdout);
        return 1;
    }
    // The library stays loaded while it runs, whatever the host unloads.
    plat_module_pin();
    int result = start_run(argc, argv);
    if (result != 0 && !retain_saver_pending())
        plat_module_unpin();
    lifecycle_move(lifecycle::starting, result == 0 ? lifecycle::running : lifecycle::stopped);
    return result;
}

PLC_API void stopPLC(void)
{
    if (!lifecycle_move(lifecycle::running, lifecycle::stopping))
        return;
    end_run();
    // Still stopping: no start can pin anew before this pin is dropped. A
    // saver still writing a pending final save runs code of this library:
    // the pin stays until a later start has joined it, so an unload in the
    // meantime leaves the library mapped.
    if (!retain_saver_pending())
        plat_module_unpin();
    lifecycle_move(lifecycle::stopping, lifecycle::stopped);
}

PLC_API int __init(int argc, char **argv)
{
    relaxed_store(init_level, 0);
    if (relaxed_load(common_ticktime__) == 0)
        relaxed_store(common_ticktime__, uint64_t{1000000});
    config_init__();
    __init_debug();
    relaxed_store(init_level, 1);
    return __init_py_ext(argc, argv);
}

PLC_API void __cleanup(void)
{
    if (relaxed_load(init_level) > 0)
        __cleanup_py_ext();
    __cleanup_debug();
}

PLC_API uint32_t AtomicCompareExchange(uint32_t *target, uint32_t expected, uint32_t replacement)
{
    if (!target)
        return 0; // nothing to exchange; a null target never matches
    std::atomic_ref<uint32_t>(*target).compare_exchange_strong(expected, replacement, std::memory_order_seq_cst);
    return expected; // the value held before: expected itself on success
}

PLC_API uint64_t AtomicCompareExchange64(uint64_t *target, uint64_t expected, uint64_t replacement)
{
    if (!target)
        return 0;
    // An aligned word on a processor with a 64-bit exchange takes one locked
    // instruction: log appenders then meet only on the cursor's cache line,
    // not on a lock as well, and the result is the same as under the lock.
    // Any other word is exchanged under Atomic64CS; a given word always
    // takes the same path, so the calls on it stay atomic to one another.
    if (std::atomic_ref<uint64_t>::is_always_lock_free &&
        reinterpret_cast<uintptr_t>(target) % std::atomic_ref<uint64_t>::required_alignment == 0) {
        std::atomic_ref<uint64_t>(*target).compare_exchange_strong(expected, replacement, std::memory_order_seq_cst);
        return expected;
    }
    plat_lock_enter(Atomic64CS);
    uint32_t *halves = reinterpret_cast<uint32_t *>(target);
    uint64_t low = relaxed_load(halves[0]);
    uint64_t high = relaxed_load(halves[1]);
    uint64_t previous = low | (high << 32);
    if (previous == expected) {
        relaxed_store(halves[0], static_cast<uint32_t>(replacement));
        relaxed_store(halves[1], static_cast<uint32_t>(replacement >> 32));
    }
    plat_lock_leave(Atomic64CS);
    return previous;
}

PLC_API int TryEnterDebugSection(void)
{
    PLC_SEM_HANDLE section = relaxed_load(debug_sem);
    if (!plat_sem_take(section, false))
        return 0;
    if (relaxed_load(__DEBUG) != 0) {
        section_try_record().took(section);
        return 1;
    }
    plat_sem_release(section);
    return 0;
}

PLC_API void LeaveDebugSection(void) { section_try_record().release(); }

PLC_API int suspendDebug(int disable)
{
    PLC_SEM_HANDLE section = relaxed_load(debug_sem);
    // A failed take (stopped module: closed or null semaphore) still
    // switches debugging as asked, but holds nothing and says so.
    bool taken = plat_sem_take(section, true);
    relaxed_store(__DEBUG, static_cast<uint8_t>(disable == 0 ? 1 : 0));
    if (taken && disable != 0)
        plat_sem_release(section);
    else if (taken)
        section_held_by_suspend.took(section);
    return taken ? 0 : 1;
}

PLC_API void resumeDebug(void)
{
    relaxed_store(__DEBUG, uint8_t{1});
    section_held_by_suspend.release();
}

PLC_API void InitiateDebugTransfer(void)
{
    relaxed_store(debug_tick, relaxed_load(__tick));
    plat_sem_release(relaxed_load(debug_wait_sem));
}

PLC_API int WaitDebugData(uint32_t *tick)
{
    bool signalled = plat_sem_take(relaxed_load(debug_wait_sem), true);
    if (tick)
        *tick = relaxed_load(debug_tick);
    return signalled ? 0 : 1;
}

PLC_API int TryLockPython(void)
{
    PLC_SEM_HANDLE lock = relaxed_load(python_sem);
    if (!plat_sem_take(lock, false))
        return 0;
    python_record().took(lock);
    return 1;
}

PLC_API int LockPython(void)
{
    PLC_SEM_HANDLE lock = relaxed_load(python_sem);
    if (!plat_sem_take(lock, true))
        return 0;
    python_record().took(lock);
    return 1;
}

PLC_API void UnLockPython(void) { python_record().release(); }
PLC_API int WaitPythonCommands(void) { return plat_sem_take(relaxed_load(python_wait_sem), true) ? 0 : 1; }
PLC_API void UnBlockPythonCommands(void) { plat_sem_release(relaxed_load(python_wait_sem)); }

PLC_API int ForceSaveRetainReq(void) { return relaxed_load(PLC_shutdown); }

} // extern "C"

// Load and unload hooks: the lock of the 64-bit compare-exchange lives as
// long as the module is loaded. A running module pins itself, so the unload
// hook finds it running only when the process exits without stopPLC. Where
// the other threads still run at that point, the module is stopped first,
// so that the cycle thread does not run on while the process tears down and
// a blocked reader is woken. Where the system has already ended them, there
// is nothing left to stop, and a cycle thread ended in the middle of a save
// may have left the stream it wrote locked.
__attribute__((constructor)) static void vendrak_dll_init(void) { Atomic64CS = plat_lock_create(); }
__attribute__((destructor)) static void vendrak_dll_destroy(void)
{
    if (plat_threads_outlive_exit() && lifecycle_move(lifecycle::running, lifecycle::stopping)) {
        end_run();
        lifecycle_move(lifecycle::stopping, lifecycle::stopped);
    }
    plat_lock_delete(Atomic64CS);
    Atomic64CS = nullptr;
}
