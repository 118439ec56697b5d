// SPDX-License-Identifier: Apache-2.0
// plc_retain_saver.cpp - the retain save's second half: the hand-over of
// finished file images from the cycle thread and the module's saver thread
// that makes each one durable on disk.
//
// Hand-over: three image slots, allocated before the cycle thread starts.
// The cycle builds an image in its own slot and swaps it into the "ready"
// word with one atomic exchange, getting the previous ready slot back for
// the next image; the saver swaps its finished slot for the ready one. The
// newest image wins (one that the saver has not taken yet is replaced), and
// neither side ever waits for the other. A binary semaphore wakes the saver.
//
// Writing one image (write_image), in this order, so that whenever the
// primary may be incomplete a complete and durable backup exists:
//   1. "retain_buffer_file.tmp" is written in one write and synced;
//   2. the primary, when known complete, is renamed to the backup name;
//   3. the temporary file is renamed to the primary name;
//   4. the directory is synced (POSIX; Win32 renames are written through).
// A failed step is logged; a primary that cannot be put in place is also
// reported on stderr with the message the save has always used.
//
// The final save. stopPLC waits up to 2 s for it; when the storage does not
// answer in that time it logs "RETAIN save failed: final save still pending
// after 2 s" and returns, and the saver logs "RETAIN final save landed" or
// "RETAIN final save failed" once it is done. A final save that fails within the
// wait is logged "RETAIN final save failed" as well. These messages are
// level 1 and never folded into a repeat count: a host learns from them
// whether the last state reached the disk.
//
// Without a saver thread (the retain functions driven directly, or a saver
// that could not be created) the cycle side writes the image itself; the
// running/inline_busy pair keeps the two from ever writing at once.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plc_module.h"
#include "platform/platform.h"
#include "runtime/plc_retain_internal.h"

namespace {

constexpr char temporary_file[] = "retain_buffer_file.tmp";
constexpr uint32_t slot_count = 3;
constexpr uint32_t fresh_bit = 0x100u; // in `ready`: not yet taken by the saver
constexpr uint32_t slot_mask = 0xFFu;
// How long stopPLC waits for the final save before it reports it pending.
constexpr int32_t final_save_wait_ms = 2000;
constexpr uint32_t failure_level = 1;
enum : uint32_t { final_running, final_waited, final_pending, final_done };

struct image_slots {
    uint8_t *block = nullptr; // slot_count images of `capacity` bytes
    uint32_t capacity = 0;
    uint32_t size[slot_count] = {};
    uint32_t building = 0; // the cycle's slot
    uint32_t writing = 1;  // the saver's slot
};

// Shared between the cycle side, the saver and the host's start and stop.
struct saver_link {
    plat_thread *thread = nullptr;
    plat_sem *wake = nullptr;
    std::atomic<uint32_t> ready{2};
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};     // images go to the saver
    std::atomic<bool> inline_busy{false}; // the cycle side is writing one itself
    std::atomic<bool> finished{false};    // the saver thread has returned
    std::atomic<plat_thread *> self{nullptr}; // `thread`, for the saver itself
    // The final save's course: running until stop, then waited for by the
    // stop, then either finished within the wait or reported pending.
    std::atomic<uint32_t> final_save{final_running};
    bool last_write_ok = true; // the saver's latest image reached the disk
};

image_slots slots;
saver_link saver;
// Whether the file now under the primary name is known complete (checked at
// start or written by a finished save). Touched only by whoever writes.
bool primary_complete = false;

uint8_t *slot_bytes(uint32_t slot) { return slots.block + static_cast<size_t>(slot) * slots.capacity; }

// A failure that repeats is logged the first time, then at most once a
// minute with its count, so that it cannot push earlier messages out of
// the ring. Touched only by whoever writes (the saver, or the cycle side
// when no saver runs).
struct repeat_filter {
    char last[96] = "";
    uint32_t unlogged = 0;   // repeats of `last` since it was last logged
    int64_t logged_at_ns = 0;
};
constexpr int64_t repeat_interval_ns = 60LL * 1000000000LL;
repeat_filter repeats;

void log_text(const char *text, int length)
{
    if (length > 0)
        LogMessage(failure_level, text, static_cast<uint32_t>(length) + 1);
}

void log_throttled(const char *message)
{
    int64_t now = plat_monotonic_ns();
    if (std::strcmp(message, repeats.last) != 0) {
        std::snprintf(repeats.last, sizeof repeats.last, "%s", message);
        repeats.unlogged = 0;
        repeats.logged_at_ns = now;
        log_text(message, static_cast<int>(std::strlen(message)));
        return;
    }
    ++repeats.unlogged;
    if (now - repeats.logged_at_ns < repeat_interval_ns)
        return;
    char text[128];
    log_text(text, std::snprintf(text, sizeof text, "%s (repeated %u times)", message, repeats.unlogged));
    repeats.unlogged = 0;
    repeats.logged_at_ns = now;
}

// "RETAIN save failed: <step> (error <code>)", the code left out when the
// platform gave none.
void log_failure(const char *step, int error)
{
    char message[96];
    int length = error != 0 ? std::snprintf(message, sizeof message, "RETAIN save failed: %s (error %d)", step, error)
                            : std::snprintf(message, sizeof message, "RETAIN save failed: %s", step);
    if (length > 0)
        log_throttled(message);
}

// ----- where the files go -----
//
// The files are named relative to the working directory, which startPLC
// finds as `directory`. When that directory is no longer at its path
// (removed, or renamed away) it is logged once; the saves then go to a
// directory found at the path again (re-created), or else stay in the
// working directory (a renamed one keeps its files).
enum class file_place { working, path, left };
struct file_names {
    char directory[4096] = ""; // absolute; empty: not known, names relative
    // working: the working directory is at `directory` (relative names);
    // path: another directory is at `directory` (names under it);
    // left: none is (relative names: the working directory, if any).
    file_place place = file_place::working;
    char primary[4096 + 32] = "retain_buffer_file";
    char backup[4096 + 32] = "retain_buffer_file.bak";
    char temporary[4096 + 32] = "retain_buffer_file.tmp";
};
file_names names;

void name_files(const char *prefix)
{
    std::snprintf(names.primary, sizeof names.primary, "%s%s", prefix, rb_file);
    std::snprintf(names.backup, sizeof names.backup, "%s%s", prefix, rb_file_bckp);
    std::snprintf(names.temporary, sizeof names.temporary, "%s%s", prefix, temporary_file);
}

// Before each image: where it goes, and whether that changed.
void follow_directory(void)
{
    if (names.directory[0] == '\0')
        return;
    bool working = false;
    bool found = plat_directory_at(names.directory, &working);
    file_place place = working ? file_place::working : found ? file_place::path : file_place::left;
    if (place == names.place)
        return;
    if (names.place == file_place::working) {
        char text[4096 + 64];
        log_text(text, std::snprintf(text, sizeof text, "RETAIN directory no longer reachable: %s", names.directory));
    }
    names.place = place;
    char prefix[4096 + 2];
    std::snprintf(prefix, sizeof prefix, "%s/", names.directory);
    name_files(place == file_place::path ? prefix : "");
    // Nothing is known yet of a primary at the new place.
    primary_complete = false;
}

void log_final(const char *message)
{
    char text[64];
    log_text(text, std::snprintf(text, sizeof text, "RETAIN final save %s", message));
}

// The stderr line of a primary that cannot be created, throttled as the
// log's copy is: the first of a run of failures as it has always read,
// then at most one a minute with the count (a read-only file system would
// otherwise print one every save, tens of thousands a day). A save that
// succeeds ends the run.
struct stderr_repeats {
    bool printed = false;
    uint32_t unprinted = 0;
    int64_t printed_at_ns = 0;
};
stderr_repeats not_created;

void report_primary_not_created(void)
{
    int64_t now = plat_monotonic_ns();
    if (!not_created.printed) {
        std::fprintf(stderr, "Failed to create retain file : %s\n", names.primary);
        not_created = {true, 0, now};
    } else {
        ++not_created.unprinted;
        if (now - not_created.printed_at_ns < repeat_interval_ns)
            return;
        std::fprintf(stderr, "Failed to create retain file : %s (repeated %u times)\n", names.primary,
                     not_created.unprinted);
        not_created.unprinted = 0;
        not_created.printed_at_ns = now;
    }
    std::fflush(stderr);
}

// Steps 1: the whole image durable under the temporary name.
bool write_temporary(const uint8_t *image, uint32_t size)
{
    plat_file *file = plat_fopen(names.temporary, "wb");
    if (!file) {
        report_primary_not_created();
        log_failure("cannot create retain_buffer_file.tmp", plat_last_error());
        return false;
    }
    bool written = plat_fwrite(image, size, file) == size && !plat_ferror(file);
    if (!written)
        log_failure("cannot write retain_buffer_file.tmp", plat_last_error());
    bool synced = written && plat_fsync(file) == 0;
    if (written && !synced)
        log_failure("cannot sync retain_buffer_file.tmp", plat_last_error());
    bool closed = plat_fclose(file) == 0;
    if (synced && !closed)
        log_failure("cannot close retain_buffer_file.tmp", plat_last_error());
    return synced && closed;
}

// Steps 2 to 4; true when the new file is in place.
bool move_into_place(void)
{
    bool moved = false;
    if (primary_complete) {
        moved = plat_rename(names.primary, names.backup) == 0;
        if (!moved)
            log_failure("cannot replace retain_buffer_file.bak", plat_last_error());
    }
    // Whether or not the backup moved, the new file replaces the primary in
    // one step, and it is complete and durable already.
    if (plat_rename(names.temporary, names.primary) != 0) {
        report_primary_not_created();
        log_failure("cannot rename retain_buffer_file.tmp", plat_last_error());
        primary_complete = primary_complete && !moved; // a primary not moved away is still there
        return false;
    }
    primary_complete = true;
    if (plat_sync_directory(names.primary) != 0) {
        log_failure("cannot sync the retain directory", plat_last_error());
        return false;
    }
    return true;
}

bool write_image(uint32_t slot)
{
    follow_directory();
    bool written = write_temporary(slot_bytes(slot), slots.size[slot]) && move_into_place();
    if (written)
        not_created = stderr_repeats{};
    return written;
}

// The newest image not yet written, swapped for the saver's finished slot.
bool take_newest(void)
{
    if ((saver.ready.load(std::memory_order_acquire) & fresh_bit) == 0)
        return false;
    uint32_t previous = saver.ready.exchange(slots.writing, std::memory_order_acq_rel);
    slots.writing = previous & slot_mask;
    return true;
}

uint32_t saver_main(void *)
{
    for (;;) {
        bool stopping = saver.stop.load(std::memory_order_acquire);
        if (take_newest()) {
            saver.last_write_ok = write_image(slots.writing);
            continue;
        }
        if (stopping || !plat_sem_take(saver.wake, true))
            break;
    }
    saver.running.store(false, std::memory_order_seq_cst);
    bool ok = saver.last_write_ok;
    saver.finished.store(true, std::memory_order_release);
    // The stop gave up waiting: say how the final save ended, and let go of
    // this thread, which perhaps no start will ever join (the host may have
    // unloaded the library, which stays mapped for this thread). A later
    // join of the closed handle returns at once.
    if (saver.final_save.exchange(final_done, std::memory_order_acq_rel) == final_pending) {
        log_final(ok ? "landed" : "failed");
        plat_thread_close(saver.self.load(std::memory_order_acquire));
    }
    return 0;
}

void forget_saver(void)
{
    plat_thread_close(saver.thread);
    plat_sem_close(saver.wake);
    saver.thread = nullptr;
    saver.wake = nullptr;
}

} // namespace

bool retain_images_prepare(uint32_t capacity)
{
    retain_saver_join_pending();
    retain_images_release();
    // This start's directory; a start whose directory cannot be told keeps
    // the plain relative names.
    names = file_names{};
    if (!plat_working_directory(names.directory, sizeof names.directory))
        names.directory[0] = '\0';
    if (capacity == 0)
        return true;
    slots.block = static_cast<uint8_t *>(std::calloc(slot_count, capacity));
    if (!slots.block)
        return false;
    slots.capacity = capacity;
    return true;
}

void retain_images_release(void)
{
    if (saver.thread)
        return; // a pending final save still writes from its slot
    std::free(slots.block);
    slots = image_slots{};
    saver.ready.store(2, std::memory_order_relaxed);
}

uint8_t *retain_image_for_building(uint32_t *capacity)
{
    *capacity = slots.capacity;
    return slots.block ? slot_bytes(slots.building) : nullptr;
}

void retain_image_hand_over(uint32_t size)
{
    slots.size[slots.building] = size;
    if (!saver.running.load(std::memory_order_seq_cst)) {
        saver.inline_busy.store(true, std::memory_order_seq_cst);
        if (!saver.running.load(std::memory_order_seq_cst)) {
            write_image(slots.building);
            saver.inline_busy.store(false, std::memory_order_release);
            return;
        }
        saver.inline_busy.store(false, std::memory_order_release);
    }
    uint32_t previous = saver.ready.exchange(slots.building | fresh_bit, std::memory_order_acq_rel);
    slots.building = previous & slot_mask;
    plat_sem_release(saver.wake);
}

void retain_primary_known_complete(bool complete) { primary_complete = complete; }

void retain_saver_start(void)
{
    retain_saver_join_pending();
    if (!slots.block)
        return; // nothing is retained
    saver.stop.store(false, std::memory_order_relaxed);
    saver.finished.store(false, std::memory_order_relaxed);
    saver.final_save.store(final_running, std::memory_order_relaxed);
    saver.last_write_ok = true;
    saver.wake = plat_sem_create(0);
    if (!saver.wake) {
        log_failure("no retain saver, saves are written by the cycle", plat_last_error());
        return;
    }
    saver.running.store(true, std::memory_order_seq_cst);
    // An image the cycle started writing itself before this is finished
    // first; it is the only moment the host waits here.
    while (saver.inline_busy.load(std::memory_order_seq_cst))
        plat_sleep_ms(1);
    saver.thread = plat_thread_create(saver_main, nullptr);
    saver.self.store(saver.thread, std::memory_order_release);
    if (!saver.thread) {
        log_failure("no retain saver, saves are written by the cycle", plat_last_error());
        saver.running.store(false, std::memory_order_seq_cst);
        plat_sem_close(saver.wake);
        saver.wake = nullptr;
    }
}

bool retain_saver_stop(void)
{
    if (!saver.thread)
        return true;
    saver.final_save.store(final_waited, std::memory_order_release);
    saver.stop.store(true, std::memory_order_release);
    plat_sem_release(saver.wake);
    // Short steps first: a final save on working storage takes a few ms.
    for (int32_t waited = 0; waited < final_save_wait_ms;) {
        if (saver.finished.load(std::memory_order_acquire))
            break;
        int32_t step = waited < 50 ? 1 : 10;
        plat_sleep_ms(step);
        waited += step;
    }
    uint32_t waited = final_waited;
    if (saver.final_save.compare_exchange_strong(waited, final_pending, std::memory_order_acq_rel)) {
        // The storage does not answer (a frozen file system): the saver
        // finishes the save when it does; the next start waits for it.
        log_failure("final save still pending after 2 s", 0);
        return false;
    }
    plat_thread_join(saver.thread);
    if (!saver.last_write_ok)
        log_final("failed");
    forget_saver();
    return true;
}

bool retain_saver_pending(void) { return saver.thread != nullptr; }

void retain_saver_forget_repeats(void)
{
    repeats = repeat_filter{};
    not_created = stderr_repeats{};
}

void retain_saver_join_pending(void)
{
    if (!saver.thread)
        return;
    saver.stop.store(true, std::memory_order_release);
    plat_sem_release(saver.wake);
    plat_thread_join(saver.thread);
    forget_saver();
}
