// SPDX-License-Identifier: Apache-2.0
// mqtt_config.h - what the MQTT front end is told on the command line, and
// the checks that turn it into a configuration before anything starts:
// the broker URL, the credentials file, the Sparkplug names and the list
// of metrics. Every refusal is a std::invalid_argument with the reason;
// the front end turns it into exit status 2.
#pragma once

#include "host/session/variables.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plc_host::mqtt {

struct MqttOptions {
    std::optional<std::string> url;   // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
    std::string ca_file;              // mqtts: the CA certificates (default: the system's)
    std::string cert_file, key_file;  // mqtts: the client's certificate and key
    std::string group = "plc";
    std::optional<std::string> node;  // default: the host name
    std::string device = "program";
    std::string credentials_file;
    int keepalive_s = 30;
    std::string metrics_file;
    bool commands = false;
    std::optional<std::string> primary_host; // births only while this host application is online
    uint64_t buffer_bytes = uint64_t(16) << 20; // store and forward (0: none)
    int min_interval_ms = 100;        // between two data messages
};

struct BrokerAddress {
    bool tls = false;
    std::string host;
    int port = 0;
};
// mqtt://HOST[:PORT] (1883 by default), mqtts://HOST[:PORT] (8883); HOST
// a name, an IPv4 address or a bracketed IPv6 one. A user or password in
// the URL is refused: it would show in the process list.
BrokerAddress parse_broker_url(const std::string &url);

struct Credentials {
    std::string user;
    std::string password;
};
// Two lines: the user name, then the password. Refused when the file is
// readable or writable by group or others, not a regular file, larger
// than 4 KiB or without both lines. The password never appears in a
// message.
Credentials read_credentials(const std::string &path);

// A group, node or device name: 1..64 characters, none of '/', '+', '#'
// (they would change the topic) nor control characters.
void check_topic_name(const std::string &what, const std::string &name);

// One published variable. Metric datatypes: BOOL Boolean, SINT Int8, UINT
// UInt16, DINT Int32, TIME Double (milliseconds), STRING String.
struct PublishedMetric {
    const Variable *variable = nullptr;
    double deadband = 0;              // a numeric change must exceed it
    std::string unit;                 // the engUnit property ("": none)
    std::string description;          // the description property ("": none)
};
// The program's own BOOL and numeric variables (TIME included): those
// whose name holds no '.' (not the members of function block instances),
// ascending index.
std::vector<PublishedMetric> default_metrics(const std::vector<const Variable *> &variables);
// The metrics file: one variable per line, NAME[,DEADBAND[,UNIT[,DESCRIPTION]]]
// (an empty DEADBAND is 0; the DESCRIPTION is the rest of the line, commas
// included); blank lines, lines starting with '#' and a first line starting
// "name," are skipped. Refused: a repeated variable, a deadband that is
// not a number >= 0, a deadband on a BOOL or STRING, a unit over 32 or a
// description over 200 bytes or either with control characters, an empty
// list; an unknown variable too, unless unknown is given: then its name is
// added there and the line skipped (a new build that no longer has it).
std::vector<PublishedMetric> load_metrics_file(const std::string &path, const VariableList &variables,
                                               std::vector<std::string> *unknown = nullptr);

// The Sparkplug datatype number of a variable's metric.
uint32_t metric_datatype(ValueKind kind);

} // namespace plc_host::mqtt
