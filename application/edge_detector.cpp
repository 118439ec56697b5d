// SPDX-License-Identifier: Apache-2.0
// edge_detector.cpp - the rising-edge detector R_TRIG.
//
// Q is TRUE for the one evaluation in which CLK is TRUE while the memory M
// (CLK of the previous evaluation) is FALSE. M always carries the retain
// flag, so a restart that restores it sees no edge from a CLK that was
// already TRUE before the restart.
#include "application/quorvalin.h"

#define R_TRIG_INIT_CELL(I, MEMBER, TYPE, INIT, RETAIN) \
    plc_cell_init(data->MEMBER, INIT, PLC_RETAIN_##RETAIN(retain));

void R_TRIG_init__(R_TRIG *data, PLC_BOOL retain)
{
    R_TRIG_CELLS(R_TRIG_INIT_CELL, _)
}

void R_TRIG_body__(R_TRIG *data)
{
    if (!PLC_GET(data->EN)) {
        PLC_SET(data->ENO, 0);
        return;
    }
    PLC_SET(data->ENO, 1);
    PLC_SET(data->Q, PLC_GET(data->CLK) && !PLC_GET(data->M));
    PLC_SET(data->M, PLC_GET(data->CLK));
}
