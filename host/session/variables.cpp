// SPDX-License-Identifier: Apache-2.0
// variables.cpp - the variable list file and the decoding of debug
// buffers. Typed values (force values, durations, value text) are in
// value_text.cpp.
#include "host/session/variables.h"

#include "host/session/text_helpers.h"
#include "plc_module.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace plc_host {

using namespace text;

// The position of REAL in a group of type codes (plc_module.h names only the
// types the program uses).
constexpr uint32_t kTypeReal = 0;

// load compares this with the size column of the list. For a STRING it is the size of the full
// struct, so it must not be used to step through a debug buffer, where decode_debug_buffer reads a
// length byte and then that many characters.
std::size_t value_size(ValueKind kind)
{
    switch (kind) {
    case ValueKind::Bool: return sizeof(PLC_BOOL);
    case ValueKind::Sint: return sizeof(PLC_SINT);
    case ValueKind::Uint: return sizeof(PLC_UINT);
    case ValueKind::Dint: return sizeof(PLC_DINT);
    case ValueKind::Time: return sizeof(PLC_TIME);
    case ValueKind::String: return sizeof(PLC_STRING);
    case ValueKind::Real: return sizeof(float);
    }
    return 0;
}

// These spellings are also what load expects in the type name column, after upper-casing it, so
// changing one changes which list files are accepted.
std::string_view kind_name(ValueKind kind)
{
    switch (kind) {
    case ValueKind::Bool: return "BOOL";
    case ValueKind::Sint: return "SINT";
    case ValueKind::Uint: return "UINT";
    case ValueKind::Dint: return "DINT";
    case ValueKind::Time: return "TIME";
    case ValueKind::String: return "STRING";
    case ValueKind::Real: return "REAL";
    }
    return "?";
}

// Codes from PLC_TYPE_SKIP upwards have no kind. Below that, the remainder within a group selects
// the kind, so codes a whole group apart decode alike; a multiple of the group size leaves 0,
// which is REAL.
std::optional<ValueKind> kind_from_type_code(uint32_t type_code)
{
    if (type_code >= PLC_TYPE_SKIP)
        return std::nullopt;
    switch (type_code % PLC_TYPE_GROUP_SIZE) {
    case PLC_TYPE_BOOL: return ValueKind::Bool;
    case PLC_TYPE_SINT: return ValueKind::Sint;
    case PLC_TYPE_UINT: return ValueKind::Uint;
    case PLC_TYPE_DINT: return ValueKind::Dint;
    case PLC_TYPE_TIME: return ValueKind::Time;
    case PLC_TYPE_STRING: return ValueKind::String;
    case kTypeReal: return ValueKind::Real;
    default: return std::nullopt;
    }
}

namespace {

// Why a name is not one the host shows, or nullopt: identifiers as IEC
// 61131-3 writes them (a letter or '_' first, then letters, digits and
// single '_', none at the end), joined by '.' for members, at most
// kMaxNameLength characters. Nothing else, markup included, gets into a
// front end's view.
std::optional<std::string> name_fault(std::string_view name)
{
    constexpr std::size_t kMaxNameLength = 64;
    if (name.size() > kMaxNameLength)
        return "name " + std::string(name.substr(0, kMaxNameLength)) + "... is longer than " +
               std::to_string(kMaxNameLength) + " characters";
    // Explicit ASCII ranges keep the answer independent of the locale, unlike std::isalpha.
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t start = 0;
    // Checks one '.'-separated part per pass. "A..B" has an empty middle part, and "A." ends with
    // start equal to the name's length, where substr yields an empty part; both are refused.
    for (;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view part = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // A lone "_" fails because a leading underscore needs something after it. The loop then
        // starts at the second character and looks one back, so "A__B" fails at its second
        // underscore.
        bool good = !part.empty() && (letter(part[0]) || (part[0] == '_' && part.size() > 1)) && part.back() != '_';
        for (std::size_t i = 1; good && i < part.size(); ++i)
            good = letter(part[i]) || digit(part[i]) || (part[i] == '_' && part[i - 1] != '_');
        if (!good)
            return "name '" + std::string(name) + "' is not an identifier (letters, digits and single '_', "
                   "not first a digit nor last a '_'; '.' between members)";
        if (dot == std::string_view::npos)
            return std::nullopt;
        start = dot + 1;
    }
}

} // namespace

// Does no checking of its own: of two records with the same index or the same upper-cased name,
// the later one wins. load rules such duplicates out before calling it.
VariableList VariableList::from(std::vector<Variable> variables)
{
    VariableList list;
    for (auto &v : variables) {
        // Must come before the next line, which moves v and its name away.
        list.by_upper_name_[upper(v.name)] = v.index;
        list.by_index_[v.index] = std::move(v);
    }
    return list;
}

// Reads the file row by row and stops at the first bad one, so a caller gets either a complete
// list or an exception. Blank rows and rows starting with '#' are skipped but still counted, which
// keeps the line number in messages equal to that in the file.
VariableList VariableList::load(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read the variable list " + path);
    std::vector<Variable> variables;
    std::map<uint32_t, bool> seen_index;
    std::map<std::string, bool> seen_name;
    std::string line;
    unsigned line_number = 0;
    // Always throws, which is why the code after each check can dereference its optionals without
    // testing them again.
    auto fail = [&](const std::string &why) {
        throw std::runtime_error(path + ":" + std::to_string(line_number) + ": " + why);
    };
    while (std::getline(in, line)) {
        ++line_number;
        const std::string_view row = trim(line);
        if (row.empty() || row.front() == '#')
            continue;
        std::vector<std::string_view> fields;
        std::string_view rest = row;
        // Splits on plain commas without any quoting, so a field cannot contain a comma. The piece
        // after the last comma is pushed too: "1," yields two fields, the second one empty.
        for (;;) {
            const auto comma = rest.find(',');
            fields.push_back(trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
        // The header line names the columns; data lines start with a number.
        if (line_number == 1 && !fields.empty() && !fields[0].empty() &&
            !std::isdigit(static_cast<unsigned char>(fields[0].front())))
            continue;
        if (fields.size() != 5)
            fail("expected 5 fields (index,name,type code,type name,size), found " + std::to_string(fields.size()));
        const auto index = parse_unsigned(fields[0], 10);
        const auto code = parse_unsigned(fields[2], 10);
        const auto size = parse_unsigned(fields[4], 10);
        // The comparison is made on the 64-bit value, so the later casts of the index to uint32_t
        // lose nothing.
        if (!index || *index >= PLC_VARIABLE_COUNT)
            fail("index '" + std::string(fields[0]) + "' is not in 0.." + std::to_string(PLC_VARIABLE_COUNT - 1));
        if (fields[1].empty())
            fail("empty name");
        if (!code)
            fail("type code '" + std::string(fields[2]) + "' is not a number");
        const auto kind = kind_from_type_code(static_cast<uint32_t>(*code));
        if (!kind)
            fail("type code " + std::string(fields[2]) + " is not a type this host decodes");
        // The kind comes from the type code alone. The type name and size columns are cross-checks
        // that expose a list which disagrees with the types this host was built with.
        if (upper(fields[3]) != kind_name(*kind))
            fail("type name " + std::string(fields[3]) + " does not match type code " + std::string(fields[2]));
        if (!size || *size != value_size(*kind))
            fail("size " + std::string(fields[4]) + " does not match " + std::string(kind_name(*kind)));
        const std::string name(fields[1]);
        if (const auto fault = name_fault(name))
            fail(*fault);
        // operator[] inserts false for an index not met before, so the first sight passes and a
        // second finds true.
        if (seen_index[static_cast<uint32_t>(*index)])
            fail("index " + std::to_string(*index) + " listed twice");
        // Compared in upper case, because find ignores case: "Level" and "LEVEL" would share a
        // single entry in by_upper_name_.
        if (seen_name[upper(name)])
            fail("name " + name + " listed twice");
        seen_index[static_cast<uint32_t>(*index)] = true;
        seen_name[upper(name)] = true;
        variables.push_back(Variable{static_cast<uint32_t>(*index), name, static_cast<uint32_t>(*code), *kind});
    }
    if (variables.empty())
        throw std::runtime_error("the variable list " + path + " lists no variable");
    return from(std::move(variables));
}

// Tries a number first, then a name. No name from a loaded list is all digits, as name_fault
// refuses a leading digit, so the two cannot be confused. The returned pointer refers to the entry
// inside the list and must not outlive it.
const Variable *VariableList::find(std::string_view name_or_index) const
{
    std::string_view key = trim(name_or_index);
    std::string_view number = key;
    if (!number.empty() && number.front() == '#')
        number.remove_prefix(1);
    // all_of is true for an empty range, hence the separate test for an empty key or a lone "#".
    if (!number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        const auto index = parse_unsigned(number, 10);
        // Without the bound, 4294967296 would be cut to 0 and find the wrong variable.
        return index && *index <= UINT32_MAX ? at(static_cast<uint32_t>(*index)) : nullptr;
    }
    // Uses key and not number, so a '#' in front of a name is kept and matches nothing in a loaded
    // list.
    const auto it = by_upper_name_.find(upper(key));
    return it == by_upper_name_.end() ? nullptr : at(it->second);
}

const Variable *VariableList::at(uint32_t index) const
{
    const auto it = by_index_.find(index);
    return it == by_index_.end() ? nullptr : &it->second;
}

// The buffer carries no indices or types, so watched alone determines where each value starts. A
// BOOL, a DINT and the string "abc" take 1 + 4 + 4 bytes. One wrong or missing entry shifts
// everything after it, and a mismatch is noticed only if the lengths stop adding up.
std::optional<std::vector<Value>> decode_debug_buffer(const std::vector<const Variable *> &watched,
                                                      const uint8_t *data, std::size_t size)
{
    std::vector<Value> values;
    values.reserve(watched.size());
    std::size_t pos = 0;
    auto take = [&](void *out, std::size_t bytes) {
        // pos never exceeds size, so the subtraction cannot wrap; pos + bytes > size could
        // overflow instead. memcpy is used because packed values need not be aligned for their
        // type.
        if (bytes > size - pos)
            return false;
        std::memcpy(out, data + pos, bytes);
        pos += bytes;
        return true;
    };
    for (const Variable *v : watched) {
        switch (v->kind) {
        case ValueKind::Bool: {
            PLC_BOOL b = 0;
            if (!take(&b, sizeof b)) return std::nullopt;
            values.emplace_back(b != 0);
            break;
        }
        case ValueKind::Sint: {
            PLC_SINT i = 0;
            if (!take(&i, sizeof i)) return std::nullopt;
            // The cast picks the int64_t alternative of Value and keeps the sign: the byte 0xFF
            // becomes -1 here, while 0xFFFF as a UINT becomes 65535.
            values.emplace_back(static_cast<int64_t>(i));
            break;
        }
        case ValueKind::Uint: {
            PLC_UINT i = 0;
            if (!take(&i, sizeof i)) return std::nullopt;
            values.emplace_back(static_cast<int64_t>(i));
            break;
        }
        case ValueKind::Dint: {
            PLC_DINT i = 0;
            if (!take(&i, sizeof i)) return std::nullopt;
            values.emplace_back(static_cast<int64_t>(i));
            break;
        }
        case ValueKind::Time: {
            PLC_TIME t{};
            if (!take(&t, sizeof t)) return std::nullopt;
            values.emplace_back(TimeValue{t.sec, t.nsec});
            break;
        }
        case ValueKind::Real: {
            float f = 0;
            if (!take(&f, sizeof f)) return std::nullopt;
            values.emplace_back(static_cast<double>(f));
            break;
        }
        case ValueKind::String: {
            uint8_t length = 0;
            // The length comes from the buffer, so it is checked against the string capacity here
            // and against the remaining bytes by the next take.
            if (!take(&length, 1) || length > PLC_STRING_CHARS) return std::nullopt;
            std::string s(length, '\0');
            if (!take(s.data(), length)) return std::nullopt;
            values.emplace_back(std::move(s));
            break;
        }
        }
    }
    // Left-over bytes mean the sender packed other variables than watched lists, so the values
    // already decoded are discarded as well.
    if (pos != size)
        return std::nullopt;
    return values;
}

double numeric_value(const Value &value)
{
    if (const bool *b = std::get_if<bool>(&value))
        return *b ? 1.0 : 0.0;
    if (const int64_t *n = std::get_if<int64_t>(&value))
        return static_cast<double>(*n);
    if (const double *d = std::get_if<double>(&value))
        return *d;
    // Seconds times 1000 plus nanoseconds over a million: sec 1 and nsec 500000000 give 1500 ms.
    if (const TimeValue *t = std::get_if<TimeValue>(&value))
        return static_cast<double>(t->sec) * 1e3 + static_cast<double>(t->nsec) / 1e6;
    return 0;
}

} // namespace plc_host
