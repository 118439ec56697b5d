// SPDX-License-Identifier: Apache-2.0
// plc_cycle.cpp - the cycle thread, its timer, the tick and the time source.
//
// The cycle thread waits on PLC_timer, stamps __CURRENT_TIME and runs one
// cycle per expiry. A failed wait (stopPLC closed the timer) sets
// PLC_shutdown and is followed by exactly one final cycle, then the thread
// ends. __tick, __CURRENT_TIME and PLC_shutdown are written only here, on
// the cycle thread, and read by host threads, hence the relaxed atomics and
// the sequence counter around the two words of __CURRENT_TIME.
#include <atomic>
#include <cstdio>

#include "plc_module.h"
#include "platform/platform.h"
#include "runtime/plc_internal.h"
#include "runtime/relaxed.h"

namespace {

// Even while __CURRENT_TIME is stable, odd while a stamp is being written.
std::atomic<uint32_t> current_time_sequence{0};

std::atomic<plc_cycle_observer_fn> cycle_observer{nullptr};

thread_local bool is_cycle_thread = false;

constexpr int64_t ns_per_100ns = 100;
constexpr uint64_t ns_per_ms = 1000000;

// Sequence-counter stamp. Fence-free form: the data words are written with
// release and read with acquire, so a reader that sees any word of a new
// stamp also sees the odd count that announced it and retries.
void store_current_time(const PLC_TIME &stamp)
{
    uint32_t sequence = current_time_sequence.load(std::memory_order_relaxed);
    current_time_sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(__CURRENT_TIME.sec).store(stamp.sec, std::memory_order_release);
    std::atomic_ref<int32_t>(__CURRENT_TIME.nsec).store(stamp.nsec, std::memory_order_release);
    current_time_sequence.store(sequence + 2, std::memory_order_release);
}

} // namespace

PLC_TIME plc_current_time_snapshot(void)
{
    for (;;) {
        uint32_t before = current_time_sequence.load(std::memory_order_acquire);
        PLC_TIME stamp;
        stamp.sec = std::atomic_ref<int32_t>(__CURRENT_TIME.sec).load(std::memory_order_acquire);
        stamp.nsec = std::atomic_ref<int32_t>(__CURRENT_TIME.nsec).load(std::memory_order_acquire);
        uint32_t after = current_time_sequence.load(std::memory_order_relaxed);
        if ((before & 1u) == 0 && before == after)
            return stamp;
    }
}

bool plc_on_cycle_thread(void) { return is_cycle_thread; }

bool plc_arm_cycle_timer(uint64_t next, uint64_t period)
{
    // Below 100 ns, or negative when read signed, the first expiry is due at once.
    int64_t signed_next = static_cast<int64_t>(next);
    int64_t first_due_100ns = signed_next < ns_per_100ns ? 0 : signed_next / ns_per_100ns;
    // Whole milliseconds, at least 1; counts beyond a signed 32-bit value
    // (about 24.8 days) are held at its maximum.
    uint64_t period_ms = period < ns_per_ms ? 1 : period / ns_per_ms;
    if (period_ms > static_cast<uint64_t>(INT32_MAX))
        period_ms = static_cast<uint64_t>(INT32_MAX);
    return plat_timer_arm(relaxed_load(PLC_timer), first_due_100ns, static_cast<int32_t>(period_ms));
}

void plc_report_arming_failure(void)
{
    std::printf("SetWaitableTimer failed (%d)\n", plat_last_error());
    std::fflush(stdout);
}

void plc_set_cycle_observer(plc_cycle_observer_fn observer) { cycle_observer.store(observer, std::memory_order_release); }

extern "C" {

PLC_API uint32_t __tick = 0;
PLC_API PLC_TIME __CURRENT_TIME = {0, 0};
PLC_API int32_t PLC_shutdown = 0;
PLC_API PLC_TIMEB timetmp = {0, 0, 0, 0};

PLC_API void PLC_GetTime(PLC_TIME *now)
{
    int32_t seconds;
    uint16_t milliseconds;
    plat_time_of_day(&seconds, &milliseconds);
    // timetmp only records the latest reading; nobody reads it back. Every
    // logging thread comes through here, so it is written only when the
    // reading has changed: within one millisecond the threads then share
    // its cache line instead of taking it from one another.
    if (relaxed_load(timetmp.millitm) != milliseconds || relaxed_load(timetmp.time) != seconds) {
        relaxed_store(timetmp.time, seconds);
        relaxed_store(timetmp.millitm, milliseconds);
    }
    if (!now)
        return;
    now->sec = seconds;
    now->nsec = static_cast<int32_t>(milliseconds) * 1000000;
}

PLC_API void PLC_SetTimer(uint64_t next, uint64_t period)
{
    if (!plc_arm_cycle_timer(next, period))
        plc_report_arming_failure();
}

PLC_API void PLC_timer_notify(void)
{
    PLC_TIME stamp;
    PLC_GetTime(&stamp);
    store_current_time(stamp);
    __run();
}

PLC_API uint32_t PlcLoop(void *)
{
    // The thread is the cycle thread for as long as it runs the loop.
    struct CycleThreadMark {
        CycleThreadMark() { is_cycle_thread = true; }
        ~CycleThreadMark() { is_cycle_thread = false; }
    } mark;
    relaxed_store(PLC_shutdown, 0);
    for (;;) {
        if (!plat_timer_wait(relaxed_load(PLC_timer)))
            relaxed_store(PLC_shutdown, 1);
        // Every wait, failed or not, is followed by one cycle: a failed
        // wait by the final cycle, whose retain save PLC_shutdown forces.
        PLC_timer_notify();
        int32_t shutdown = relaxed_load(PLC_shutdown);
        if (shutdown != 0)
            return static_cast<uint32_t>(shutdown);
    }
}

PLC_API void __run(void)
{
    uint32_t tick = relaxed_load(__tick) + 1;
    uint32_t wrap = relaxed_load(greatest_tick_count__);
    if (wrap != 0)
        tick %= wrap;
    relaxed_store(__tick, tick);
    __retrieve_py_ext();
    config_run__(tick);
    __publish_debug();
    __publish_py_ext();
    plc_cycle_observer_fn observer = cycle_observer.load(std::memory_order_acquire);
    if (observer)
        observer(tick);
}

} // extern "C"
