// SPDX-License-Identifier: Apache-2.0
// point_codec.h - field I/O points on the wire: the fewest read requests
// that cover a device's inputs, the write requests for its outputs, and a
// point's bits or registers as the number the program sees and back.
//
// A number is the point's engineering value (after its scale); it goes to
// and from the variable as the session's value text, so the range checks
// are the terminal's.
#pragma once

#include "host/session/variables.h"
#include "host/io/io_config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plc_host::io {

// One request: a contiguous range of one table and the points in it.
struct Block {
    Table table = Table::Coil;
    uint32_t address = 0;
    uint32_t count = 0;
    std::vector<const PointConfig *> points;
    uint32_t end() const { return address + count; }
};

// Protocol limits of the write functions.
constexpr uint32_t kMaxWriteRegisters = 123;
constexpr uint32_t kMaxWriteBits = 1968;

// Reads: points of one table merged where their ranges touch or overlap,
// a request never longer than the limit of its table (max_bits for bit
// tables, max_registers for the others). Gaps are never read across: an
// address no point names may not exist on the device.
std::vector<Block> plan_reads(const std::vector<const PointConfig *> &points, uint32_t max_registers,
                              uint32_t max_bits);
// Writes: contiguous outputs of one table, within the write functions'
// limits and max_registers.
std::vector<Block> plan_writes(const std::vector<const PointConfig *> &points, uint32_t max_registers);

// The point's value from the data at its first address: bits (one byte
// each) for a bit table, registers otherwise.
double decode_point(const PointConfig &point, WordOrder order, const uint8_t *bits, const uint16_t *registers);
// Into the data at its first address: the number unscaled, rounded and held within the
// wire type's range (a BOOL is any non-zero number).
void encode_point(const PointConfig &point, WordOrder order, double value, uint8_t *bits, uint16_t *registers);

// The session's value text for a number going to a variable of the kind
// (integers rounded to the nearest, BOOL TRUE for non-zero).
std::string value_text(ValueKind kind, double value);
// A decoded value as a number (BOOL 0/1); nullopt for TIME and STRING.
std::optional<double> value_number(const Value &value);

} // namespace plc_host::io
