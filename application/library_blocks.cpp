// SPDX-License-Identifier: Apache-2.0
// library_blocks.cpp - the library function blocks that give an IEC program
// the module's services: LOGGER (a message on a rising trigger), PYTHON_EVAL
// and PYTHON_POLL (texts evaluated by the host through the Python exchange)
// and PYTHON_GEAR (an inner PYTHON_EVAL fired once every RATIO evaluations).
//
// Compiled like every block of the application: an instance record of cells
// (plc_module.h), an initialisation that writes the defaults and adds the
// retain flag on request, and a body whose every assignment is a guarded
// write. The bodies run on the cycle thread and allocate nothing.
#include "application/cells.h"
#include "application/quorvalin.h"
#include "plc_module.h"

namespace {

// Common frame of the bodies: ENO follows EN; false when the block's logic
// must not run.
template <class Block>
bool block_enabled(Block *data)
{
    if (!PLC_GET(data->EN)) {
        PLC_SET(data->ENO, 0);
        return false;
    }
    PLC_SET(data->ENO, 1);
    return true;
}

} // namespace

extern "C" {

PLC_API void LOGGER_init__(LOGGER *data, PLC_BOOL retain)
{
    if (data == nullptr)
        return;
    plc_cell_init(data->EN, 1, retain);
    plc_cell_init(data->ENO, 1, retain);
    plc_cell_init(data->TRIGGER, 0, retain);
    plc_cell_init(data->TEXT, 0, retain);
    plc_cell_init(data->SEVERITY, 2, retain);
    plc_cell_init(data->TRIGGER_PREV, 0, retain);
}

PLC_API void LOGGER_body__(LOGGER *data)
{
    if (data == nullptr || !block_enabled(data))
        return;
    PLC_BOOL trigger = PLC_GET(data->TRIGGER);
    if (trigger && !PLC_GET(data->TRIGGER_PREV)) {
        // A private copy, so that a force of TEXT from the debugger cannot
        // change the characters while the log copies them; a length byte
        // above 126 (only a forced value can hold one) counts as 126.
        PLC_STRING text = PLC_GET(data->TEXT);
        uint32_t length = text.len < PLC_STRING_CHARS ? text.len : PLC_STRING_CHARS;
        uint32_t level = static_cast<uint8_t>(PLC_GET(data->SEVERITY));
        LogMessage(level, text.body, length);
    }
    PLC_SET(data->TRIGGER_PREV, trigger);
}

PLC_API void PYTHON_EVAL_init__(PYTHON_EVAL *data, PLC_BOOL retain)
{
    if (data == nullptr)
        return;
    plc_cell_init(data->EN, 1, retain);
    plc_cell_init(data->ENO, 1, retain);
    plc_cell_init(data->TRIGGER, 0, retain);
    plc_cell_init(data->SCRIPT, 0, retain);
    plc_cell_init(data->DONE, 0, retain);
    plc_cell_init(data->ANSWER, 0, retain);
    plc_cell_init(data->REQ_STATE, 0, retain);
    plc_cell_init(data->EXCHANGE_TEXT, 0, retain);
    plc_cell_init(data->CAPTURED_SCRIPT, 0, retain);
    plc_cell_init(data->TRIGGER_PREV, 0, retain);
    plc_cell_init(data->CAPTURED, 0, retain);
}

PLC_API void PYTHON_EVAL_body__(PYTHON_EVAL *data)
{
    if (data == nullptr || !block_enabled(data))
        return;
    __PythonEvalFB(0, data);
}

PLC_API void PYTHON_POLL_init__(PYTHON_POLL *data, PLC_BOOL retain) { PYTHON_EVAL_init__(data, retain); }

PLC_API void PYTHON_POLL_body__(PYTHON_POLL *data)
{
    if (data == nullptr || !block_enabled(data))
        return;
    __PythonEvalFB(1, data);
}

PLC_API void PYTHON_GEAR_init__(PYTHON_GEAR *data, PLC_BOOL retain)
{
    if (data == nullptr)
        return;
    plc_cell_init(data->EN, 1, retain);
    plc_cell_init(data->ENO, 1, retain);
    plc_cell_init(data->RATIO, 0, retain);
    plc_cell_init(data->TRIGGER, 0, retain);
    plc_cell_init(data->SCRIPT, 0, retain);
    plc_cell_init(data->DONE, 0, retain);
    plc_cell_init(data->ANSWER, 0, retain);
    PYTHON_EVAL_init__(&data->EVALUATOR, retain);
    plc_cell_init(data->CYCLES, 0, retain);
    plc_cell_init(data->INCREMENT_OUT, 0, retain);
    plc_cell_init(data->REACHED_OUT, 0, retain);
    plc_cell_init(data->SELECT_OUT, 0, retain);
    plc_cell_init(data->FIRE_OUT, 0, retain);
}

PLC_API void PYTHON_GEAR_body__(PYTHON_GEAR *data)
{
    if (data == nullptr || !block_enabled(data))
        return;
    PLC_SET(data->INCREMENT_OUT, ADD__UINT__UINT(1, nullptr, 2, PLC_GET(data->CYCLES), PLC_UINT{1}));
    PLC_SET(data->REACHED_OUT, EQ__BOOL__UINT(1, nullptr, 2, PLC_GET(data->RATIO), PLC_GET(data->INCREMENT_OUT)));
    PLC_SET(data->SELECT_OUT, PLC_GET(data->REACHED_OUT) ? PLC_UINT{0} : PLC_GET(data->INCREMENT_OUT));
    PLC_SET(data->CYCLES, PLC_GET(data->SELECT_OUT));
    PLC_SET(data->FIRE_OUT, AND__BOOL__BOOL(1, nullptr, 2, PLC_GET(data->REACHED_OUT), PLC_GET(data->TRIGGER)));
    PLC_SET(data->EVALUATOR.TRIGGER, PLC_GET(data->FIRE_OUT));
    PLC_SET(data->EVALUATOR.SCRIPT, PLC_GET(data->SCRIPT));
    PYTHON_EVAL_body__(&data->EVALUATOR);
    PLC_SET(data->DONE, PLC_GET(data->EVALUATOR.DONE));
    PLC_SET(data->ANSWER, PLC_GET(data->EVALUATOR.ANSWER));
}

} // extern "C"
