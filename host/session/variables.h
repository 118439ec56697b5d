// SPDX-License-Identifier: Apache-2.0
// variables.h - the host's knowledge of the program's variables.
//
// The module sends packed values without any description; the host decodes
// them with the variable list file written next to the module
// ("plc_module_variables.csv": index, name, type code, type name, size).
// This header holds that list, the parsing of values typed by a user
// (force values, durations) and the decoding of a packed debug buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plc_host {

// Value kinds the host decodes; the type code modulo 20 selects one. (The
// program has no REAL today; a variable list may.)
enum class ValueKind { Bool, Sint, Uint, Dint, Time, String, Real };

// Bytes a value of the kind occupies in a cell (the debug buffer packs a
// string as its length byte plus that many characters instead).
std::size_t value_size(ValueKind kind);
std::string_view kind_name(ValueKind kind);
std::optional<ValueKind> kind_from_type_code(uint32_t type_code);

struct Variable {
    uint32_t index = 0;
    std::string name;
    uint32_t type_code = 0;
    ValueKind kind = ValueKind::Bool;
};

// The variable list, indexed by descriptor index and by name.
class VariableList {
public:
    // Reads the list file; throws std::runtime_error naming the file and the
    // line for a missing file or a malformed or inconsistent line.
    static VariableList load(const std::string &path);
    // Builds a list from records already at hand (tests).
    static VariableList from(std::vector<Variable> variables);

    // A name (case-insensitive, as IEC identifiers are) or a plain index
    // ("28" or "#28"); nullptr when unknown.
    const Variable *find(std::string_view name_or_index) const;
    const Variable *at(uint32_t index) const;
    std::size_t size() const { return by_index_.size(); }

private:
    std::map<uint32_t, Variable> by_index_;
    std::map<std::string, uint32_t> by_upper_name_;
};

// A decoded value. TIME is kept as its two fields, a REAL as the double
// its float value widens to.
struct TimeValue {
    int32_t sec = 0;
    int32_t nsec = 0;
    bool operator==(const TimeValue &) const = default;
};
using Value = std::variant<bool, int64_t, TimeValue, std::string, double>;
// A number for a value (trend points, alarm limits): BOOL 0/1, integers,
// REAL, TIME in milliseconds; 0 for a STRING, which has no series.
double numeric_value(const Value &value);

// Parses a value typed by a user for a variable of the kind and returns
// the raw bytes that RegisterDebugVariable expects (the cell's value in
// machine order: 1, 2, 4 or 8 bytes, or the whole 127-byte string value).
// Throws std::invalid_argument with a message fit for the user.
//   BOOL    TRUE FALSE 1 0 (any case)
//   SINT UINT DINT  decimal, 16#FF / 8#17 / 2#101, optional sign, range checked
//   TIME    a duration (see parse_duration)
//   STRING  the text itself, optionally in single or double quotes, <= 126 chars
//   REAL    a decimal number ("1.5", "-2e3"), finite and within float's range
std::vector<uint8_t> parse_force_value(ValueKind kind, std::string_view text);

// A duration: "100ms", "T#1s500ms", "TIME#2m", "1.5s", or a bare number of
// seconds ("2", "0.25"). Units d h m s ms us ns; underscores between digits
// allowed. Negative durations are refused. Returns nanoseconds.
// Throws std::invalid_argument.
int64_t parse_duration(std::string_view text);

// Text for a value: TRUE/FALSE, decimal integers, TIME as T#..., strings
// as they are, a REAL as the shortest text that reads back as its float.
std::string format_value(const Value &value);
// IEC-style duration text for a TIME value ("T#100ms", "T#1.5s").
std::string format_time(TimeValue time);

// Decodes a packed debug buffer for the watched variables, which must be
// the complete set of watched (and forced) indices in ascending order.
// Returns nullopt, never reading outside [data, data + size), when the
// buffer does not hold exactly those values.
std::optional<std::vector<Value>> decode_debug_buffer(const std::vector<const Variable *> &watched,
                                                      const uint8_t *data, std::size_t size);

} // namespace plc_host
