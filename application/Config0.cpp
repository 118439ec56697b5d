// Config0.cpp - the configuration: its timing constants and entry points.
#include "plc_module.h"

extern "C" {

PLC_API uint64_t common_ticktime__ = 20000000; // 20 ms
PLC_API uint32_t greatest_tick_count__ = 0;

PLC_API void config_init__(void) { RES0_init__(); }
PLC_API void config_run__(uint32_t tick) { RES0_run__(tick); }

} // extern "C"
