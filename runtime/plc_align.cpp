// SPDX-License-Identifier: Apache-2.0
// plc_align.cpp - alignment of the cycle to an external periodic event.
//
// The caller reports each occurrence of the event with align_tick. Negative
// arguments calibrate: the mean event period is measured from the first
// calibration call to the first alignment call. Every alignment call then
// re-arms the cycle timer so that a whole number of cycles fits one event
// period (or one cycle spans a whole number of event periods) and a cycle
// starts at the chosen percentage of the period before the event. All
// arithmetic is integer nanoseconds. Calls must not overlap; the state record
// below belongs to the one caller at a time and survives stopPLC and
// startPLC.
#include "plc_module.h"
#include "runtime/plc_internal.h"
#include "runtime/relaxed.h"

namespace {

constexpr int32_t not_calibrated = -1;
constexpr int32_t calibrated = -2;
constexpr int64_t ns_per_second = 1000000000;

// Everything the alignment remembers between calls; its initial value is
// the state at load, so a reset is one assignment.
struct align_state {
    int32_t calibration_count = not_calibrated; // k >= 0 while calibrating
    PLC_TIME cal_begin = {0, 0};
    int64_t Tsync = 0;    // mean event period, ns
    int32_t Nticks = 0;   // base periods per event period
    int64_t FreqCorr = 0; // see end_calibration
    uint32_t last_tick = 0; // tick of the latest alignment faster than a cycle
};

align_state state;

// Difference of two 32-bit fields with wrap-around, like the cycle's own
// arithmetic, without signed overflow.
int32_t wrapping_difference(int32_t later, int32_t earlier)
{
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

// Ends a calibration of k + 1 event periods. false when the measurement is
// unusable (a mean period of 0 or less: all calls in one millisecond of the
// time source, or the wall clock set back; or a period whose count of base
// periods does not fit Nticks): the previous results are kept, but the
// caller returns to the not-calibrated state without touching the timer.
bool end_calibration(int32_t k, uint64_t base_period)
{
    PLC_TIME now;
    PLC_GetTime(&now);
    int64_t elapsed = static_cast<int64_t>(wrapping_difference(now.sec, state.cal_begin.sec)) * ns_per_second +
                      static_cast<int64_t>(wrapping_difference(now.nsec, state.cal_begin.nsec));
    int64_t period = elapsed / (static_cast<int64_t>(k) + 1);
    if (period <= 0 || base_period == 0)
        return false;
    uint64_t ticks = static_cast<uint64_t>(period) / base_period;
    if (ticks > static_cast<uint64_t>(INT32_MAX))
        return false;

    state.Tsync = period;
    state.Nticks = static_cast<int32_t>(ticks);
    if (state.Nticks > 0) {
        // Tsync = Nticks base periods + FreqCorr.
        state.FreqCorr = static_cast<int64_t>(static_cast<uint64_t>(state.Tsync) % base_period);
    } else {
        // base period + FreqCorr = the smallest multiple of Tsync above it.
        state.FreqCorr = state.Tsync - static_cast<int64_t>(base_period % static_cast<uint64_t>(state.Tsync));
    }
    return true;
}

// Hands the timer its new schedule, counted from the start of the latest
// cycle. A non-positive period only comes from a percentage far outside the
// period; the running schedule is then kept rather than handing the timer a
// period of weeks (the unsigned reading of a negative count).
void rearm(int64_t target_interval, int64_t phase, int64_t period)
{
    if (period <= 0)
        return;
    // A timer that a stop has closed (or none at all before the first
    // start) is left alone: arming it would only print a failure that is
    // none. The stop can still close it between the check and the arming,
    // so a refusal is reported only if the timer is still open after it.
    if (plc_cycle_timer_closed())
        return;
    if (!plc_arm_cycle_timer(static_cast<uint64_t>(target_interval - phase), static_cast<uint64_t>(period)) &&
        !plc_cycle_timer_closed())
        plc_report_arming_failure();
}

void align_step(int align_ratio, int64_t base_period)
{
    PLC_TIME now;
    PLC_GetTime(&now);
    // Both words from one and the same cycle's stamp.
    PLC_TIME cycle_start = plc_current_time_snapshot();
    uint32_t seconds = static_cast<uint32_t>(wrapping_difference(now.sec, cycle_start.sec));
    uint32_t nanos = static_cast<uint32_t>(wrapping_difference(now.nsec, cycle_start.nsec));
    // Time since the latest cycle began: a signed 32-bit count of ns (about
    // +-2.1 s), computed with wrap-around.
    int64_t phase = static_cast<int32_t>(seconds * static_cast<uint32_t>(ns_per_second) + nanos);

    if (state.Nticks > 0) {
        int64_t base = state.FreqCorr / state.Nticks + base_period;
        int64_t offset =
            static_cast<int64_t>(static_cast<uint64_t>(align_ratio) * static_cast<uint64_t>(base) / 100u);
        // The phase error and the frequency correction are spread over the
        // Nticks cycles up to the next event.
        int64_t target_interval = (phase - offset + state.FreqCorr) / state.Nticks + base_period;
        rearm(target_interval, phase, state.Nticks == 1 ? base : target_interval);
        return;
    }

    // The event is faster than the base period: at most one alignment per
    // cycle. Equality rather than order, so a wrapped __tick still aligns.
    uint32_t tick = relaxed_load(__tick);
    if (tick == state.last_tick)
        return;
    state.last_tick = tick;
    int64_t base = state.FreqCorr + base_period;
    // Wrapping product, so an absurd period cannot overflow into a fault.
    int64_t taken_off = static_cast<int64_t>(static_cast<uint64_t>(align_ratio) * static_cast<uint64_t>(state.Tsync));
    int64_t target_interval = base + phase + taken_off / -100;
    rearm(target_interval, phase, target_interval);
}

} // namespace

void plc_align_reset(void)
{
    state = align_state{};
}

extern "C" {

PLC_API void align_tick(int align_ratio)
{
    if (align_ratio < 0) {
        if (state.calibration_count == calibrated)
            state.calibration_count = not_calibrated;
        if (state.calibration_count == not_calibrated) {
            PLC_GetTime(&state.cal_begin);
            state.calibration_count = 0;
        } else if (state.calibration_count < INT32_MAX) {
            ++state.calibration_count;
        }
        return;
    }

    if (state.calibration_count == not_calibrated)
        return;
    uint64_t base_period = relaxed_load(common_ticktime__);
    if (state.calibration_count >= 0) {
        if (!end_calibration(state.calibration_count, base_period)) {
            state.calibration_count = not_calibrated;
            return;
        }
        state.calibration_count = calibrated;
    }
    align_step(align_ratio, static_cast<int64_t>(base_period));
}

} // extern "C"
