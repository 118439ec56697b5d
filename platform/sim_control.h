// SPDX-License-Identifier: Apache-2.0
// sim_control.h - how tests drive the simulated platform.
//
// The simulated platform keeps real semaphores, locks and threads (so real
// host threads can be tested against it) but replaces the wall clock with a
// virtual one and the cycle timer with one whose expiries follow that
// virtual clock or are fired by the test. Creations, arming and file
// operations can be made to fail, and files can lose power mid-write.
#pragma once

#include <cstdint>

#include "platform.h"

// Put every simulated setting back to its default: clock at
// 1700000000 s 0 ms, no injected failure, no power cut (after a cut, the
// files lose their unsynced data first, see below).
void sim_reset(void);

// ----- virtual wall clock (nanosecond resolution inside, ms outside) -----
// Setting the clock is a change of the wall time: timer schedules, which
// follow elapsed time, are left alone (only sim_clock_advance_ns moves them).
// The monotonic clock (plat_monotonic_ns) counts elapsed time: a setting
// forward moves it by as much (time passed), a setting back leaves it, and
// sim_reset never moves it back.
void sim_clock_set_ns(int64_t ns_since_epoch);
// A step of the wall clock alone, either way (an operator, a time
// service): neither the monotonic clock nor the timer schedules move.
void sim_clock_step_ns(int64_t ns);
int64_t sim_clock_now_ns(void);
// Moves the clock; a timer whose next expiry falls at or before the new
// time becomes due (once, however many periods were passed).
void sim_clock_advance_ns(int64_t ns);
inline void sim_clock_advance_ms(int64_t ms) { sim_clock_advance_ns(ms * 1000000); }

// ----- the cycle timer -----
// In this section a null timer means the most recently created timer. A
// re-arming drops an expiry that is pending but has not yet ended a wait.
struct sim_arming {
    bool armed;               // plat_timer_arm has succeeded at least once
    int64_t first_due_100ns;  // as handed to plat_timer_arm
    int32_t period_ms;        // as handed to plat_timer_arm
    int64_t armed_at_ns;      // virtual time of the arming
    uint32_t arm_count;       // successful armings of this timer
};
// Latest arming of `timer`; still readable after the timer is closed, until
// its slot is reused (then all zero).
sim_arming sim_timer_arming(plat_timer *timer);
// Virtual time of the next scheduled expiry (INT64_MAX when not armed).
int64_t sim_timer_next_due_ns(plat_timer *timer);
// Make one expiry pending now (lost if one is pending already).
void sim_timer_fire(plat_timer *timer);
// Number of threads blocked in plat_timer_wait on the timer right now.
int sim_timer_waiters(plat_timer *timer);
// Wait (real time, up to timeout_ms) until a thread waits on the timer with
// no expiry pending. false on time-out.
bool sim_timer_await_waiter(plat_timer *timer, int timeout_ms);
// Cycle driver for tests with a real cycle thread: wait (real time, up to
// timeout_ms) until a thread waits on the timer, fire it, then wait until
// that thread has consumed the expiry and is waiting again or has ended.
// false on time-out.
bool sim_timer_fire_and_settle(plat_timer *timer, int timeout_ms);

// ----- semaphores -----
// Number of threads blocked in plat_sem_take on sem right now.
int sim_sem_waiters(plat_sem *sem);

// ----- injected failures (each one-shot unless stated) -----
// The nth semaphore creation from now (1 = the next) fails with `error`.
void sim_fail_sem_create(int nth, int error);
void sim_fail_timer_create(int error);
// Every arming fails with `error` until sim_reset (0 = stop failing).
void sim_fail_timer_arm(int error);
void sim_fail_thread_create(int error);
// Count of plat_request_1ms_timer_resolution calls since sim_reset.
int sim_timer_resolution_requests(void);

// ----- files -----
// Files are real files, written through without buffering, so what is on
// disk is exactly what was written. After `ops` more mutating operations
// (each write, rename, open for writing, file sync, directory sync), power
// is cut: every further mutating operation does nothing and reports
// failure. The next sim_reset brings power back as a real cut would leave
// the storage: each file written since its last plat_fsync (or since it was
// first opened for writing after the previous sim_reset) goes back to its
// contents at that point - 0 bytes for a file never synced - while names
// (creations, renames) stay as they were, in order. A negative count
// switches the cut off.
void sim_files_power_cut_after(long ops);
// Mutating file operations performed since sim_reset.
long sim_files_mutations(void);
// Storage holds at most `bytes` more written bytes (short writes after);
// negative = unlimited.
void sim_files_capacity(long bytes);
// Opening for writing fails (as on a read-only directory) while set.
void sim_files_refuse_create(bool refuse);
// A frozen file system: while set, every mutating operation blocks until
// it is cleared (or sim_reset). Reading goes on.
void sim_files_freeze(bool freeze);
// Threads blocked in a mutating file operation by the freeze right now.
int sim_files_frozen_waiters(void);
