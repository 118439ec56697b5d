// SPDX-License-Identifier: Apache-2.0
// modbus_tables.h - the protocol's four data tables, shared by the Modbus
// server (modbus/) and the field I/O poller (io/): their names as map and
// configuration files write them, which hold bits, which the protocol
// cannot write.
#pragma once

#include <string_view>

namespace plc_host {

enum class ModbusTable { Coil, DiscreteInput, HoldingRegister, InputRegister };
constexpr int kModbusTableCount = 4;

constexpr std::string_view table_name(ModbusTable table)
{
    switch (table) {
    case ModbusTable::Coil: return "coil";
    case ModbusTable::DiscreteInput: return "discrete_input";
    case ModbusTable::HoldingRegister: return "holding_register";
    case ModbusTable::InputRegister: return "input_register";
    }
    return "?";
}
// Coils and discrete inputs hold bits; the two other tables 16-bit registers.
constexpr bool is_bit_table(ModbusTable table)
{
    return table == ModbusTable::Coil || table == ModbusTable::DiscreteInput;
}
// Discrete inputs and input registers have no write function in the protocol.
constexpr bool is_read_only_table(ModbusTable table)
{
    return table == ModbusTable::DiscreteInput || table == ModbusTable::InputRegister;
}

} // namespace plc_host
