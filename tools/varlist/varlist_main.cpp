// SPDX-License-Identifier: Apache-2.0
// varlist_main.cpp - writes the variable list file for hosts that name
// variables: one CSV line per descriptor index with the cell's name, type
// code, type name and size, produced from the same list of cells as the
// module's descriptor table.
//
// Built and run on the build machine (it is not part of the module, so it
// lives in tools/varlist/ rather than beside the debugger; the build rules
// are in cmake/cell_lists.cmake).
// Usage: plc_varlist <output.csv>
#include <cstdio>

#include "application/quorvalin_cells.h"
#include "debugger/type_codes.h"

namespace {

struct variable_row {
    const char *name;
    uint32_t type;
};

#define PLC_ROW_VAR(NAME, TYPE, INIT) variable_row{#NAME, PLC_TYPE_##TYPE},
#define PLC_ROW_BLOCK_CELL(INSTANCE, MEMBER, TYPE, INIT, RETAIN) variable_row{#INSTANCE "." #MEMBER, PLC_TYPE_##TYPE},
#define PLC_ROW_BLOCK(NAME, BLOCK_TYPE) BLOCK_TYPE##_CELLS(PLC_ROW_BLOCK_CELL, NAME)
constexpr variable_row rows[] = {QUORVALIN_MEMBERS(PLC_ROW_VAR, PLC_ROW_BLOCK)};

static_assert(sizeof rows / sizeof rows[0] == PLC_VARIABLE_COUNT);

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.csv>\n", argc > 0 ? argv[0] : "plc_varlist");
        return 2;
    }
    std::FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "index,name,type code,type name,size\n");
    unsigned index = 0;
    for (const variable_row &row : rows)
        std::fprintf(out, "%u,%s,%u,%s,%u\n", index++, row.name, static_cast<unsigned>(row.type),
                     plc_types::name_of(row.type), static_cast<unsigned>(plc_types::size_of(row.type)));
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
