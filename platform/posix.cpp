// SPDX-License-Identifier: Apache-2.0
// posix.cpp - the platform layer on POSIX systems (Linux).
//
// Semaphores and threads come from sync_common.cpp, buffered files from
// stdio_files.cpp. The cycle timer keeps
// its schedule as the first expiry and the period on the monotonic clock,
// with the time at which the latest expiry was consumed: the next one due
// is the first of the schedule after it, so missed expiries are never
// replayed. A wait sleeps on a futex word with the next expiry as its
// absolute deadline: on Linux that wakes as promptly as a plain absolute
// sleep, while re-arming and closing can still wake it at once by bumping
// the word. Elsewhere a condition variable does the same job.
//
// Between the kernel's wake-up and the caller's stamp the waiter does next
// to nothing: it reads the clock and takes the expiry with one
// compare-and-swap of the consumption time, which fails when a re-arm, a
// close or another waiter came first (each of them changes that word),
// and only then goes the long way through the mutex. The mutex inherits
// the priority of a waiter that takes it (a normal-class thread re-arming
// the timer is not left preempted while it holds it), and the sleepers are
// woken only after it is released.
#include "platform/platform.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/stdio_files.h"
#include "platform/sync_common.h"

using namespace plat_common;

// ----- lock: a plain mutex, held only for a compare and a store -----

struct plat_lock {
    std::mutex mutex;
};
plat_lock *plat_lock_create(void) { return new plat_lock; }
void plat_lock_enter(plat_lock *lock) { if (lock) lock->mutex.lock(); }
void plat_lock_leave(plat_lock *lock) { if (lock) lock->mutex.unlock(); }
void plat_lock_delete(plat_lock *lock) { delete lock; }

// ----- files: the shared buffered streams (stdio_files.cpp) -----

plat_file *plat_fopen(const char *path, const char *mode)
{
    int error = 0;
    plat_file *file = plat_stdio::open(path, mode, false, &error);
    if (!file)
        set_last_error(error);
    return file;
}
size_t plat_fwrite(const void *buffer, size_t bytes, plat_file *file)
{
    size_t written = plat_stdio::write(buffer, bytes, file);
    if (written < bytes)
        set_last_error(file ? errno : EINVAL);
    return written;
}
int plat_rename(const char *from, const char *to)
{
    int error = 0;
    int result = plat_stdio::rename(from, to, &error);
    if (result != 0)
        set_last_error(error);
    return result;
}
int plat_fsync(plat_file *file)
{
    int error = 0;
    int result = plat_stdio::sync(file, &error);
    if (result != 0)
        set_last_error(error);
    return result;
}
int plat_sync_directory(const char *path)
{
    int error = 0;
    int result = plat_stdio::sync_directory(path, &error);
    if (result != 0)
        set_last_error(error);
    return result;
}

// ----- wall clock -----

void plat_time_of_day(int32_t *seconds, uint16_t *milliseconds)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    *seconds = static_cast<int32_t>(now.tv_sec);
    *milliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
}

int64_t plat_monotonic_ns(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int plat_last_error(void) { return last_error(); }

// Linux timers already run at high resolution.
void plat_request_1ms_timer_resolution(void) {}

void plat_sleep_ms(int32_t ms)
{
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// ----- module pin: one more reference to the library holding this code -----

namespace {
std::atomic<void *> module_pin{nullptr};
}

void plat_module_pin(void)
{
    Dl_info info;
    if (module_pin.load() || !dladdr(reinterpret_cast<void *>(&plat_module_pin), &info) || !info.dli_fname)
        return;
    // RTLD_NOLOAD: only a new reference to the library already mapped.
    void *handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    void *expected = nullptr;
    if (handle && !module_pin.compare_exchange_strong(expected, handle))
        dlclose(handle);
}

void plat_module_unpin(void)
{
    void *handle = module_pin.exchange(nullptr);
    if (handle)
        dlclose(handle);
}

bool plat_threads_outlive_exit(void) { return true; }

// ----- semaphores and threads -----

plat_sem *plat_sem_create(int initial_count) { return sem_create(initial_count); }
bool plat_sem_take(plat_sem *sem, bool wait) { return sem_take(sem, wait); }
void plat_sem_release(plat_sem *sem) { sem_release(sem); }
void plat_sem_close(plat_sem *sem) { sem_close(sem); }

plat_thread *plat_thread_create(plat_thread_fn fn, void *arg) { return thread_create(fn, arg, nullptr); }
void plat_thread_join(plat_thread *thread) { thread_join(thread); }
void plat_thread_close(plat_thread *thread) { thread_close(thread); }

// ----- periodic timer -----

namespace {

constexpr size_t timer_pool_size = 8;
constexpr int64_t ns_per_ms = 1000000;

struct timer_slot {
    pthread_mutex_t mutex;
    pthread_cond_t changed; // on CLOCK_MONOTONIC
    uint32_t generation;
    bool in_use;
    bool armed;
    int64_t first_due_ns; // monotonic
    int64_t period_ns;
    int64_t resets;       // arming, closing and creation, counted
    // The words a waking waiter touches, on a line of their own.
    // Bumped (under the mutex) by every change a sleeping waiter must see.
    alignas(64) std::atomic<uint32_t> changes;
    std::atomic<int> waiters;
    // When the latest expiry was consumed (monotonic ns); a negative value,
    // never the same twice, after an arming, closing or creation: none since.
    // Consumed only by compare-and-swap, set otherwise under the mutex.
    std::atomic<int64_t> consumed_at;
};

// The next expiry due after the consumption time `consumed_at`.
int64_t next_due(const timer_slot &slot, int64_t consumed_at)
{
    if (consumed_at < slot.first_due_ns)
        return slot.first_due_ns;
    return slot.first_due_ns + ((consumed_at - slot.first_due_ns) / slot.period_ns + 1) * slot.period_ns;
}

// Forget every consumption: the schedule starts anew (mutex held).
void reset_consumption(timer_slot &slot)
{
    slot.consumed_at.store(-++slot.resets, std::memory_order_relaxed);
}

timer_slot timer_pool[timer_pool_size];
std::once_flag timer_pool_ready;

void init_timer_pool(void)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_mutexattr_t inheriting;
    pthread_mutexattr_init(&inheriting);
    pthread_mutexattr_setprotocol(&inheriting, PTHREAD_PRIO_INHERIT);
    for (timer_slot &slot : timer_pool) {
        // A system without priority inheritance gets a plain mutex.
        if (pthread_mutex_init(&slot.mutex, &inheriting) != 0)
            pthread_mutex_init(&slot.mutex, nullptr);
        pthread_cond_init(&slot.changed, &attributes);
        slot.generation = 0;
        slot.in_use = false;
        slot.armed = false;
        slot.first_due_ns = 0;
        slot.period_ns = ns_per_ms;
        slot.resets = 0;
        slot.changes.store(0, std::memory_order_relaxed);
        slot.waiters.store(0, std::memory_order_relaxed);
        reset_consumption(slot);
    }
    pthread_mutexattr_destroy(&inheriting);
    pthread_condattr_destroy(&attributes);
}

int64_t monotonic_ns(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Slot of an open timer handle, locked; null (nothing locked) otherwise.
timer_slot *lock_open_timer(plat_timer *timer, uint32_t *generation)
{
    uintptr_t value = from_handle(timer);
    long index = decode_index(value, timer_pool_size);
    if (index < 0)
        return nullptr;
    std::call_once(timer_pool_ready, init_timer_pool);
    timer_slot *slot = &timer_pool[index];
    *generation = decode_generation(value);
    pthread_mutex_lock(&slot->mutex);
    if (!slot->in_use || slot->generation != *generation) {
        pthread_mutex_unlock(&slot->mutex);
        return nullptr;
    }
    return slot;
}

bool timer_open(const timer_slot &slot, uint32_t generation)
{
    return slot.in_use && slot.generation == generation;
}

// Records a change every sleeping waiter must see, then releases the mutex
// and wakes them. On Linux the wake comes after the release: a woken waiter
// of higher priority would otherwise preempt the changing thread at once,
// only to block on the mutex it still holds. The futex word is read by the
// kernel when a waiter goes to sleep, so a waiter that slept on the old
// count is woken and one that comes later does not sleep.
void timer_changed_unlock(timer_slot &slot)
{
    slot.changes.fetch_add(1, std::memory_order_relaxed);
#if defined(__linux__)
    pthread_mutex_unlock(&slot.mutex);
    syscall(SYS_futex, &slot.changes, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
#else
    pthread_cond_broadcast(&slot.changed);
    pthread_mutex_unlock(&slot.mutex);
#endif
}

// Sleep until the absolute monotonic deadline (or forever when null) or a
// change of the timer; called with the mutex held, returns with it held.
void timer_sleep(timer_slot &slot, const struct timespec *deadline)
{
#if defined(__linux__)
    uint32_t seen = slot.changes.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&slot.mutex);
    // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock.
    syscall(SYS_futex, &slot.changes, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    pthread_mutex_lock(&slot.mutex);
#else
    if (deadline)
        pthread_cond_timedwait(&slot.changed, &slot.mutex, deadline);
    else
        pthread_cond_wait(&slot.changed, &slot.mutex);
#endif
}

} // namespace

plat_timer *plat_timer_create(void)
{
    std::call_once(timer_pool_ready, init_timer_pool);
    for (size_t index = 0; index < timer_pool_size; ++index) {
        timer_slot &slot = timer_pool[index];
        pthread_mutex_lock(&slot.mutex);
        if (!slot.in_use && slot.waiters.load(std::memory_order_acquire) == 0) {
            slot.generation = next_generation(slot.generation);
            slot.in_use = true;
            slot.armed = false;
            slot.first_due_ns = 0;
            slot.period_ns = ns_per_ms;
            reset_consumption(slot);
            uint32_t generation = slot.generation;
            pthread_mutex_unlock(&slot.mutex);
            return to_handle<plat_timer>(encode_handle(index, generation));
        }
        pthread_mutex_unlock(&slot.mutex);
    }
    set_last_error(error_no_slot());
    return nullptr;
}

bool plat_timer_arm(plat_timer *timer, int64_t first_due_100ns, int32_t period_ms)
{
    uint32_t generation = 0;
    timer_slot *slot = lock_open_timer(timer, &generation);
    if (!slot) {
        set_last_error(error_invalid_handle());
        return false;
    }
    // Far-future first expiries are clamped rather than overflowing.
    constexpr int64_t max_first_100ns = INT64_MAX / 400;
    int64_t first_ns = first_due_100ns <= 0 ? 0
                       : first_due_100ns > max_first_100ns ? max_first_100ns * 100
                                                           : first_due_100ns * 100;
    slot->first_due_ns = monotonic_ns() + first_ns;
    slot->period_ns = static_cast<int64_t>(period_ms < 1 ? 1 : period_ms) * ns_per_ms;
    slot->armed = true;
    reset_consumption(*slot);
    timer_changed_unlock(*slot);
    return true;
}

bool plat_timer_wait(plat_timer *timer)
{
#if defined(__linux__)
    // Linux lets timed waits of ordinary threads run up to 50 us late to
    // batch wake-ups; the waiting (cycle) thread asks for the least slack.
    thread_local bool least_slack = false;
    if (!least_slack) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        least_slack = true;
    }
#endif
    uint32_t generation = 0;
    timer_slot *slot = lock_open_timer(timer, &generation);
    if (!slot) {
        set_last_error(error_invalid_handle());
        return false;
    }
    slot->waiters.fetch_add(1, std::memory_order_relaxed);
    bool expired = false;
    while (timer_open(*slot, generation)) {
        if (!slot->armed) {
            timer_sleep(*slot, nullptr);
            continue;
        }
        int64_t consumed_at = slot->consumed_at.load(std::memory_order_relaxed);
        const int64_t due = next_due(*slot, consumed_at);
        int64_t now = monotonic_ns();
        if (now >= due) {
            // One expiry ends this wait; every expiry already passed is
            // folded into it: the next one due is the first after now.
            if (slot->consumed_at.compare_exchange_strong(consumed_at, now, std::memory_order_relaxed)) {
                expired = true;
                break;
            }
            continue; // a waiter on its way back took it
        }
        struct timespec deadline;
        deadline.tv_sec = static_cast<time_t>(due / 1000000000);
        deadline.tv_nsec = static_cast<long>(due % 1000000000);
#if defined(__linux__)
        uint32_t seen = slot->changes.load(std::memory_order_relaxed);
        pthread_mutex_unlock(&slot->mutex);
        syscall(SYS_futex, &slot->changes, FUTEX_WAIT_BITSET_PRIVATE, seen, &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
        // The way back to the caller's stamp: the expiry is this waiter's
        // when it is due and the consumption time is still the one the
        // schedule was read with.
        now = monotonic_ns();
        if (now >= due && slot->consumed_at.compare_exchange_strong(consumed_at, now, std::memory_order_relaxed)) {
            slot->waiters.fetch_sub(1, std::memory_order_release);
            return true;
        }
        pthread_mutex_lock(&slot->mutex);
#else
        timer_sleep(*slot, &deadline);
#endif
    }
    slot->waiters.fetch_sub(1, std::memory_order_release);
    pthread_mutex_unlock(&slot->mutex);
    if (!expired)
        set_last_error(error_invalid_handle());
    return expired;
}

void plat_timer_close(plat_timer *timer)
{
    uint32_t generation = 0;
    timer_slot *slot = lock_open_timer(timer, &generation);
    if (!slot)
        return;
    slot->in_use = false;
    slot->armed = false;
    reset_consumption(*slot);
    timer_changed_unlock(*slot);
}
