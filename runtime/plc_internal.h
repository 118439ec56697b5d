// plc_internal.h - declarations shared between the module's own units and
// its tests, never exported to the host.
#pragma once

#include "plc_module.h"

// __CURRENT_TIME as stamped by one cycle: both words come from the same
// PLC_timer_notify, even while the cycle thread is writing a new stamp.
// Callable from any thread; never blocks for long (retries only while a
// stamp is being written, a few instructions).
PLC_TIME plc_current_time_snapshot(void);

// Called by the cycle thread at the end of every cycle (after the Python
// output step), with the tick of that cycle. Null normally. Tests and
// instrumentation set it before startPLC and clear it after stopPLC.
typedef void (*plc_cycle_observer_fn)(uint32_t tick);
void plc_set_cycle_observer(plc_cycle_observer_fn observer);

// Put the cycle alignment back to its state at load (not calibrated, all
// measurements zero). For tests, which share one module between cases.
void plc_align_reset(void);
