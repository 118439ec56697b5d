// SPDX-License-Identifier: Apache-2.0
// point_codec.cpp - request plans and the conversions of a point's value.
#include "host/io/point_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace plc_host::io {

namespace {

// Plans the Modbus requests for a device's points and converts their values between wire data,
// numbers and session values. Both planners sort the points by table and address and let merge()
// grow blocks, differing only in the rule for joining. Decoding goes from word order to wire type
// to scale, and encoding takes the reverse path with rounding and range limits added. No state is
// kept, but the blocks hold the caller's point pointers, so the points must outlive them.
std::vector<const PointConfig *> sorted(std::vector<const PointConfig *> points)
{
    // A stable sort, so points at the same address keep the order they were given in.
    std::stable_sort(points.begin(), points.end(), [](const PointConfig *a, const PointConfig *b) {
        return a->table != b->table ? a->table < b->table : a->address < b->address;
    });
    return points;
}

// Points merged into blocks while `joins` lets the next one in.
template <typename Joins>
std::vector<Block> merge(const std::vector<const PointConfig *> &points, Joins joins)
{
    std::vector<Block> blocks;
    for (const PointConfig *p : sorted(points)) {
        // Because the points arrive sorted, only the last block can still take the next one.
        if (!blocks.empty() && joins(blocks.back(), *p)) {
            Block &b = blocks.back();
            // max() keeps the block from shrinking when a point lies inside it: a block over
            // 10..13 that takes a one-register point at 11 stays at max(14, 12) - 10 = 4.
            b.count = std::max(b.end(), p->address + p->width()) - b.address;
            b.points.push_back(p);
            continue;
        }
        // A point is never split: one that may not join opens a block of its own full width.
        blocks.push_back(Block{p->table, p->address, p->width(), {p}});
    }
    return blocks;
}

// With raw 0..1000 mapped to 0..50, a raw 200 gives 0 + 200 * 50 / 1000 = 10. raw_high must differ
// from raw_low. Values outside the raw range are extrapolated, not limited.
double scaled(const PointConfig &p, double raw)
{
    if (!p.scale)
        return raw;
    const Scale &s = *p.scale;
    return s.value_low + (raw - s.raw_low) * (s.value_high - s.value_low) / (s.raw_high - s.raw_low);
}

double unscaled(const PointConfig &p, double value)
{
    if (!p.scale)
        return value;
    const Scale &s = *p.scale;
    // A flat scale maps each raw number to the same value and has no inverse; this also avoids a
    // division by zero.
    if (s.value_high == s.value_low)
        return s.raw_low;
    return s.raw_low + (value - s.value_low) * (s.raw_high - s.raw_low) / (s.value_high - s.value_low);
}

double held(double value, double low, double high)
{
    // clamp() would let a NaN through, and converting a NaN to an integer is undefined.
    if (std::isnan(value))
        return 0;
    // Rounded before the limits apply, so the caller's cast is in range. In the default rounding
    // mode halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
    return std::clamp(std::nearbyint(value), low, high);
}

uint32_t join_words(const uint16_t *r, WordOrder order)
{
    // Registers 0x1234, 0x5678 give 0x12345678 with HighFirst and 0x56781234 with LowFirst.
    // Widening before the shift keeps a set top bit out of a signed int.
    return order == WordOrder::HighFirst ? (uint32_t{r[0]} << 16) | r[1] : (uint32_t{r[1]} << 16) | r[0];
}

void split_words(uint32_t value, WordOrder order, uint16_t *r)
{
    const auto high = static_cast<uint16_t>(value >> 16), low = static_cast<uint16_t>(value);
    r[0] = order == WordOrder::HighFirst ? high : low;
    r[1] = order == WordOrder::HighFirst ? low : high;
}

} // namespace

std::vector<Block> plan_reads(const std::vector<const PointConfig *> &points, uint32_t max_registers,
                              uint32_t max_bits)
{
    return merge(points, [&](const Block &b, const PointConfig &p) {
        const uint32_t limit = is_bit_table(b.table) ? max_bits : max_registers;
        // Touching and overlapping points both join. After a block over 0..2, whose end() is 3, a
        // point at 3 joins, while one at 4 would leave a gap and starts a new block.
        return p.table == b.table && p.address <= b.end() &&
               std::max(b.end(), p.address + p.width()) - b.address <= limit;
    });
}

std::vector<Block> plan_writes(const std::vector<const PointConfig *> &points, uint32_t max_registers)
{
    return merge(points, [&](const Block &b, const PointConfig &p) {
        const uint32_t limit = is_bit_table(b.table) ? kMaxWriteBits : std::min(kMaxWriteRegisters, max_registers);
        // Equality, unlike the read rule, also turns overlaps away, so each address in a write
        // block belongs to exactly one point.
        return p.table == b.table && p.address == b.end() && p.address + p.width() - b.address <= limit;
    });
}

double decode_point(const PointConfig &p, WordOrder order, const uint8_t *bits, const uint16_t *r)
{
    if (is_bit_table(p.table))
        return bits[0] ? 1 : 0;
    // Taken before the type is looked at, and never scaled. Register 0x0008 with bit 3 gives 1.
    if (p.bit)
        return (r[0] >> *p.bit) & 1u;
    switch (p.type) {
    case PointType::Bool: return r[0] != 0;
    // The cast brings back the sign before scaling: 0xFFFF is -1 here but 65535 for a Uint.
    case PointType::Int: return scaled(p, static_cast<int16_t>(r[0]));
    case PointType::Uint: return scaled(p, r[0]);
    case PointType::Dint: return scaled(p, static_cast<int32_t>(join_words(r, order)));
    case PointType::Udint: return scaled(p, join_words(r, order));
    case PointType::Real: {
        const uint32_t word = join_words(r, order);
        float f = 0;
        // Copies the bit pattern; a cast would convert the number, and a pointer cast would break
        // the aliasing rules.
        std::memcpy(&f, &word, sizeof f);
        return scaled(p, f);
    }
    }
    return 0;
}

void encode_point(const PointConfig &p, WordOrder order, double value, uint8_t *bits, uint16_t *r)
{
    if (is_bit_table(p.table)) {
        // NaN compares unequal to 0, so it needs its own test to come out as off.
        bits[0] = value != 0 && !std::isnan(value);
        return;
    }
    const double raw = unscaled(p, value);
    switch (p.type) {
    case PointType::Bool: r[0] = value != 0; return;
    // Goes through int16_t because converting a negative double straight to an unsigned type is
    // undefined: -1 becomes 0xFFFF, and 40000 is held at 32767.
    case PointType::Int: r[0] = static_cast<uint16_t>(static_cast<int16_t>(held(raw, -32768, 32767))); return;
    case PointType::Uint: r[0] = static_cast<uint16_t>(held(raw, 0, 65535)); return;
    case PointType::Dint:
        split_words(static_cast<uint32_t>(static_cast<int32_t>(held(raw, -2147483648.0, 2147483647.0))), order, r);
        return;
    case PointType::Udint: split_words(static_cast<uint32_t>(held(raw, 0, 4294967295.0)), order, r); return;
    case PointType::Real: {
        // A double beyond float's range has no defined conversion, so infinities and huge numbers
        // end at the largest finite float; NaN is sent as 0.
        const auto f = static_cast<float>(std::clamp(std::isnan(raw) ? 0.0 : raw,
                                                     -double(std::numeric_limits<float>::max()),
                                                     double(std::numeric_limits<float>::max())));
        uint32_t word = 0;
        std::memcpy(&word, &f, sizeof word);
        split_words(word, order, r);
        return;
    }
    }
}

std::string value_text(ValueKind kind, double value)
{
    if (kind == ValueKind::Bool)
        return value != 0 && !std::isnan(value) ? "TRUE" : "FALSE";
    if (kind == ValueKind::Real) {
        char text[32];
        // As the float the cell holds, so that it compares with what the buffers show.
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(static_cast<float>(value)));
        return text;
    }
    // Beyond int64 the session's range check refuses it anyway.
    const double rounded = std::nearbyint(value);
    // The negated comparison is true for NaN as well, so neither NaN nor an oversized number
    // reaches the integer cast below.
    if (!(std::fabs(rounded) < 9.2e18))
        return rounded > 0 ? "9223372036854775807" : "-9223372036854775807";
    return std::to_string(static_cast<int64_t>(rounded));
}

std::optional<double> value_number(const Value &value)
{
    if (const bool *b = std::get_if<bool>(&value))
        return *b ? 1 : 0;
    // Integers beyond 2^53 in size may lose their lowest digits in a double.
    if (const int64_t *i = std::get_if<int64_t>(&value))
        return static_cast<double>(*i);
    if (const double *d = std::get_if<double>(&value))
        return *d;
    return std::nullopt;
}

} // namespace plc_host::io
