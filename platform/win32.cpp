// SPDX-License-Identifier: Apache-2.0
// win32.cpp - the platform layer on 32-bit Windows, over the Win32 kernel
// services: semaphores, waitable timers, threads, critical sections, the
// multimedia timer resolution and the C runtime's clock; buffered files
// come from stdio_files.cpp.
//
// Kernel handle values are recycled as soon as they are closed, and closing
// a handle on which another thread waits neither wakes that thread nor is
// allowed at all. So the module never sees a kernel handle: its semaphore,
// timer and thread handles name a slot of a fixed pool plus the slot's
// generation. A slot points to a record holding the kernel object and a
// manual-reset "closed" event, and every thread inside an operation holds a
// reference to that record. A blocking wait waits on the closed event and
// the object together, so closing the handle (which sets the event) wakes
// every waiter, whose wait then fails. The close detaches the record from
// the slot at once, so the slot can be reused under a new generation
// however slowly the woken waiters are scheduled; the kernel objects are
// closed by whoever drops the last reference. A stale handle no longer
// matches its slot and fails at once without touching any object.
#include "platform/platform.h"
#include "platform/stdio_files.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601 // slim reader/writer locks, module handle from an address
#endif
#include <windows.h>
#include <mmsystem.h>
#include <sys/timeb.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// ----- handle pools -----

// Handle value: generation above the low byte, slot index + 1 in the low
// byte, so a valid handle is never null and a foreign value rarely decodes.
constexpr unsigned slot_bits = 8;
constexpr uint32_t generation_limit = 0xFFFFu;

// The kernel objects of one handle, shared by its slot (one reference,
// until the close) and by every thread inside an operation on it.
struct kernel_objects {
    HANDLE object;
    HANDLE closed_event;
    std::atomic<uint32_t> references;
};

// Zero-initialised static storage is a ready SRW lock and an empty slot;
// nothing here has a destructor, so no exit waits for a blocked thread.
struct kernel_slot {
    SRWLOCK lock;            // guards the three fields below
    uint32_t generation;     // of the latest handle of this slot
    bool open;               // that handle has not been closed
    kernel_objects *objects; // null when the slot is free
};

struct kernel_pool {
    kernel_slot *slots;
    size_t size;
    std::atomic<size_t> next_probe;
};

// Four semaphores per run and a few more for host-side tests; a closed
// handle frees its slot at once.
constexpr size_t sem_pool_size = 64;
constexpr size_t timer_pool_size = 16;
constexpr size_t thread_pool_size = 16;
static_assert(sem_pool_size < (1u << slot_bits) && timer_pool_size < (1u << slot_bits) &&
              thread_pool_size < (1u << slot_bits));

kernel_slot sem_slots[sem_pool_size];
kernel_slot timer_slots[timer_pool_size];
kernel_slot thread_slots[thread_pool_size];
kernel_pool sem_pool{sem_slots, sem_pool_size, {0}};
kernel_pool timer_pool{timer_slots, timer_pool_size, {0}};
kernel_pool thread_pool{thread_slots, thread_pool_size, {0}};

// Generation for the next use of a slot: 16 bits, never 0.
uint32_t next_generation(uint32_t generation)
{
    uint32_t next = (generation + 1) & generation_limit;
    return next == 0 ? 1 : next;
}

// Drop one reference; the last one closes the kernel objects.
void release_objects(kernel_objects *objects)
{
    if (objects->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    DWORD saved_error = GetLastError();
    CloseHandle(objects->object);
    CloseHandle(objects->closed_event);
    delete objects;
    SetLastError(saved_error);
}

// Put `objects` into a free slot under a new generation; the handle value,
// or 0 when every slot is taken.
uintptr_t publish_objects(kernel_pool &pool, kernel_objects *objects)
{
    size_t start = pool.next_probe.fetch_add(1, std::memory_order_relaxed);
    for (size_t probe = 0; probe < pool.size; ++probe) {
        size_t index = (start + probe) % pool.size;
        kernel_slot &slot = pool.slots[index];
        AcquireSRWLockExclusive(&slot.lock);
        if (slot.objects == nullptr) {
            slot.generation = next_generation(slot.generation);
            slot.open = true;
            slot.objects = objects;
            uint32_t generation = slot.generation;
            ReleaseSRWLockExclusive(&slot.lock);
            return (static_cast<uintptr_t>(generation) << slot_bits) | static_cast<uintptr_t>(index + 1);
        }
        ReleaseSRWLockExclusive(&slot.lock);
    }
    return 0;
}

kernel_slot *slot_named(kernel_pool &pool, uintptr_t value, uint32_t *generation)
{
    uintptr_t low = value & ((uintptr_t{1} << slot_bits) - 1);
    if (low == 0 || low > pool.size || (value >> slot_bits) > generation_limit)
        return nullptr;
    *generation = static_cast<uint32_t>(value >> slot_bits);
    return &pool.slots[low - 1];
}

// Enter an operation on the open handle `value`: its kernel objects with a
// reference for the caller, or null when the value is null, foreign,
// closed or stale. Every success is paired with release_objects.
kernel_objects *enter_objects(kernel_pool &pool, uintptr_t value)
{
    uint32_t generation = 0;
    kernel_slot *slot = slot_named(pool, value, &generation);
    if (!slot)
        return nullptr;
    AcquireSRWLockShared(&slot->lock);
    kernel_objects *objects = nullptr;
    if (slot->open && slot->generation == generation && slot->objects) {
        objects = slot->objects;
        objects->references.fetch_add(1, std::memory_order_relaxed);
    }
    ReleaseSRWLockShared(&slot->lock);
    return objects;
}

// Close the handle `value`: later operations on it fail at once, blocked
// waits on it wake and fail, and the slot is free again at once; a second
// close does nothing.
void close_slot(kernel_pool &pool, uintptr_t value)
{
    uint32_t generation = 0;
    kernel_slot *slot = slot_named(pool, value, &generation);
    if (!slot)
        return;
    AcquireSRWLockExclusive(&slot->lock);
    kernel_objects *objects = nullptr;
    if (slot->open && slot->generation == generation) {
        objects = slot->objects;
        slot->open = false;
        slot->objects = nullptr;
    }
    ReleaseSRWLockExclusive(&slot->lock);
    if (!objects)
        return;
    SetEvent(objects->closed_event);
    release_objects(objects); // the slot's own reference
}

// Wait without time-out for the object or for the close of its handle;
// true only when the object ended the wait. The closed event comes first,
// so a close wins over an object that is signalled at the same moment.
bool wait_unless_closed(const kernel_objects &objects)
{
    HANDLE both[2] = {objects.closed_event, objects.object};
    DWORD result = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0 + 1)
        return true;
    if (result == WAIT_OBJECT_0)
        SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

// Manual-reset event that stays set once the handle has been closed.
HANDLE create_closed_event(void) { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// Create a handle's kernel object with `create_object`, add its closed
// event and publish both; 0 with the last error set when anything fails.
template <class CreateObject>
uintptr_t create_in_pool(kernel_pool &pool, CreateObject create_object)
{
    HANDLE closed_event = create_closed_event();
    if (!closed_event)
        return 0;
    HANDLE object = create_object();
    if (!object) {
        DWORD error = GetLastError();
        CloseHandle(closed_event);
        SetLastError(error);
        return 0;
    }
    kernel_objects *objects = new (std::nothrow) kernel_objects{object, closed_event, {1}};
    uintptr_t value = objects ? publish_objects(pool, objects) : 0;
    if (value == 0) {
        delete objects;
        CloseHandle(object);
        CloseHandle(closed_event);
        SetLastError(objects ? ERROR_NO_SYSTEM_RESOURCES : ERROR_NOT_ENOUGH_MEMORY);
    }
    return value;
}

template <class Handle>
uintptr_t value_of(Handle *handle)
{
    return reinterpret_cast<uintptr_t>(handle);
}

template <class Handle>
Handle *handle_of(uintptr_t value)
{
    return reinterpret_cast<Handle *>(value);
}

// ----- threads -----

struct thread_start {
    plat_thread_fn fn;
    void *arg;
};

// CreateThread calls a stdcall function; the module's thread body is a
// plain C function, so this adapts one to the other.
DWORD WINAPI thread_trampoline(LPVOID raw)
{
    thread_start start = *static_cast<thread_start *>(raw);
    delete static_cast<thread_start *>(raw);
    return start.fn(start.arg);
}

// The cycle timer's kernel name. A named object is shared by every timer of
// that name in the session, so the name is kept only by the timer that
// created it; every further timer (a second module instance, another
// process, the tests) gets an unnamed one instead of aliasing the first.
const char cycle_timer_name[] = "WaitableTimer";

HANDLE create_cycle_timer(void)
{
    SetLastError(ERROR_SUCCESS);
    HANDLE named = CreateWaitableTimerA(nullptr, FALSE, cycle_timer_name);
    if (named && GetLastError() != ERROR_ALREADY_EXISTS)
        return named;
    if (named)
        CloseHandle(named);
    // Name taken (by a timer or by an object of another type): unnamed.
    return CreateWaitableTimerA(nullptr, FALSE, nullptr);
}

} // namespace

// ----- semaphores -----

plat_sem *plat_sem_create(int initial_count)
{
    LONG initial = initial_count > 0 ? 1 : 0;
    return handle_of<plat_sem>(
        create_in_pool(sem_pool, [initial] { return CreateSemaphoreA(nullptr, initial, 1, nullptr); }));
}

bool plat_sem_take(plat_sem *sem, bool wait)
{
    kernel_objects *objects = enter_objects(sem_pool, value_of(sem));
    if (!objects) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    bool taken;
    if (wait) {
        taken = wait_unless_closed(*objects);
    } else {
        DWORD result = WaitForSingleObject(objects->object, 0);
        taken = result == WAIT_OBJECT_0;
        if (result == WAIT_TIMEOUT)
            SetLastError(WAIT_TIMEOUT);
    }
    release_objects(objects);
    return taken;
}

void plat_sem_release(plat_sem *sem)
{
    kernel_objects *objects = enter_objects(sem_pool, value_of(sem));
    if (!objects) {
        SetLastError(ERROR_INVALID_HANDLE);
        return;
    }
    // At count 1 the release is lost by design: ReleaseSemaphore refuses it
    // with ERROR_TOO_MANY_POSTS, which is no failure here.
    DWORD saved_error = GetLastError();
    if (!ReleaseSemaphore(objects->object, 1, nullptr) && GetLastError() == ERROR_TOO_MANY_POSTS)
        SetLastError(saved_error);
    release_objects(objects);
}

void plat_sem_close(plat_sem *sem) { close_slot(sem_pool, value_of(sem)); }

// ----- the periodic timer -----

plat_timer *plat_timer_create(void) { return handle_of<plat_timer>(create_in_pool(timer_pool, create_cycle_timer)); }

bool plat_timer_arm(plat_timer *timer, int64_t first_due_100ns, int32_t period_ms)
{
    kernel_objects *objects = enter_objects(timer_pool, value_of(timer));
    if (!objects) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // A negative due time is relative to now; 0 is an absolute time long
    // past, so the timer is due at once.
    LARGE_INTEGER due;
    due.QuadPart = first_due_100ns > 0 ? -first_due_100ns : 0;
    // A synchronization timer holds one signal, so expiries missed while
    // nobody waits are not replayed: the no-catch-up rule comes for free.
    BOOL armed = SetWaitableTimer(objects->object, &due, period_ms < 1 ? 1 : period_ms, nullptr, nullptr, FALSE);
    release_objects(objects);
    return armed != FALSE;
}

bool plat_timer_wait(plat_timer *timer)
{
    kernel_objects *objects = enter_objects(timer_pool, value_of(timer));
    if (!objects) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    bool expired = wait_unless_closed(*objects);
    release_objects(objects);
    return expired;
}

void plat_timer_close(plat_timer *timer) { close_slot(timer_pool, value_of(timer)); }

// ----- threads -----

plat_thread *plat_thread_create(plat_thread_fn fn, void *arg)
{
    if (!fn) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return handle_of<plat_thread>(create_in_pool(thread_pool, [fn, arg]() -> HANDLE {
        thread_start *start = new (std::nothrow) thread_start{fn, arg};
        if (!start) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        HANDLE thread = CreateThread(nullptr, 0, thread_trampoline, start, 0, nullptr);
        if (!thread) {
            DWORD error = GetLastError();
            delete start;
            SetLastError(error);
        }
        return thread;
    }));
}

void plat_thread_join(plat_thread *thread)
{
    kernel_objects *objects = enter_objects(thread_pool, value_of(thread));
    if (!objects)
        return;
    wait_unless_closed(*objects);
    release_objects(objects);
}

// Closing only drops the handle: a thread still running goes on detached.
void plat_thread_close(plat_thread *thread) { close_slot(thread_pool, value_of(thread)); }

// ----- lock: a critical section, held only for a compare and a store -----

struct plat_lock {
    CRITICAL_SECTION section;
};

plat_lock *plat_lock_create(void)
{
    plat_lock *lock = new (std::nothrow) plat_lock;
    if (!lock) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    InitializeCriticalSection(&lock->section);
    return lock;
}

void plat_lock_enter(plat_lock *lock)
{
    if (lock)
        EnterCriticalSection(&lock->section);
}

void plat_lock_leave(plat_lock *lock)
{
    if (lock)
        LeaveCriticalSection(&lock->section);
}

void plat_lock_delete(plat_lock *lock)
{
    if (!lock)
        return;
    DeleteCriticalSection(&lock->section);
    delete lock;
}

// ----- wall clock, last error, timer resolution -----

void plat_time_of_day(int32_t *seconds, uint16_t *milliseconds)
{
    struct _timeb now;
    _ftime(&now);
    *seconds = static_cast<int32_t>(now.time);
    *milliseconds = static_cast<uint16_t>(now.millitm);
}

// The tick count follows elapsed time, not the system time (10-16 ms steps,
// enough for a throttle of one second).
int64_t plat_monotonic_ns(void) { return static_cast<int64_t>(GetTickCount64()) * 1000000; }

int plat_last_error(void) { return static_cast<int>(GetLastError()); }

// Without this the system tick is about 15.6 ms and a 20 ms period jitters
// by most of a tick.
void plat_request_1ms_timer_resolution(void) { timeBeginPeriod(1); }

void plat_sleep_ms(int32_t ms) { Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms)); }

// ----- module pin: one more reference to the DLL holding this code -----

namespace {
std::atomic<HMODULE> module_pin{nullptr};
}

void plat_module_pin(void)
{
    HMODULE module = nullptr;
    if (module_pin.load() ||
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&plat_module_pin), &module))
        return;
    HMODULE expected = nullptr;
    if (!module_pin.compare_exchange_strong(expected, module))
        FreeLibrary(module);
}

// The host still holds its own reference whenever it can call stopPLC, so
// this never unmaps the code it returns to.
void plat_module_unpin(void)
{
    HMODULE module = module_pin.exchange(nullptr);
    if (module)
        FreeLibrary(module);
}

// At process exit the system ends every other thread before the DLL's
// detach runs.
bool plat_threads_outlive_exit(void) { return false; }


// ----- files: the shared buffered streams (stdio_files.cpp) -----

plat_file *plat_fopen(const char *path, const char *mode)
{
    int error = 0;
    plat_file *file = plat_stdio::open(path, mode, false, &error);
    if (!file)
        SetLastError(static_cast<DWORD>(error));
    return file;
}

size_t plat_fwrite(const void *buffer, size_t bytes, plat_file *file)
{
    size_t written = plat_stdio::write(buffer, bytes, file);
    if (!file)
        SetLastError(ERROR_INVALID_PARAMETER);
    return written;
}

int plat_rename(const char *from, const char *to)
{
    int error = 0;
    int result = plat_stdio::rename(from, to, &error);
    if (result != 0)
        SetLastError(static_cast<DWORD>(error));
    return result;
}
int plat_fsync(plat_file *file)
{
    int error = 0;
    int result = plat_stdio::sync(file, &error);
    if (result != 0)
        SetLastError(static_cast<DWORD>(error));
    return result;
}
int plat_sync_directory(const char *path)
{
    int error = 0;
    int result = plat_stdio::sync_directory(path, &error);
    if (result != 0)
        SetLastError(static_cast<DWORD>(error));
    return result;
}
