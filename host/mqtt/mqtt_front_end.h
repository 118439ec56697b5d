// SPDX-License-Identifier: Apache-2.0
// mqtt_front_end.h - plc-host as a Sparkplug B edge node on an MQTT broker
// (--mqtt URL): one of plc-host's front ends (host/frontend/front_end.h).
//
//   --mqtt mqtt://HOST[:PORT] | mqtts://HOST[:PORT]   report to this broker
//   --mqtt-ca FILE            CA certificates for mqtts:// (default: the system's)
//   --mqtt-group GROUP        Sparkplug group (default plc)
//   --mqtt-node NODE          edge node (default: the host name)
//   --mqtt-device DEVICE      the program's device (default program)
//   --mqtt-credentials FILE   user name and password, a private file
//   --mqtt-keepalive SECONDS  (default 30)
//   --mqtt-metrics FILE       variables to publish, with optional deadbands
//   --mqtt-commands           accept writes through DCMD
//
// The node is born at every connect (NBIRTH with bdSeq and Node
// Control/Rebirth, DBIRTH with every metric); NDEATH is the connection's
// will. One thread of this front end reads the session's value stream and
// drives libmosquitto (without the library's own loop thread): at most one
// DDATA per debug buffer, with only the metrics that moved beyond their
// deadband, written straight to the non-blocking socket. A publish never
// waits for the broker, and while the broker is away (or slow to take
// data) only the newest value of each metric is kept.
#pragma once

#include "host/frontend/front_end.h"
#include "host/mqtt/mqtt_config.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <memory>

namespace plc_host::mqtt {

void add_mqtt_options(CLI::App &app, MqttOptions &options);

class MqttFrontEnd : public FrontEnd {
public:
    ~MqttFrontEnd() override = default;
    // The program slot's hooks: a program that stops takes its device
    // offline (DDEATH); one that starts, or starts changed, is born again
    // (DBIRTH with its metrics). Any thread; never waits for the broker.
    virtual void program_stopped() = 0;
    virtual void program_started() = 0;
    // Connection state and counts, as the statistics show them.
    virtual nlohmann::json status() const = 0;
};

// The front end made from the options: URL, credentials, names and metrics
// checked; nullptr without --mqtt. Throws HostError (BadInput) with the
// reason for any bad input.
std::unique_ptr<MqttFrontEnd> make_mqtt_front_end(const MqttOptions &options, HostContext &context);

} // namespace plc_host::mqtt
