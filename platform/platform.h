// SPDX-License-Identifier: Apache-2.0
// platform.h - the one seam between the module and the operating system.
//
// The runtime needs only a handful of services: a binary semaphore, a
// periodic timer, a thread, a lock, the wall clock with milliseconds, a monotonic clock, the
// last error code, the timer-resolution request, a plain sleep and buffered
// files for the retain data, with the steps that make them durable. Each is declared here once and implemented per platform:
// POSIX (posix.cpp), Win32 (win32.cpp) and a simulated platform for tests
// (sim.cpp, driven through sim_control.h). Module code includes only this.
//
// Handle rules shared by every implementation:
//  - a creation that fails returns null and leaves plat_last_error() set;
//  - every operation accepts a null handle and fails (or does nothing);
//  - a closed handle stays harmless: it is never used after its object is
//    freed, every later take or wait on it fails at once, and close wakes
//    every thread blocked on it, whose wait then fails.
#pragma once

#include <cstddef>
#include <cstdint>

struct plat_sem;
struct plat_timer;
struct plat_thread;
struct plat_lock;
struct plat_file;

// Binary semaphore: count 0 or 1; a release at count 1 is lost; any
// thread may release it, whichever thread took it.
plat_sem *plat_sem_create(int initial_count);
// Take it. wait=true blocks until released or closed; wait=false is a zero
// time-out try. true when taken, false when not (or closed, or null).
bool plat_sem_take(plat_sem *sem, bool wait);
void plat_sem_release(plat_sem *sem);
void plat_sem_close(plat_sem *sem);

// Periodic auto-reset timer. plat_timer_arm replaces any schedule: the first
// expiry comes first_due_100ns (100 ns units) after the call, due at once
// when <= 0; later expiries every period_ms (>= 1). One expiry ends one
// wait; expiries never accumulate: after an overrun exactly one wait
// returns at once, then the armed schedule continues. Re-arming from
// another thread governs a wait in progress. false when arming is refused.
plat_timer *plat_timer_create(void);
bool plat_timer_arm(plat_timer *timer, int64_t first_due_100ns, int32_t period_ms);
// true at an expiry; false when the timer is closed, null or never armed
// and closed meanwhile.
bool plat_timer_wait(plat_timer *timer);
void plat_timer_close(plat_timer *timer);

// Thread running fn(arg) at once, default stack.
typedef uint32_t (*plat_thread_fn)(void *arg);
plat_thread *plat_thread_create(plat_thread_fn fn, void *arg);
// Wait for the thread to end; returns at once for null or closed handles.
void plat_thread_join(plat_thread *thread);
void plat_thread_close(plat_thread *thread);

// Non-recursive lock held for a few instructions.
plat_lock *plat_lock_create(void);
void plat_lock_enter(plat_lock *lock);
void plat_lock_leave(plat_lock *lock);
void plat_lock_delete(plat_lock *lock);

// Wall clock: seconds since 1970 (signed 32-bit) and milliseconds, from one
// and the same reading. Follows changes of the system time.
void plat_time_of_day(int32_t *seconds, uint16_t *milliseconds);
// Monotonic clock in nanoseconds from an arbitrary origin: never goes back
// and ignores every change of the system time (for measuring intervals).
int64_t plat_monotonic_ns(void);
// Error code of the latest failed platform call on this thread.
int plat_last_error(void);
// Ask for a 1 ms system timer resolution (nothing to do where there is none).
void plat_request_1ms_timer_resolution(void);

// Sleep for at least `ms` milliseconds (not on the cycle thread).
void plat_sleep_ms(int32_t ms);

// Keep the library that holds the module loaded from plat_module_pin to
// plat_module_unpin, even if the host unloads it in between (the unload
// then only drops the host's reference). One pin at a time; unpin without
// a pin does nothing. Nothing to do where the module is no library.
void plat_module_pin(void);
void plat_module_unpin(void);
// true where the process's other threads still run while the module's
// unload hook runs at exit (POSIX); false where the system has ended them
// before (Windows).
bool plat_threads_outlive_exit(void);

// Buffered binary files, the subset the retain data needs. Only regular
// files open: a directory, FIFO or device (or a link to one) is refused at
// once, whatever the mode.
enum { PLAT_SEEK_SET = 0, PLAT_SEEK_END = 2 };
plat_file *plat_fopen(const char *path, const char *mode);
size_t plat_fread(void *buffer, size_t bytes, plat_file *file);
size_t plat_fwrite(const void *buffer, size_t bytes, plat_file *file);
int plat_fseek(plat_file *file, long offset, int whence);
void plat_rewind(plat_file *file);
int plat_feof(plat_file *file);
int plat_ferror(plat_file *file);
int plat_fflush(plat_file *file);
int plat_fclose(plat_file *file);
// Replaces `to`, also where it exists. Written through where the system
// offers it (Win32); on POSIX plat_sync_directory makes it durable.
int plat_rename(const char *from, const char *to);
// Flush and have the system write the file's data to the storage device
// (fdatasync, FlushFileBuffers): after 0 the data survives a power cut.
int plat_fsync(plat_file *file);
// Make the creations and renames in the directory holding `path` durable
// (fsync of the directory on POSIX; 0 at once on Win32, whose renames are
// written through).
int plat_sync_directory(const char *path);

// The process's working directory as an absolute path, NUL-terminated in
// buffer; false when it cannot be told (removed) or does not fit.
bool plat_working_directory(char *buffer, size_t size);
// true when `path` names a directory; *is_working (may be null) tells
// whether it is the process's working directory itself (on Win32 a
// working directory can be neither removed nor renamed: a directory found
// at its path is taken to be it).
bool plat_directory_at(const char *path, bool *is_working);
