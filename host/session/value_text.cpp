// SPDX-License-Identifier: Apache-2.0
// value_text.cpp - values typed by a user (force values, durations) and
// the text shown for decoded values.
#include "host/session/variables.h"

#include "host/session/text_helpers.h"
#include "plc_module.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace plc_host {

using namespace text;

namespace {


// Turns text typed by a user into the raw bytes of a variable's cell, and turns decoded values
// back into text. parse_force_value trims the input and picks a parser by kind: integers go
// through parse_integer, TIME goes through parse_duration, and BOOL, REAL and STRING are handled
// in place. Input is checked before raw_bytes copies the result, and bad input leaves through
// refuse as std::invalid_argument carrying the user's own text or the limit it broke. In the other
// direction format_value visits the variant and hands TIME to format_time. Nothing here keeps
// state between calls.
[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument(message); }

// Copies the object representation, so the result has the host's byte order and any padding of T.
// T must be trivially copyable because the bytes are taken with memcpy.
template <class T>
std::vector<uint8_t> raw_bytes(const T &value)
{
    std::vector<uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// Strips an optional sign, then an optional base prefix, and parses the rest as an unsigned
// magnitude. The sign comes before the prefix, so "-16#10" is -16. The range is checked on the
// value and not on the bit pattern: "16#FF" is 255, which fits a UINT but is refused for a SINT.
std::vector<uint8_t> parse_integer(ValueKind kind, std::string_view text)
{
    const std::string original(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The length tests demand at least one character after the prefix. A lone "16#" therefore
    // stays whole and fails in parse_unsigned at the '#'.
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

    int64_t low = 0;
    int64_t high = 0;
    switch (kind) {
    case ValueKind::Sint: low = INT8_MIN; high = INT8_MAX; break;
    case ValueKind::Uint: low = 0; high = UINT16_MAX; break;
    default: low = INT32_MIN; high = INT32_MAX; break;
    }
    // The magnitude is compared while still unsigned, since a value above INT64_MAX cannot be
    // converted and negated as int64_t. Working in 64 bits also lets the lowest DINT through:
    // 2147483648 is negated to -2147483648 and equals low.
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

    // The longest duration is INT32_MAX seconds in nanoseconds, so the seconds always fit the
    // int32_t that parse_force_value stores in a PLC_TIME.
    constexpr int64_t limit = static_cast<int64_t>(INT32_MAX) * 1000000000LL;
    int64_t total = 0;
    bool any = false;
    // Each pass consumes one number with its unit and adds it to total. "1s500ms" adds 1000000000
    // and then 500000000, giving 1500000000. Units may come in any order and may repeat, as they
    // are simply summed.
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
        // The whole run of letters is taken as the unit, so "ms" is never read as minutes followed
        // by a stray "s".
        while (u < rest.size() && std::isalpha(static_cast<unsigned char>(rest[u])))
            ++u;
        const std::string unit = upper(rest.substr(n, u - n));
        // A number without a unit means seconds only if it is the entire duration. "2" is
        // accepted, but in "1s500" the 500 has no unit, unit_ns stays 0 and the text is refused.
        const bool bare = unit.empty() && u == rest.size() && !any;
        int64_t unit_ns = 0;
        if (unit == "D") unit_ns = 86400LL * 1000000000LL;
        else if (unit == "H") unit_ns = 3600LL * 1000000000LL;
        else if (unit == "M") unit_ns = 60LL * 1000000000LL;
        else if (unit == "S" || bare) unit_ns = 1000000000LL;
        else if (unit == "MS") unit_ns = 1000000LL;
        else if (unit == "US") unit_ns = 1000LL;
        else if (unit == "NS") unit_ns = 1LL;
        // ".5s" has no whole part and counts as 0 plus the fraction. With neither digits before
        // nor after the point, the next test refuses it.
        const auto integer = whole.empty() && !fraction.empty() ? std::optional<uint64_t>(0) : parse_unsigned(whole, 10);
        if (unit_ns == 0 || !integer || (whole.empty() && fraction.empty()))
            refuse("'" + original + "' is not a duration (e.g. 100ms, T#1s500ms, 2.5s)");
        // Dividing the limit rather than multiplying the input keeps the product below from
        // overflowing int64_t.
        if (*integer > static_cast<uint64_t>(limit / unit_ns))
            refuse("'" + original + "' is too long a duration");
        int64_t part = static_cast<int64_t>(*integer) * unit_ns;
        // Fractions are taken to the nanosecond; further digits are dropped.
        int64_t scale = unit_ns;
        // Each digit is worth a tenth of the previous one: for "1.25s" scale goes 100000000,
        // 10000000, adding 200000000 and 50000000. The loop ends once scale has a single digit,
        // which for "ns" is at once, so a fraction of a nanosecond adds nothing.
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
        rest.remove_prefix(u);
        // Underscores between two parts are skipped here, as in "1h_30m". One between a number and
        // its unit lands in whole instead and is refused by parse_unsigned.
        while (!rest.empty() && rest.front() == '_')
            rest.remove_prefix(1);
    }
    return total;
}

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
        // 1500 ms is 1500000000 ns and splits into sec 1 and nsec 500000000. Both narrowing casts
        // hold because parse_duration returns 0 up to INT32_MAX seconds.
        const PLC_TIME time{static_cast<int32_t>(ns / 1000000000LL), static_cast<int32_t>(ns % 1000000000LL)};
        return raw_bytes(time);
    }
    case ValueKind::Real: {
        double number = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (value.empty() || ec != std::errc() || end != value.data() + value.size())
            refuse("'" + std::string(value) + "' is not a REAL value (a decimal number such as 1.5 or -2e3)");
        // from_chars also accepts "inf" and "nan", which the first test rejects. The second
        // catches finite doubles such as 1e39 before the cast to float, where they would not be
        // representable.
        if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max())
            refuse("'" + std::string(value) + "' is beyond a REAL's range");
        return raw_bytes(static_cast<float>(number));
    }
    case ValueKind::String: {
        std::string_view body = value;
        // Quotes are removed only as a matching pair, and the length test keeps a lone quote from
        // counting as both ends. Since value is already trimmed, quotes are the way to keep outer
        // spaces: "' a '" gives three characters.
        if (body.size() >= 2 && (body.front() == '\'' || body.front() == '"') && body.back() == body.front())
            body = body.substr(1, body.size() - 2);
        if (body.size() > PLC_STRING_CHARS)
            refuse("a STRING value holds at most " + std::to_string(PLC_STRING_CHARS) + " characters, this one has " +
                   std::to_string(body.size()));
        // Zero-initialised so that the bytes after the text are defined, because raw_bytes copies
        // the whole struct and not just len characters.
        PLC_STRING s{};
        s.len = static_cast<uint8_t>(body.size());
        std::memcpy(s.body, body.data(), body.size());
        return raw_bytes(s);
    }
    }
    refuse("unsupported type");
}

// Joins both fields into one signed nanosecond count so that the sign is written once, in front:
// sec -1 with nsec -500000000 gives "T#-1.5s". Whole milliseconds below one second use "ms"; other
// non-zero values are written as decimal seconds.
std::string format_time(TimeValue time)
{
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
        out << ns / 1000000LL << "ms";
    } else {
        out << ns / 1000000000LL;
        int64_t fraction = ns % 1000000000LL;
        if (fraction != 0) {
            std::string digits = std::to_string(fraction);
            // Leading zeros restore the place value that to_string loses. 250000 ns becomes
            // "000250000", then loses its trailing zeros and prints as "T#0.00025s".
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
        std::string operator()(const std::string &s) const { return s; }
        std::string operator()(double d) const
        {
            char text[32];
            // Narrowing back to float makes to_chars look for the shortest text of the float. The
            // widened double of 0.1f would print as 0.10000000149011612 instead of 0.1.
            const auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<float>(d));
            return ec == std::errc() ? std::string(text, end) : std::string("?");
        }
    };
    return std::visit(Formatter{}, value);
}

} // namespace plc_host
