// plc_main.cpp - module lifecycle (startPLC, stopPLC, load and unload hooks)
// and the synchronisation operations shared with the runtime host.
#include "plc_module.h"
#include "platform/platform.h"
#include "runtime/relaxed.h"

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

PLC_API int startPLC(int, char **) { return 1; }
PLC_API void stopPLC(void) {}
PLC_API int __init(int, char **) { return 0; }
PLC_API void __cleanup(void) {}
PLC_API uint32_t AtomicCompareExchange(uint32_t *target, uint32_t expected, uint32_t replacement)
{
    std::atomic_ref<uint32_t>(*target).compare_exchange_strong(expected, replacement, std::memory_order_seq_cst);
    return expected; // the value held before: expected itself on success
}

PLC_API uint64_t AtomicCompareExchange64(uint64_t *target, uint64_t expected, uint64_t replacement)
{
    // Atomic only against other calls of this function; the lock keeps the
    // 64-bit word consistent on targets without a 64-bit exchange.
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
PLC_API int TryEnterDebugSection(void) { return 0; }
PLC_API void LeaveDebugSection(void) {}
PLC_API int suspendDebug(int) { return 0; }
PLC_API void resumeDebug(void) {}
PLC_API void InitiateDebugTransfer(void) {}
PLC_API int WaitDebugData(uint32_t *) { return 1; }
PLC_API int TryLockPython(void) { return 0; }
PLC_API void LockPython(void) {}
PLC_API void UnLockPython(void) {}
PLC_API int WaitPythonCommands(void) { return 1; }
PLC_API void UnBlockPythonCommands(void) {}
PLC_API int ForceSaveRetainReq(void) { return 0; }

} // extern "C"

// Load and unload hooks: the lock of the 64-bit compare-exchange lives as
// long as the module is loaded.
__attribute__((constructor)) static void vendrak_dll_init(void) { Atomic64CS = plat_lock_create(); }
__attribute__((destructor)) static void vendrak_dll_destroy(void)
{
    plat_lock_delete(Atomic64CS);
    Atomic64CS = nullptr;
}
