// modbus_map_main.cpp - writes the default Modbus map "plc_module_modbus.csv"
// for plc-host's Modbus server, produced from the same list of cells as the
// module's descriptor table and the variable list, so the three cannot drift.
//
// The default map: the three requests and the spare BOOLs as read-write
// coils; every other BOOL as a discrete input; every other cell as input
// registers (one for a 16-bit or 8-bit integer, two for a DINT or a TIME in
// milliseconds), each table numbered from 0 in descriptor-index order.
//
// Built and run on the build machine (it is not part of the module).
// Usage: plc_modbus_map <output.csv>
#include <cstdio>
#include <cstring>

#include "application/quorvalin_cells.h"
#include "debugger/type_codes.h"

namespace {

struct cell_row {
    const char *name;
    uint32_t type;
};

#define PLC_ROW_VAR(NAME, TYPE, INIT) cell_row{#NAME, PLC_TYPE_##TYPE},
#define PLC_ROW_BLOCK_CELL(INSTANCE, MEMBER, TYPE, INIT, RETAIN) cell_row{#INSTANCE "." #MEMBER, PLC_TYPE_##TYPE},
#define PLC_ROW_BLOCK(NAME, BLOCK_TYPE) BLOCK_TYPE##_CELLS(PLC_ROW_BLOCK_CELL, NAME)
constexpr cell_row rows[] = {QUORVALIN_MEMBERS(PLC_ROW_VAR, PLC_ROW_BLOCK)};

static_assert(sizeof rows / sizeof rows[0] == PLC_VARIABLE_COUNT);

// The inputs an operator panel sets: the requests, and the spares that
// the logic leaves to the plant.
bool is_operator_input(const char *name)
{
    return std::strcmp(name, "HIGH_REQUEST") == 0 || std::strcmp(name, "LOW_REQUEST") == 0 ||
           std::strcmp(name, "OFF_REQUEST") == 0 || std::strncmp(name, "SPARE_", 6) == 0;
}

unsigned registers_of(uint32_t type) { return plc_types::size_of(type) > 2 ? 2 : 1; }

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.csv>\n", argc > 0 ? argv[0] : "plc_modbus_map");
        return 2;
    }
    std::FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "name,table,address,count,type,access\n");
    unsigned next_coil = 0, next_input = 0, next_register = 0;
    for (const cell_row &row : rows) {
        const char *type = plc_types::name_of(row.type);
        if (plc_types::is_string(row.type))
            continue; // a STRING has no register form
        if (row.type == PLC_TYPE_BOOL && is_operator_input(row.name))
            std::fprintf(out, "%s,coil,%u,1,%s,rw\n", row.name, next_coil++, type);
        else if (row.type == PLC_TYPE_BOOL)
            std::fprintf(out, "%s,discrete_input,%u,1,%s,r\n", row.name, next_input++, type);
        else {
            std::fprintf(out, "%s,input_register,%u,%u,%s,r\n", row.name, next_register, registers_of(row.type), type);
            next_register += registers_of(row.type);
        }
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
