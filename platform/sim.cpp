// sim.cpp - the simulated platform for tests (placeholder)
#include "platform/platform.h"

#include <cstdio>
#include <mutex>

// Lock: a plain mutex; held only for a compare and a store.
struct plat_lock {
    std::mutex mutex;
};
plat_lock *plat_lock_create(void) { return new plat_lock; }
void plat_lock_enter(plat_lock *lock) { if (lock) lock->mutex.lock(); }
void plat_lock_leave(plat_lock *lock) { if (lock) lock->mutex.unlock(); }
void plat_lock_delete(plat_lock *lock) { delete lock; }

// Files: buffered standard streams.
struct plat_file {
    std::FILE *stream;
};
plat_file *plat_fopen(const char *path, const char *mode)
{
    std::FILE *f = std::fopen(path, mode);
    return f ? new plat_file{f} : nullptr;
}
size_t plat_fread(void *buffer, size_t bytes, plat_file *file) { return file ? std::fread(buffer, 1, bytes, file->stream) : 0; }
size_t plat_fwrite(const void *buffer, size_t bytes, plat_file *file) { return file ? std::fwrite(buffer, 1, bytes, file->stream) : 0; }
int plat_fseek(plat_file *file, long offset, int whence) { return file ? std::fseek(file->stream, offset, whence == PLAT_SEEK_END ? SEEK_END : SEEK_SET) : -1; }
void plat_rewind(plat_file *file) { if (file) std::rewind(file->stream); }
int plat_feof(plat_file *file) { return file ? std::feof(file->stream) : 1; }
int plat_ferror(plat_file *file) { return file ? std::ferror(file->stream) : 1; }
int plat_fflush(plat_file *file) { return file ? std::fflush(file->stream) : -1; }
int plat_fclose(plat_file *file)
{
    if (!file)
        return -1;
    int rc = std::fclose(file->stream);
    delete file;
    return rc;
}
int plat_rename(const char *from, const char *to) { return std::rename(from, to); }

#include <atomic>
namespace {
constexpr int64_t default_clock_ns = 1700000000LL * 1000000000LL;
std::atomic<int64_t> virtual_now_ns{default_clock_ns};
}
void sim_reset(void) { virtual_now_ns = default_clock_ns; }
void sim_clock_set_ns(int64_t ns) { virtual_now_ns = ns; }
int64_t sim_clock_now_ns(void) { return virtual_now_ns; }
void sim_clock_advance_ns(int64_t ns) { virtual_now_ns += ns; }
void plat_time_of_day(int32_t *seconds, uint16_t *milliseconds)
{
    int64_t now = virtual_now_ns.load();
    int64_t s = now >= 0 ? now / 1000000000 : -((-now + 999999999) / 1000000000);
    *seconds = static_cast<int32_t>(s);
    *milliseconds = static_cast<uint16_t>((now - s * 1000000000) / 1000000);
}
#include "platform/sim_control.h"
sim_arming sim_timer_arming(plat_timer *) { return sim_arming{}; }
int64_t sim_timer_next_due_ns(plat_timer *) { return INT64_MAX; }
void sim_timer_fire(plat_timer *) {}
int sim_timer_waiters(plat_timer *) { return 0; }
bool sim_timer_fire_and_settle(plat_timer *, int) { return false; }
void sim_fail_sem_create(int, int) {}
void sim_fail_timer_create(int) {}
void sim_fail_timer_arm(int) {}
void sim_fail_thread_create(int) {}
int sim_timer_resolution_requests(void) { return 0; }
void sim_files_power_cut_after(long) {}
long sim_files_mutations(void) { return 0; }
void sim_files_capacity(long) {}
void sim_files_refuse_create(bool) {}
plat_sem *plat_sem_create(int) { return nullptr; }
bool plat_sem_take(plat_sem *, bool) { return false; }
void plat_sem_release(plat_sem *) {}
void plat_sem_close(plat_sem *) {}
plat_timer *plat_timer_create(void) { return nullptr; }
bool plat_timer_arm(plat_timer *, int64_t, int32_t) { return false; }
bool plat_timer_wait(plat_timer *) { return false; }
void plat_timer_close(plat_timer *) {}
plat_thread *plat_thread_create(plat_thread_fn, void *) { return nullptr; }
void plat_thread_join(plat_thread *) {}
void plat_thread_close(plat_thread *) {}
int plat_last_error(void) { return 0; }
void plat_request_1ms_timer_resolution(void) {}
