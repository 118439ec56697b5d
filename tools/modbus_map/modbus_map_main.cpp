// SPDX-License-Identifier: Apache-2.0
// modbus_map_main.cpp - writes the default Modbus map "plc_module_modbus.csv"
// for plc-host's Modbus server, produced from the same list of cells as the
// module's descriptor table and the variable list, so the three cannot drift.
//
// The default map: the three requests and the spare BOOLs as read-write
// coils; every other BOOL as a discrete input; every other cell as input
// registers (one for a 16-bit or 8-bit integer, two for a DINT, a TIME in
// milliseconds or a REAL, 64 for a STRING), each table numbered from 0 in
// descriptor-index order. Its first lines are comments saying how to read it.
//
// With --previous FILE (an earlier map), every name that FILE has in the
// same table with the same count keeps its address, so that a change of the
// program does not renumber what SCADA systems already read; the other
// cells get addresses after every address FILE uses in their table (so a
// removed cell's address is not handed to another one).
//
// Built and run on the build machine (it is not part of the module).
// Usage: plc_modbus_map [--previous FILE] <output.csv>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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

unsigned registers_of(uint32_t type)
{
    if (plc_types::is_string(type))
        return 64; // length byte and 126 characters, two a register
    return plc_types::size_of(type) > 2 ? 2 : 1;
}

struct placed {
    std::string table;
    unsigned address = 0;
    unsigned count = 0;
};

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ',')
            fields.emplace_back();
        else if (c != ' ' && c != '\t' && c != '\r')
            fields.back().push_back(c);
    }
    return fields;
}

bool parse_unsigned(const std::string &text, unsigned &out)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = static_cast<unsigned>(std::stoul(text));
    return out < 65536;
}

// The previous map's value rows by name, and the end of the addresses it
// uses per table. False (with a message) for a file that cannot be read.
bool read_previous(const char *path, std::map<std::string, placed> &by_name, std::map<std::string, unsigned> &used_end)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read the previous map\n", path);
        return false;
    }
    struct row {
        std::string name;
        unsigned address, end, line;
    };
    std::map<std::string, std::vector<row>> rows_by_table;
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        if (const auto hash = line.find('#'); hash != std::string::npos && hash > 0)
            line.erase(hash); // a comment after a row, as the host reads it
        auto fields = split(line);
        for (std::size_t f = 1; f < fields.size(); f += 4) // table and access, in any case
            std::transform(fields[f].begin(), fields[f].end(), fields[f].begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (fields.size() == 1 && fields[0].empty())
            continue;
        if (fields[0].empty() || fields[0][0] == '#' || fields[0] == "name")
            continue;
        placed p;
        if (fields.size() != 6 || !parse_unsigned(fields[2], p.address) || !parse_unsigned(fields[3], p.count) ||
            p.count == 0 || p.address + p.count > 65536) {
            std::fprintf(stderr, "%s:%u: not a map row (name,table,address,count,type,access)\n", path, number);
            return false;
        }
        p.table = fields[1];
        unsigned &end = used_end[p.table];
        end = std::max(end, p.address + p.count);
        if (fields[5] == "r" || fields[5] == "rw" || fields[5] == "force")
            by_name[fields[0]] = p;
        rows_by_table[p.table].push_back({fields[0], p.address, p.address + p.count, number});
    }
    // An earlier map whose rows overlap would hand its overlap on to the
    // new map, which the host then refuses: refused here, at its line.
    for (auto &[table, rows] : rows_by_table) {
        std::stable_sort(rows.begin(), rows.end(), [](const row &a, const row &b) { return a.address < b.address; });
        for (std::size_t k = 1; k < rows.size(); ++k) {
            if (rows[k].address >= rows[k - 1].end)
                continue;
            const row &later = rows[k].line > rows[k - 1].line ? rows[k] : rows[k - 1];
            const row &earlier = rows[k].line > rows[k - 1].line ? rows[k - 1] : rows[k];
            std::fprintf(stderr, "%s:%u: %s overlaps %s (line %u) in the table %s\n", path, later.line,
                         later.name.c_str(), earlier.name.c_str(), earlier.line, table.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *previous = nullptr;
    const char *output = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--previous") == 0 && i + 1 < argc)
            previous = argv[++i];
        else if (output == nullptr && argv[i][0] != '-')
            output = argv[i];
        else
            output = nullptr, i = argc;
    }
    if (output == nullptr) {
        std::fprintf(stderr, "usage: %s [--previous FILE] <output.csv>\n", argc > 0 ? argv[0] : "plc_modbus_map");
        return 2;
    }
    std::map<std::string, placed> kept;
    std::map<std::string, unsigned> next; // the first free address per table
    if (previous != nullptr && !read_previous(previous, kept, next))
        return 1;

    // Each cell's table and count; its address kept or handed out after
    // everything in use.
    struct row_out {
        const char *name;
        const char *type;
        placed where;
        const char *access;
        bool fresh;
    };
    std::vector<row_out> out_rows;
    for (const cell_row &row : rows) {
        row_out r{row.name, plc_types::name_of(row.type), {}, "r", true};
        if (row.type == PLC_TYPE_BOOL && is_operator_input(row.name)) {
            r.where = {"coil", 0, 1};
            r.access = "rw";
        } else if (row.type == PLC_TYPE_BOOL) {
            r.where = {"discrete_input", 0, 1};
        } else {
            r.where = {"input_register", 0, registers_of(row.type)};
        }
        const auto old = kept.find(row.name);
        if (old != kept.end() && old->second.table == r.where.table && old->second.count == r.where.count) {
            r.where.address = old->second.address;
            r.fresh = false;
        }
        out_rows.push_back(r);
    }
    for (row_out &r : out_rows) {
        if (!r.fresh)
            continue;
        unsigned &free_address = next[r.where.table];
        r.where.address = free_address;
        free_address += r.where.count;
    }

    std::FILE *out = std::fopen(output, "wb");
    if (out == nullptr) {
        std::perror(output);
        return 1;
    }
    std::fprintf(out, "# plc-host Modbus map (the format: docs/modbus.md).\n"
                      "# Addresses count from 0, as they go on the wire: address 0 is the first coil or\n"
                      "# register. A client that counts from 1 shows address 0 as 1 (holding register\n"
                      "# 0 as 40001).\n"
                      "name,table,address,count,type,access\n");
    for (const row_out &r : out_rows)
        std::fprintf(out, "%s,%s,%u,%u,%s,%s\n", r.name, r.where.table.c_str(), r.where.address, r.where.count, r.type,
                     r.access);
    if (std::fclose(out) != 0) {
        std::perror(output);
        return 1;
    }
    return 0;
}
