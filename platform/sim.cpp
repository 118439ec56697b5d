// sim.cpp - the simulated platform for tests.
//
// Semaphores, threads and the lock are the real ones (sync_common.cpp), so
// host threads can be tested against the module. The wall clock is a
// virtual clock, and the cycle timer expires only when the test moves that
// clock past its schedule or fires it, which makes every cycle of the
// module deterministic. Creations, arming and file operations can be made
// to fail on demand (sim_control.h); those settings live in one record,
// sim_faults, which sim_reset puts back in one assignment.
#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#ifdef _WIN32
#include <filesystem>
#endif
#include <thread>
#include <utility>

#include "platform/sim_control.h"
#include "platform/sync_common.h"

using namespace plat_common;

namespace {

constexpr int64_t default_clock_ns = 1700000000LL * 1000000000LL;
constexpr int64_t ns_per_ms = 1000000;

std::atomic<int64_t> virtual_now_ns{default_clock_ns};

// Every injected failure and every count kept since sim_reset, in one
// record whose initial value is the default, so sim_reset is one
// assignment. The test thread sets it while the module's threads read it;
// a mutex (held for a few instructions) keeps the fields consistent.
struct sim_faults {
    int sem_fail_countdown = 0; // 0: not armed
    int sem_fail_error = 0;
    int timer_create_fail_error = 0;
    int timer_arm_fail_error = 0;
    int thread_create_fail_error = 0;
    int resolution_requests = 0;
    long power_cut_ops_left = -1; // -1: no cut planned
    long file_mutations = 0;
    long capacity_left = -1;      // -1: unlimited
    bool refuse_create = false;
};

std::mutex faults_mutex;
sim_faults faults;

// Runs `change` on the record under its mutex and returns what it returns.
template <class Change>
auto with_faults(Change change)
{
    std::lock_guard<std::mutex> hold(faults_mutex);
    return change(faults);
}

// Threads created here that have ended: lets sim_timer_fire_and_settle see
// a cycle thread finish after its final cycle.
std::atomic<uint64_t> threads_ended{0};
void count_thread_end(void) { threads_ended.fetch_add(1, std::memory_order_acq_rel); }

// ----- timers: one mutex and one condition for all of them -----

constexpr size_t timer_pool_size = 8;

struct sim_timer_slot {
    uint32_t generation = 0;
    bool in_use = false;
    bool pending = false; // one expiry waiting to end a wait
    sim_arming arming{};
    int64_t next_due_ns = INT64_MAX;
    int64_t period_ns = ns_per_ms;
    int waiters = 0;
    uint64_t consumed = 0; // expiries that ended a wait
};

std::mutex timer_mutex;
std::condition_variable timer_changed;
sim_timer_slot timer_pool[timer_pool_size];
uintptr_t latest_timer = 0; // handle value of the latest creation

// Slot of a handle whose generation still matches (open or closed); null
// for null, foreign or reused handles. Caller holds timer_mutex.
sim_timer_slot *timer_slot_of(plat_timer *timer)
{
    uintptr_t value = timer ? from_handle(timer) : latest_timer;
    long index = decode_index(value, timer_pool_size);
    if (index < 0)
        return nullptr;
    sim_timer_slot *slot = &timer_pool[index];
    return slot->generation == decode_generation(value) ? slot : nullptr;
}

sim_timer_slot *open_timer_slot_of(plat_timer *timer)
{
    sim_timer_slot *slot = timer_slot_of(timer);
    return slot && slot->in_use ? slot : nullptr;
}

// Make every timer whose next expiry is due by `now` pending, once.
void expire_due_timers(int64_t now)
{
    for (sim_timer_slot &slot : timer_pool) {
        if (!slot.in_use || !slot.arming.armed || slot.next_due_ns > now)
            continue;
        slot.pending = true;
        int64_t missed = (now - slot.next_due_ns) / slot.period_ns;
        slot.next_due_ns += (missed + 1) * slot.period_ns;
    }
    timer_changed.notify_all();
}

// Real-time polling for the settle helper: short sleeps keep it simple and
// free of timed condition waits.
template <class Condition>
bool poll_until(std::chrono::steady_clock::time_point deadline, Condition condition)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(timer_mutex);
            if (condition())
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// ----- files -----

// Count one mutating operation; false when power is gone.
bool admit_mutation(void)
{
    return with_faults([](sim_faults &f) {
        if (f.power_cut_ops_left == 0)
            return false;
        if (f.power_cut_ops_left > 0)
            --f.power_cut_ops_left;
        ++f.file_mutations;
        return true;
    });
}

// Bytes of a write of `bytes` that the remaining capacity takes.
size_t admit_bytes(size_t bytes)
{
    return with_faults([bytes](sim_faults &f) {
        if (f.capacity_left < 0)
            return bytes;
        size_t allowed = static_cast<size_t>(f.capacity_left) < bytes ? static_cast<size_t>(f.capacity_left) : bytes;
        f.capacity_left -= static_cast<long>(allowed);
        return allowed;
    });
}

bool creates_refused(void)
{
    return with_faults([](sim_faults &f) { return f.refuse_create; });
}

bool opens_for_writing(const char *mode)
{
    return std::strpbrk(mode, "wa+") != nullptr;
}

} // namespace

void sim_reset(void)
{
    virtual_now_ns = default_clock_ns;
    with_faults([](sim_faults &f) { f = sim_faults{}; });
}

// ----- lock: a plain mutex, held only for a compare and a store -----

struct plat_lock {
    std::mutex mutex;
};
plat_lock *plat_lock_create(void) { return new plat_lock; }
void plat_lock_enter(plat_lock *lock) { if (lock) lock->mutex.lock(); }
void plat_lock_leave(plat_lock *lock) { if (lock) lock->mutex.unlock(); }
void plat_lock_delete(plat_lock *lock) { delete lock; }

// ----- files: real files, unbuffered, with power cuts and capacity -----

struct plat_file {
    std::FILE *stream;
    bool failed; // a write was refused or cut short
};

plat_file *plat_fopen(const char *path, const char *mode)
{
    if (!path || !mode) {
        set_last_error(EINVAL);
        return nullptr;
    }
    if (opens_for_writing(mode)) {
        if (creates_refused()) {
            set_last_error(EACCES);
            return nullptr;
        }
        if (!admit_mutation()) {
            set_last_error(EIO);
            return nullptr;
        }
    }
#ifdef _WIN32
    // Windows streams translate newlines unless opened binary, as the
    // Win32 platform always does; the simulation behaves the same there.
    char binary_mode[8];
    size_t mode_length = std::strlen(mode);
    if (mode_length + 2 > sizeof binary_mode) {
        set_last_error(EINVAL);
        return nullptr;
    }
    std::memcpy(binary_mode, mode, mode_length + 1);
    if (!std::strchr(binary_mode, 'b'))
        std::strcat(binary_mode, "b");
    mode = binary_mode;
#endif
    std::FILE *f = std::fopen(path, mode);
    if (!f) {
        set_last_error(errno);
        return nullptr;
    }
    std::setvbuf(f, nullptr, _IONBF, 0);
    return new plat_file{f, false};
}
size_t plat_fread(void *buffer, size_t bytes, plat_file *file) { return file ? std::fread(buffer, 1, bytes, file->stream) : 0; }
size_t plat_fwrite(const void *buffer, size_t bytes, plat_file *file)
{
    if (!file)
        return 0;
    if (!admit_mutation()) {
        file->failed = true;
        return 0;
    }
    size_t allowed = admit_bytes(bytes);
    size_t written = allowed ? std::fwrite(buffer, 1, allowed, file->stream) : 0;
    if (written < bytes)
        file->failed = true;
    return written;
}
int plat_fseek(plat_file *file, long offset, int whence) { return file ? std::fseek(file->stream, offset, whence == PLAT_SEEK_END ? SEEK_END : SEEK_SET) : -1; }
void plat_rewind(plat_file *file)
{
    if (!file)
        return;
    std::rewind(file->stream);
    file->failed = false; // rewind clears the error indicator too
}
int plat_feof(plat_file *file) { return file ? std::feof(file->stream) : 1; }
int plat_ferror(plat_file *file) { return file ? (file->failed || std::ferror(file->stream)) : 1; }
int plat_fflush(plat_file *file) { return file ? std::fflush(file->stream) : -1; }
int plat_fclose(plat_file *file)
{
    if (!file)
        return -1;
    int rc = std::fclose(file->stream);
    bool failed = file->failed;
    delete file;
    return failed ? -1 : rc;
}
int plat_rename(const char *from, const char *to)
{
    if (!from || !to) {
        set_last_error(EINVAL);
        return -1;
    }
    if (!admit_mutation()) {
        set_last_error(EIO);
        return -1;
    }
#ifdef _WIN32
    // The C runtime's rename refuses an existing target on Windows; the
    // retain save replaces its backup, as the Win32 platform does.
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (error) {
        set_last_error(error.value());
        return -1;
    }
    return 0;
#else
    return std::rename(from, to);
#endif
}

void sim_files_power_cut_after(long ops)
{
    with_faults([ops](sim_faults &f) { f.power_cut_ops_left = ops < 0 ? -1 : ops; });
}
long sim_files_mutations(void)
{
    return with_faults([](sim_faults &f) { return f.file_mutations; });
}
void sim_files_capacity(long bytes)
{
    with_faults([bytes](sim_faults &f) { f.capacity_left = bytes < 0 ? -1 : bytes; });
}
void sim_files_refuse_create(bool refuse)
{
    with_faults([refuse](sim_faults &f) { f.refuse_create = refuse; });
}

// ----- virtual wall clock -----

void sim_clock_set_ns(int64_t ns) { virtual_now_ns = ns; }
int64_t sim_clock_now_ns(void) { return virtual_now_ns; }
void sim_clock_advance_ns(int64_t ns)
{
    std::lock_guard<std::mutex> hold(timer_mutex);
    int64_t now = virtual_now_ns.load() + ns;
    virtual_now_ns = now;
    expire_due_timers(now);
}

void plat_time_of_day(int32_t *seconds, uint16_t *milliseconds)
{
    int64_t now = virtual_now_ns.load();
    int64_t s = now >= 0 ? now / 1000000000 : -((-now + 999999999) / 1000000000);
    *seconds = static_cast<int32_t>(s);
    *milliseconds = static_cast<uint16_t>((now - s * 1000000000) / 1000000);
}

int plat_last_error(void) { return last_error(); }

void plat_request_1ms_timer_resolution(void)
{
    with_faults([](sim_faults &f) { ++f.resolution_requests; });
}
int sim_timer_resolution_requests(void)
{
    return with_faults([](sim_faults &f) { return f.resolution_requests; });
}

// ----- semaphores and threads -----

void sim_fail_sem_create(int nth, int error)
{
    with_faults([nth, error](sim_faults &f) {
        f.sem_fail_error = error;
        f.sem_fail_countdown = nth < 0 ? 0 : nth;
    });
}

plat_sem *plat_sem_create(int initial_count)
{
    // The error of this creation when the countdown ends here, else 0.
    int error = with_faults([](sim_faults &f) {
        if (f.sem_fail_countdown == 0)
            return 0;
        return --f.sem_fail_countdown == 0 ? f.sem_fail_error : 0;
    });
    if (error != 0) {
        set_last_error(error);
        return nullptr;
    }
    return sem_create(initial_count);
}
bool plat_sem_take(plat_sem *sem, bool wait) { return sem_take(sem, wait); }
void plat_sem_release(plat_sem *sem) { sem_release(sem); }
void plat_sem_close(plat_sem *sem) { sem_close(sem); }

void sim_fail_thread_create(int error)
{
    with_faults([error](sim_faults &f) { f.thread_create_fail_error = error; });
}

plat_thread *plat_thread_create(plat_thread_fn fn, void *arg)
{
    int error = with_faults([](sim_faults &f) { return std::exchange(f.thread_create_fail_error, 0); });
    if (error != 0) {
        set_last_error(error);
        return nullptr;
    }
    return thread_create(fn, arg, count_thread_end);
}
void plat_thread_join(plat_thread *thread) { thread_join(thread); }
void plat_thread_close(plat_thread *thread) { thread_close(thread); }

// ----- cycle timer -----

void sim_fail_timer_create(int error)
{
    with_faults([error](sim_faults &f) { f.timer_create_fail_error = error; });
}
void sim_fail_timer_arm(int error)
{
    with_faults([error](sim_faults &f) { f.timer_arm_fail_error = error; });
}

plat_timer *plat_timer_create(void)
{
    int error = with_faults([](sim_faults &f) { return std::exchange(f.timer_create_fail_error, 0); });
    if (error != 0) {
        set_last_error(error);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(timer_mutex);
    for (size_t index = 0; index < timer_pool_size; ++index) {
        sim_timer_slot &slot = timer_pool[index];
        if (slot.in_use || slot.waiters != 0)
            continue;
        uint32_t generation = next_generation(slot.generation);
        slot = sim_timer_slot{};
        slot.generation = generation;
        slot.in_use = true;
        latest_timer = encode_handle(index, generation);
        return to_handle<plat_timer>(latest_timer);
    }
    set_last_error(error_no_slot());
    return nullptr;
}

bool plat_timer_arm(plat_timer *timer, int64_t first_due_100ns, int32_t period_ms)
{
    int error = with_faults([](sim_faults &f) { return f.timer_arm_fail_error; });
    if (error != 0) {
        set_last_error(error);
        return false;
    }
    std::lock_guard<std::mutex> hold(timer_mutex);
    sim_timer_slot *slot = timer ? open_timer_slot_of(timer) : nullptr;
    if (!slot) {
        set_last_error(error_invalid_handle());
        return false;
    }
    int64_t now = virtual_now_ns.load();
    slot->arming.armed = true;
    slot->arming.first_due_100ns = first_due_100ns;
    slot->arming.period_ms = period_ms;
    slot->arming.armed_at_ns = now;
    slot->arming.arm_count += 1;
    slot->period_ns = static_cast<int64_t>(period_ms < 1 ? 1 : period_ms) * ns_per_ms;
    constexpr int64_t max_first_100ns = INT64_MAX / 400;
    int64_t first_ns = first_due_100ns <= 0 ? 0
                       : first_due_100ns > max_first_100ns ? max_first_100ns * 100
                                                           : first_due_100ns * 100;
    slot->next_due_ns = now + first_ns;
    // An expiry pending from the old schedule does not survive the re-arming.
    slot->pending = false;
    expire_due_timers(now);
    return true;
}

bool plat_timer_wait(plat_timer *timer)
{
    std::unique_lock<std::mutex> hold(timer_mutex);
    sim_timer_slot *slot = timer ? open_timer_slot_of(timer) : nullptr;
    if (!slot) {
        set_last_error(error_invalid_handle());
        return false;
    }
    uint32_t generation = slot->generation;
    ++slot->waiters;
    timer_changed.notify_all();
    timer_changed.wait(hold, [&] { return !slot->in_use || slot->generation != generation || slot->pending; });
    --slot->waiters;
    timer_changed.notify_all();
    if (!slot->in_use || slot->generation != generation) {
        set_last_error(error_invalid_handle());
        return false;
    }
    slot->pending = false;
    slot->consumed += 1;
    return true;
}

void plat_timer_close(plat_timer *timer)
{
    std::lock_guard<std::mutex> hold(timer_mutex);
    sim_timer_slot *slot = timer ? open_timer_slot_of(timer) : nullptr;
    if (!slot)
        return;
    slot->in_use = false;
    slot->pending = false;
    timer_changed.notify_all();
}

sim_arming sim_timer_arming(plat_timer *timer)
{
    std::lock_guard<std::mutex> hold(timer_mutex);
    sim_timer_slot *slot = timer_slot_of(timer);
    return slot ? slot->arming : sim_arming{};
}

int64_t sim_timer_next_due_ns(plat_timer *timer)
{
    std::lock_guard<std::mutex> hold(timer_mutex);
    sim_timer_slot *slot = open_timer_slot_of(timer);
    return slot && slot->arming.armed ? slot->next_due_ns : INT64_MAX;
}

void sim_timer_fire(plat_timer *timer)
{
    std::lock_guard<std::mutex> hold(timer_mutex);
    sim_timer_slot *slot = open_timer_slot_of(timer);
    if (!slot)
        return;
    slot->pending = true;
    timer_changed.notify_all();
}

int sim_timer_waiters(plat_timer *timer)
{
    std::lock_guard<std::mutex> hold(timer_mutex);
    sim_timer_slot *slot = timer_slot_of(timer);
    return slot ? slot->waiters : 0;
}

namespace {

std::chrono::steady_clock::time_point deadline_after(int timeout_ms)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

// Caller holds timer_mutex.
bool has_idle_waiter(plat_timer *timer)
{
    sim_timer_slot *slot = open_timer_slot_of(timer);
    return slot && slot->waiters > 0 && !slot->pending;
}

} // namespace

bool sim_timer_await_waiter(plat_timer *timer, int timeout_ms)
{
    return poll_until(deadline_after(timeout_ms), [&] { return has_idle_waiter(timer); });
}

bool sim_timer_fire_and_settle(plat_timer *timer, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    if (!poll_until(deadline, [&] { return has_idle_waiter(timer); }))
        return false;
    uint64_t consumed_before;
    uint64_t ended_before;
    {
        std::lock_guard<std::mutex> hold(timer_mutex);
        sim_timer_slot *slot = open_timer_slot_of(timer);
        if (!slot)
            return false;
        consumed_before = slot->consumed;
        ended_before = threads_ended.load(std::memory_order_acquire);
        slot->pending = true;
        timer_changed.notify_all();
    }
    return poll_until(deadline, [&] {
        sim_timer_slot *slot = timer_slot_of(timer);
        if (!slot || slot->consumed == consumed_before)
            return false;
        bool waiting_again = slot->in_use && slot->waiters > 0 && !slot->pending;
        return waiting_again || threads_ended.load(std::memory_order_acquire) != ended_before;
    });
}
