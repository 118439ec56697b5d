// variables.cpp - variable list file, user value parsing and debug buffer
// decoding for the host.
#include "host/variables.h"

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

namespace {

// Converts variable values between user text, the module's bytes and the host's Value.
// VariableList reads and checks the list file and finds variables by name or index.
// parse_force_value turns text into the bytes of a variable's type, leaving numbers to
// parse_integer and durations to parse_duration. decode_debug_buffer goes the other way, from
// packed bytes to values that format_value makes readable. Refused user text throws
// std::invalid_argument, a bad list file std::runtime_error, and a buffer that does not match its
// variables gives nullopt.
std::string upper(std::string_view text)
{
    std::string out(text);
    // toupper is undefined for negative arguments, which a plain char above 127 can be, hence the
    // step through unsigned char.
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// Only text is converted, so the prefix must be passed in upper case.
bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && upper(text.substr(0, prefix.size())) == prefix;
}

std::optional<uint64_t> parse_unsigned(std::string_view digits, int base)
{
    // Underscores may separate digits (IEC literals), never lead or trail.
    if (digits.empty() || digits.front() == '_' || digits.back() == '_')
        return std::nullopt;
    std::string plain;
    for (char c : digits)
        if (c != '_')
            plain.push_back(c);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value, base);
    // from_chars stops at the first character that is no digit of the base, so "12x" is caught by
    // comparing end; ec reports a number beyond 64 bits.
    if (ec != std::errc() || end != plain.data() + plain.size())
        return std::nullopt;
    return value;
}

[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument(message); }

// Copies the object's memory as it is, in the byte order and layout of this machine, so T must be
// trivially copyable.
template <class T>
std::vector<uint8_t> raw_bytes(const T &value)
{
    std::vector<uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// Takes the sign first, then the base prefix, then the digits, and checks the range last. "-16#80"
// becomes magnitude 128 and value -128, which a SINT still holds; "200" is refused for SINT
// because it exceeds 127.
std::vector<uint8_t> parse_integer(ValueKind kind, std::string_view text)
{
    const std::string original(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The size test asks for at least one character after the prefix. A lone "16#" stays in base
    // 10 and is refused at the '#'.
    if (text.size() > 3 && text.substr(0, 3) == "16#") {
        base = 16;
        text.remove_prefix(3);
    } else if (text.size() > 2 && (text.substr(0, 2) == "8#" || text.substr(0, 2) == "2#")) {
        base = text[0] - '0';
        text.remove_prefix(2);
    } else if (text.size() > 2 && (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    const auto magnitude = parse_unsigned(text, base);
    const std::string type(kind_name(kind));
    if (!magnitude)
        refuse("'" + original + "' is not a " + type + " value (an integer, e.g. 42, -7 or 16#FF)");

    // The default branches here and below stand for DINT, as parse_force_value passes only the
    // three integer kinds.
    int64_t low = 0;
    int64_t high = 0;
    switch (kind) {
    case ValueKind::Sint: low = INT8_MIN; high = INT8_MAX; break;
    case ValueKind::Uint: low = 0; high = UINT16_MAX; break;
    default: low = INT32_MIN; high = INT32_MAX; break;
    }
    // Tested on the unsigned magnitude, because a number above INT64_MAX cannot be cast and
    // negated without changing its value.
    const bool too_big = *magnitude > static_cast<uint64_t>(INT64_MAX);
    const int64_t value = too_big ? 0 : (negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude));
    if (too_big || value < low || value > high)
        refuse("'" + original + "' is out of range for " + type + " (" + std::to_string(low) + " .. " +
               std::to_string(high) + ")");
    switch (kind) {
    case ValueKind::Sint: return raw_bytes(static_cast<PLC_SINT>(value));
    case ValueKind::Uint: return raw_bytes(static_cast<PLC_UINT>(value));
    default: return raw_bytes(static_cast<PLC_DINT>(value));
    }
}

} // namespace

// The size of the whole type, which the list's size column must match. A STRING counts in full
// here, whereas a debug buffer carries only its length byte and the characters in use.
std::size_t value_size(ValueKind kind)
{
    switch (kind) {
    case ValueKind::Bool: return sizeof(PLC_BOOL);
    case ValueKind::Sint: return sizeof(PLC_SINT);
    case ValueKind::Uint: return sizeof(PLC_UINT);
    case ValueKind::Dint: return sizeof(PLC_DINT);
    case ValueKind::Time: return sizeof(PLC_TIME);
    case ValueKind::String: return sizeof(PLC_STRING);
    }
    return 0;
}

std::string_view kind_name(ValueKind kind)
{
    switch (kind) {
    case ValueKind::Bool: return "BOOL";
    case ValueKind::Sint: return "SINT";
    case ValueKind::Uint: return "UINT";
    case ValueKind::Dint: return "DINT";
    case ValueKind::Time: return "TIME";
    case ValueKind::String: return "STRING";
    }
    return "?";
}

std::optional<ValueKind> kind_from_type_code(uint32_t type_code)
{
    if (type_code >= PLC_TYPE_SKIP)
        return std::nullopt;
    // The remainder drops the group part of the code, so the same type in different groups decodes
    // to the same kind.
    switch (type_code % PLC_TYPE_GROUP_SIZE) {
    case PLC_TYPE_BOOL: return ValueKind::Bool;
    case PLC_TYPE_SINT: return ValueKind::Sint;
    case PLC_TYPE_UINT: return ValueKind::Uint;
    case PLC_TYPE_DINT: return ValueKind::Dint;
    case PLC_TYPE_TIME: return ValueKind::Time;
    case PLC_TYPE_STRING: return ValueKind::String;
    default: return std::nullopt;
    }
}

// On duplicates the later entry replaces the earlier one without an error; load() refuses them
// before it calls this.
VariableList VariableList::from(std::vector<Variable> variables)
{
    VariableList list;
    for (auto &v : variables) {
        list.by_upper_name_[upper(v.name)] = v.index;
        list.by_index_[v.index] = std::move(v);
    }
    return list;
}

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
    // Throws in every case, so the code after a failed check can rely on what was checked, such as
    // an optional holding a value.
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
        for (;;) {
            const auto comma = rest.find(',');
            // Without a comma left, substr takes the whole rest, which is the last field. Two
            // commas in a row give an empty field, and there is no quoting, so a name cannot
            // contain a comma.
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
        // The bound is checked on the 64-bit number, before the casts to uint32_t below could wrap
        // a large one into range.
        if (!index || *index >= PLC_VARIABLE_COUNT)
            fail("index '" + std::string(fields[0]) + "' is not in 0.." + std::to_string(PLC_VARIABLE_COUNT - 1));
        if (fields[1].empty())
            fail("empty name");
        if (!code)
            fail("type code '" + std::string(fields[2]) + "' is not a number");
        const auto kind = kind_from_type_code(static_cast<uint32_t>(*code));
        if (!kind)
            fail("type code " + std::string(fields[2]) + " is not a type this host decodes");
        if (upper(fields[3]) != kind_name(*kind))
            fail("type name " + std::string(fields[3]) + " does not match type code " + std::string(fields[2]));
        if (!size || *size != value_size(*kind))
            fail("size " + std::string(fields[4]) + " does not match " + std::string(kind_name(*kind)));
        const std::string name(fields[1]);
        if (seen_index[static_cast<uint32_t>(*index)])
            fail("index " + std::to_string(*index) + " listed twice");
        // Names are compared in upper case because find() ignores case: "Motor" and "MOTOR" would
        // share one key.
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

// Accepts "12" or "#12" as an index and anything else as a name in any case; gives nullptr when
// nothing matches. Text made only of digits is always taken as an index.
const Variable *VariableList::find(std::string_view name_or_index) const
{
    std::string_view key = trim(name_or_index);
    std::string_view number = key;
    if (!number.empty() && number.front() == '#')
        number.remove_prefix(1);
    if (!number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        const auto index = parse_unsigned(number, 10);
        // The limit keeps the cast from wrapping: 4294967296 would otherwise find variable 0.
        return index && *index <= UINT32_MAX ? at(static_cast<uint32_t>(*index)) : nullptr;
    }
    const auto it = by_upper_name_.find(upper(key));
    return it == by_upper_name_.end() ? nullptr : at(it->second);
}

const Variable *VariableList::at(uint32_t index) const
{
    const auto it = by_index_.find(index);
    return it == by_index_.end() ? nullptr : &it->second;
}

// Adds up number and unit pairs and returns nanoseconds. "T#1s500ms" gives 1000000000 for the
// first pair and 500000000 for the second, 1500000000 in all. The pairs may come in any order.
int64_t parse_duration(std::string_view text)
{
    const std::string original(trim(text));
    std::string_view rest = trim(text);
    if (starts_with_nocase(rest, "TIME#"))
        rest.remove_prefix(5);
    else if (starts_with_nocase(rest, "T#"))
        rest.remove_prefix(2);
    if (!rest.empty() && rest.front() == '-')
        refuse("'" + original + "': a negative duration is not accepted");
    if (!rest.empty() && rest.front() == '+')
        rest.remove_prefix(1);
    if (rest.empty())
        refuse("'" + original + "' is not a duration (e.g. 100ms, T#1s500ms, 2.5s)");

    // The longest duration whose whole seconds still fit the 32-bit seconds that parse_force_value
    // writes.
    constexpr int64_t limit = static_cast<int64_t>(INT32_MAX) * 1000000000LL;
    int64_t total = 0;
    bool any = false;
    while (!rest.empty()) {
        std::size_t n = 0;
        while (n < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[n])) || rest[n] == '_'))
            ++n;
        const std::string_view whole = rest.substr(0, n);
        std::string_view fraction;
        if (n < rest.size() && rest[n] == '.') {
            std::size_t m = n + 1;
            while (m < rest.size() && std::isdigit(static_cast<unsigned char>(rest[m])))
                ++m;
            fraction = rest.substr(n + 1, m - n - 1);
            n = m;
        }
        std::size_t u = n;
        while (u < rest.size() && std::isalpha(static_cast<unsigned char>(rest[u])))
            ++u;
        const std::string unit = upper(rest.substr(n, u - n));
        // A number without a unit means seconds, but only when it is the whole duration: "2.5" is
        // accepted, "1s5" is refused.
        const bool bare = unit.empty() && u == rest.size() && !any;
        int64_t unit_ns = 0;
        if (unit == "D") unit_ns = 86400LL * 1000000000LL;
        else if (unit == "H") unit_ns = 3600LL * 1000000000LL;
        else if (unit == "M") unit_ns = 60LL * 1000000000LL;
        else if (unit == "S" || bare) unit_ns = 1000000000LL;
        else if (unit == "MS") unit_ns = 1000000LL;
        else if (unit == "US") unit_ns = 1000LL;
        else if (unit == "NS") unit_ns = 1LL;
        // Lets ".5s" through with 0 as its whole part; a unit without any digits is refused below.
        const auto integer = whole.empty() && !fraction.empty() ? std::optional<uint64_t>(0) : parse_unsigned(whole, 10);
        if (unit_ns == 0 || !integer || (whole.empty() && fraction.empty()))
            refuse("'" + original + "' is not a duration (e.g. 100ms, T#1s500ms, 2.5s)");
        // Dividing the limit avoids an overflow that multiplying first could cause. As the total
        // is at most the limit and a part exceeds it by less than one unit, the sum below fits in
        // 64 bits too.
        if (*integer > static_cast<uint64_t>(limit / unit_ns))
            refuse("'" + original + "' is too long a duration");
        int64_t part = static_cast<int64_t>(*integer) * unit_ns;
        // Fractions are taken to the nanosecond; further digits are dropped.
        int64_t scale = unit_ns;
        // Each digit weighs a tenth of the one before. In "2.5s" scale drops from 1000000000 to
        // 100000000, and the 5 adds 500000000 to the part.
        for (char c : fraction) {
            if (scale < 10)
                break;
            scale /= 10;
            part += (c - '0') * scale;
        }
        total += part;
        if (total > limit)
            refuse("'" + original + "' is too long a duration");
        any = true;
        // At this point u covers at least one character, a unit or a bare number, so the loop
        // moves forward each time.
        rest.remove_prefix(u);
        // Underscores may also separate pairs, as in "1s_500ms".
        while (!rest.empty() && rest.front() == '_')
            rest.remove_prefix(1);
    }
    return total;
}

// Returns the bytes of one value in the module's own type, ready to be written over the variable.
// Spaces around the text are dropped first, and text that does not suit the kind throws.
std::vector<uint8_t> parse_force_value(ValueKind kind, std::string_view text)
{
    const std::string_view value = trim(text);
    switch (kind) {
    case ValueKind::Bool: {
        const std::string v = upper(value);
        if (v == "TRUE" || v == "1")
            return {1};
        if (v == "FALSE" || v == "0")
            return {0};
        refuse("'" + std::string(value) + "' is not a BOOL value (TRUE, FALSE, 1 or 0)");
    }
    case ValueKind::Sint:
    case ValueKind::Uint:
    case ValueKind::Dint:
        return parse_integer(kind, value);
    case ValueKind::Time: {
        const int64_t ns = parse_duration(value);
        // The limit in parse_duration keeps the seconds within int32_t. 1500ms becomes 1 second
        // and 500000000 nanoseconds.
        const PLC_TIME time{static_cast<int32_t>(ns / 1000000000LL), static_cast<int32_t>(ns % 1000000000LL)};
        return raw_bytes(time);
    }
    case ValueKind::String: {
        std::string_view body = value;
        // One matching pair of quotes is removed, which lets a value keep outer spaces or be
        // empty. Escapes inside are not interpreted, and a lone quote stays a character.
        if (body.size() >= 2 && (body.front() == '\'' || body.front() == '"') && body.back() == body.front())
            body = body.substr(1, body.size() - 2);
        if (body.size() > PLC_STRING_CHARS)
            refuse("a STRING value holds at most " + std::to_string(PLC_STRING_CHARS) + " characters, this one has " +
                   std::to_string(body.size()));
        // Zeroed first, so the bytes behind the used characters do not carry leftover memory.
        PLC_STRING s{};
        s.len = static_cast<uint8_t>(body.size());
        std::memcpy(s.body, body.data(), body.size());
        return raw_bytes(s);
    }
    }
    refuse("unsupported type");
}

std::string format_time(TimeValue time)
{
    // Joining both fields first gives a single sign: -2 seconds with 500000000 nanoseconds and -1
    // second with -500000000 both print as T#-1.5s.
    int64_t ns = static_cast<int64_t>(time.sec) * 1000000000LL + time.nsec;
    std::string sign;
    if (ns < 0) {
        sign = "-";
        ns = -ns;
    }
    std::ostringstream out;
    out << "T#" << sign;
    if (ns == 0) {
        out << "0s";
    } else if (ns < 1000000000LL && ns % 1000000LL == 0) {
        // Whole milliseconds below one second use this shorter form, such as T#250ms; all other
        // nonzero times are written in seconds.
        out << ns / 1000000LL << "ms";
    } else {
        out << ns / 1000000000LL;
        int64_t fraction = ns % 1000000000LL;
        if (fraction != 0) {
            std::string digits = std::to_string(fraction);
            // The zeros in front restore the decimal place. For 1.05 s the fraction 50000000 has
            // eight digits, becomes "050000000" and is then cut to "05".
            digits.insert(0, 9 - digits.size(), '0');
            digits.erase(digits.find_last_not_of('0') + 1);
            out << '.' << digits;
        }
        out << 's';
    }
    return out.str();
}

std::string format_value(const Value &value)
{
    struct Formatter {
        std::string operator()(bool b) const { return b ? "TRUE" : "FALSE"; }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(const TimeValue &t) const { return format_time(t); }
        // Strings come out without quotes and unescaped, so the text TRUE and a BOOL that is true
        // look the same.
        std::string operator()(const std::string &s) const { return s; }
    };
    return std::visit(Formatter{}, value);
}

// The buffer holds neither names nor types, so watched must list the variables in the very order
// in which they were packed. A mismatch shows only when a read runs past the end, a string length
// is too large or bytes are left over; the whole buffer is then refused.
std::optional<std::vector<Value>> decode_debug_buffer(const std::vector<const Variable *> &watched,
                                                      const uint8_t *data, std::size_t size)
{
    std::vector<Value> values;
    values.reserve(watched.size());
    std::size_t pos = 0;
    auto take = [&](void *out, std::size_t bytes) {
        // As pos stays at or below size, the subtraction cannot wrap, whereas pos + bytes could in
        // principle.
        if (bytes > size - pos)
            return false;
        // memcpy because values are packed back to back and may lie at addresses not aligned for
        // their type.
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
            // SINT, UINT and DINT all widen to int64_t, so a Value has a single integer form and
            // no sign is lost.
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
        case ValueKind::String: {
            uint8_t length = 0;
            // The length is checked before the string is allocated and filled. A string "abc"
            // takes four bytes, its length 3 and three characters; an empty one takes a single
            // byte.
            if (!take(&length, 1) || length > PLC_STRING_CHARS) return std::nullopt;
            std::string s(length, '\0');
            if (!take(s.data(), length)) return std::nullopt;
            values.emplace_back(std::move(s));
            break;
        }
        }
    }
    // Bytes left over mean that the buffer was packed for another set of variables, so the values
    // read so far cannot be relied on either.
    if (pos != size)
        return std::nullopt;
    return values;
}

} // namespace plc_host
