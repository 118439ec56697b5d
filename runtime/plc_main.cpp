// plc_main.cpp - module lifecycle (startPLC, stopPLC, load and unload hooks)
// and the synchronisation operations shared with the runtime host.
#include "plc_module.h"
#include "platform/platform.h"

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
PLC_API uint32_t AtomicCompareExchange(uint32_t *, uint32_t, uint32_t) { return 0; }
PLC_API uint64_t AtomicCompareExchange64(uint64_t *, uint64_t, uint64_t) { return 0; }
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
