// SPDX-License-Identifier: Apache-2.0
// plc_debugger.h - the debugger's internal interface, shared by its two
// units (descriptor_table.cpp, plc_debugger.cpp) and their tests.
//
// The exported operations are in plc_module.h; what is here stays inside
// the module: the descriptor table itself, the type sizes, a walk over any
// table (so tests can walk tables of their own making) and the write
// positions of the debug buffer and of the retain value area.
#pragma once

#include <cstdint>

#include "plc_module.h"

// The 191 entries of the program instance, index order.
const PLC_DESCRIPTOR *plc_descriptor_table(void);
// The flags byte of each of the 191 cells, index order.
uint8_t *const *plc_descriptor_flags(void);
// The entry at index, or null for an index outside 0..190.
const PLC_DESCRIPTOR *plc_descriptor_at(uint32_t index);
// Offset of the entry's value were all 191 values laid back to back in
// index order (293 for an index outside 0..190).
uint32_t plc_value_offset(uint32_t index);
// Table size of a type code: 1, 2, 4, 8 or 127; 0 for any code above 59.
uint32_t plc_type_size(uint32_t code);
// Address of the entry's flags byte (in the cell or in the pointer cell);
// null for a code above 59 or an entry without a cell address.
uint8_t *plc_entry_flags_byte(const PLC_DESCRIPTOR *entry);
// Call fn for entries 0..count-1 of table in order, passing over the skip
// code. __for_each_variable_do is this walk over the descriptor table.
void plc_walk_entries(const PLC_DESCRIPTOR *table, uint32_t count, PLC_VARIABLE_ITERATOR fn);

// Subscribe (and with a force value, force) one entry; what
// RegisterDebugVariable does once it has found the entry by index.
void plc_register_entry(const PLC_DESCRIPTOR *entry, const void *force);

// Bytes packed into debug_buffer by the latest packing pass (or 0 after a
// rewind at start and stop).
uint32_t plc_debug_packed_size(void);
// Put the packing position back to the start of debug_buffer.
void plc_debug_rewind_cursor(void);
// Offset of the next retained value in the retain value area.
uint32_t plc_debug_retain_offset(void);
void plc_debug_rewind_retain_offset(void);
