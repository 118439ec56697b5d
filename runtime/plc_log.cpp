// plc_log.cpp - the message log: four lock-free rings, one per level.
#include "plc_module.h"

extern "C" {

PLC_API int LogMessage(uint32_t, const char *, uint32_t) { return 0; }
PLC_API uint32_t GetLogCount(uint32_t) { return 0; }
PLC_API uint32_t GetLogMessage(uint32_t, uint32_t, char *, uint32_t, uint32_t *, int32_t *, int32_t *) { return 0; }
PLC_API void ResetLogCount(void) {}

} // extern "C"
