// plc_debugger.cpp - descriptor table, publication cycle, subscriptions and
// the debug buffer hand-over.
#include "plc_module.h"

extern "C" {

PLC_API uint8_t debug_buffer[PLC_DEBUG_BUFFER_SIZE];
PLC_API uint32_t retain_size = 0;

PLC_API void __for_each_variable_do(PLC_VARIABLE_ITERATOR) {}
PLC_API void *UnpackVar(const PLC_DESCRIPTOR *, void **real_value, uint8_t *flags)
{
    *flags = 0;
    return *real_value;
}
PLC_API void GetRetainSizeIterator(const PLC_DESCRIPTOR *) {}
PLC_API uint32_t GetRetainSize(void) { return 0; }
PLC_API void __init_debug(void) {}
PLC_API void __publish_debug(void) {}
PLC_API void __retrieve_debug(void) {}
PLC_API void __cleanup_debug(void) {}
PLC_API void RemindIterator(const PLC_DESCRIPTOR *) {}
PLC_API void DebugIterator(const PLC_DESCRIPTOR *) {}
PLC_API void RetainIterator(const PLC_DESCRIPTOR *) {}
PLC_API void RegisterDebugVariable(uint32_t, const void *) {}
PLC_API void ResetDebugVariablesIterator(const PLC_DESCRIPTOR *) {}
PLC_API void ResetDebugVariables(void) {}
PLC_API int GetDebugData(uint32_t *, uint32_t *, void **) { return 1; }
PLC_API uint32_t FreeDebugData(void) { return 0; }

} // extern "C"
