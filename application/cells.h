// SPDX-License-Identifier: Apache-2.0
// cells.h - how application code reads, writes and initialises variable cells.
//
// A cell is its value followed by one flags byte (plc_module.h). The rules:
// every write of a program or block body is a guarded write, skipped with
// its right-hand side while the cell's force flag is set (PLC_SET); reads
// take the value whatever the flags (PLC_GET); initialisation writes the
// value unconditionally and only ever adds the retain flag (plc_cell_init).
// The debugger changes flags and forced values from host threads while the
// program runs, so every access is a relaxed atomic one (runtime/relaxed.h).
#pragma once

#include "plc_module.h"
#include "runtime/relaxed.h"

inline PLC_TIME plc_value_load(const PLC_TIME &t)
{
    return PLC_TIME{relaxed_load(t.sec), relaxed_load(t.nsec)};
}
template <class T>
inline T plc_value_load(const T &v)
{
    return relaxed_load(v);
}
inline PLC_STRING plc_value_load(const PLC_STRING &s)
{
    PLC_STRING copy;
    relaxed_read(&copy, &s, sizeof copy);
    return copy;
}

inline void plc_value_store(PLC_TIME &t, PLC_TIME v)
{
    relaxed_store(t.sec, v.sec);
    relaxed_store(t.nsec, v.nsec);
}
template <class T, class V>
inline void plc_value_store(T &v, V x)
{
    relaxed_store(v, static_cast<T>(x));
}
inline void plc_value_store(PLC_STRING &s, const PLC_STRING &v)
{
    relaxed_write(&s, &v, sizeof v);
}

template <class Cell>
inline uint8_t plc_cell_flags(const Cell &cell)
{
    return relaxed_load(cell.flags);
}

template <class Cell>
inline bool plc_cell_forced(const Cell &cell)
{
    return (plc_cell_flags(cell) & PLC_FLAG_FORCE) != 0;
}

// The value of a cell (its forced value when forced).
#define PLC_GET(cell) plc_value_load((cell).value)

// Guarded write: nothing, not even the right-hand side, while forced.
#define PLC_SET(cell, expr)                          \
    do {                                             \
        if (!plc_cell_forced(cell))                  \
            plc_value_store((cell).value, (expr));   \
    } while (0)

// Initial values as the cell lists write them: an integer literal for every
// scalar type, 0 for a TIME or a string.
inline void plc_init_value(PLC_TIME &t, int v)
{
    plc_value_store(t, PLC_TIME{v, 0});
}
inline void plc_init_value(PLC_STRING &s, int)
{
    PLC_STRING empty{};
    plc_value_store(s, empty);
}
template <class T>
inline void plc_init_value(T &v, int x)
{
    plc_value_store(v, x);
}

// Initialisation of one cell: value written whatever the flags; the retain
// flag added when asked; no flag ever cleared.
template <class Cell>
inline void plc_cell_init(Cell &cell, int initial, bool retain)
{
    plc_init_value(cell.value, initial);
    if (retain)
        relaxed_or(cell.flags, PLC_FLAG_RETAIN);
}
