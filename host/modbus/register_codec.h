// register_codec.h - program values as Modbus registers and back.
//
//   SINT  one register, two's complement (-1 reads 0xFFFF)
//   UINT  one register
//   DINT  two registers, two's complement, in the configured word order
//   TIME  two registers: signed milliseconds, in the configured word order;
//         a TIME beyond the 32-bit range (the timer's wall-clock stamps)
//         reads as its millisecond count modulo 2^32
// Written registers become the text that the session's value checks take,
// so a write is refused exactly where the terminal's force would be.
#pragma once

#include "host/core/variables.h"

#include <cstdint>
#include <optional>
#include <string>

namespace plc_host::modbus {

enum class WordOrder { HighFirst, LowFirst };

// Writes modbus_width(kind) registers of a decoded value to out.
void encode_registers(const Value &value, ValueKind kind, WordOrder order, uint16_t *out);

// The force text for registers written to a variable of the kind, or
// nullopt when no value of the kind reads so (a negative TIME).
std::optional<std::string> registers_to_force_text(ValueKind kind, const uint16_t *registers, WordOrder order);

} // namespace plc_host::modbus
