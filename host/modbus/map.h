// SPDX-License-Identifier: Apache-2.0
// map.h - the Modbus map: which program variable sits at which address of
// which Modbus table, and what clients may do with it.
//
// The map is a CSV file with the columns name,table,address,count,type,access
// (see the README); lines starting with '#' are comments and a UTF-8
// byte-order mark is skipped. It is read and checked once, at start,
// against the variable list; every fault names the file and the line. The
// loaded map answers the server's one question per request: which entries
// cover a range of addresses of a table.
#pragma once

#include "host/frontend/modbus_tables.h"
#include "host/session/error.h"
#include "host/session/variables.h"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host::modbus {

// The four tables, their names and kinds (frontend/modbus_tables.h).
using Table = ModbusTable;
constexpr int kTableCount = kModbusTableCount;

// Registers (or bits) a value of the kind takes: 1, or 2 for DINT, TIME and REAL;
// 0 for STRING, whose entry gives its own count (1..kMaxStringRegisters).
unsigned modbus_width(ValueKind kind);
// A STRING cell (length byte and 126 characters) fills 64 registers.
constexpr uint32_t kMaxStringRegisters = 64;

// What a map row offers:
//   Read     the value, read-only
//   Write    the value; a client's write goes into the cell once and the
//            program may overwrite it from the next cycle on
//   Force    the value; a client's write holds until released
//   Release  a coil: writing 1 releases the variable's force, whoever set
//            it (the variable has a Force row); it reads 0
//   Forced   a discrete input: 1 while the variable is forced
enum class Access { Read, Write, Force, Release, Forced };
std::string_view access_name(Access access);

struct MapEntry {
    const Variable *variable = nullptr; // owned by the variable list
    Table table = Table::Coil;
    uint32_t address = 0;               // first address, 0-based as on the wire
    uint32_t count = 1;                 // addresses taken, modbus_width of the kind
    Access access = Access::Read;
    unsigned line = 0;                  // in the map file
    uint32_t end() const { return address + count; }
    bool writable() const { return access == Access::Write || access == Access::Force || access == Access::Release; }
    // A row that carries the variable's value (not a release or forced row).
    bool holds_value() const { return access == Access::Read || access == Access::Write || access == Access::Force; }
};

// The entries of a table that an address range touches, in address order.
struct MapRange {
    std::vector<const MapEntry *> entries;
    bool complete = false;              // every address of the range has an entry
};

class ModbusMap {
public:
    // Reads and checks a map file; throws HostError (BadInput) "PATH:LINE: what is wrong"
    // (or "cannot read the Modbus map PATH"). The variable list must outlive
    // the map.
    static ModbusMap load(const std::string &path, const VariableList &variables);
    // The same from a stream; source names it in messages.
    static ModbusMap parse(std::istream &in, const std::string &source, const VariableList &variables);

    const std::vector<MapEntry> &entries() const { return entries_; }
    MapRange find(Table table, uint32_t address, uint32_t count) const;
    bool has_writable(Table table) const { return writable_[static_cast<int>(table)]; }

private:
    std::vector<MapEntry> entries_;
    std::vector<std::size_t> by_address_[kTableCount]; // indices into entries_, sorted
    bool writable_[kTableCount] = {};
};

} // namespace plc_host::modbus
