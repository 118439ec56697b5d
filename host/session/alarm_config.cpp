// SPDX-License-Identifier: Apache-2.0
// alarm_config.cpp - reading and checking the alarm file (toml++).
#include "host/session/alarm_config.h"

#include "host/os/utf8_path.h"
#include "plc_module.h"

#include <toml++/toml.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace plc_host {

// Turns the text of an alarm file into a list of checked alarm definitions, or throws
// AlarmFileError at the first fault. load_alarm_file() reads the file and hands its text to
// parse_alarm_text(), which parses the TOML and passes the [[alarm]] tables one by one to an
// AlarmReader. The reader resolves the variable first, because the condition and its limit are
// checked against that variable's kind, and the deadband and default message then depend on the
// condition. The definitions point into the VariableList given, so that list has to outlive them.
// The name functions here also supply the key and value spellings that the reader accepts.
std::string_view priority_name(AlarmPriority priority)
{
    switch (priority) {
    case AlarmPriority::Critical: return "critical";
    case AlarmPriority::High: return "high";
    case AlarmPriority::Medium: return "medium";
    case AlarmPriority::Low: return "low";
    }
    return "";
}

std::string_view condition_name(AlarmCondition condition)
{
    switch (condition) {
    case AlarmCondition::Above: return "above";
    case AlarmCondition::Below: return "below";
    case AlarmCondition::Equals: return "equals";
    case AlarmCondition::Is: return "is";
    }
    return "";
}

namespace {

// 24 h in seconds, 86400, the unit that delay() returns.
constexpr double kLongestDelayS = 24.0 * 3600;

// Reads one [[alarm]] table; every fault names the line of the key at fault
// (or of the table when a key is missing).
class AlarmReader {
public:
    // Keeps references to both arguments, so the file name and the variable list must outlive the
    // reader.
    AlarmReader(const std::string &file, const VariableList &variables) : file_(file), variables_(variables) {}

    // The order matters: condition() needs alarm.variable, deadband() needs alarm.condition, and
    // message() builds its default from the variable, condition and limit. table_line_ is set
    // first because faults about missing keys report it.
    AlarmDefinition read(const toml::table &table)
    {
        table_line_ = line_of(table);
        check_keys(table);
        AlarmDefinition alarm;
        alarm.name = name(table);
        alarm.variable = variable(table);
        condition(table, alarm);
        alarm.deadband = deadband(table, alarm);
        alarm.on_delay_s = delay(table, "on_delay");
        alarm.off_delay_s = delay(table, "off_delay");
        alarm.priority = priority(table);
        alarm.message = message(table, alarm);
        return alarm;
    }

    // Being noreturn, it lets the callers dereference what they have just tested and end a
    // function without a return value.
    [[noreturn]] void fail(std::size_t line, const std::string &reason) const
    {
        throw AlarmFileError(file_ + ":" + std::to_string(line) + ": " + reason);
    }
    static std::size_t line_of(const toml::node &node) { return node.source().begin.line; }

private:
    // A misspelt optional key would otherwise go unnoticed and leave its default in force. A key
    // newly read elsewhere in this class must be added to the set as well, or tables that use it
    // are refused.
    void check_keys(const toml::table &table) const
    {
        static const std::set<std::string_view> known = {"name", "variable", "above", "below", "equals", "is",
                                                          "deadband", "on_delay", "off_delay", "priority",
                                                          "message"};
        for (const auto &[key, node] : table)
            if (!known.count(key.str()))
                fail(line_of(node), "unknown key '" + std::string(key.str()) + "' in an [[alarm]]");
    }

    // An optional key that is missing and one set to an empty string both give "". A caller that
    // has to tell them apart looks the key up again, as priority() does.
    std::string text(const toml::table &table, const char *key, bool required) const
    {
        const toml::node *node = table.get(key);
        if (!node) {
            if (required)
                fail(table_line_, std::string("an [[alarm]] needs '") + key + "'");
            return "";
        }
        if (!node->is_string())
            fail(line_of(*node), std::string("'") + key + "' must be a string");
        return std::string(*node->value<std::string_view>());
    }

    std::string name(const toml::table &table) const
    {
        const std::string name = text(table, "name", true);
        // The key is known to exist here, since text() has already thrown if it was missing.
        const std::size_t line = line_of(*table.get("name"));
        if (name.empty() || name.size() > kMaxAlarmNameLength)
            fail(line, "an alarm name has 1 to " + std::to_string(kMaxAlarmNameLength) + " characters");
        for (const char c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
                fail(line, "alarm name '" + name + "': only letters, digits, '_', '.' and '-'");
        return name;
    }

    const Variable *variable(const toml::table &table) const
    {
        const std::string name = text(table, "variable", true);
        const Variable *v = variables_.find(name);
        const std::size_t line = line_of(*table.get("variable"));
        if (!v)
            fail(line, "unknown variable '" + name + "'");
        if (v->kind == ValueKind::String)
            fail(line, v->name + " is a STRING: alarms watch BOOL and numeric variables");
        return v;
    }

    // The one condition key, its limit checked against what the variable
    // can hold (a limit it can never cross would be an alarm that never
    // comes, or one that never goes).
    void condition(const toml::table &table, AlarmDefinition &alarm) const
    {
        const toml::node *found = nullptr;
        // Looks for all four keys rather than stopping at the first, so that a second condition is
        // noticed. The fault names the later key in this order, not in the file: with both above
        // and below present, the line of below is reported.
        for (const AlarmCondition c :
             {AlarmCondition::Above, AlarmCondition::Below, AlarmCondition::Equals, AlarmCondition::Is}) {
            const toml::node *node = table.get(condition_name(c));
            if (!node)
                continue;
            if (found)
                fail(line_of(*node), "an alarm has one condition: above, below, equals or is");
            found = node;
            alarm.condition = c;
        }
        if (!found)
            fail(table_line_, "an [[alarm]] needs a condition: above, below, equals or is");
        const std::size_t line = line_of(*found);
        const Variable &v = *alarm.variable;
        if (alarm.condition == AlarmCondition::Is) {
            if (v.kind != ValueKind::Bool)
                fail(line, "'is' is for BOOL variables; " + v.name + " is " + std::string(kind_name(v.kind)));
            if (!found->is_boolean())
                fail(line, "'is' must be true or false");
            // A BOOL limit is stored as 1 or 0, so the alarm engine can compare it as a number
            // like any other.
            alarm.limit = *found->value<bool>() ? 1 : 0;
            return;
        }
        if (v.kind == ValueKind::Bool)
            fail(line, v.name + " is a BOOL: use is = true or is = false");
        alarm.limit = limit(*found, v);
        const auto [lowest, highest] = range_of(v.kind);
        // Above the highest value it never comes, above one below the
        // range it never goes (and so on).
        const bool reachable = alarm.condition == AlarmCondition::Above   ? alarm.limit >= lowest && alarm.limit < highest
                               : alarm.condition == AlarmCondition::Below ? alarm.limit > lowest && alarm.limit <= highest
                                                                          : alarm.limit >= lowest && alarm.limit <= highest;
        // A fractional equals limit can never match a whole-number variable, so equals = 2.5 is
        // refused for the integer kinds. REAL holds fractions, and so does TIME counted in
        // milliseconds, where 1500000 ns is 1.5.
        if (!reachable || (alarm.condition == AlarmCondition::Equals && v.kind != ValueKind::Real &&
                           v.kind != ValueKind::Time && alarm.limit != std::floor(alarm.limit)))
            fail(line, "limit " + number_text(alarm.limit) + " is out of range for " + v.name + " (" +
                           std::string(kind_name(v.kind)) + ")");
    }

    // Gives the limit in the variable's own unit. For TIME that is milliseconds, written either as
    // a plain number or as a duration string: five seconds parse to 5e9 ns, and dividing by 1e6
    // gives 5000. Other kinds accept a number only.
    double limit(const toml::node &node, const Variable &v) const
    {
        if (v.kind == ValueKind::Time && node.is_string()) {
            try {
                return static_cast<double>(parse_duration(*node.value<std::string_view>())) / 1e6;
            } catch (const std::invalid_argument &e) {
                fail(line_of(node), e.what());
            }
        }
        if (!node.is_number())
            fail(line_of(node), "the limit must be a number" +
                                    std::string(v.kind == ValueKind::Time ? " (milliseconds) or a duration" : ""));
        const double value = *node.value<double>();
        // TOML has inf and nan literals that count as numbers, so they have to be turned away
        // here.
        if (!std::isfinite(value))
            fail(line_of(node), "the limit must be a finite number");
        return value;
    }

    static std::pair<double, double> range_of(ValueKind kind)
    {
        switch (kind) {
        case ValueKind::Sint: return {std::numeric_limits<PLC_SINT>::min(), std::numeric_limits<PLC_SINT>::max()};
        case ValueKind::Uint: return {std::numeric_limits<PLC_UINT>::min(), std::numeric_limits<PLC_UINT>::max()};
        case ValueKind::Dint: return {std::numeric_limits<PLC_DINT>::min(), std::numeric_limits<PLC_DINT>::max()};
        // For float, min() is the smallest positive normal value, so the lower end is the negated
        // max().
        case ValueKind::Real: return {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
        case ValueKind::Time: return {-9.3e15, 9.3e15}; // about +-292 years in ms
        default: return {0, 1};
        }
    }

    // Stream formatting drops trailing zeros: 45000 reads "45000", where std::to_string would give
    // "45000.000000".
    static std::string number_text(double value)
    {
        std::ostringstream out;
        out << value;
        return out.str();
    }

    // Returns 0 when the key is absent, which lets the alarm return as soon as the value is back
    // past the limit. The deadband is in the same unit as the limit.
    double deadband(const toml::table &table, const AlarmDefinition &alarm) const
    {
        const toml::node *node = table.get("deadband");
        if (!node)
            return 0;
        if (alarm.condition != AlarmCondition::Above && alarm.condition != AlarmCondition::Below)
            fail(line_of(*node), "a deadband goes with 'above' or 'below' only");
        // The type test must come first, since value<double>() is empty for a string and may not
        // be dereferenced then. A whole number such as 500 is converted to double.
        if (!node->is_number() || !std::isfinite(*node->value<double>()) || *node->value<double>() < 0)
            fail(line_of(*node), "'deadband' must be a number >= 0");
        return *node->value<double>();
    }

    // Returns seconds, 0 when the key is absent. The nanoseconds of parse_duration() are divided
    // by 1e9, so 5e9 becomes 5.
    double delay(const toml::table &table, const char *key) const
    {
        const toml::node *node = table.get(key);
        if (!node)
            return 0;
        if (!node->is_string())
            fail(line_of(*node), std::string("'") + key + "' must be a duration such as \"5s\"");
        try {
            const double seconds = static_cast<double>(parse_duration(*node->value<std::string_view>())) / 1e9;
            if (seconds > kLongestDelayS)
                fail(line_of(*node), std::string("'") + key + "' is at most 24h");
            return seconds;
        } catch (const std::invalid_argument &e) {
            fail(line_of(*node), std::string("'") + key + "': " + e.what());
        }
    }

    AlarmPriority priority(const toml::table &table) const
    {
        const std::string text_value = text(table, "priority", false);
        // Only a missing key means medium. An explicit priority = "" fails the test, matches no
        // name below and is reported as a fault.
        if (text_value.empty() && !table.get("priority"))
            return AlarmPriority::Medium;
        for (const AlarmPriority p :
             {AlarmPriority::Critical, AlarmPriority::High, AlarmPriority::Medium, AlarmPriority::Low})
            if (text_value == priority_name(p))
                return p;
        fail(line_of(*table.get("priority")), "priority '" + text_value + "': critical, high, medium or low");
    }

    // The length limit counts bytes and applies to the text given in the file; the default built
    // below is not measured.
    std::string message(const toml::table &table, const AlarmDefinition &alarm) const
    {
        std::string text_value = text(table, "message", false);
        if (text_value.size() > kMaxAlarmMessageLength)
            fail(line_of(*table.get("message")),
                 "a message has at most " + std::to_string(kMaxAlarmMessageLength) + " characters");
        for (char &c : text_value)
            if (static_cast<unsigned char>(c) < 0x20)
                c = ' ';
        if (text_value.empty())
            text_value = alarm.variable->name + " " + std::string(condition_name(alarm.condition)) + " " +
                         (alarm.condition == AlarmCondition::Is ? (alarm.limit != 0 ? "TRUE" : "FALSE")
                                                                : number_text(alarm.limit));
        return text_value;
    }

    const std::string &file_;
    const VariableList &variables_;
    std::size_t table_line_ = 0;
};

} // namespace

std::vector<AlarmDefinition> parse_alarm_text(std::string_view text, const std::string &name,
                                              const VariableList &variables)
{
    toml::table document;
    try {
        document = toml::parse(text, name);
    } catch (const toml::parse_error &e) {
        // Rewraps the parser's exception so that syntax faults have the same FILE:LINE form as the
        // reader's own.
        throw AlarmFileError(name + ":" + std::to_string(e.source().begin.line) + ": " +
                             std::string(e.description()));
    }
    AlarmReader reader(name, variables);
    for (const auto &[key, node] : document)
        if (key.str() != "alarm")
            reader.fail(AlarmReader::line_of(node), "unknown key '" + std::string(key.str()) +
                                                        "': the file holds [[alarm]] tables");
    std::vector<AlarmDefinition> alarms;
    const toml::node *list = document.get("alarm");
    // A file without any alarm table is valid and gives an empty list.
    if (!list)
        return alarms;
    if (!list->is_array_of_tables())
        reader.fail(AlarmReader::line_of(*list), "'alarm' must be [[alarm]] tables");
    std::set<std::string> names;
    for (const toml::node &item : *list->as_array()) {
        const toml::table &table = *item.as_table();
        // Tested before the table is read, so exactly kMaxAlarms tables pass and the fault points
        // at the first one too many.
        if (alarms.size() == kMaxAlarms)
            reader.fail(AlarmReader::line_of(table), "at most " + std::to_string(kMaxAlarms) + " alarms");
        AlarmDefinition alarm = reader.read(table);
        // Names are compared in upper case because AlarmEngine::find() ignores case: "Level_High"
        // and "LEVEL_HIGH" would be the same alarm to it. The definition keeps its own spelling.
        std::string upper = alarm.name;
        for (char &c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!names.insert(upper).second)
            reader.fail(AlarmReader::line_of(*table.get("name")), "alarm '" + alarm.name + "' is defined twice");
        alarms.push_back(std::move(alarm));
    }
    return alarms;
}

std::vector<AlarmDefinition> load_alarm_file(const std::string &path, const VariableList &variables)
{
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in)
        throw AlarmFileError(path + ":0: cannot be read");
    std::ostringstream text;
    // An empty file sets the fail bit of the string stream, which is not tested: the text is then
    // empty and parses to no alarms.
    text << in.rdbuf();
    if (text.str().size() > (std::size_t(4) << 20))
        throw AlarmFileError(path + ":0: larger than 4 MiB");
    return parse_alarm_text(text.str(), path, variables);
}

} // namespace plc_host
