// SPDX-License-Identifier: Apache-2.0
// sync_common.h - pieces of the platform layer shared by the POSIX and the
// simulated platform: handle values with generation counters, the binary
// semaphore, the thread and the per-thread last error.
//
// Every handle names a slot in a fixed pool. Slots are never freed; each
// creation stamps a new generation into the slot and into the handle value,
// so a handle that has been closed (or whose slot has since been reused)
// no longer matches and every operation on it fails at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace plat_common {

// Handle value: generation in the upper bits, slot index + 1 in the low
// byte, so a valid handle is never null.
constexpr unsigned slot_bits = 8;
constexpr uint32_t generation_mask = 0x00FFFFFFu;

inline uintptr_t encode_handle(size_t index, uint32_t generation)
{
    return (static_cast<uintptr_t>(generation & generation_mask) << slot_bits) | static_cast<uintptr_t>(index + 1);
}

// Slot index of a handle value, or -1 when it cannot name a slot of a pool
// of `pool_size` slots.
inline long decode_index(uintptr_t value, size_t pool_size)
{
    uintptr_t low = value & ((uintptr_t{1} << slot_bits) - 1);
    if (low == 0 || low > pool_size)
        return -1;
    return static_cast<long>(low - 1);
}

inline uint32_t decode_generation(uintptr_t value)
{
    return static_cast<uint32_t>(value >> slot_bits) & generation_mask;
}

// Next generation for a slot: never 0, wraps inside the mask.
inline uint32_t next_generation(uint32_t generation)
{
    uint32_t next = (generation + 1) & generation_mask;
    return next == 0 ? 1 : next;
}

template <class Handle>
inline Handle *to_handle(uintptr_t value)
{
    return reinterpret_cast<Handle *>(value);
}

template <class Handle>
inline uintptr_t from_handle(Handle *handle)
{
    return reinterpret_cast<uintptr_t>(handle);
}

// Error codes this layer reports through plat_last_error besides the
// operating system's own (POSIX errno values on every platform using it).
int error_invalid_handle(void); // null, closed or foreign handle
int error_no_slot(void);        // every slot of the pool in use
int error_timed_out(void);      // a zero time-out take found the count 0

void set_last_error(int error);
int last_error(void);

// Binary semaphore over a fixed pool.
plat_sem *sem_create(int initial_count);
bool sem_take(plat_sem *sem, bool wait);
void sem_release(plat_sem *sem);
void sem_close(plat_sem *sem);
// Threads blocked in a take of sem right now (0 for a bad handle): what a
// test waits on to know a taker got there.
int sem_waiters(plat_sem *sem);

// Thread over a fixed pool. `on_exit`, when not null, runs on the new
// thread after fn has returned (the simulation counts ended threads).
plat_thread *thread_create(plat_thread_fn fn, void *arg, void (*on_exit)(void));
void thread_join(plat_thread *thread);
void thread_close(plat_thread *thread);

} // namespace plat_common
