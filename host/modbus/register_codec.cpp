// SPDX-License-Identifier: Apache-2.0
// register_codec.cpp - program values as Modbus registers and back.
#include "host/modbus/register_codec.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <variant>

namespace plc_host::modbus {

namespace {

// The order moves whole registers only: 0x12345678 becomes 0x1234, 0x5678 high-first and 0x5678,
// 0x1234 low-first. The caller provides room for two registers.
void put_32(uint32_t word, WordOrder order, uint16_t *out)
{
    const uint16_t high = static_cast<uint16_t>(word >> 16);
    const uint16_t low = static_cast<uint16_t>(word & 0xFFFF);
    out[0] = order == WordOrder::HighFirst ? high : low;
    out[1] = order == WordOrder::HighFirst ? low : high;
}

// The inverse of put_32, so both must be given the same order. The halves are widened to 32 bits
// before the shift, which keeps a set top bit out of signed arithmetic.
uint32_t get_32(const uint16_t *in, WordOrder order)
{
    const uint32_t high = order == WordOrder::HighFirst ? in[0] : in[1];
    const uint32_t low = order == WordOrder::HighFirst ? in[1] : in[0];
    return high << 16 | low;
}

// A value that holds neither an integer nor a boolean counts as 0, so a mismatched value encodes
// as zero instead of throwing.
int64_t integer_of(const Value &value)
{
    if (const auto *i = std::get_if<int64_t>(&value))
        return *i;
    if (const auto *b = std::get_if<bool>(&value))
        return *b ? 1 : 0;
    return 0;
}

} // namespace

// The numeric kinds ignore count and write their fixed one or two registers; only STRING fills
// exactly count. A value whose held type does not match the kind is encoded as zeros.
void encode_registers(const Value &value, ValueKind kind, WordOrder order, uint16_t *out, uint32_t count)
{
    switch (kind) {
    case ValueKind::Bool:
    case ValueKind::Sint:
    case ValueKind::Uint:
        out[0] = static_cast<uint16_t>(integer_of(value));
        return;
    case ValueKind::Dint:
        put_32(static_cast<uint32_t>(integer_of(value)), order, out);
        return;
    case ValueKind::Time: {
        const auto *t = std::get_if<TimeValue>(&value);
        // The seconds are widened before the multiplication, so large stamps do not overflow
        // there. 3 s and 250000000 ns give 3250.
        const int64_t ms = t ? static_cast<int64_t>(t->sec) * 1000 + t->nsec / 1000000 : 0;
        put_32(static_cast<uint32_t>(ms), order, out);
        return;
    }
    case ValueKind::Real: {
        const auto *d = std::get_if<double>(&value);
        put_32(std::bit_cast<uint32_t>(d ? static_cast<float>(*d) : 0.0f), order, out);
        return;
    }
    case ValueKind::String: {
        const auto *text = std::get_if<std::string>(&value);
        // One byte goes to the length, hence 2 * count - 1. With count 2, "HELLO" is cut to 3
        // characters and gives 0x0348, 0x454C.
        const std::size_t length = text ? std::min<std::size_t>(text->size(), 2 * count - 1) : 0;
        const auto byte_at = [&](std::size_t i) -> uint16_t {
            return i == 0 ? static_cast<uint16_t>(length) : i <= length ? static_cast<uint8_t>((*text)[i - 1]) : 0;
        };
        for (uint32_t r = 0; r < count; ++r)
            out[r] = static_cast<uint16_t>(byte_at(2 * r) << 8 | byte_at(2 * r + 1));
        return;
    }
    }
}

std::optional<std::string> registers_to_value_text(ValueKind kind, const uint16_t *registers, uint32_t count,
                                                   WordOrder order)
{
    switch (kind) {
    case ValueKind::Bool: return registers[0] ? "1" : "0";
    case ValueKind::Sint: return std::to_string(static_cast<int16_t>(registers[0]));
    case ValueKind::Uint: return std::to_string(registers[0]);
    case ValueKind::Dint: return std::to_string(static_cast<int32_t>(get_32(registers, order)));
    case ValueKind::Time: {
        const int32_t ms = static_cast<int32_t>(get_32(registers, order));
        if (ms < 0)
            return std::nullopt;
        return std::to_string(ms) + "ms";
    }
    case ValueKind::Real: {
        const float f = std::bit_cast<float>(get_32(registers, order));
        if (!std::isfinite(f))
            return std::nullopt;
        char text[32];
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // float, so 0.1f gives "0.1".
        const auto [end, ec] = std::to_chars(text, text + sizeof text, f);
        return ec == std::errc() ? std::optional<std::string>(std::string(text, end)) : std::nullopt;
    }
    case ValueKind::String: {
        const std::size_t length = registers[0] >> 8;
        if (length > 2 * static_cast<std::size_t>(count) - 1)
            return std::nullopt;
        std::string text;
        // Character i sits at byte i, after the length byte: i = 1 is the low byte of register 0,
        // i = 2 the high byte of register 1. Bytes past the length are ignored.
        for (std::size_t i = 1; i <= length; ++i)
            text.push_back(static_cast<char>(i % 2 ? registers[i / 2] & 0xFF : registers[i / 2] >> 8));
        // Quoted, so that the value checks keep blanks and quotes inside.
        return "'" + text + "'";
    }
    }
    return std::nullopt;
}

} // namespace plc_host::modbus
