// plc_main.cpp - module lifecycle (startPLC, stopPLC, load and unload hooks)
// and the synchronisation operations shared with the runtime host.
//
// startPLC creates the four binary semaphores and the cycle timer, runs
// __init, arms the timer and starts the cycle thread and the retain saver;
// stopPLC undoes it in the opposite direction. The handle globals keep their (then closed)
// values after stopPLC; the platform layer makes every operation on a
// closed handle fail at once, which is what lets the host's debug reader
// and Python thread fall out of their waits for good.
#include <clocale>
#include <cstdio>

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

void report(const char *format, int error)
{
    std::printf(format, error);
    std::fflush(stdout);
}

// Close what a failed start created, leaving the (closed) handles in the
// globals; stopPLC closes them again harmlessly.
void release_partial_start(void)
{
    plat_timer_close(relaxed_load(PLC_timer));
    plat_sem_close(relaxed_load(debug_wait_sem));
    plat_sem_close(relaxed_load(debug_sem));
    plat_sem_close(relaxed_load(python_wait_sem));
    plat_sem_close(relaxed_load(python_sem));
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

} // namespace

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
    std::setlocale(LC_NUMERIC, "C");
    if (!create_semaphore(debug_sem, 1, "startPLC CreateSemaphore debug_sem error: %d\n") ||
        !create_semaphore(debug_wait_sem, 0, "startPLC CreateSemaphore debug_wait_sem error: %d\n") ||
        !create_semaphore(python_sem, 1, "startPLC CreateSemaphore python_sem error: %d\n") ||
        !create_semaphore(python_wait_sem, 0, "startPLC CreateSemaphore python_wait_sem error: %d\n")) {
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
        release_partial_start();
        return 1;
    }
    uint64_t period = relaxed_load(common_ticktime__);
    PLC_SetTimer(period, period);
    // A failed thread creation is not an error of startPLC: no cycle runs
    // and stopPLC finds a null thread handle, which it does not wait for.
    relaxed_store(PLC_thread, plat_thread_create(PlcLoop, nullptr));
    retain_saver_start();
    return 0;
}

PLC_API void stopPLC(void)
{
    plat_timer_close(relaxed_load(PLC_timer));
    plat_thread_join(relaxed_load(PLC_thread));
    retain_saver_stop();
    __cleanup();
    plat_sem_close(relaxed_load(debug_wait_sem));
    plat_sem_close(relaxed_load(debug_sem));
    plat_sem_close(relaxed_load(python_wait_sem));
    plat_sem_close(relaxed_load(python_sem));
    plat_thread_close(relaxed_load(PLC_thread));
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
    if (relaxed_load(__DEBUG) != 0)
        return 1;
    plat_sem_release(section);
    return 0;
}

PLC_API void LeaveDebugSection(void) { plat_sem_release(relaxed_load(debug_sem)); }

PLC_API int suspendDebug(int disable)
{
    PLC_SEM_HANDLE section = relaxed_load(debug_sem);
    // A failed take (closed or null semaphore) still switches debugging as
    // asked; there is no section to hold then.
    plat_sem_take(section, true);
    relaxed_store(__DEBUG, static_cast<uint8_t>(disable == 0 ? 1 : 0));
    if (disable != 0)
        plat_sem_release(section);
    return 0;
}

PLC_API void resumeDebug(void)
{
    relaxed_store(__DEBUG, uint8_t{1});
    plat_sem_release(relaxed_load(debug_sem));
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

PLC_API int TryLockPython(void) { return plat_sem_take(relaxed_load(python_sem), false) ? 1 : 0; }
PLC_API void LockPython(void) { plat_sem_take(relaxed_load(python_sem), true); }
PLC_API void UnLockPython(void) { plat_sem_release(relaxed_load(python_sem)); }
PLC_API int WaitPythonCommands(void) { return plat_sem_take(relaxed_load(python_wait_sem), true) ? 0 : 1; }
PLC_API void UnBlockPythonCommands(void) { plat_sem_release(relaxed_load(python_wait_sem)); }

PLC_API int ForceSaveRetainReq(void) { return relaxed_load(PLC_shutdown); }

} // extern "C"

// Load and unload hooks: the lock of the 64-bit compare-exchange lives as
// long as the module is loaded.
__attribute__((constructor)) static void vendrak_dll_init(void) { Atomic64CS = plat_lock_create(); }
__attribute__((destructor)) static void vendrak_dll_destroy(void)
{
    plat_lock_delete(Atomic64CS);
    Atomic64CS = nullptr;
}
