// SPDX-License-Identifier: Apache-2.0
// Config0.cpp - the configuration: the two timing constants the runtime core
// runs by (base period of the cycle timer, tick wrap) and the entry points
// through which the core initialises and runs the resource RES0.
#include "plc_module.h"

extern "C" {

#ifndef PLC_PROGRAM_BASE_PERIOD_NS
#define PLC_PROGRAM_BASE_PERIOD_NS 20000000 // 20 ms
#endif
PLC_API uint64_t common_ticktime__ = PLC_PROGRAM_BASE_PERIOD_NS;
PLC_API uint32_t greatest_tick_count__ = 0;     // the tick never wraps early

PLC_API void config_init__(void) { RES0_init__(); }
PLC_API void config_run__(uint32_t tick) { RES0_run__(tick); }

} // extern "C"

#ifdef PLC_PROGRAM_CRASH_AT_LOAD
// A build that is broken on purpose: it ends the process that loads it, as
// a module with a faulty static constructor would.
#include <cstdlib>
namespace {
[[maybe_unused]] const int crash_at_load = (std::abort(), 0);
}
#endif
