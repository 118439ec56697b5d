// SPDX-License-Identifier: Apache-2.0
// quorvalin_cells.h - the one list of the program instance's cells.
//
// Everything that depends on the layout of RES0__INSTANCE0 is produced from
// the lists below: the instance record and the block records
// (quorvalin.h), their initialisation (Res0.cpp), the descriptor table and
// the variable list file for hosts (debugger). Change a cell here and all of
// them follow; they cannot drift apart.
//
// A program member is either a variable cell or an embedded block:
//   VAR(NAME, TYPE, INIT)              TYPE one of BOOL SINT UINT DINT TIME
//   BLOCK(NAME, BLOCK_TYPE)            BLOCK_TYPE one of TON R_TRIG
// A block's cells are listed by BLOCK_TYPE##_CELLS(CELL, INSTANCE):
//   CELL(INSTANCE, MEMBER, TYPE, INIT, RETAIN)
// where RETAIN is ARG (retain flag when the init's retain argument is TRUE)
// or ALWAYS (retain flag in every case: the edge detector's memory).
// The host sees a program cell as NAME and a block cell as INSTANCE.MEMBER.
// Order is descriptor-index order: the first cell listed is index 0.
#pragma once

// On-delay timer used as the self-restarting step timer.
#define TON_CELLS(CELL, I)                 \
    CELL(I, EN, BOOL, 1, ARG)              \
    CELL(I, ENO, BOOL, 1, ARG)             \
    CELL(I, IN, BOOL, 0, ARG)              \
    CELL(I, PT, TIME, 0, ARG)              \
    CELL(I, Q, BOOL, 0, ARG)               \
    CELL(I, ET, TIME, 0, ARG)              \
    CELL(I, PHASE, SINT, 0, ARG)           \
    CELL(I, PREVIOUS_IN, BOOL, 0, ARG)     \
    CELL(I, SAMPLED_TIME, TIME, 0, ARG)    \
    CELL(I, START_TIME, TIME, 0, ARG)

// Rising-edge detector; M is retained whatever the retain argument.
#define R_TRIG_CELLS(CELL, I)              \
    CELL(I, EN, BOOL, 1, ARG)              \
    CELL(I, ENO, BOOL, 1, ARG)             \
    CELL(I, CLK, BOOL, 0, ARG)             \
    CELL(I, Q, BOOL, 0, ARG)               \
    CELL(I, M, BOOL, 0, ALWAYS)

// The 191 cells of QUORVALIN, in instance order.
#define QUORVALIN_MEMBERS(VAR, BLOCK)              \
    VAR(HIGH_REQUEST, BOOL, 0)          /*   0 */  \
    VAR(LOW_REQUEST, BOOL, 0)                      \
    VAR(OFF_REQUEST, BOOL, 0)                      \
    VAR(SPARE_1, BOOL, 0)                          \
    VAR(HIGH_ACTIVE, BOOL, 0)                      \
    VAR(LOW_OFF_ACTIVE, BOOL, 0)                   \
    VAR(SPARE_2, BOOL, 0)                          \
    VAR(SPARE_3, BOOL, 0)                          \
    VAR(RUN_FLAG, BOOL, 0)                         \
    VAR(STEP_PULSE, BOOL, 0)                       \
    VAR(HIGH_RAMP, BOOL, 0)             /*  10 */  \
    VAR(HIGH_DONE, BOOL, 0)                        \
    VAR(AT_HIGH, BOOL, 0)                          \
    VAR(LOW_RAMP, BOOL, 0)                         \
    VAR(SPARE_4, BOOL, 0)                          \
    VAR(AT_LOW, BOOL, 0)                           \
    VAR(LOW_DONE, BOOL, 0)                         \
    VAR(OFF_SEQUENCE, BOOL, 0)                     \
    VAR(ABOVE_LOW, BOOL, 0)                        \
    VAR(OFF_RAMPING, BOOL, 0)                      \
    VAR(OFF_ZERO, BOOL, 0)              /*  20 */  \
    VAR(OFF_DONE, BOOL, 0)                         \
    VAR(HIGH_LATCH, BOOL, 0)                       \
    VAR(LOW_LATCH, BOOL, 0)                        \
    VAR(OFF_LATCH, BOOL, 0)                        \
    VAR(SPARE_5, BOOL, 0)                          \
    VAR(SPARE_6, BOOL, 0)                          \
    VAR(LEVEL_OUT, UINT, 0)                        \
    VAR(LEVEL, DINT, 0)                            \
    VAR(TARGET, DINT, 0)                           \
    VAR(RISE_STEP, DINT, 0)             /*  30 */  \
    VAR(FALL_STEP, DINT, 0)                        \
    VAR(HIGH_LEVEL, DINT, 0)                       \
    VAR(RISE_STEP_PRESET, DINT, 0)                 \
    VAR(FALL_STEP_PRESET, DINT, 0)                 \
    VAR(LOW_LEVEL, DINT, 0)                        \
    BLOCK(STEP_TIMER, TON)              /*  36 */  \
    BLOCK(HIGH_REQ_EDGE_A, R_TRIG)      /*  46 */  \
    BLOCK(HIGH_REQ_EDGE_B, R_TRIG)      /*  51 */  \
    BLOCK(LOW_REQ_EDGE, R_TRIG)         /*  56 */  \
    BLOCK(OFF_REQ_EDGE, R_TRIG)         /*  61 */  \
    BLOCK(START_EDGE_1, R_TRIG)         /*  66 */  \
    VAR(LOAD_HIGH_LEVEL_ENO, BOOL, 0)   /*  71 */  \
    VAR(LOAD_HIGH_LEVEL_OUT, DINT, 0)              \
    BLOCK(START_EDGE_2, R_TRIG)         /*  73 */  \
    VAR(LOAD_RISE_PRESET_ENO, BOOL, 0)  /*  78 */  \
    VAR(LOAD_RISE_PRESET_OUT, DINT, 0)             \
    BLOCK(START_EDGE_3, R_TRIG)         /*  80 */  \
    VAR(LOAD_FALL_PRESET_ENO, BOOL, 0)  /*  85 */  \
    VAR(LOAD_FALL_PRESET_OUT, DINT, 0)             \
    BLOCK(START_EDGE_4, R_TRIG)         /*  87 */  \
    VAR(LOAD_LOW_LEVEL_ENO, BOOL, 0)    /*  92 */  \
    VAR(LOAD_LOW_LEVEL_OUT, DINT, 0)               \
    BLOCK(HIGH_EDGE_1, R_TRIG)          /*  94 */  \
    VAR(HIGH_SET_STEP_ENO, BOOL, 0)     /*  99 */  \
    VAR(HIGH_SET_STEP_OUT, DINT, 0)                \
    BLOCK(HIGH_EDGE_2, R_TRIG)          /* 101 */  \
    VAR(HIGH_SET_TARGET_ENO, BOOL, 0)   /* 106 */  \
    VAR(HIGH_SET_TARGET_OUT, DINT, 0)              \
    BLOCK(HIGH_EDGE_3, R_TRIG)          /* 108 */  \
    VAR(HIGH_BELOW_FLOOR_ENO, BOOL, 0)  /* 113 */  \
    VAR(HIGH_BELOW_FLOOR_OUT, BOOL, 0)             \
    VAR(HIGH_LIFT_TO_FLOOR_ENO, BOOL, 0)           \
    VAR(HIGH_LIFT_TO_FLOOR_OUT, DINT, 0)           \
    BLOCK(HIGH_EDGE_4, R_TRIG)          /* 117 */  \
    VAR(TARGET_SUM_ENO, BOOL, 0)        /* 122 */  \
    VAR(TARGET_SUM_OUT, DINT, 0)                   \
    VAR(TARGET_TOO_HIGH_ENO, BOOL, 0)              \
    VAR(TARGET_TOO_HIGH_OUT, BOOL, 0)              \
    VAR(TARGET_LESS_STEP_ENO, BOOL, 0)             \
    VAR(TARGET_LESS_STEP_OUT, DINT, 0)             \
    VAR(TARGET_CUT_ENO, BOOL, 0)                   \
    VAR(TARGET_CUT_OUT, DINT, 0)                   \
    BLOCK(HIGH_EDGE_5, R_TRIG)          /* 130 */  \
    VAR(HIGH_REACHED_ENO, BOOL, 0)      /* 135 */  \
    VAR(HIGH_REACHED_OUT, BOOL, 0)                 \
    VAR(RISE_ENO, BOOL, 0)                         \
    VAR(RISE_OUT, DINT, 0)                         \
    BLOCK(LOW_EDGE_1, R_TRIG)           /* 139 */  \
    VAR(LOW_SET_STEP_ENO, BOOL, 0)      /* 144 */  \
    VAR(LOW_SET_STEP_OUT, DINT, 0)                 \
    BLOCK(LOW_EDGE_2, R_TRIG)           /* 146 */  \
    VAR(LOW_SET_TARGET_ENO, BOOL, 0)    /* 151 */  \
    VAR(LOW_SET_TARGET_OUT, DINT, 0)               \
    BLOCK(LOW_EDGE_3, R_TRIG)           /* 153 */  \
    VAR(LOW_BELOW_FLOOR_ENO, BOOL, 0)   /* 158 */  \
    VAR(LOW_BELOW_FLOOR_OUT, BOOL, 0)              \
    VAR(LOW_LIFT_TO_FLOOR_ENO, BOOL, 0)            \
    VAR(LOW_LIFT_TO_FLOOR_OUT, DINT, 0)            \
    BLOCK(LOW_EDGE_4, R_TRIG)           /* 162 */  \
    VAR(LOW_REACHED_ENO, BOOL, 0)       /* 167 */  \
    VAR(LOW_REACHED_OUT, BOOL, 0)                  \
    VAR(FALL_ENO, BOOL, 0)                         \
    VAR(FALL_OUT, DINT, 0)                         \
    BLOCK(OFF_EDGE_1, R_TRIG)           /* 171 */  \
    VAR(OFF_ABOVE_FLOOR_ENO, BOOL, 0)   /* 176 */  \
    VAR(OFF_ABOVE_FLOOR_OUT, BOOL, 0)              \
    BLOCK(OFF_EDGE_2, R_TRIG)           /* 178 */  \
    BLOCK(OFF_EDGE_3, R_TRIG)           /* 183 */  \
    VAR(OFF_CLEAR_ENO, BOOL, 0)         /* 188 */  \
    VAR(OFF_CLEAR_OUT, DINT, 0)                    \
    VAR(LEVEL_TO_WORD_OUT, UINT, 0)     /* 190 */
