// quorvalin.h - records of the program instance and of its embedded blocks,
// produced from the cell lists, and the application's internal functions.
#pragma once

#include "application/cells.h"
#include "application/quorvalin_cells.h"
#include "plc_module.h"

#define PLC_CELL_TYPE_BOOL PLC_BOOL_CELL
#define PLC_CELL_TYPE_SINT PLC_SINT_CELL
#define PLC_CELL_TYPE_UINT PLC_UINT_CELL
#define PLC_CELL_TYPE_DINT PLC_DINT_CELL
#define PLC_CELL_TYPE_TIME PLC_TIME_CELL
#define PLC_CELL_TYPE_STRING PLC_STRING_CELL

#define QUORVALIN_DECLARE_BLOCK_CELL(I, MEMBER, TYPE, INIT, RETAIN) PLC_CELL_TYPE_##TYPE MEMBER;
#define QUORVALIN_DECLARE_VAR(NAME, TYPE, INIT) PLC_CELL_TYPE_##TYPE NAME;
#define QUORVALIN_DECLARE_BLOCK(NAME, BLOCK_TYPE) BLOCK_TYPE NAME;

struct TON {
    TON_CELLS(QUORVALIN_DECLARE_BLOCK_CELL, _)
};

struct R_TRIG {
    R_TRIG_CELLS(QUORVALIN_DECLARE_BLOCK_CELL, _)
};

struct QUORVALIN {
    QUORVALIN_MEMBERS(QUORVALIN_DECLARE_VAR, QUORVALIN_DECLARE_BLOCK)
};

// Rising-edge detector (internal to the application).
void R_TRIG_init__(R_TRIG *data, PLC_BOOL retain);
void R_TRIG_body__(R_TRIG *data);

// Standard functions: EN, optional ENO, input count n, then n inputs.
PLC_BOOL LT__BOOL__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, ...);
PLC_BOOL LE__BOOL__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, ...);
PLC_BOOL GT__BOOL__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, ...);
PLC_BOOL GE__BOOL__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, ...);
PLC_DINT ADD__DINT__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, ...);
PLC_UINT ADD__UINT__UINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, ...);
PLC_BOOL EQ__BOOL__UINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, ...);
PLC_BOOL AND__BOOL__BOOL(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, ...);
PLC_BOOL LE_TIME(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, ...);

// TIME arithmetic, each followed by the normalisation.
PLC_TIME plc_time_add(PLC_TIME a, PLC_TIME b);
PLC_TIME plc_time_sub(PLC_TIME a, PLC_TIME b);
PLC_TIME plc_time_normalize(PLC_TIME t);
