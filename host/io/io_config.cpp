// SPDX-License-Identifier: Apache-2.0
// io_config.cpp - reading and checking the field I/O configuration (TOML,
// through toml++): each key of each table taken with its line, checked on
// its own, then the points against their devices and the variable list.
#include "host/io/io_config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace plc_host::io {

std::string_view point_type_name(PointType type)
{
    switch (type) {
    case PointType::Bool: return "BOOL";
    case PointType::Int: return "INT";
    case PointType::Uint: return "UINT";
    case PointType::Dint: return "DINT";
    case PointType::Udint: return "UDINT";
    case PointType::Real: return "REAL";
    }
    return "?";
}

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

unsigned line_of(const toml::node &node) { return node.source().begin.line; }

// One [[device]] or [[point]] table: its keys taken one by one, each fault
// naming the line of the key (or of the table for a missing one).
class TableReader {
public:
    TableReader(const std::string &source, const toml::table &table, std::string_view what,
                std::initializer_list<std::string_view> keys)
        : source_(source), table_(table), what_(what)
    {
        for (auto &&[key, node] : table)
            if (std::find(keys.begin(), keys.end(), key.str()) == keys.end())
                fail(line_of(node), "unknown key '" + std::string(key.str()) + "' in a " + std::string(what));
    }
    unsigned line() const { return line_of(table_); }
    [[noreturn]] void fail(unsigned line, const std::string &reason) const
    {
        throw IoConfigError(source_ + ":" + std::to_string(line) + ": " + reason);
    }
    bool has(std::string_view key) const { return table_.contains(key); }
    unsigned key_line(std::string_view key) const { return has(key) ? line_of(*table_.get(key)) : line(); }

    std::string text(std::string_view key, std::optional<std::string> fallback = std::nullopt) const
    {
        const toml::node *node = table_.get(key);
        if (!node) {
            if (fallback)
                return *fallback;
            fail(line(), "a " + what_ + " needs '" + std::string(key) + "'");
        }
        if (!node->is_string())
            fail(line_of(*node), "'" + std::string(key) + "' must be a text in quotes");
        return std::string(*node->value<std::string_view>());
    }
    int64_t integer(std::string_view key, int64_t low, int64_t high, std::optional<int64_t> fallback = std::nullopt) const
    {
        const toml::node *node = table_.get(key);
        if (!node) {
            if (fallback)
                return *fallback;
            fail(line(), "a " + what_ + " needs '" + std::string(key) + "'");
        }
        if (!node->is_integer())
            fail(line_of(*node), "'" + std::string(key) + "' must be a whole number");
        const int64_t value = *node->value<int64_t>();
        if (value < low || value > high)
            fail(line_of(*node), "'" + std::string(key) + "' " + std::to_string(value) + " is out of range (" +
                                     std::to_string(low) + " to " + std::to_string(high) + ")");
        return value;
    }
    std::optional<double> number(std::string_view key) const
    {
        const toml::node *node = table_.get(key);
        if (!node)
            return std::nullopt;
        if (const auto b = node->value_exact<bool>())
            return *b ? 1.0 : 0.0;
        if (!node->is_number())
            fail(line_of(*node), "'" + std::string(key) + "' must be a number (or true/false)");
        const double value = *node->value<double>();
        if (!std::isfinite(value))
            fail(line_of(*node), "'" + std::string(key) + "' must be a finite number");
        return value;
    }
    // A duration text ("20ms", "1.5s") between low and high.
    std::optional<std::chrono::nanoseconds> duration(std::string_view key, std::chrono::nanoseconds low,
                                                     std::chrono::nanoseconds high) const
    {
        if (!has(key))
            return std::nullopt;
        const std::string value = text(key);
        int64_t ns = 0;
        try {
            ns = parse_duration(value);
        } catch (const std::invalid_argument &e) {
            fail(key_line(key), "'" + std::string(key) + "': " + e.what());
        }
        if (ns < low.count() || ns > high.count())
            fail(key_line(key), "'" + std::string(key) + "' " + value + " is out of range");
        return std::chrono::nanoseconds(ns);
    }
    // One of the names (any case); returns its position.
    std::size_t choice(std::string_view key, std::initializer_list<std::string_view> names,
                       std::optional<std::size_t> fallback = std::nullopt) const
    {
        if (!has(key) && fallback)
            return *fallback;
        const std::string value = lower(text(key));
        std::string list;
        std::size_t i = 0;
        for (std::string_view name : names) {
            if (value == name)
                return i;
            list += (i++ ? ", " : "") + std::string(name);
        }
        fail(key_line(key), "'" + std::string(key) + "' must be one of " + list + ", not '" + text(key) + "'");
    }
    const toml::node *node(std::string_view key) const { return table_.get(key); }

private:
    const std::string &source_;
    const toml::table &table_;
    std::string what_;
};

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// "tcp://HOST:PORT" ([V6]:PORT too) or "rtu:PATH".
void read_address(const TableReader &t, DeviceConfig &device)
{
    device.address = t.text("address");
    const unsigned line = t.key_line("address");
    const std::string &a = device.address;
    if (a.rfind("rtu:", 0) == 0) {
        device.serial = true;
        device.path = a.substr(4);
        if (device.path.empty())
            t.fail(line, "'address' rtu: needs the serial line's path (rtu:/dev/ttyUSB0)");
        return;
    }
    if (a.rfind("tcp://", 0) != 0)
        t.fail(line, "'address' must be tcp://HOST:PORT or rtu:PATH, not '" + a + "'");
    std::string rest = a.substr(6);
    std::size_t colon = std::string::npos;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            t.fail(line, "'address' " + a + ": an IPv6 address is written [ADDR]:PORT");
        device.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos)
            t.fail(line, "'address' " + a + " needs a port (tcp://HOST:PORT)");
        device.host = rest.substr(0, colon);
    }
    device.port = rest.substr(colon + 1);
    const bool digits = !device.port.empty() && device.port.size() <= 5 &&
                        std::all_of(device.port.begin(), device.port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (device.host.empty() || !digits || std::stoi(device.port) < 1 || std::stoi(device.port) > 65535)
        t.fail(line, "'address' " + a + " needs a host and a port from 1 to 65535");
}

DeviceConfig read_device(const TableReader &t)
{
    DeviceConfig d;
    d.line = t.line();
    d.name = t.text("name");
    const bool name_ok = !d.name.empty() && d.name.size() <= 32 &&
                         std::all_of(d.name.begin(), d.name.end(), [](char c) {
                             return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                         });
    if (!name_ok)
        t.fail(t.key_line("name"), "a device name is 1 to 32 letters, digits, '_' or '-', not '" + d.name + "'");
    read_address(t, d);
    d.unit = static_cast<int>(t.integer("unit", d.serial ? 1 : 0, d.serial ? 247 : 255, 1));
    d.poll = t.duration("poll", milliseconds(1), std::chrono::hours(1));
    d.timeout = std::chrono::duration_cast<milliseconds>(
        t.duration("timeout", milliseconds(1), std::chrono::seconds(10)).value_or(milliseconds(200)));
    d.retries = static_cast<int>(t.integer("retries", 0, 10, 1));
    d.word_order = t.choice("word_order", {"high-first", "low-first"}, 0) == 0 ? WordOrder::HighFirst
                                                                               : WordOrder::LowFirst;
    d.max_registers = static_cast<uint32_t>(t.integer("max_registers", 1, kMaxReadRegisters, kMaxReadRegisters));
    d.max_bits = static_cast<uint32_t>(t.integer("max_bits", 1, kMaxReadBits, kMaxReadBits));
    d.refresh = std::chrono::duration_cast<milliseconds>(
        t.duration("refresh", milliseconds(10), std::chrono::hours(1)).value_or(milliseconds(1000)));
    for (std::string_view key : {"baud", "parity", "data_bits", "stop_bits"})
        if (!d.serial && t.has(key))
            t.fail(t.key_line(key), "'" + std::string(key) + "' is for a serial line (an rtu: address)");
    d.baud = static_cast<int>(t.integer("baud", 300, 4000000, 19200));
    d.parity = static_cast<Parity>(t.choice("parity", {"none", "even", "odd"}, 1));
    d.data_bits = static_cast<int>(t.integer("data_bits", 7, 8, 8));
    d.stop_bits = static_cast<int>(t.integer("stop_bits", 1, 2, 1));
    return d;
}

PointConfig read_point(const TableReader &t, const std::vector<DeviceConfig> &devices)
{
    PointConfig p;
    p.line = t.line();
    p.variable = t.text("variable");
    const std::string device = t.text("device");
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceConfig &d) { return d.name == device; });
    if (it == devices.end())
        t.fail(t.key_line("device"), "no [[device]] is named '" + device + "'");
    p.device = static_cast<std::size_t>(it - devices.begin());
    p.table = static_cast<Table>(
        t.choice("table", {"coil", "discrete_input", "holding_register", "input_register"}));
    p.address = static_cast<uint32_t>(t.integer("address", 0, 65535));
    p.type = static_cast<PointType>(t.choice("type", {"bool", "int", "uint", "dint", "udint", "real"}));
    if (t.has("bit"))
        p.bit = static_cast<int>(t.integer("bit", 0, 15));
    p.direction = t.choice("direction", {"in", "out"}) == 0 ? Direction::In : Direction::Out;
    p.on_loss = t.choice("on_loss", {"hold", "value"}, 0) == 0 ? LossRule::Hold : LossRule::Value;
    p.loss_after = static_cast<int>(t.integer("loss_after", 1, 1000000, 1));
    p.stop_value = t.number("stop_value");

    // Each key only where it means something.
    const bool in = p.direction == Direction::In;
    if (!in)
        for (std::string_view key : {"on_loss", "loss_value", "loss_after"})
            if (t.has(key))
                t.fail(t.key_line(key), "'" + std::string(key) + "' is for an input (direction = \"in\")");
    if (in && p.stop_value)
        t.fail(t.key_line("stop_value"), "'stop_value' is for an output (direction = \"out\")");
    if (p.on_loss == LossRule::Value) {
        if (!t.has("loss_value"))
            t.fail(t.key_line("on_loss"), "on_loss = \"value\" needs 'loss_value'");
        p.loss_value = *t.number("loss_value");
    } else if (t.has("loss_value") || t.has("loss_after")) {
        t.fail(t.key_line(t.has("loss_value") ? "loss_value" : "loss_after"),
               "'loss_value' and 'loss_after' need on_loss = \"value\"");
    }

    // The type against the table.
    const bool bits = is_bit_table(p.table);
    if (bits && p.type != PointType::Bool)
        t.fail(t.key_line("type"), "a " + std::string(table_name(p.table)) + " holds one bit: type must be BOOL");
    if (p.bit && (bits || p.type != PointType::Bool))
        t.fail(t.key_line("bit"), "'bit' picks a BOOL out of a register (type = \"BOOL\" in a register table)");
    if (!bits && p.type == PointType::Bool && !p.bit)
        t.fail(t.key_line("type"), "a BOOL in a register needs 'bit' (0 to 15)");
    if (!in && (p.table == Table::DiscreteInput || p.table == Table::InputRegister))
        t.fail(t.key_line("table"), "an output needs a table the device lets us write: coil or holding_register");
    if (!in && p.bit)
        t.fail(t.key_line("bit"), "an output cannot be one bit of a register (writing it would overwrite the "
                                  "other 15); use a coil");
    if (p.address + p.width() > 65536)
        t.fail(t.key_line("address"), "the point's " + std::to_string(p.width()) + " addresses from " +
                                          std::to_string(p.address) + " go beyond 65535");
    const uint32_t limit = bits ? it->max_bits : it->max_registers;
    if (p.width() > limit)
        t.fail(t.key_line("type"), "a " + std::string(point_type_name(p.type)) + " takes " +
                                       std::to_string(p.width()) + " registers, more than device " + it->name +
                                       " reads at once (max_registers = " + std::to_string(limit) + ")");

    if (const toml::node *node = t.node("scale")) {
        const toml::array *array = node->as_array();
        const bool four_numbers = array && array->size() == 4 &&
                                  std::all_of(array->begin(), array->end(),
                                              [](const toml::node &n) { return n.is_number(); });
        if (!four_numbers)
            t.fail(line_of(*node), "'scale' is four numbers: [RAW_LOW, RAW_HIGH, VALUE_LOW, VALUE_HIGH]");
        if (p.type == PointType::Bool)
            t.fail(line_of(*node), "'scale' is for a number, not a BOOL");
        Scale s;
        double *fields[] = {&s.raw_low, &s.raw_high, &s.value_low, &s.value_high};
        for (std::size_t i = 0; i < 4; ++i)
            *fields[i] = *(*array)[i].value<double>();
        if (!std::all_of(std::begin(fields), std::end(fields), [](double *f) { return std::isfinite(*f); }))
            t.fail(line_of(*node), "'scale' must be finite numbers");
        if (s.raw_low == s.raw_high)
            t.fail(line_of(*node), "'scale': RAW_LOW and RAW_HIGH must differ");
        p.scale = s;
    }
    return p;
}

bool numeric_kind(ValueKind kind)
{
    return kind == ValueKind::Sint || kind == ValueKind::Uint || kind == ValueKind::Dint || kind == ValueKind::Real;
}

// What no single table can tell: the points against each other, their
// devices and the program's variables.
void check_whole(const IoConfig &config, const VariableList &variables)
{
    auto fail = [&](unsigned line, const std::string &reason) {
        throw IoConfigError(config.source + ":" + std::to_string(line) + ": " + reason);
    };
    // Devices: unique names; devices on one serial line agree on its settings.
    std::map<std::string, const DeviceConfig *> by_name, by_line;
    for (const DeviceConfig &d : config.devices) {
        if (!by_name.emplace(d.name, &d).second)
            fail(d.line, "a second device named '" + d.name + "' (the first is at line " +
                             std::to_string(by_name[d.name]->line) + ")");
        if (!d.serial)
            continue;
        const auto [first, fresh] = by_line.emplace(d.path, &d);
        const DeviceConfig &f = *first->second;
        if (!fresh && (f.baud != d.baud || f.parity != d.parity || f.data_bits != d.data_bits ||
                       f.stop_bits != d.stop_bits))
            fail(d.line, "device " + d.name + " shares the serial line " + d.path + " with device " + f.name +
                             " (line " + std::to_string(f.line) + ") but not its baud, parity, data_bits and stop_bits");
        if (!fresh && f.unit == d.unit)
            fail(d.line, "device " + d.name + " has the unit " + std::to_string(d.unit) + " of device " + f.name +
                             " on the same serial line");
    }
    std::map<std::string, const PointConfig *> by_variable;
    for (const PointConfig &p : config.points) {
        const Variable *v = variables.find(p.variable);
        if (!v)
            fail(p.line, "unknown variable '" + p.variable + "'");
        std::string key = v->name;
        if (const auto [earlier, fresh] = by_variable.emplace(key, &p); !fresh)
            fail(p.line, v->name + " is already driven by the point at line " + std::to_string(earlier->second->line) +
                             " (a variable has one point at most)");
        const bool fits = p.type == PointType::Bool ? v->kind == ValueKind::Bool : numeric_kind(v->kind);
        if (!fits)
            fail(p.line, "a " + std::string(point_type_name(p.type)) + " point cannot carry " + v->name + " (" +
                             std::string(kind_name(v->kind)) + ")");
        // Two outputs on the same addresses would fight over them.
        if (p.direction != Direction::Out)
            continue;
        for (const PointConfig &q : config.points) {
            if (&q == &p)
                break;
            if (q.direction == Direction::Out && q.device == p.device && q.table == p.table &&
                q.address < p.address + p.width() && p.address < q.address + q.width())
                fail(p.line, "the output overlaps the output at line " + std::to_string(q.line) + " (" +
                                 std::string(table_name(p.table)) + " " + std::to_string(q.address) + ")");
        }
    }
    if (config.devices.empty())
        fail(1, "no [[device]]: a field I/O file names at least one device");
}

} // namespace

IoConfig parse_io_config(std::string_view text, const std::string &source, const VariableList &variables)
{
    IoConfig config;
    config.source = source;
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error &e) {
        throw IoConfigError(source + ":" + std::to_string(e.source().begin.line) + ": " +
                            std::string(e.description()));
    }
    auto tables = [&](std::string_view key) {
        std::vector<const toml::table *> out;
        const toml::node *node = root.get(key);
        if (!node)
            return out;
        const toml::array *array = node->as_array();
        if (!array)
            throw IoConfigError(source + ":" + std::to_string(line_of(*node)) + ": '" + std::string(key) +
                                "' must be written [[" + std::string(key) + "]]");
        for (const toml::node &n : *array) {
            if (!n.is_table())
                throw IoConfigError(source + ":" + std::to_string(line_of(n)) + ": '" + std::string(key) +
                                    "' must be written [[" + std::string(key) + "]]");
            out.push_back(n.as_table());
        }
        return out;
    };
    for (auto &&[key, node] : root)
        if (key.str() != "device" && key.str() != "point")
            throw IoConfigError(source + ":" + std::to_string(line_of(node)) + ": unknown key '" +
                                std::string(key.str()) + "' (the file holds [[device]] and [[point]] tables)");
    for (const toml::table *t : tables("device"))
        config.devices.push_back(read_device(TableReader(source, *t, "device",
                                                         {"name", "address", "unit", "poll", "timeout", "retries",
                                                          "word_order", "max_registers", "max_bits", "refresh",
                                                          "baud", "parity", "data_bits", "stop_bits"})));
    for (const toml::table *t : tables("point"))
        config.points.push_back(read_point(TableReader(source, *t, "point",
                                                       {"variable", "device", "table", "address", "type", "bit",
                                                        "direction", "on_loss", "loss_value", "loss_after",
                                                        "stop_value", "scale"}),
                                           config.devices));
    check_whole(config, variables);
    return config;
}

IoConfig read_io_config(const std::string &path, const VariableList &variables)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw IoConfigError(path + ":1: is a directory, not a field I/O file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw IoConfigError(path + ":1: cannot read the field I/O file");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    if (content.size() > (std::size_t(1) << 20))
        throw IoConfigError(path + ":1: the field I/O file is over 1 MiB");
    return parse_io_config(content, path, variables);
}

} // namespace plc_host::io
