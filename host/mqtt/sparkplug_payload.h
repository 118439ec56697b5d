// SPDX-License-Identifier: Apache-2.0
// sparkplug_payload.h - Sparkplug B payloads in and out, through the C
// code protoc-c generates from sparkplug_b.proto: the host's metrics packed
// into bytes, and the metrics of a received command read back. Nothing here
// parses or writes the wire format by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace plc_host::mqtt {

// Payloads this host sends or reads are at most this large.
constexpr std::size_t kMaxPayloadBytes = 64 * 1024;

// A value in the field its datatype uses: boolean_value, int_value,
// long_value, double_value, string_value.
using OutValue = std::variant<bool, uint32_t, uint64_t, double, std::string>;

// A metric property (PropertyValue): Boolean, Int32 or String.
struct OutProperty {
    std::string key;
    std::variant<bool, int32_t, std::string> value;
};

struct OutMetric {
    OutMetric() = default;
    OutMetric(const std::string *name, std::optional<uint64_t> alias, std::optional<uint32_t> datatype,
              uint64_t timestamp_ms, std::optional<OutValue> value)
        : name(name), alias(alias), datatype(datatype), timestamp_ms(timestamp_ms), value(std::move(value))
    {
    }
    const std::string *name = nullptr; // nullptr: sent by alias alone
    std::optional<uint64_t> alias;     // node metrics go without one
    std::optional<uint32_t> datatype;  // births only: data messages leave it out
    uint64_t timestamp_ms = 0;
    std::optional<OutValue> value;     // nullopt: is_null, no value field
    bool historical = false;           // a stored value sent later (is_historical)
    std::vector<OutProperty> properties;
};

// The payload bytes; seq left out when not given (the death certificate).
std::vector<uint8_t> encode_payload(uint64_t timestamp_ms, std::optional<uint64_t> seq,
                                    const std::vector<OutMetric> &metrics);

// A received metric; value holds whichever value field was set.
struct InBytes {};
using InValue = std::variant<std::monostate, uint32_t, uint64_t, float, double, bool, std::string, InBytes>;
struct InMetric {
    std::optional<std::string> name;
    std::optional<uint64_t> alias;
    std::optional<uint32_t> datatype;
    InValue value;
};
struct InPayload {
    std::optional<uint64_t> seq;
    std::vector<InMetric> metrics;
};

// nullopt for bytes that are not a payload (or exceed kMaxPayloadBytes).
std::optional<InPayload> decode_payload(const void *data, std::size_t size);

} // namespace plc_host::mqtt
