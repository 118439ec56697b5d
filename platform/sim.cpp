// SPDX-License-Identifier: Apache-2.0
// sim.cpp - the simulated platform for tests.
//
// Semaphores, threads and the lock are the real ones (sync_common.cpp), so
// host threads can be tested against the module. The wall clock is a
// virtual clock, and the cycle timer expires only when the test moves that
// clock past its schedule or fires it, which makes every cycle of the
// module deterministic. Creations, arming and file operations can be made
// to fail on demand (sim_control.h); those settings live in one record,
// sim_faults, which sim_reset puts back in one assignment. A power cut
// drops what was written to a file after its last sync.
#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sim_control.h"
#include "platform/stdio_files.h"
#include "platform/sync_common.h"

using namespace plat_common;

namespace {

constexpr int64_t default_clock_ns = 1700000000LL * 1000000000LL;
constexpr int64_t ns_per_ms = 1000000;

std::atomic<int64_t> virtual_now_ns{default_clock_ns};
// Elapsed virtual time: moved by advances and forward settings of the wall
// clock, never back; a step of the wall clock alone leaves it.
std::atomic<int64_t> virtual_monotonic_ns{0};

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

// A frozen file system: every mutating operation waits until the thaw.
std::mutex freeze_mutex;
std::condition_variable thawed;
bool frozen = false;
int frozen_waiters = 0;

void wait_while_frozen(void)
{
    std::unique_lock<std::mutex> hold(freeze_mutex);
    ++frozen_waiters;
    thawed.wait(hold, [] { return !frozen; });
    --frozen_waiters;
}

// Count one mutating operation; false when power is gone.
bool admit_mutation(void)
{
    wait_while_frozen();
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

bool truncates(const char *mode) { return mode[0] == 'w'; }

// What a power cut keeps of a file written since sim_reset: the contents it
// had when it was last synced (or when this run first opened it for
// writing), whatever has been written since. Names (creations, renames)
// are kept as they are, as a journalling file system keeps them in order;
// so a file created and renamed but never synced survives as 0 bytes.
struct durable_file {
    std::filesystem::path path; // where it lies now (follows renames)
    std::string durable;        // contents a cut goes back to
    bool changed = false;       // written since that point
};
std::mutex durable_mutex;
std::vector<durable_file> durable_files; // index = plat_file::tag

std::string contents_of(const std::filesystem::path &path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path full_path(const char *path)
{
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    return error ? std::filesystem::path(path) : full.lexically_normal();
}

durable_file *durable_file_at(const std::filesystem::path &path)
{
    for (durable_file &file : durable_files)
        if (!file.path.empty() && file.path == path)
            return &file;
    return nullptr;
}

// Called before the open itself, which may truncate.
int track_open_for_writing(const char *path, const char *mode)
{
    std::lock_guard<std::mutex> hold(durable_mutex);
    std::filesystem::path full = full_path(path);
    durable_file *known = durable_file_at(full);
    if (!known) {
        durable_files.push_back(durable_file{full, contents_of(full), false});
        known = &durable_files.back();
    }
    if (truncates(mode))
        known->changed = true;
    return static_cast<int>(known - durable_files.data());
}

void track_write(const plat_file *file)
{
    std::lock_guard<std::mutex> hold(durable_mutex);
    if (file->tag >= 0 && static_cast<size_t>(file->tag) < durable_files.size())
        durable_files[file->tag].changed = true;
}

void track_sync(const plat_file *file)
{
    std::lock_guard<std::mutex> hold(durable_mutex);
    if (file->tag < 0 || static_cast<size_t>(file->tag) >= durable_files.size())
        return;
    durable_file &known = durable_files[file->tag];
    known.durable = contents_of(known.path);
    known.changed = false;
}

void track_rename(const char *from, const char *to)
{
    std::lock_guard<std::mutex> hold(durable_mutex);
    std::filesystem::path target = full_path(to);
    if (durable_file *replaced = durable_file_at(target))
        replaced->path.clear();
    if (durable_file *moved = durable_file_at(full_path(from)))
        moved->path = target;
}

// Power comes back: every file written since its last sync loses what was
// written; then the record starts afresh.
void restore_power(bool cut)
{
    std::lock_guard<std::mutex> hold(durable_mutex);
    for (const durable_file &file : durable_files) {
        if (!cut || file.path.empty() || !file.changed)
            continue;
        std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
        out.write(file.durable.data(), static_cast<std::streamsize>(file.durable.size()));
    }
    durable_files.clear();
}

} // namespace

void sim_reset(void)
{
    sim_files_freeze(false);
    restore_power(with_faults([](sim_faults &f) { return f.power_cut_ops_left == 0; }));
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

// ----- files: the shared streams (stdio_files.cpp), unbuffered, behind
// the fault checks: power cut, capacity, refused creation -----

plat_file *plat_fopen(const char *path, const char *mode)
{
    if (path && mode && opens_for_writing(mode)) {
        if (creates_refused()) {
            set_last_error(EACCES);
            return nullptr;
        }
        if (!admit_mutation()) {
            set_last_error(EIO);
            return nullptr;
        }
    }
    bool writing = path && mode && opens_for_writing(mode);
    int tag = writing ? track_open_for_writing(path, mode) : -1;
    int error = 0;
    // Unbuffered, so what is on disk is exactly what has been written.
    plat_file *file = plat_stdio::open(path, mode, true, &error);
    if (!file) {
        set_last_error(error);
        return nullptr;
    }
    file->tag = tag;
    return file;
}

size_t plat_fwrite(const void *buffer, size_t bytes, plat_file *file)
{
    if (!file)
        return 0;
    if (!admit_mutation()) {
        file->failed = true;
        set_last_error(EIO);
        return 0;
    }
    size_t allowed = admit_bytes(bytes);
    track_write(file);
    size_t written = allowed ? plat_stdio::write(buffer, allowed, file) : 0;
    if (written < bytes) {
        file->failed = true;
        set_last_error(ENOSPC);
    }
    return written;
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
    int error = 0;
    int result = plat_stdio::rename(from, to, &error);
    if (result != 0)
        set_last_error(error);
    else
        track_rename(from, to);
    return result;
}

int plat_fsync(plat_file *file)
{
    if (!file) {
        set_last_error(EINVAL);
        return -1;
    }
    if (!admit_mutation()) {
        set_last_error(EIO);
        return -1;
    }
    // The simulation keeps durability itself; a real sync would only make
    // the tests that cut power at every step slow.
    if (plat_fflush(file) != 0) {
        set_last_error(EIO);
        return -1;
    }
    track_sync(file);
    return 0;
}

// Names are kept in order at a cut (see durable_file), so this only counts
// as a step after which power can fail.
int plat_sync_directory(const char *path)
{
    if (!path) {
        set_last_error(EINVAL);
        return -1;
    }
    if (!admit_mutation()) {
        set_last_error(EIO);
        return -1;
    }
    return 0;
}

void plat_sleep_ms(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms < 0 ? 0 : ms)); }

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

void sim_files_freeze(bool freeze)
{
    std::lock_guard<std::mutex> hold(freeze_mutex);
    frozen = freeze;
    thawed.notify_all();
}

int sim_files_frozen_waiters(void)
{
    std::lock_guard<std::mutex> hold(freeze_mutex);
    return frozen_waiters;
}

// ----- virtual wall clock -----

void sim_clock_set_ns(int64_t ns)
{
    int64_t before = virtual_now_ns.exchange(ns);
    if (ns > before)
        virtual_monotonic_ns += ns - before;
}
void sim_clock_step_ns(int64_t ns) { virtual_now_ns += ns; }
int64_t sim_clock_now_ns(void) { return virtual_now_ns; }
void sim_clock_advance_ns(int64_t ns)
{
    std::lock_guard<std::mutex> hold(timer_mutex);
    int64_t now = virtual_now_ns.load() + ns;
    virtual_now_ns = now;
    if (ns > 0)
        virtual_monotonic_ns += ns;
    expire_due_timers(now);
}

int64_t plat_monotonic_ns(void) { return virtual_monotonic_ns.load(); }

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

// The simulated module is linked into its tests: there is no library to pin.
void plat_module_pin(void) {}
void plat_module_unpin(void) {}
bool plat_threads_outlive_exit(void) { return true; }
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
int sim_sem_waiters(plat_sem *sem) { return sem_waiters(sem); }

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
