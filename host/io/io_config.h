// SPDX-License-Identifier: Apache-2.0
// io_config.h - the field I/O configuration (--io FILE): the devices plc-host
// polls over Modbus TCP or RTU and the points that tie their coils and
// registers to the program's variables.
//
// The file is TOML, edited by hand, with [[device]] and [[point]] tables
// (docs/field-io.md lists every key). It is read and checked whole at start,
// against the variable list too; every fault is one IoConfigError
// "FILE:LINE: reason", and plc-host then exits with status 2.
#pragma once

#include "host/frontend/modbus_tables.h"
#include "host/session/variables.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host::io {

// The four tables, their names and kinds (frontend/modbus_tables.h).
using Table = ModbusTable;

// How a point's value sits on the wire: one bit, or 1 or 2 registers.
enum class PointType { Bool, Int, Uint, Dint, Udint, Real };
std::string_view point_type_name(PointType type);
// Registers (or bits) a value of the type takes.
inline uint32_t point_width(PointType type)
{
    return type == PointType::Dint || type == PointType::Udint || type == PointType::Real ? 2 : 1;
}

enum class Direction { In, Out };
enum class WordOrder { HighFirst, LowFirst };
enum class Parity { None, Even, Odd };

// Limits of the protocol's read functions.
constexpr uint32_t kMaxReadRegisters = 125;
constexpr uint32_t kMaxReadBits = 2000;

struct DeviceConfig {
    std::string name;
    std::string address;                  // as written: tcp://HOST:PORT or rtu:PATH
    bool serial = false;
    std::string host, port;               // TCP
    std::string path;                     // RTU: the serial line
    int unit = 1;
    std::optional<std::chrono::nanoseconds> poll; // nullopt: the program's base period
    std::chrono::milliseconds timeout{200};
    int retries = 1;
    WordOrder word_order = WordOrder::HighFirst;
    uint32_t max_registers = kMaxReadRegisters;
    uint32_t max_bits = kMaxReadBits;
    std::chrono::milliseconds refresh{1000}; // outputs written at least this often
    int baud = 19200;
    Parity parity = Parity::Even;
    int data_bits = 8;
    int stop_bits = 1;
    unsigned line = 0;
};

// analogue points: value = value_low + (raw - raw_low) * (value_high - value_low) / (raw_high - raw_low)
struct Scale {
    double raw_low = 0, raw_high = 1, value_low = 0, value_high = 1;
};

enum class LossRule { Hold, Value };

struct PointConfig {
    std::string variable;
    std::size_t device = 0;               // index into IoConfig::devices
    Table table = Table::Coil;
    uint32_t address = 0;                 // 0-based, as on the wire
    PointType type = PointType::Bool;
    std::optional<int> bit;               // a BOOL from bit N of a register
    Direction direction = Direction::In;
    LossRule on_loss = LossRule::Hold;
    double loss_value = 0;
    int loss_after = 1;                   // failed polls before the loss value
    std::optional<double> stop_value;     // outputs: written at program stop and at exit
    std::optional<Scale> scale;
    unsigned line = 0;
    // Addresses the point takes in its table.
    uint32_t width() const { return bit || is_bit_table(table) ? 1 : point_width(type); }
};

struct IoConfig {
    std::string source;                   // the file, for messages
    std::vector<DeviceConfig> devices;
    std::vector<PointConfig> points;
};

class IoConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks a configuration file; variables checks the points'
// variables (unknown, type, driven twice). Throws IoConfigError.
IoConfig read_io_config(const std::string &path, const VariableList &variables);
// The same from text; source names it in messages.
IoConfig parse_io_config(std::string_view text, const std::string &source, const VariableList &variables);

} // namespace plc_host::io
