// SPDX-License-Identifier: Apache-2.0
// command_values.cpp - DCMD values to write texts (command_values.h).
#include "host/mqtt/command_values.h"

#include "host/mqtt/mqtt_config.h"

#include <cmath>
#include <cstdio>

namespace plc_host::mqtt {

namespace {

// Signed kinds are read as two's complement: 4294967295 in a 32-bit field is -1 for a SINT or
// DINT, but stays 4294967295 for a UINT. No range is checked here; nullopt means that the value is
// in a field of another type.
std::optional<int64_t> integer_of(ValueKind kind, const InValue &value)
{
    const bool is_signed = kind != ValueKind::Uint;
    if (const uint32_t *i = std::get_if<uint32_t>(&value))
        return is_signed ? static_cast<int64_t>(static_cast<int32_t>(*i)) : static_cast<int64_t>(*i);
    if (const uint64_t *l = std::get_if<uint64_t>(&value)) {
        if (is_signed)
            return static_cast<int64_t>(*l);
        if (*l > static_cast<uint64_t>(INT64_MAX))
            return INT64_MAX; // out of range either way; parse_value says so
        return static_cast<int64_t>(*l);
    }
    return std::nullopt;
}

std::optional<double> real_of(const InValue &value)
{
    if (const double *d = std::get_if<double>(&value))
        return *d;
    if (const float *f = std::get_if<float>(&value))
        return *f;
    return std::nullopt;
}

} // namespace

std::optional<std::string> command_text(const Variable &variable, const InMetric &metric, std::string &why)
{
    const uint32_t datatype = metric_datatype(variable.kind);
    // A command may leave the datatype out; then the value field alone has to match the variable's
    // kind.
    if (metric.datatype && *metric.datatype != datatype) {
        why = "datatype " + std::to_string(*metric.datatype) + " given, the metric's is " + std::to_string(datatype);
        return std::nullopt;
    }
    switch (variable.kind) {
    case ValueKind::Bool:
        if (const bool *b = std::get_if<bool>(&metric.value))
            return std::string(*b ? "TRUE" : "FALSE");
        break;
    case ValueKind::Sint:
    case ValueKind::Uint:
    case ValueKind::Dint:
        if (const auto i = integer_of(variable.kind, metric.value))
            return std::to_string(*i);
        break;
    case ValueKind::Time:
        if (const auto ms = real_of(metric.value)) {
            // NaN would pass both comparisons, so isfinite has to catch it. The upper limit also
            // bounds the text: 1e12 prints as 13 digits, the point, 6 decimals and "ms", 22
            // characters in all.
            if (!std::isfinite(*ms) || *ms < 0 || *ms > 1e12) {
                why = "a TIME needs a number of milliseconds from 0 to 1e12";
                return std::nullopt;
            }
            char text[64];
            std::snprintf(text, sizeof text, "%.6fms", *ms);
            return std::string(text);
        }
        break;
    case ValueKind::Real:
        if (const auto number = real_of(metric.value)) {
            char text[64];
            // Nine significant digits identify a float: 0.1f, widened to 0.10000000149, becomes
            // 0.100000001, which reads back as the same float.
            std::snprintf(text, sizeof text, "%.9g", *number); // parse_value checks the range
            return std::string(text);
        }
        break;
    case ValueKind::String:
        if (const std::string *s = std::get_if<std::string>(&metric.value))
            return "'" + *s + "'"; // quoted: a text that is itself quoted stays as it is
        break;
    }
    // Reached when a case found no value of its type and left the switch; a TIME out of range has
    // already returned with its own reason.
    why = std::holds_alternative<std::monostate>(metric.value) ? "no value" : "the value field does not match the datatype";
    return std::nullopt;
}

} // namespace plc_host::mqtt
