// SPDX-License-Identifier: Apache-2.0
// mqtt_config.cpp - the MQTT front end's input checks (mqtt_config.h).
#include "host/mqtt/mqtt_config.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace plc_host::mqtt {

namespace {

// Every check in this file fails through here, as std::invalid_argument. It never returns, so the
// code after a check may rely on it.
[[noreturn]] void refuse(const std::string &why) { throw std::invalid_argument(why); }

// The carriage return counts as blank, so a metrics file with CRLF line ends reads like any other.
// A text of blanks alone gives an empty string.
std::string trim(std::string text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

int parse_port(const std::string &url, const std::string &text)
{
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character that does not fit, so the end pointer must have
    // reached the end of the text: "1883x" yields 1883 but is refused. A negative number parses
    // and then fails the range.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
        refuse("--mqtt " + url + ": the port must be a number from 1 to 65535");
    return port;
}

} // namespace

BrokerAddress parse_broker_url(const std::string &url)
{
    BrokerAddress address;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        address.tls = true;
        rest = url.substr(8);
    } else {
        refuse("--mqtt " + url + ": the URL must start with mqtt:// or mqtts://");
    }
    // One trailing slash is dropped; any slash still left is refused as a path below.
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (rest.find('@') != std::string::npos)
        refuse("--mqtt " + url + ": no user or password in the URL (it shows in the process list); "
               "use --mqtt-credentials FILE");
    if (rest.find_first_of("/?#") != std::string::npos)
        refuse("--mqtt " + url + ": only mqtt://HOST[:PORT] is taken (no path or query)");
    std::string port_text;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos)
            refuse("--mqtt " + url + ": an IPv6 address needs its closing ']'");
        // For "[HOST]:8883" the bracket closes at position 5, so the host is the 4 characters
        // after the opening one, and ":8883" is left for the port.
        address.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            refuse("--mqtt " + url + ": ':PORT' expected after ']'");
        if (!after.empty())
            port_text = after.substr(1);
        // A bare colon has to be caught here, because an empty port_text selects the default port
        // further down.
        if (after == ":")
            refuse("--mqtt " + url + ": the port must be a number from 1 to 65535");
    } else {
        // Splits at the first colon. An IPv6 address without brackets therefore ends up with an
        // empty host or with a colon in port_text, and is refused either way.
        const auto colon = rest.find(':');
        address.host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port_text = rest.substr(colon + 1);
        if (colon != std::string::npos && port_text.empty())
            refuse("--mqtt " + url + ": the port must be a number from 1 to 65535");
    }
    if (address.host.empty())
        refuse("--mqtt " + url + ": the URL names no host");
    // Without the cast, bytes from 0x80 up, as in UTF-8, would be negative where char is signed
    // and count as control characters.
    for (const char c : address.host)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            refuse("--mqtt " + url + ": the host name holds a space or control character");
    address.port = port_text.empty() ? (address.tls ? 8883 : 1883) : parse_port(url, port_text);
    return address;
}

Credentials read_credentials(const std::string &path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0)
        refuse("--mqtt-credentials " + path + ": cannot be read");
    if (!S_ISREG(info.st_mode))
        refuse("--mqtt-credentials " + path + ": not a regular file");
    // A single permission bit for group or others is enough to refuse: mode 0640 leaves 0040 here,
    // 0600 leaves 0.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        refuse("--mqtt-credentials " + path + ": readable or writable by group or others; "
               "make it private (chmod 600)");
    if (info.st_size > 4096)
        refuse("--mqtt-credentials " + path + ": larger than 4 KiB, not a credentials file");
    std::ifstream in(path, std::ios::binary);
    std::string user, password;
    // A blank second line is an empty password and is accepted; a missing one is refused. Lines
    // after the second are not read.
    if (!in || !std::getline(in, user) || !std::getline(in, password))
        refuse("--mqtt-credentials " + path + ": two lines expected, the user name, then the password");
    // Only the carriage return of a CRLF line end is removed; spaces stay, as part of the name or
    // password.
    if (!user.empty() && user.back() == '\r')
        user.pop_back();
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (user.empty())
        refuse("--mqtt-credentials " + path + ": the first line (the user name) is empty");
    return {user, password};
}

void check_topic_name(const std::string &what, const std::string &name)
{
    if (name.empty() || name.size() > 64)
        refuse(what + " '" + name + "': 1 to 64 characters expected");
    // In an MQTT topic '/' separates levels, so a name holding one would shift the levels after
    // it; '+' and '#' are wildcards, which a topic to publish on may not contain.
    for (const char c : name)
        if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < ' ' || c == 0x7f)
            refuse(what + " '" + name + "': '/', '+', '#' and control characters are not allowed");
}

// command_text() refuses a command whose datatype differs from this number, and births announce
// it. A change here needs the matching change in out_value() and in the value fields
// command_text() reads.
uint32_t metric_datatype(ValueKind kind)
{
    switch (kind) {
    case ValueKind::Bool: return 11;   // Boolean
    case ValueKind::Sint: return 1;    // Int8
    case ValueKind::Uint: return 6;    // UInt16
    case ValueKind::Dint: return 3;    // Int32
    case ValueKind::Time: return 10;   // Double, milliseconds
    case ValueKind::String: return 12; // String
    case ValueKind::Real: return 10;   // Double, the float widened
    }
    return 0;
}

std::vector<PublishedMetric> default_metrics(const std::vector<const Variable *> &variables)
{
    std::vector<PublishedMetric> metrics;
    // Strings and names with a dot are left out only of this default; load_metrics_file() accepts
    // both. The metrics keep pointers to the variables, which must outlive them.
    for (const Variable *variable : variables)
        if (variable->kind != ValueKind::String && variable->name.find('.') == std::string::npos)
            metrics.push_back({variable, 0, "", ""});
    return metrics;
}

namespace {

// A property text: bounded, no control characters.
std::string property_text(const std::string &where, const char *what, const std::string &text, std::size_t limit)
{
    if (text.size() > limit)
        refuse(where + "the " + what + " is over " + std::to_string(limit) + " bytes");
    for (const char c : text)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f)
            refuse(where + "the " + what + " holds a control character");
    return text;
}

double deadband_of(const std::string &where, const std::string &text, const Variable &variable)
{
    if (text.empty())
        return 0;
    double deadband = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), deadband);
    // from_chars also accepts "inf" and "nan" for a double, hence the isfinite test.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(deadband) || deadband < 0)
        refuse(where + "the deadband '" + text + "' is not a number >= 0");
    // A deadband of 0 is accepted for every kind, as it only means that each change is sent.
    if (deadband > 0 && (variable.kind == ValueKind::Bool || variable.kind == ValueKind::String))
        refuse(where + "'" + variable.name + "' is a " + std::string(kind_name(variable.kind)) +
               ": a deadband needs a numeric variable");
    return deadband;
}

// The line's first fields (split at the first count-1 commas; the last
// field keeps the rest of the line).
std::vector<std::string> fields_of(const std::string &line, std::size_t count)
{
    // With count 4, "speed,0.5,rpm,Motor, left side" gives "speed", "0.5", "rpm" and "Motor, left
    // side", so a description may hold commas. A line with just a name is filled up with empty
    // fields, and the caller can index all of them.
    std::vector<std::string> fields;
    std::size_t from = 0;
    while (fields.size() + 1 < count) {
        const auto comma = line.find(',', from);
        if (comma == std::string::npos)
            break;
        fields.push_back(trim(line.substr(from, comma - from)));
        from = comma + 1;
    }
    fields.push_back(trim(line.substr(from)));
    fields.resize(count);
    return fields;
}

} // namespace

std::vector<PublishedMetric> load_metrics_file(const std::string &path, const VariableList &variables,
                                               std::vector<std::string> *unknown)
{
    std::ifstream in(path);
    if (!in)
        refuse("--mqtt-metrics " + path + ": cannot be read");
    std::vector<PublishedMetric> metrics;
    std::set<uint32_t> seen;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = "--mqtt-metrics " + path + " line " + std::to_string(number) + ": ";
        line = trim(line);
        if (line.empty() || line.front() == '#' || (number == 1 && line.rfind("name,", 0) == 0))
            continue;
        const std::vector<std::string> fields = fields_of(line, 4);
        const Variable *variable = variables.find(fields[0]);
        // With a list to collect them, unknown names are noted and skipped, and their other fields
        // go unchecked; without one, the first unknown name refuses the file.
        if (!variable && unknown) {
            unknown->push_back(fields[0]);
            continue;
        }
        if (!variable)
            refuse(where + "unknown variable '" + fields[0] + "'");
        // Compared by index, so the same variable found under two spellings is still a repeat.
        // MetricTable depends on this, having one slot per index.
        if (!seen.insert(variable->index).second)
            refuse(where + "'" + fields[0] + "' is listed twice");
        metrics.push_back({variable, deadband_of(where, fields[1], *variable),
                           property_text(where, "unit", fields[2], 32),
                           property_text(where, "description", fields[3], 200)});
    }
    // Also reached when every name in the file was unknown and collected, so a caller never gets
    // an empty list.
    if (metrics.empty())
        refuse("--mqtt-metrics " + path + ": names no variable");
    return metrics;
}

} // namespace plc_host::mqtt
