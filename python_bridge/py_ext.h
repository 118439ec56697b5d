// SPDX-License-Identifier: Apache-2.0
// py_ext.h - internal state of the Python request exchange.
//
// The exchange meets the host's Python thread in a one-entry request table
// under the Python lock. Nothing here is exported; the declarations exist so
// that tests built over the simulated platform can look at the slot and the
// state word. Every access from outside py_ext.cpp goes through
// runtime/relaxed.h, because the host thread reads them concurrently.
#pragma once

#include <cstdint>

#include "plc_module.h"

// The request table: one slot, the block whose request is queued or at the
// host, or null. Written by the cycle and by the host, under the Python lock.
extern PYTHON_EVAL *EvalFBs[1];
// Slot the cycle queues into and slot the host serves; 0 at all times.
extern uint32_t Current_PLC_EvalFB;
extern uint32_t Current_Python_EvalFB;
// PythonState bits.
enum : uint32_t {
    PYTHON_LOCKED = 0x01, // the cycle holds the Python lock for this cycle
    PYTHON_WAKE = 0x02,   // a request was queued in this cycle: wake the host
    PYTHON_CLOSED = 0x04, // the exchange is shut down
};
extern uint32_t PythonState;

// Block exchange states (REQ_STATE).
enum : int32_t {
    PYTHON_REQ_IDLE = 0,
    PYTHON_REQ_QUEUED = 1,
    PYTHON_REQ_AT_HOST = 2,
    PYTHON_REQ_ANSWERED = 3,
};
