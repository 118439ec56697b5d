// plc_cycle.cpp - the cycle thread, its timer, the tick and the time source.
#include "plc_module.h"
#include "platform/platform.h"
#include "runtime/relaxed.h"

extern "C" {

PLC_API uint32_t __tick = 0;
PLC_API PLC_TIME __CURRENT_TIME = {0, 0};
PLC_API int32_t PLC_shutdown = 0;
PLC_API PLC_TIMEB timetmp = {0, 0, 0, 0};

PLC_API void PLC_GetTime(PLC_TIME *now)
{
    int32_t seconds;
    uint16_t milliseconds;
    plat_time_of_day(&seconds, &milliseconds);
    // timetmp only records the latest reading; nobody reads it back.
    relaxed_store(timetmp.time, seconds);
    relaxed_store(timetmp.millitm, milliseconds);
    now->sec = seconds;
    now->nsec = static_cast<int32_t>(milliseconds) * 1000000;
}
PLC_API void PLC_SetTimer(uint64_t, uint64_t) {}
PLC_API void PLC_timer_notify(void) {}
PLC_API uint32_t PlcLoop(void *) { return 0; }
PLC_API void __run(void) {}

} // extern "C"
