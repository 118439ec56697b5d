// SPDX-License-Identifier: Apache-2.0
// Res0.cpp - the resource RES0: its task TASK0, the program instance
// RES0__INSTANCE0 of QUORVALIN, the program's initialisation and cycle, and
// the on-delay timer the program embeds as its step timer.
//
// The program moves LEVEL along ramps towards HIGH_LEVEL, LOW_LEVEL or zero
// in answer to three request inputs, one step per pulse of a self-restarting
// 100 ms timer, and copies LEVEL's low 16 bits to LEVEL_OUT. Its cycle is
// straight-line code over the instance's cells: every write is guarded (a
// forced cell keeps the debugger's value) and every read takes the cell as
// it stands, so the order of the steps below is part of the behaviour.
#include "application/quorvalin.h"

// ---- initialisation, produced from the cell lists ----

#define PLC_INIT_BLOCK_CELL(I, MEMBER, TYPE, INIT, RETAIN) \
    plc_cell_init(data->MEMBER, INIT, PLC_RETAIN_##RETAIN(retain));
#define QUORVALIN_INIT_VAR(NAME, TYPE, INIT) plc_cell_init(data->NAME, INIT, retain != 0);
#define QUORVALIN_INIT_BLOCK(NAME, BLOCK_TYPE) BLOCK_TYPE##_init__(&data->NAME, retain);

void TON_init__(TON *data, PLC_BOOL retain)
{
    TON_CELLS(PLC_INIT_BLOCK_CELL, _)
}

// ---- on-delay timer ----

// Timing starts on a rising edge of IN seen while idle; once START_TIME + PT
// is reached Q stays TRUE and ET stays PT while IN stays TRUE; IN FALSE
// returns the timer to idle.
void TON_body__(TON *data)
{
    constexpr PLC_TIME zero_time{0, 0};
    enum : PLC_SINT { idle = 0, timing = 1, elapsed = 2 };

    if (!PLC_GET(data->EN)) {
        PLC_SET(data->ENO, 0);
        return;
    }
    PLC_SET(data->ENO, 1);
    PLC_SET(data->SAMPLED_TIME, plc_value_load(__CURRENT_TIME));

    if (PLC_GET(data->PHASE) == idle && !PLC_GET(data->PREVIOUS_IN)) {
        if (PLC_GET(data->IN)) {
            PLC_SET(data->PHASE, timing);
            PLC_SET(data->Q, 0);
            PLC_SET(data->START_TIME, PLC_GET(data->SAMPLED_TIME));
        } else {
            PLC_SET(data->ET, zero_time);
            PLC_SET(data->Q, 0);
            PLC_SET(data->PHASE, idle);
        }
    } else if (!PLC_GET(data->IN)) {
        PLC_SET(data->ET, zero_time);
        PLC_SET(data->Q, 0);
        PLC_SET(data->PHASE, idle);
    } else if (PLC_GET(data->PHASE) == timing) {
        const PLC_TIME deadline = plc_time_add(PLC_GET(data->START_TIME), PLC_GET(data->PT));
        if (LE_TIME(1, nullptr, 2, deadline, PLC_GET(data->SAMPLED_TIME))) {
            PLC_SET(data->PHASE, elapsed);
            PLC_SET(data->Q, 1);
            PLC_SET(data->ET, PLC_GET(data->PT));
        } else {
            PLC_SET(data->ET, plc_time_sub(PLC_GET(data->SAMPLED_TIME), PLC_GET(data->START_TIME)));
        }
    }
    PLC_SET(data->PREVIOUS_IN, PLC_GET(data->IN));
}

// ---- operation nodes ----

namespace {

// A node whose result cell is forced is frozen: EN is not evaluated, its
// enable-out cell is not written and nothing is computed.

// Move or subtraction node: the value is computed only when enabled.
template <class ResultCell, class Enable, class Value>
inline void compute_node(PLC_BOOL_CELL &eno, ResultCell &out, Enable enable, Value value)
{
    if (plc_cell_forced(out))
        return;
    const bool en = enable();
    PLC_SET(eno, en);
    PLC_SET(out, en ? value() : 0);
}

// Standard-function node: the function gets EN itself and yields 0 / FALSE
// when disabled; its ENO goes to the enable-out cell.
template <class ResultCell, class Enable, class Call>
inline void function_node(PLC_BOOL_CELL &eno, ResultCell &out, Enable enable, Call call)
{
    if (plc_cell_forced(out))
        return;
    const PLC_BOOL en = enable() ? 1 : 0;
    PLC_BOOL function_eno = 0;
    const auto value = call(en, &function_eno);
    PLC_SET(eno, function_eno);
    PLC_SET(out, value);
}

// A node's target follows its result whenever the enable-out cell reads
// TRUE, forced or not.
template <class TargetCell, class ResultCell>
inline void deliver(const PLC_BOOL_CELL &eno, const ResultCell &out, TargetCell &target)
{
    if (PLC_GET(eno))
        PLC_SET(target, PLC_GET(out));
}

inline void evaluate_edge(R_TRIG &edge, const PLC_BOOL_CELL &clk)
{
    PLC_SET(edge.CLK, PLC_GET(clk));
    R_TRIG_body__(&edge);
}

inline PLC_DINT wrapping_difference(PLC_DINT a, PLC_DINT b)
{
    return static_cast<PLC_DINT>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

constexpr PLC_DINT preset_high_level = 50000;
// A build may change the rise step (PLC_PROGRAM_RISE_STEP): a second build
// of the same program whose retained layout is unchanged.
#ifndef PLC_PROGRAM_RISE_STEP
#define PLC_PROGRAM_RISE_STEP 1000
#endif
constexpr PLC_DINT preset_rise_step = PLC_PROGRAM_RISE_STEP;
constexpr PLC_DINT preset_fall_step = 1000;
constexpr PLC_DINT preset_low_level = 29000;
constexpr PLC_DINT target_ceiling = 65535;
constexpr PLC_TIME step_period{0, 100000000}; // 100 ms

void run_requests_and_latches(QUORVALIN *d)
{
    PLC_SET(d->RUN_FLAG, 1);
    evaluate_edge(d->HIGH_REQ_EDGE_A, d->HIGH_REQUEST);
    PLC_SET(d->HIGH_LATCH, !PLC_GET(d->HIGH_DONE) && (PLC_GET(d->HIGH_REQ_EDGE_A.Q) || PLC_GET(d->HIGH_LATCH)));
    evaluate_edge(d->HIGH_REQ_EDGE_B, d->HIGH_REQUEST);
    PLC_SET(d->HIGH_ACTIVE, !PLC_GET(d->HIGH_DONE) && (PLC_GET(d->HIGH_REQ_EDGE_B.Q) || PLC_GET(d->HIGH_LATCH)));
    evaluate_edge(d->LOW_REQ_EDGE, d->LOW_REQUEST);
    PLC_SET(d->LOW_LATCH, !PLC_GET(d->LOW_DONE) && (PLC_GET(d->LOW_LATCH) || PLC_GET(d->LOW_REQ_EDGE.Q)));
    evaluate_edge(d->OFF_REQ_EDGE, d->OFF_REQUEST);
    PLC_SET(d->OFF_LATCH, !PLC_GET(d->OFF_DONE) && (PLC_GET(d->OFF_REQ_EDGE.Q) || PLC_GET(d->OFF_LATCH)));
    PLC_SET(d->LOW_OFF_ACTIVE, PLC_GET(d->LOW_LATCH) || PLC_GET(d->OFF_LATCH));
}

// A move node fed by a start edge: loads one preset in the first cycle.
void load_preset(R_TRIG &edge, const PLC_BOOL_CELL &run_flag, PLC_BOOL_CELL &eno, PLC_DINT_CELL &out,
                 PLC_DINT preset, PLC_DINT_CELL &target)
{
    evaluate_edge(edge, run_flag);
    compute_node(eno, out, [&] { return PLC_GET(edge.Q) != 0; }, [&] { return preset; });
    deliver(eno, out, target);
}

void run_presets(QUORVALIN *d)
{
    load_preset(d->START_EDGE_1, d->RUN_FLAG, d->LOAD_HIGH_LEVEL_ENO, d->LOAD_HIGH_LEVEL_OUT, preset_high_level,
                d->HIGH_LEVEL);
    load_preset(d->START_EDGE_2, d->RUN_FLAG, d->LOAD_RISE_PRESET_ENO, d->LOAD_RISE_PRESET_OUT, preset_rise_step,
                d->RISE_STEP_PRESET);
    load_preset(d->START_EDGE_3, d->RUN_FLAG, d->LOAD_FALL_PRESET_ENO, d->LOAD_FALL_PRESET_OUT, preset_fall_step,
                d->FALL_STEP_PRESET);
    load_preset(d->START_EDGE_4, d->RUN_FLAG, d->LOAD_LOW_LEVEL_ENO, d->LOAD_LOW_LEVEL_OUT, preset_low_level,
                d->LOW_LEVEL);
}

void run_step_pulse(QUORVALIN *d)
{
    PLC_SET(d->STEP_TIMER.IN, !PLC_GET(d->STEP_PULSE));
    PLC_SET(d->STEP_TIMER.PT, step_period);
    TON_body__(&d->STEP_TIMER);
    PLC_SET(d->STEP_PULSE, PLC_GET(d->STEP_TIMER.Q));
}

// Lift LEVEL to LOW_LEVEL when a ramp starts below it: a comparison node
// whose result enables a move node.
void lift_to_floor(QUORVALIN *d, R_TRIG &edge, PLC_BOOL_CELL &below_eno, PLC_BOOL_CELL &below_out,
                   PLC_BOOL_CELL &lift_eno, PLC_DINT_CELL &lift_out)
{
    function_node(below_eno, below_out, [&] { return PLC_GET(edge.Q) != 0; },
                  [&](PLC_BOOL en, PLC_BOOL *eno) {
                      return LT__BOOL__DINT(en, eno, 2, PLC_GET(d->LEVEL), PLC_GET(d->LOW_LEVEL));
                  });
    compute_node(lift_eno, lift_out, [&] { return PLC_GET(below_out) != 0; },
                 [&] { return PLC_GET(d->LOW_LEVEL); });
    deliver(lift_eno, lift_out, d->LEVEL);
}

void run_high_ramp(QUORVALIN *d)
{
    PLC_SET(d->HIGH_RAMP, PLC_GET(d->HIGH_LATCH));

    evaluate_edge(d->HIGH_EDGE_1, d->HIGH_RAMP);
    compute_node(d->HIGH_SET_STEP_ENO, d->HIGH_SET_STEP_OUT, [&] { return PLC_GET(d->HIGH_EDGE_1.Q) != 0; },
                 [&] { return PLC_GET(d->RISE_STEP_PRESET); });
    deliver(d->HIGH_SET_STEP_ENO, d->HIGH_SET_STEP_OUT, d->RISE_STEP);

    evaluate_edge(d->HIGH_EDGE_2, d->HIGH_RAMP);
    compute_node(d->HIGH_SET_TARGET_ENO, d->HIGH_SET_TARGET_OUT, [&] { return PLC_GET(d->HIGH_EDGE_2.Q) != 0; },
                 [&] { return PLC_GET(d->HIGH_LEVEL); });
    deliver(d->HIGH_SET_TARGET_ENO, d->HIGH_SET_TARGET_OUT, d->TARGET);

    evaluate_edge(d->HIGH_EDGE_3, d->HIGH_RAMP);
    lift_to_floor(d, d->HIGH_EDGE_3, d->HIGH_BELOW_FLOOR_ENO, d->HIGH_BELOW_FLOOR_OUT, d->HIGH_LIFT_TO_FLOOR_ENO,
                  d->HIGH_LIFT_TO_FLOOR_OUT);

    // Keep TARGET + RISE_STEP below 65535 so LEVEL never leaves 16 bits.
    evaluate_edge(d->HIGH_EDGE_4, d->HIGH_RAMP);
    function_node(d->TARGET_SUM_ENO, d->TARGET_SUM_OUT, [&] { return PLC_GET(d->HIGH_EDGE_4.Q) != 0; },
                  [&](PLC_BOOL en, PLC_BOOL *eno) {
                      return ADD__DINT__DINT(en, eno, 2, PLC_GET(d->TARGET), PLC_GET(d->RISE_STEP));
                  });
    function_node(d->TARGET_TOO_HIGH_ENO, d->TARGET_TOO_HIGH_OUT, [&] { return PLC_GET(d->TARGET_SUM_ENO) != 0; },
                  [&](PLC_BOOL en, PLC_BOOL *eno) {
                      return GE__BOOL__DINT(en, eno, 2, PLC_GET(d->TARGET_SUM_OUT), target_ceiling);
                  });
    compute_node(d->TARGET_LESS_STEP_ENO, d->TARGET_LESS_STEP_OUT,
                 [&] { return PLC_GET(d->TARGET_TOO_HIGH_OUT) != 0; },
                 [&] { return wrapping_difference(PLC_GET(d->TARGET), PLC_GET(d->RISE_STEP)); });
    compute_node(d->TARGET_CUT_ENO, d->TARGET_CUT_OUT, [&] { return PLC_GET(d->TARGET_LESS_STEP_ENO) != 0; },
                 [&] { return wrapping_difference(PLC_GET(d->TARGET_LESS_STEP_OUT), 1); });
    deliver(d->TARGET_CUT_ENO, d->TARGET_CUT_OUT, d->TARGET);

    evaluate_edge(d->HIGH_EDGE_5, d->HIGH_RAMP);
    function_node(d->HIGH_REACHED_ENO, d->HIGH_REACHED_OUT,
                  [&] {
                      return (PLC_GET(d->HIGH_RAMP) && PLC_GET(d->STEP_PULSE)) || PLC_GET(d->HIGH_EDGE_5.Q);
                  },
                  [&](PLC_BOOL en, PLC_BOOL *eno) {
                      return GE__BOOL__DINT(en, eno, 2, PLC_GET(d->LEVEL), PLC_GET(d->TARGET));
                  });
    PLC_SET(d->AT_HIGH, PLC_GET(d->HIGH_REACHED_OUT));

    function_node(d->RISE_ENO, d->RISE_OUT,
                  [&] { return !PLC_GET(d->AT_HIGH) && PLC_GET(d->HIGH_RAMP) && PLC_GET(d->STEP_PULSE); },
                  [&](PLC_BOOL en, PLC_BOOL *eno) {
                      return ADD__DINT__DINT(en, eno, 2, PLC_GET(d->LEVEL), PLC_GET(d->RISE_STEP));
                  });
    deliver(d->RISE_ENO, d->RISE_OUT, d->LEVEL);

    PLC_SET(d->HIGH_DONE, PLC_GET(d->HIGH_RAMP) && (PLC_GET(d->HIGH_DONE) || PLC_GET(d->AT_HIGH)));
}

void run_low_ramp(QUORVALIN *d)
{
    PLC_SET(d->LOW_RAMP, PLC_GET(d->LOW_LATCH) || PLC_GET(d->OFF_RAMPING));

    evaluate_edge(d->LOW_EDGE_1, d->LOW_RAMP);
    compute_node(d->LOW_SET_STEP_ENO, d->LOW_SET_STEP_OUT, [&] { return PLC_GET(d->LOW_EDGE_1.Q) != 0; },
                 [&] { return PLC_GET(d->FALL_STEP_PRESET); });
    deliver(d->LOW_SET_STEP_ENO, d->LOW_SET_STEP_OUT, d->FALL_STEP);

    evaluate_edge(d->LOW_EDGE_2, d->LOW_RAMP);
    compute_node(d->LOW_SET_TARGET_ENO, d->LOW_SET_TARGET_OUT, [&] { return PLC_GET(d->LOW_EDGE_2.Q) != 0; },
                 [&] { return PLC_GET(d->LOW_LEVEL); });
    deliver(d->LOW_SET_TARGET_ENO, d->LOW_SET_TARGET_OUT, d->TARGET);

    evaluate_edge(d->LOW_EDGE_3, d->LOW_RAMP);
    lift_to_floor(d, d->LOW_EDGE_3, d->LOW_BELOW_FLOOR_ENO, d->LOW_BELOW_FLOOR_OUT, d->LOW_LIFT_TO_FLOOR_ENO,
                  d->LOW_LIFT_TO_FLOOR_OUT);

    evaluate_edge(d->LOW_EDGE_4, d->LOW_RAMP);
    function_node(d->LOW_REACHED_ENO, d->LOW_REACHED_OUT,
                  [&] { return (PLC_GET(d->LOW_RAMP) && PLC_GET(d->STEP_PULSE)) || PLC_GET(d->LOW_EDGE_4.Q); },
                  [&](PLC_BOOL en, PLC_BOOL *eno) {
                      return LE__BOOL__DINT(en, eno, 2, PLC_GET(d->LEVEL), PLC_GET(d->TARGET));
                  });
    PLC_SET(d->AT_LOW, PLC_GET(d->LOW_REACHED_OUT));

    compute_node(d->FALL_ENO, d->FALL_OUT,
                 [&] { return !PLC_GET(d->AT_LOW) && PLC_GET(d->LOW_RAMP) && PLC_GET(d->STEP_PULSE); },
                 [&] { return wrapping_difference(PLC_GET(d->LEVEL), PLC_GET(d->FALL_STEP)); });
    deliver(d->FALL_ENO, d->FALL_OUT, d->LEVEL);

    PLC_SET(d->LOW_DONE, PLC_GET(d->LOW_RAMP) && (PLC_GET(d->LOW_DONE) || PLC_GET(d->AT_LOW)));
}

void run_off_sequence(QUORVALIN *d)
{
    PLC_SET(d->OFF_SEQUENCE, PLC_GET(d->OFF_LATCH));

    evaluate_edge(d->OFF_EDGE_1, d->OFF_SEQUENCE);
    function_node(d->OFF_ABOVE_FLOOR_ENO, d->OFF_ABOVE_FLOOR_OUT, [&] { return PLC_GET(d->OFF_EDGE_1.Q) != 0; },
                  [&](PLC_BOOL en, PLC_BOOL *eno) {
                      return GT__BOOL__DINT(en, eno, 2, PLC_GET(d->LEVEL), PLC_GET(d->LOW_LEVEL));
                  });
    PLC_SET(d->ABOVE_LOW, PLC_GET(d->OFF_ABOVE_FLOOR_OUT));

    evaluate_edge(d->OFF_EDGE_2, d->OFF_SEQUENCE);
    PLC_SET(d->OFF_RAMPING, PLC_GET(d->OFF_SEQUENCE) && !PLC_GET(d->OFF_ZERO) &&
                                ((PLC_GET(d->ABOVE_LOW) && PLC_GET(d->OFF_EDGE_2.Q)) || PLC_GET(d->OFF_RAMPING)));

    evaluate_edge(d->OFF_EDGE_3, d->OFF_SEQUENCE);
    PLC_SET(d->OFF_ZERO, (PLC_GET(d->OFF_RAMPING) && PLC_GET(d->LOW_DONE)) ||
                             (!PLC_GET(d->OFF_RAMPING) && PLC_GET(d->OFF_EDGE_3.Q)));

    compute_node(d->OFF_CLEAR_ENO, d->OFF_CLEAR_OUT, [&] { return PLC_GET(d->OFF_ZERO) != 0; },
                 [] { return PLC_DINT{0}; });
    deliver(d->OFF_CLEAR_ENO, d->OFF_CLEAR_OUT, d->LEVEL);

    PLC_SET(d->OFF_DONE, PLC_GET(d->OFF_SEQUENCE) && (PLC_GET(d->OFF_ZERO) || PLC_GET(d->OFF_DONE)));
}

void run_output(QUORVALIN *d)
{
    PLC_SET(d->LEVEL_TO_WORD_OUT, static_cast<PLC_UINT>(PLC_GET(d->LEVEL)));
    PLC_SET(d->LEVEL_OUT, PLC_GET(d->LEVEL_TO_WORD_OUT));
}

} // namespace

extern "C" {

PLC_API QUORVALIN RES0__INSTANCE0;
PLC_API PLC_BOOL TASK0 = 0;

// A null instance does nothing: there is nothing to initialise or run.
PLC_API void QUORVALIN_init__(QUORVALIN *data, PLC_BOOL retain)
{
    if (data == nullptr)
        return;
    QUORVALIN_MEMBERS(QUORVALIN_INIT_VAR, QUORVALIN_INIT_BLOCK)
}

PLC_API void QUORVALIN_body__(QUORVALIN *data)
{
    if (data == nullptr)
        return;
    run_requests_and_latches(data);
    run_presets(data);
    run_step_pulse(data);
    run_high_ramp(data);
    run_low_ramp(data);
    run_off_sequence(data);
    run_output(data);
}

PLC_API void RES0_init__(void)
{
    relaxed_store(TASK0, PLC_BOOL{0});
    QUORVALIN_init__(&RES0__INSTANCE0, 0);
#ifdef PLC_PROGRAM_RETAIN_LEVEL
    // A build that also retains LEVEL: its retained layout is four bytes
    // longer, so retain files of the usual build do not fit it.
    relaxed_or(RES0__INSTANCE0.LEVEL.flags, PLC_FLAG_RETAIN);
#endif
}

// The task runs the program in every cycle; the tick is not needed.
PLC_API void RES0_run__(uint32_t)
{
    relaxed_store(TASK0, PLC_BOOL{1});
    QUORVALIN_body__(&RES0__INSTANCE0);
}

} // extern "C"
