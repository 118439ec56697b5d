// SPDX-License-Identifier: Apache-2.0
// descriptor_table.cpp - the descriptor table of the program instance and
// the ways to walk it: every variable cell of RES0__INSTANCE0 is reachable
// by its index, and UnpackVar tells where its value, real storage and flags
// are, whatever group its type code belongs to.
//
// The table is produced from the one list of cells (quorvalin_cells.h), so
// it cannot drift from the instance record.
#include "debugger/plc_debugger.h"

#include "application/quorvalin.h"
#include "debugger/type_codes.h"
#include "runtime/relaxed.h"

namespace {

#define PLC_DESCRIBE_VAR(NAME, TYPE, INIT) PLC_DESCRIPTOR{&RES0__INSTANCE0.NAME, PLC_TYPE_##TYPE},
#define PLC_DESCRIBE_BLOCK_CELL(INSTANCE, MEMBER, TYPE, INIT, RETAIN) \
    PLC_DESCRIPTOR{&RES0__INSTANCE0.INSTANCE.MEMBER, PLC_TYPE_##TYPE},
#define PLC_DESCRIBE_BLOCK(NAME, BLOCK_TYPE) BLOCK_TYPE##_CELLS(PLC_DESCRIBE_BLOCK_CELL, NAME)

const PLC_DESCRIPTOR dbgvardsc[] = {QUORVALIN_MEMBERS(PLC_DESCRIBE_VAR, PLC_DESCRIBE_BLOCK)};

#undef PLC_DESCRIBE_VAR
#undef PLC_DESCRIBE_BLOCK_CELL
#undef PLC_DESCRIBE_BLOCK

// The flags byte of every cell, so that the per-cycle walk can pass over
// the cells nobody watches or retains with one load each.
#define PLC_FLAGS_VAR(NAME, TYPE, INIT) &RES0__INSTANCE0.NAME.flags,
#define PLC_FLAGS_BLOCK_CELL(INSTANCE, MEMBER, TYPE, INIT, RETAIN) &RES0__INSTANCE0.INSTANCE.MEMBER.flags,
#define PLC_FLAGS_BLOCK(NAME, BLOCK_TYPE) BLOCK_TYPE##_CELLS(PLC_FLAGS_BLOCK_CELL, NAME)
uint8_t *const cell_flags[] = {QUORVALIN_MEMBERS(PLC_FLAGS_VAR, PLC_FLAGS_BLOCK)};
#undef PLC_FLAGS_VAR
#undef PLC_FLAGS_BLOCK_CELL
#undef PLC_FLAGS_BLOCK

static_assert(sizeof cell_flags / sizeof cell_flags[0] == PLC_VARIABLE_COUNT);
static_assert(sizeof dbgvardsc / sizeof dbgvardsc[0] == PLC_VARIABLE_COUNT,
              "the cell list and the descriptor table must have 191 entries");

#define PLC_SIZE_VAR(NAME, TYPE, INIT) +plc_types::size_of(PLC_TYPE_##TYPE)
#define PLC_SIZE_BLOCK_CELL(INSTANCE, MEMBER, TYPE, INIT, RETAIN) +plc_types::size_of(PLC_TYPE_##TYPE)
#define PLC_SIZE_BLOCK(NAME, BLOCK_TYPE) BLOCK_TYPE##_CELLS(PLC_SIZE_BLOCK_CELL, NAME)
constexpr uint32_t all_values_size = 0 QUORVALIN_MEMBERS(PLC_SIZE_VAR, PLC_SIZE_BLOCK);
#undef PLC_SIZE_VAR
#undef PLC_SIZE_BLOCK_CELL
#undef PLC_SIZE_BLOCK

// A packing pass contributes at most each entry's table size, so this bound
// keeps every pass inside debug_buffer.
static_assert(all_values_size <= PLC_DEBUG_BUFFER_SIZE, "debug_buffer must hold every value at once");

#define PLC_CODE_VAR(NAME, TYPE, INIT) PLC_TYPE_##TYPE,
#define PLC_CODE_BLOCK_CELL(INSTANCE, MEMBER, TYPE, INIT, RETAIN) PLC_TYPE_##TYPE,
#define PLC_CODE_BLOCK(NAME, BLOCK_TYPE) BLOCK_TYPE##_CELLS(PLC_CODE_BLOCK_CELL, NAME)
constexpr uint32_t cell_codes[] = {QUORVALIN_MEMBERS(PLC_CODE_VAR, PLC_CODE_BLOCK)};
#undef PLC_CODE_VAR
#undef PLC_CODE_BLOCK_CELL
#undef PLC_CODE_BLOCK

// Offset of each entry's value when all values lie back to back in index
// order (the layout of a pass that packs every entry).
struct value_offsets {
    uint32_t at[PLC_VARIABLE_COUNT];
};
constexpr value_offsets make_value_offsets()
{
    value_offsets offsets{};
    uint32_t running = 0;
    for (uint32_t i = 0; i < PLC_VARIABLE_COUNT; ++i) {
        offsets.at[i] = running;
        running += plc_types::size_of(cell_codes[i]);
    }
    return offsets;
}
constexpr value_offsets back_to_back = make_value_offsets();

uint8_t *byte_at(void *base, uint32_t offset) { return static_cast<uint8_t *>(base) + offset; }

} // namespace

const PLC_DESCRIPTOR *plc_descriptor_table(void) { return dbgvardsc; }

uint8_t *const *plc_descriptor_flags(void) { return cell_flags; }

const PLC_DESCRIPTOR *plc_descriptor_at(uint32_t index)
{
    return index < PLC_VARIABLE_COUNT ? &dbgvardsc[index] : nullptr;
}

uint32_t plc_value_offset(uint32_t index)
{
    return index < PLC_VARIABLE_COUNT ? back_to_back.at[index] : all_values_size;
}

uint32_t plc_type_size(uint32_t code) { return plc_types::size_of(code); }

uint8_t *plc_entry_flags_byte(const PLC_DESCRIPTOR *entry)
{
    if (entry == nullptr || entry->ptr == nullptr || entry->type >= plc_types::code_count)
        return nullptr;
    if (entry->type < plc_types::group_size)
        return byte_at(entry->ptr, plc_types::size_of(entry->type));
    return byte_at(entry->ptr, plc_types::flags_offset_in_pointer_cell);
}

void plc_walk_entries(const PLC_DESCRIPTOR *table, uint32_t count, PLC_VARIABLE_ITERATOR fn)
{
    if (table == nullptr || fn == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        if (table[i].type != PLC_TYPE_SKIP)
            fn(&table[i]);
}

extern "C" {

PLC_API uint32_t retain_size = 0;

PLC_API void __for_each_variable_do(PLC_VARIABLE_ITERATOR fn)
{
    plc_walk_entries(dbgvardsc, PLC_VARIABLE_COUNT, fn);
}

// A null real-address or flags output is tolerated (nothing is stored
// there); a null entry, an entry without cell address or a code above 59
// reports flags 0 and returns the preset real address.
PLC_API void *UnpackVar(const PLC_DESCRIPTOR *entry, void **real_value, uint8_t *flags)
{
    void *unused_real = nullptr;
    uint8_t unused_flags = 0;
    if (real_value == nullptr)
        real_value = &unused_real;
    if (flags == nullptr)
        flags = &unused_flags;

    *flags = 0;
    if (entry == nullptr || entry->ptr == nullptr || entry->type >= plc_types::code_count)
        return *real_value;

    const uint32_t code = entry->type;
    void *cell = entry->ptr;
    switch (code / plc_types::group_size) {
    case plc_types::plain_group:
        *flags = relaxed_load(*byte_at(cell, plc_types::size_of(code)));
        *real_value = cell;
        return cell;
    default: {
        uint8_t cell_flags = relaxed_load(*byte_at(cell, plc_types::flags_offset_in_pointer_cell));
        if (code / plc_types::group_size == plc_types::output_pointer_group)
            cell_flags |= PLC_FLAG_OUTPUT;
        *flags = cell_flags;
        *real_value = relaxed_load(*static_cast<void *const *>(cell));
        if (cell_flags & PLC_FLAG_FORCE)
            return byte_at(cell, plc_types::positions[code % plc_types::group_size].forced_value_offset);
        return *real_value;
    }
    }
}

PLC_API void GetRetainSizeIterator(const PLC_DESCRIPTOR *entry)
{
    void *real = nullptr;
    uint8_t flags = 0;
    UnpackVar(entry, &real, &flags);
    if (flags & PLC_FLAG_RETAIN)
        retain_size += plc_types::size_of(entry->type);
}

PLC_API uint32_t GetRetainSize(void)
{
    retain_size = 0;
    __for_each_variable_do(GetRetainSizeIterator);
    return retain_size;
}

} // extern "C"
