// SPDX-License-Identifier: Apache-2.0
// sync_common.cpp - binary semaphores, threads and the last error, shared by
// the POSIX and the simulated platform (both run on POSIX threads).
//
// Semaphores and threads live in fixed pools whose slots are never freed,
// so a stale handle (the module keeps its globals after stopPLC) can always
// be checked against the slot's generation without touching freed memory.
// The pools themselves are never destroyed either (see never_destroyed).
#include "platform/sync_common.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>

namespace plat_common {

namespace {

thread_local int thread_last_error = 0;

// ----- semaphores -----

// Enough for four semaphores per run and a few host-side extras. A closed
// semaphore gives its slot back at once: threads still blocked on it hold
// no part of the slot (see sem_waiter), so however slowly they are
// scheduled, a restart finds its slots free.
constexpr size_t sem_pool_size = 64;

// A thread blocked in a take. The node lives on the waiter's stack and is
// linked into its semaphore's queue; a release hands the count to the first
// node directly and a close fails every node, so the outcome of a wait is
// settled (under the slot mutex) the moment it happens, whether or not the
// waiter has run since. Once settled, the node is unlinked and only the
// waiter touches it again.
struct sem_waiter {
    enum outcome_t { waiting, granted, failed } outcome = waiting;
    std::condition_variable settled;
    sem_waiter *next = nullptr;
};

struct sem_slot {
    std::mutex mutex;
    uint32_t generation = 0;
    bool in_use = false;
    int count = 0;
    sem_waiter *first = nullptr; // FIFO of the blocked takers
    sem_waiter *last = nullptr;
};

// The pools are built on first use and never destroyed: a thread still
// blocked in the module while the process exits (or the library unloads)
// must not meet a mutex or condition being torn down under it.
template <class T>
T &never_destroyed()
{
    alignas(T) static unsigned char storage[sizeof(T)];
    static T *object = new (storage) T();
    return *object;
}

struct sem_pool_t {
    sem_slot slots[sem_pool_size];
    std::atomic<size_t> next_slot{0};
};
sem_pool_t &sem_pool() { return never_destroyed<sem_pool_t>(); }

// Slot named by a handle, or null. Validity is checked under its mutex.
sem_slot *sem_slot_of(plat_sem *sem, uint32_t *generation)
{
    uintptr_t value = from_handle(sem);
    long index = decode_index(value, sem_pool_size);
    if (index < 0)
        return nullptr;
    *generation = decode_generation(value);
    return &sem_pool().slots[index];
}

bool sem_valid(const sem_slot &slot, uint32_t generation)
{
    return slot.in_use && slot.generation == generation;
}

void enqueue(sem_slot &slot, sem_waiter &waiter)
{
    if (slot.last)
        slot.last->next = &waiter;
    else
        slot.first = &waiter;
    slot.last = &waiter;
}

sem_waiter *dequeue(sem_slot &slot)
{
    sem_waiter *waiter = slot.first;
    if (waiter) {
        slot.first = waiter->next;
        if (!slot.first)
            slot.last = nullptr;
        waiter->next = nullptr;
    }
    return waiter;
}

// The caller holds the slot mutex, so the waiter cannot leave (and free
// its node) before the notification.
void settle(sem_waiter &waiter, sem_waiter::outcome_t outcome)
{
    waiter.outcome = outcome;
    waiter.settled.notify_one();
}

// ----- threads -----

constexpr size_t thread_pool_size = 16;

struct thread_slot {
    std::mutex mutex;
    std::condition_variable joined_cv;
    uint32_t generation = 0;
    bool in_use = false;  // the handle is open
    bool running = false; // the OS thread has not finished its slot work
    bool joining = false;
    bool joined = false;
    bool detached = false;
    pthread_t id{};
    plat_thread_fn fn = nullptr;
    void *arg = nullptr;
    void (*on_exit)(void) = nullptr;
};

struct thread_pool_t {
    thread_slot slots[thread_pool_size];
};
thread_slot *thread_pool() { return never_destroyed<thread_pool_t>().slots; }

thread_slot *thread_slot_of(plat_thread *thread, uint32_t *generation)
{
    uintptr_t value = from_handle(thread);
    long index = decode_index(value, thread_pool_size);
    if (index < 0)
        return nullptr;
    *generation = decode_generation(value);
    return &thread_pool()[index];
}

void *thread_trampoline(void *raw)
{
    thread_slot &slot = *static_cast<thread_slot *>(raw);
    plat_thread_fn fn;
    void *arg;
    void (*on_exit)(void);
    {
        std::lock_guard<std::mutex> hold(slot.mutex);
        fn = slot.fn;
        arg = slot.arg;
        on_exit = slot.on_exit;
    }
    fn(arg);
    if (on_exit)
        on_exit();
    // After this the slot may be reused by another creation: touch it no more.
    std::lock_guard<std::mutex> hold(slot.mutex);
    slot.running = false;
    return nullptr;
}

} // namespace

int error_invalid_handle(void) { return EBADF; }
int error_no_slot(void) { return EAGAIN; }
int error_timed_out(void) { return ETIMEDOUT; }

void set_last_error(int error) { thread_last_error = error; }
int last_error(void) { return thread_last_error; }

plat_sem *sem_create(int initial_count)
{
    sem_pool_t &pool = sem_pool();
    size_t start = pool.next_slot.fetch_add(1, std::memory_order_relaxed);
    for (size_t probe = 0; probe < sem_pool_size; ++probe) {
        size_t index = (start + probe) % sem_pool_size;
        sem_slot &slot = pool.slots[index];
        std::lock_guard<std::mutex> hold(slot.mutex);
        if (slot.in_use)
            continue;
        slot.generation = next_generation(slot.generation);
        slot.in_use = true;
        slot.count = initial_count > 0 ? 1 : 0;
        return to_handle<plat_sem>(encode_handle(index, slot.generation));
    }
    set_last_error(error_no_slot());
    return nullptr;
}

bool sem_take(plat_sem *sem, bool wait)
{
    uint32_t generation = 0;
    sem_slot *slot = sem_slot_of(sem, &generation);
    if (!slot) {
        set_last_error(error_invalid_handle());
        return false;
    }
    std::unique_lock<std::mutex> hold(slot->mutex);
    if (!sem_valid(*slot, generation)) {
        set_last_error(error_invalid_handle());
        return false;
    }
    if (slot->count != 0) {
        slot->count = 0;
        return true;
    }
    if (!wait) {
        set_last_error(error_timed_out());
        return false;
    }
    sem_waiter waiter;
    enqueue(*slot, waiter);
    waiter.settled.wait(hold, [&] { return waiter.outcome != sem_waiter::waiting; });
    if (waiter.outcome == sem_waiter::granted)
        return true;
    set_last_error(error_invalid_handle());
    return false;
}

void sem_release(plat_sem *sem)
{
    uint32_t generation = 0;
    sem_slot *slot = sem_slot_of(sem, &generation);
    if (!slot) {
        set_last_error(error_invalid_handle());
        return;
    }
    std::lock_guard<std::mutex> hold(slot->mutex);
    if (!sem_valid(*slot, generation)) {
        set_last_error(error_invalid_handle());
        return;
    }
    if (sem_waiter *waiter = dequeue(*slot))
        settle(*waiter, sem_waiter::granted); // handed over: the count stays 0
    else
        slot->count = 1;
}

int sem_waiters(plat_sem *sem)
{
    uint32_t generation = 0;
    sem_slot *slot = sem_slot_of(sem, &generation);
    if (!slot)
        return 0;
    std::lock_guard<std::mutex> hold(slot->mutex);
    if (!sem_valid(*slot, generation))
        return 0;
    int count = 0;
    for (const sem_waiter *w = slot->first; w; w = w->next)
        ++count;
    return count;
}

void sem_close(plat_sem *sem)
{
    uint32_t generation = 0;
    sem_slot *slot = sem_slot_of(sem, &generation);
    if (!slot)
        return;
    std::lock_guard<std::mutex> hold(slot->mutex);
    if (!sem_valid(*slot, generation))
        return;
    // A release before the close has already been handed to a waiter; every
    // waiter still queued fails. The slot is free for reuse from here on.
    slot->in_use = false;
    slot->count = 0;
    while (sem_waiter *waiter = dequeue(*slot))
        settle(*waiter, sem_waiter::failed);
}

plat_thread *thread_create(plat_thread_fn fn, void *arg, void (*on_exit)(void))
{
    if (!fn) {
        set_last_error(EINVAL);
        return nullptr;
    }
    for (size_t index = 0; index < thread_pool_size; ++index) {
        thread_slot &slot = thread_pool()[index];
        std::lock_guard<std::mutex> hold(slot.mutex);
        if (slot.in_use || slot.running || slot.joining)
            continue;
        slot.generation = next_generation(slot.generation);
        slot.fn = fn;
        slot.arg = arg;
        slot.on_exit = on_exit;
        slot.joined = false;
        slot.detached = false;
        slot.running = true;
        // The new thread reads fn and arg under this mutex, so it waits
        // until the slot is complete.
        int rc = pthread_create(&slot.id, nullptr, thread_trampoline, &slot);
        if (rc != 0) {
            slot.running = false;
            set_last_error(rc);
            return nullptr;
        }
        slot.in_use = true;
        return to_handle<plat_thread>(encode_handle(index, slot.generation));
    }
    set_last_error(error_no_slot());
    return nullptr;
}

void thread_join(plat_thread *thread)
{
    uint32_t generation = 0;
    thread_slot *slot = thread_slot_of(thread, &generation);
    if (!slot)
        return;
    std::unique_lock<std::mutex> hold(slot->mutex);
    if (!slot->in_use || slot->generation != generation || slot->joined || slot->detached)
        return;
    if (slot->joining) {
        // Another thread joins already: wait for it to finish.
        slot->joined_cv.wait(hold, [&] { return slot->generation != generation || slot->joined; });
        return;
    }
    slot->joining = true;
    pthread_t id = slot->id;
    hold.unlock();
    pthread_join(id, nullptr);
    hold.lock();
    slot->joining = false;
    if (slot->generation == generation)
        slot->joined = true;
    slot->joined_cv.notify_all();
}

void thread_close(plat_thread *thread)
{
    uint32_t generation = 0;
    thread_slot *slot = thread_slot_of(thread, &generation);
    if (!slot)
        return;
    std::lock_guard<std::mutex> hold(slot->mutex);
    if (!slot->in_use || slot->generation != generation)
        return;
    // An unjoined thread runs on detached; a join in progress finishes the
    // OS thread itself.
    if (!slot->joined && !slot->joining) {
        pthread_detach(slot->id);
        slot->detached = true;
    }
    slot->in_use = false;
    slot->joined_cv.notify_all();
}

} // namespace plat_common
