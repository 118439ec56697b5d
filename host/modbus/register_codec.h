// SPDX-License-Identifier: Apache-2.0
// register_codec.h - program values as Modbus registers and back.
//
//   SINT  one register, two's complement (-1 reads 0xFFFF)
//   UINT  one register
//   DINT  two registers, two's complement, in the configured word order
//   TIME  two registers: signed milliseconds, in the configured word order;
//         a TIME beyond the 32-bit range (the timer's wall-clock stamps)
//         reads as its millisecond count modulo 2^32
//   REAL  two registers: the IEEE 754 single, in the configured word order
//         (a written NaN or infinity is no value)
//   STRING the entry's N registers, two bytes each, high byte first: the
//         length byte, then the characters; a longer value reads cut to
//         the 2N-1 characters that fit, and the bytes after the text are 0
// Written registers become the text that the session's value checks take,
// so a write is refused exactly where the terminal's force would be.
#pragma once

#include "host/session/variables.h"

#include <cstdint>
#include <optional>
#include <string>

namespace plc_host::modbus {

enum class WordOrder { HighFirst, LowFirst };

// Writes count registers of a decoded value to out (count is the entry's:
// modbus_width(kind), or the STRING's own).
void encode_registers(const Value &value, ValueKind kind, WordOrder order, uint16_t *out, uint32_t count);

// The value text for count registers written to a variable of the kind, or
// nullopt when no value of the kind reads so (a negative TIME, a STRING
// whose length byte exceeds what its registers hold).
std::optional<std::string> registers_to_value_text(ValueKind kind, const uint16_t *registers, uint32_t count,
                                                   WordOrder order);

} // namespace plc_host::modbus
