// SPDX-License-Identifier: Apache-2.0
// plc_internal.h - declarations shared between the module's own units and
// its tests, never exported to the host.
#pragma once

#include "plc_module.h"

// __CURRENT_TIME as stamped by one cycle: both words come from the same
// PLC_timer_notify, even while the cycle thread is writing a new stamp.
// Callable from any thread; never blocks for long (retries only while a
// stamp is being written, a few instructions).
PLC_TIME plc_current_time_snapshot(void);

// true on the thread that runs PlcLoop. The semaphore records tell the
// cycle's takes and releases apart from the host's by it.
bool plc_on_cycle_thread(void);

// Arm PLC_timer as PLC_SetTimer does, without the message: false when the
// arming was refused (plat_last_error tells why).
bool plc_arm_cycle_timer(uint64_t next, uint64_t period);
// PLC_SetTimer's message for a refused arming, with the last error code.
void plc_report_arming_failure(void);
// true when PLC_timer is null or is the timer that the latest stop (or
// failed start) closed.
bool plc_cycle_timer_closed(void);

// Called by the cycle thread at the end of every cycle (after the Python
// output step), with the tick of that cycle. Null normally. Tests and
// instrumentation set it before startPLC and clear it after stopPLC.
typedef void (*plc_cycle_observer_fn)(uint32_t tick);
void plc_set_cycle_observer(plc_cycle_observer_fn observer);

// Put the cycle alignment back to its state at load (not calibrated, all
// measurements zero). For tests, which share one module between cases.
void plc_align_reset(void);

// The log's rings and cursors as they lie in memory, for the fuzzer and
// for tests that plant arbitrary ring contents; never exported. cursors
// has PLC_LOG_LEVELS words, rings PLC_LOG_LEVELS rings of
// PLC_LOG_RING_SIZE bytes. Writers must not run concurrently with the log.
struct plc_log_storage {
    uint64_t *cursors;
    uint8_t (*rings)[PLC_LOG_RING_SIZE];
};
plc_log_storage plc_log_storage_for_tests(void);
