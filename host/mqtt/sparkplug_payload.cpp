// SPDX-License-Identifier: Apache-2.0
// sparkplug_payload.cpp - packing and unpacking with the generated
// protobuf-c code (sparkplug_payload.h).
#include "host/mqtt/sparkplug_payload.h"

#include "sparkplug_b.pb-c.h"

#include <memory>

namespace plc_host::mqtt {

namespace {

// Translates between the host's metric structs and the generated protobuf-c structs. On the way
// out, encode_payload fills a tree of structs that borrow their strings from the caller and their
// arrays from local vectors, then measures and packs it in one go. Nothing borrowed may move or
// die before the packing is done. On the way in, decode_payload lets protobuf-c unpack the bytes,
// copies what it needs into owning types and frees the unpacked tree.
void set_value(PlcSparkplug__Payload__Metric &metric, const OutValue &value)
{
    if (const bool *b = std::get_if<bool>(&value)) {
        metric.value_case = PLC_SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
        metric.boolean_value = *b;
    } else if (const uint32_t *i = std::get_if<uint32_t>(&value)) {
        metric.value_case = PLC_SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE;
        metric.int_value = *i;
    } else if (const uint64_t *l = std::get_if<uint64_t>(&value)) {
        metric.value_case = PLC_SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
        metric.long_value = *l;
    } else if (const double *d = std::get_if<double>(&value)) {
        metric.value_case = PLC_SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
        metric.double_value = *d;
    } else {
        metric.value_case = PLC_SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
        // protobuf-c only reads the text while packing.
        metric.string_value = const_cast<char *>(std::get<std::string>(value).c_str());
    }
}

// Integers come back as the raw unsigned field, without a look at the datatype, so a signed -1 in
// int_value reads as 4294967295. A bytes value leaves only the InBytes marker, its content is not
// copied. No value, or a kind not listed, gives monostate.
InValue value_of(const PlcSparkplug__Payload__Metric &metric)
{
    switch (metric.value_case) {
    case PLC_SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE: return metric.int_value;
    case PLC_SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE: return metric.long_value;
    case PLC_SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE: return metric.float_value;
    case PLC_SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE: return metric.double_value;
    // protobuf_c_boolean is a plain int, so the cast is what selects the bool alternative of the
    // variant.
    case PLC_SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE: return static_cast<bool>(metric.boolean_value);
    case PLC_SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE:
        return std::string(metric.string_value ? metric.string_value : "");
    case PLC_SPARKPLUG__PAYLOAD__METRIC__VALUE_BYTES_VALUE: return InBytes{};
    default: return std::monostate{};
    }
}

// Lets unique_ptr free the whole tree on every way out. The null allocator matches the one given
// to unpack.
struct Unpacked {
    void operator()(PlcSparkplug__Payload *payload) const { plc_sparkplug__payload__free_unpacked(payload, nullptr); }
};

// The property set of one metric; its parts live in the caller's vectors
// until the payload is packed.
struct PackedProperties {
    // keys and pointers run in parallel: entry i of one belongs to entry i of the other.
    std::vector<char *> keys;
    std::vector<PlcSparkplug__Payload__PropertyValue> values;
    std::vector<PlcSparkplug__Payload__PropertyValue *> pointers;
    PlcSparkplug__Payload__PropertySet set;
};

// Expects a fresh PackedProperties, because keys and pointers are appended to and not cleared. The
// strings are borrowed from properties, which must outlive the packing.
void set_properties(PackedProperties &packed, const std::vector<OutProperty> &properties)
{
    // Sized once before the loop, since pointers to the elements are collected below and a later
    // growth would leave them dangling.
    packed.values.resize(properties.size());
    for (std::size_t i = 0; i < properties.size(); ++i) {
        const OutProperty &property = properties[i];
        PlcSparkplug__Payload__PropertyValue &value = packed.values[i];
        // Sets the message descriptor that protobuf-c needs for packing, so it comes before any
        // field is filled.
        plc_sparkplug__payload__property_value__init(&value);
        value.has_type = true;
        if (const bool *b = std::get_if<bool>(&property.value)) {
            value.type = 11; // Boolean
            value.value_case = PLC_SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_BOOLEAN_VALUE;
            value.boolean_value = *b;
        } else if (const int32_t *n = std::get_if<int32_t>(&property.value)) {
            value.type = 3; // Int32
            value.value_case = PLC_SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
            // Negative numbers travel as two's complement in the unsigned field: -1 becomes
            // 4294967295.
            value.int_value = static_cast<uint32_t>(*n);
        } else {
            value.type = 12; // String
            value.value_case = PLC_SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE;
            value.string_value = const_cast<char *>(std::get<std::string>(property.value).c_str());
        }
        packed.keys.push_back(const_cast<char *>(property.key.c_str()));
        packed.pointers.push_back(&value);
    }
    plc_sparkplug__payload__property_set__init(&packed.set);
    // The array addresses are taken only now, because push_back may have moved the arrays while
    // they grew.
    packed.set.n_keys = packed.keys.size();
    packed.set.keys = packed.keys.data();
    packed.set.n_values = packed.pointers.size();
    packed.set.values = packed.pointers.data();
}

} // namespace

std::vector<uint8_t> encode_payload(uint64_t timestamp_ms, std::optional<uint64_t> seq,
                                    const std::vector<OutMetric> &metrics)
{
    // All three vectors get their full size here and do not grow again, so the addresses taken in
    // the loop stay good until the pack call.
    std::vector<PlcSparkplug__Payload__Metric> fields(metrics.size());
    std::vector<PlcSparkplug__Payload__Metric *> pointers(metrics.size());
    std::vector<PackedProperties> properties(metrics.size());
    for (std::size_t i = 0; i < metrics.size(); ++i) {
        PlcSparkplug__Payload__Metric &field = fields[i];
        plc_sparkplug__payload__metric__init(&field);
        const OutMetric &metric = metrics[i];
        if (metric.name)
            field.name = const_cast<char *>(metric.name->c_str());
        // The has_ flag decides whether an optional field is written. The 0 from value_or is only
        // a filler and does not reach the wire without the flag.
        field.has_alias = metric.alias.has_value();
        field.alias = metric.alias.value_or(0);
        field.has_timestamp = true;
        field.timestamp = metric.timestamp_ms;
        field.has_datatype = metric.datatype.has_value();
        field.datatype = metric.datatype.value_or(0);
        if (metric.value) {
            set_value(field, *metric.value);
        } else {
            // Says outright that there is no value; the value case stays unset from the init, so
            // no value field is packed.
            field.has_is_null = true;
            field.is_null = true;
        }
        // Written only when true, so live values spend no bytes on it.
        if (metric.historical) {
            field.has_is_historical = true;
            field.is_historical = true;
        }
        if (!metric.properties.empty()) {
            set_properties(properties[i], metric.properties);
            // Points into the properties vector, which lives until this function returns. With no
            // properties the pointer stays null and the set is left out.
            field.properties = &properties[i].set;
        }
        pointers[i] = &field;
    }
    PlcSparkplug__Payload payload;
    plc_sparkplug__payload__init(&payload);
    payload.has_timestamp = true;
    payload.timestamp = timestamp_ms;
    payload.has_seq = seq.has_value();
    payload.seq = seq.value_or(0);
    payload.n_metrics = pointers.size();
    payload.metrics = pointers.data();
    // The pack call writes without knowing the buffer's length, so the payload must not change
    // between measuring and packing.
    std::vector<uint8_t> bytes(plc_sparkplug__payload__get_packed_size(&payload));
    plc_sparkplug__payload__pack(&payload, bytes.data());
    return bytes;
}

std::optional<InPayload> decode_payload(const void *data, std::size_t size)
{
    // Checked first, so that an oversized message costs no parsing or allocation.
    if (size > kMaxPayloadBytes)
        return std::nullopt;
    // unpack returns null for bytes it cannot parse, and the deleter is then not called.
    std::unique_ptr<PlcSparkplug__Payload, Unpacked> payload(
        plc_sparkplug__payload__unpack(nullptr, size, static_cast<const uint8_t *>(data)));
    if (!payload)
        return std::nullopt;
    InPayload in;
    if (payload->has_seq)
        in.seq = payload->seq;
    for (std::size_t i = 0; i < payload->n_metrics; ++i) {
        const PlcSparkplug__Payload__Metric &metric = *payload->metrics[i];
        InMetric m;
        // The string is copied, so the result does not depend on the unpacked tree. An absent name
        // stays nullopt, which keeps it apart from an empty one.
        if (metric.name)
            m.name = metric.name;
        if (metric.has_alias)
            m.alias = metric.alias;
        if (metric.has_datatype)
            m.datatype = metric.datatype;
        m.value = value_of(metric);
        in.metrics.push_back(std::move(m));
    }
    return in;
}

} // namespace plc_host::mqtt
