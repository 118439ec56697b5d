// SPDX-License-Identifier: Apache-2.0
// type_codes.h - what a descriptor type code tells: value size, where a
// pointer cell keeps its forced value, and the name shown to hosts.
//
// Codes 0..59 form three groups of twenty (plain cell, pointer cell, output
// pointer cell); the position inside the group (code % 20) fixes the value.
// 60 is the skip code; every code above 59 has size 0. Shared by the module
// and by the host-built variable list generator, so both agree byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plc_module.h"

namespace plc_types {

constexpr uint32_t group_size = PLC_TYPE_GROUP_SIZE;
constexpr uint32_t plain_group = 0;
constexpr uint32_t pointer_group = 1;
constexpr uint32_t output_pointer_group = 2;
constexpr uint32_t code_count = 3 * group_size;  // 60: codes 0..59 are valid

// Value types by position in a group. The 8-byte positions are either
// 64-bit numbers or TIME-like records of two 32-bit words; the two differ in
// alignment, which decides where a pointer cell keeps its forced value.
template <class T>
struct pointer_cell_of {
    T *value;
    uint8_t flags;
    T fvalue;
};

struct position_info {
    uint8_t size;
    uint8_t forced_value_offset;  // in a pointer cell
    const char *name;
};

#define PLC_POSITION(T, NAME) \
    position_info{static_cast<uint8_t>(sizeof(T)), static_cast<uint8_t>(offsetof(pointer_cell_of<T>, fvalue)), NAME}

inline constexpr position_info positions[group_size] = {
    PLC_POSITION(float, "REAL"),        //  0
    PLC_POSITION(double, "LREAL"),      //  1
    PLC_POSITION(PLC_SINT, "SINT"),     //  2
    PLC_POSITION(int16_t, "INT"),       //  3
    PLC_POSITION(PLC_DINT, "DINT"),     //  4
    PLC_POSITION(int64_t, "LINT"),      //  5
    PLC_POSITION(uint8_t, "BYTE"),      //  6
    PLC_POSITION(uint16_t, "WORD"),     //  7
    PLC_POSITION(uint32_t, "DWORD"),    //  8
    PLC_POSITION(uint64_t, "LWORD"),    //  9
    PLC_POSITION(PLC_TIME, "TIME"),     // 10
    PLC_POSITION(uint8_t, "USINT"),     // 11
    PLC_POSITION(PLC_UINT, "UINT"),     // 12
    PLC_POSITION(uint32_t, "UDINT"),    // 13
    PLC_POSITION(uint64_t, "ULINT"),    // 14
    PLC_POSITION(PLC_BOOL, "BOOL"),     // 15
    PLC_POSITION(PLC_STRING, "STRING"), // 16
    PLC_POSITION(PLC_TIME, "DATE"),     // 17
    PLC_POSITION(PLC_TIME, "TOD"),      // 18
    PLC_POSITION(PLC_TIME, "DT"),       // 19
};
#undef PLC_POSITION

constexpr uint8_t size_of_code_slow(uint32_t code)
{
    return code < code_count ? positions[code % group_size].size : 0;
}

// The type-size table proper: one byte per code 0..59.
struct size_table {
    uint8_t bytes[code_count];
};
constexpr size_table make_size_table()
{
    size_table t{};
    for (uint32_t code = 0; code < code_count; ++code)
        t.bytes[code] = size_of_code_slow(code);
    return t;
}
inline constexpr size_table type_sizes = make_size_table();

constexpr uint32_t size_of(uint32_t code) { return code < code_count ? type_sizes.bytes[code] : 0; }
constexpr bool is_string(uint32_t code) { return code < code_count && code % group_size == PLC_TYPE_STRING; }
constexpr const char *name_of(uint32_t code) { return code < code_count ? positions[code % group_size].name : "SKIP"; }
constexpr uint32_t flags_offset_in_pointer_cell = offsetof(pointer_cell_of<uint8_t>, flags);

static_assert(size_of(PLC_TYPE_BOOL) == 1 && size_of(PLC_TYPE_SINT) == 1 && size_of(PLC_TYPE_UINT) == 2 &&
              size_of(PLC_TYPE_DINT) == 4 && size_of(PLC_TYPE_TIME) == 8 && size_of(PLC_TYPE_STRING) == 127);
static_assert(size_of(PLC_TYPE_SKIP) == 0 && size_of(59) == 8 && size_of(56) == 127);

} // namespace plc_types
