// SPDX-License-Identifier: Apache-2.0
// map.cpp - reading and checking the Modbus map file.
#include "host/modbus/map.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

namespace plc_host::modbus {

namespace {

// Builds a Modbus map from comma-separated text and looks up the entries behind an address range.
// load() opens the file and parse() goes through its rows: LineReader checks what a single row can
// show, and parse() then checks what needs several rows, namely duplicates, missing force rows and
// overlaps. The first fault throws a HostError, so no partly built map is returned. by_address_
// lists, for each table, indices into entries_ in address order, and find() depends on that order
// and on the absence of overlaps.
constexpr std::string_view kHeader = "name,table,address,count,type,access";
// One past the last address, as Modbus addresses have 16 bits.
constexpr uint32_t kAddressSpace = 65536;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string upper(std::string_view text)
{
    std::string out(text);
    // The cast to unsigned char matters: toupper() is undefined for the negative values a plain
    // char can have.
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the same text. It also removes the carriage return that getline() leaves on
// lines ending in CRLF.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// Returns at least one field, and keeps empty ones: "a,b," gives "a", "b" and "", so a trailing
// comma counts towards the six. There is no quoting. The views point into the caller's line and
// die with it.
std::vector<std::string_view> split_fields(std::string_view row)
{
    std::vector<std::string_view> fields;
    for (;;) {
        const auto comma = row.find(',');
        fields.push_back(trim(row.substr(0, comma)));
        if (comma == std::string_view::npos)
            return fields;
        row.remove_prefix(comma + 1);
    }
}

bool is_header(const std::vector<std::string_view> &fields)
{
    // Joined again from the trimmed fields, so spaces round the commas and the letter case don't
    // stop a header from matching.
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            joined.push_back(',');
        joined.append(fields[i]);
    }
    return upper(joined) == upper(kHeader);
}

std::optional<uint32_t> parse_number(std::string_view text)
{
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars() stops at the first character that is no digit, so the end test refuses "12x".
    // Signs are refused too, and a number beyond 32 bits sets ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<Table> parse_table(std::string_view text)
{
    for (Table t : {Table::Coil, Table::DiscreteInput, Table::HoldingRegister, Table::InputRegister})
        if (upper(text) == upper(table_name(t)))
            return t;
    return std::nullopt;
}

// One data line turned into an entry, or the reason it cannot be one.
class LineReader {
public:
    // Only references are kept: the variable list and the source name must outlive the reader.
    LineReader(const VariableList &variables, const std::string &source) : variables_(variables), source_(source) {}

    MapEntry read(const std::vector<std::string_view> &fields, unsigned line)
    {
        // Set before any check, as fail() puts it in the message.
        line_ = line;
        if (fields.size() != 6)
            fail("expected 6 fields (" + std::string(kHeader) + "), found " + std::to_string(fields.size()));
        MapEntry entry;
        entry.line = line;
        entry.variable = variable_named(fields[0]);
        // The table is read before the access, out of column order, because access_named() needs
        // it to refuse writes to a read-only table.
        entry.table = table_named(fields[1]);
        entry.address = number(fields[2], "address");
        entry.count = number(fields[3], "count");
        entry.access = access_named(fields[5], entry.table);
        if (entry.holds_value())
            check_value_row(entry, fields[4]);
        else
            check_flag_row(entry, fields[4]);
        // In 64 bits: a range near the top of 32 bits must not wrap round to look small.
        const uint64_t end = uint64_t{entry.address} + entry.count;
        if (entry.address >= kAddressSpace)
            fail("address " + std::to_string(entry.address) + " is beyond 65535");
        // Address 65535 with count 1 ends at 65536 and passes; with count 2 it ends at 65537 and
        // is refused.
        if (end > kAddressSpace)
            fail("addresses " + std::to_string(entry.address) + ".." + std::to_string(end - 1) + " go beyond 65535");
        return entry;
    }

    [[noreturn]] void fail(const std::string &why) const
    {
        throw HostError(ErrorKind::BadInput, source_ + ":" + std::to_string(line_) + ": " + why);
    }

private:
    const Variable *variable_named(std::string_view name) const
    {
        const Variable *v = variables_.find(name);
        // find() also takes an index ("28"); a map names its variables.
        if (v == nullptr || upper(v->name) != upper(name))
            fail("unknown variable '" + std::string(name) + "'");
        return v;
    }
    Table table_named(std::string_view text) const
    {
        const auto table = parse_table(text);
        if (!table)
            fail("unknown table '" + std::string(text) + "' (coil, discrete_input, holding_register or input_register)");
        return *table;
    }
    uint32_t number(std::string_view text, const char *what) const
    {
        const auto value = parse_number(text);
        if (!value)
            fail(std::string(what) + " '" + std::string(text) + "' is not a number");
        return *value;
    }
    void check_value_row(const MapEntry &entry, std::string_view type) const
    {
        const ValueKind kind = entry.variable->kind;
        // Only the row's text is put in upper case, so this relies on kind_name() returning
        // upper-case names.
        if (upper(type) != kind_name(kind))
            fail(entry.variable->name + " is a " + std::string(kind_name(kind)) + ", not '" + std::string(type) + "'");
        // Refuses both mismatches at once: a BOOL in a register table, and any other kind in a bit
        // table.
        if (is_bit_table(entry.table) != (kind == ValueKind::Bool))
            fail("type " + std::string(kind_name(kind)) + " does not fit the table " +
                 std::string(table_name(entry.table)) +
                 (kind == ValueKind::Bool ? " (a BOOL goes to a coil or a discrete input)"
                                          : " (a number or a STRING goes to holding or input registers)"));
        // STRING is the one kind whose length the map chooses; the others must give their exact
        // width, such as 2 for a REAL.
        if (kind == ValueKind::String) {
            if (entry.count < 1 || entry.count > kMaxStringRegisters)
                fail("count " + std::to_string(entry.count) + " does not fit STRING (1 to " +
                     std::to_string(kMaxStringRegisters) + " registers)");
        } else if (entry.count != modbus_width(kind)) {
            fail("count " + std::to_string(entry.count) + " does not fit " + std::string(kind_name(kind)) +
                 " (it takes " + std::to_string(modbus_width(kind)) + ")");
        }
    }
    // A release coil or a forced discrete input: one bit, whatever the
    // variable's type.
    void check_flag_row(const MapEntry &entry, std::string_view type) const
    {
        // Release is an action and needs a table clients can write; the forced flag is only
        // reported. This is called for those two accesses alone, so anything but Release means
        // Forced.
        const Table wanted = entry.access == Access::Release ? Table::Coil : Table::DiscreteInput;
        if (entry.table != wanted)
            fail("access " + std::string(access_name(entry.access)) + " belongs in the table " +
                 std::string(table_name(wanted)));
        if (upper(type) != "BOOL" || entry.count != 1)
            fail("a " + std::string(access_name(entry.access)) + " row is one BOOL (count 1, type BOOL)");
    }
    Access access_named(std::string_view text, Table table) const
    {
        std::optional<Access> access;
        for (Access a : {Access::Read, Access::Write, Access::Force, Access::Release, Access::Forced})
            if (upper(text) == upper(access_name(a)))
                access = a;
        if (!access)
            fail("access '" + std::string(text) + "' is none of r, rw, force, release, forced");
        // Only rw and force are refused here. A release row in a read-only table gets past this
        // test and is caught by check_flag_row().
        if ((*access == Access::Write || *access == Access::Force) && is_read_only_table(table))
            fail("the table " + std::string(table_name(table)) + " is read-only: access must be r");
        return *access;
    }

    const VariableList &variables_;
    const std::string &source_;
    unsigned line_ = 0;
};

} // namespace

// access_named() matches the file's text against these strings, so changing one changes what a map
// file may contain.
std::string_view access_name(Access access)
{
    switch (access) {
    case Access::Read: return "r";
    case Access::Write: return "rw";
    case Access::Force: return "force";
    case Access::Release: return "release";
    case Access::Forced: return "forced";
    }
    return "?";
}


// Gives the coils or registers a kind takes. The 0 for STRING means no fixed width, so callers
// must deal with STRING before comparing a count with this, as check_value_row() does.
unsigned modbus_width(ValueKind kind)
{
    switch (kind) {
    case ValueKind::Bool:
    case ValueKind::Sint:
    case ValueKind::Uint: return 1;
    case ValueKind::Dint:
    case ValueKind::Time:
    case ValueKind::Real: return 2;
    case ValueKind::String: return 0;
    }
    return 0;
}

ModbusMap ModbusMap::load(const std::string &path, const VariableList &variables)
{
    std::error_code ec;
    // On some platforms a directory opens as a stream and merely fails to read, which would look
    // like an empty map. With ec nothing is thrown: a missing path yields false and falls to the
    // NotFound below.
    if (std::filesystem::is_directory(path, ec))
        throw HostError(ErrorKind::BadInput, path + ": is a directory, not a Modbus map");
    std::ifstream in(path);
    if (!in)
        throw HostError(ErrorKind::NotFound, "cannot read the Modbus map " + path);
    return parse(in, path, variables);
}

ModbusMap ModbusMap::parse(std::istream &in, const std::string &source, const VariableList &variables)
{
    ModbusMap map;
    LineReader reader(variables, source);
    // Per variable: the line of its value row, of its release row, of its
    // forced row (0: none yet).
    std::map<uint32_t, std::array<unsigned, 3>> rows_of_variable;
    std::string text;
    unsigned line = 0;
    bool first_row = true;
    while (std::getline(in, text)) {
        // Counts blank and comment lines too, so that messages match what an editor shows.
        ++line;
        // Left in place, the mark would become part of the first field, and a header there would
        // be read as a data row.
        if (line == 1 && text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0)
            text.erase(0, kByteOrderMark.size());
        // '#' starts a comment, on a line of its own or after a row (no
        // name, number or type holds one).
        const std::string_view row = trim(std::string_view(text).substr(0, text.find('#')));
        if (row.empty())
            continue;
        const auto fields = split_fields(row);
        // The flag is cleared by the first row with content, header or not. The header is
        // therefore optional, and one further down is read as data and refused.
        if (std::exchange(first_row, false) && is_header(fields))
            continue;
        MapEntry entry = reader.read(fields, line);
        // The slots let one variable have a value row, a release row and a forced row together,
        // but no two of the same sort. An r row and a force row share slot 0 and so exclude each
        // other.
        const int slot = entry.holds_value() ? 0 : entry.access == Access::Release ? 1 : 2;
        // A variable's first row creates its array filled with zeros, which reads as no row yet.
        unsigned &seen = rows_of_variable[entry.variable->index][slot];
        if (seen != 0)
            reader.fail(entry.variable->name + " already has " +
                        (slot == 0 ? std::string("its value") : "a " + std::string(access_name(entry.access)) + " row") +
                        " on line " + std::to_string(seen));
        // Keeps the line number rather than a flag, so that a later duplicate can name the earlier
        // row.
        seen = line;
        map.entries_.push_back(entry);
    }
    // A release or forced row stands beside the variable's force row.
    for (const MapEntry &e : map.entries_) {
        if (e.holds_value())
            continue;
        // Runs after all rows are in, because the force row may stand below its release or forced
        // row. Comparing pointers is enough, as both come from the same variable list.
        const bool has_force_row = std::any_of(map.entries_.begin(), map.entries_.end(), [&](const MapEntry &other) {
            return other.variable == e.variable && other.access == Access::Force;
        });
        if (!has_force_row)
            throw HostError(ErrorKind::BadInput, source + ":" + std::to_string(e.line) + ": " + e.variable->name + " has a " +
                           std::string(access_name(e.access)) + " row but no force row");
    }
    // Reached by an empty file as well as by one with only comments or a header.
    if (map.entries_.empty())
        throw HostError(ErrorKind::BadInput, source + ": the Modbus map has no entry");

    // Indices, unlike pointers, stay valid when the map is copied or moved.
    for (std::size_t i = 0; i < map.entries_.size(); ++i)
        map.by_address_[static_cast<int>(map.entries_[i].table)].push_back(i);
    for (int t = 0; t < kTableCount; ++t) {
        auto &order = map.by_address_[t];
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return map.entries_[a].address < map.entries_[b].address;
        });
        for (std::size_t k = 1; k < order.size(); ++k) {
            const MapEntry &before = map.entries_[order[k - 1]];
            const MapEntry &after = map.entries_[order[k]];
            // Comparing neighbours is enough: if none overlap in address order, no pair does. An
            // entry over 10..11 has end() 12, so a next address of 11 overlaps and 12 merely
            // touches.
            if (after.address < before.end()) {
                // The row further down the file is blamed, whichever address is lower.
                const MapEntry &later = before.line > after.line ? before : after;
                const MapEntry &earlier = before.line > after.line ? after : before;
                throw HostError(ErrorKind::BadInput, source + ":" + std::to_string(later.line) + ": " + later.variable->name + " overlaps " +
                               earlier.variable->name + " (line " + std::to_string(earlier.line) + ") in the table " +
                               std::string(table_name(later.table)));
            }
        }
        // One writable entry is enough to mark the whole table as writable.
        for (std::size_t i : order)
            map.writable_[t] = map.writable_[t] || map.entries_[i].writable();
    }
    return map;
}

// Skips by binary search to the first entry reaching past the address, then walks on to the end of
// the range. The search needs the entries' ends to rise with their addresses, which parse()
// ensures by sorting and refusing overlaps. The result points into entries_, so it is valid only
// while the map lives unchanged.
MapRange ModbusMap::find(Table table, uint32_t address, uint32_t count) const
{
    MapRange range;
    const auto &order = by_address_[static_cast<int>(table)];
    // Added in 64 bits, so that a large address and count cannot wrap to a small end.
    const uint64_t end = static_cast<uint64_t>(address) + count;
    // The first entry that ends after the range's start.
    auto it = std::partition_point(order.begin(), order.end(),
                                   [&](std::size_t i) { return entries_[i].end() <= address; });
    bool gap = false;
    uint64_t covered_to = address; // the first address not yet covered
    for (; it != order.end() && entries_[*it].address < end; ++it) {
        const MapEntry &entry = entries_[*it];
        // With entries over 0..1 and 4..5, a request for 0..5 has covered up to 2 when it meets
        // address 4, which marks a gap; both entries are still returned.
        gap = gap || entry.address > covered_to;
        covered_to = std::max<uint64_t>(covered_to, entry.end());
        // An entry that the range cuts at either side is listed whole; the caller has to work out
        // the part it wants.
        range.entries.push_back(&entry);
    }
    // A range of count 0 is never complete. The last test catches a shortfall at the end, which
    // the gap flag doesn't see, including the case of no entry at all.
    range.complete = count > 0 && !gap && covered_to >= end;
    return range;
}

} // namespace plc_host::modbus
