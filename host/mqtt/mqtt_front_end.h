// SPDX-License-Identifier: Apache-2.0
// mqtt_front_end.h - plc-host as a Sparkplug B edge node on an MQTT broker
// (--mqtt URL): one of plc-host's front ends (host/frontend/front_end.h).
//
//   --mqtt mqtt://HOST[:PORT] | mqtts://HOST[:PORT]   report to this broker
//   --mqtt-ca FILE            CA certificates for mqtts:// (default: the system's)
//   --mqtt-cert FILE, --mqtt-key FILE   a client certificate for mqtts://
//   --mqtt-group GROUP        Sparkplug group (default plc)
//   --mqtt-node NODE          edge node (default: the host name)
//   --mqtt-device DEVICE      the program's device (default program)
//   --mqtt-credentials FILE   user name and password, a private file
//   --mqtt-keepalive SECONDS  (default 30)
//   --mqtt-metrics FILE       variables to publish: NAME[,DEADBAND[,UNIT[,DESCRIPTION]]]
//   --mqtt-commands           accept writes through DCMD
//   --mqtt-primary-host ID    births only while that host application is online
//   --mqtt-buffer SIZE        store and forward while offline (default 16 MiB)
//   --mqtt-min-interval MS    between two data messages (default 100)
//
// The node follows Sparkplug B 3.0: at every connect a new bdSeq (0..255,
// kept in the retain directory) in the will (NDEATH, QoS 1) and in the
// NBIRTH; NBIRTH, DBIRTH, DDATA, DDEATH and NDATA at QoS 0 without retain;
// seq one counter for all of them. One thread of this front end reads the
// session's value stream and drives libmosquitto (without the library's
// own loop thread). A publish never waits for the broker; while the node
// cannot publish (no broker, or the primary host offline) changes go to a
// bounded store on disk and come back as historical DDATA after the births.
#pragma once

#include "host/frontend/front_end.h"
#include "host/mqtt/mqtt_config.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace plc_host::mqtt {

void add_mqtt_options(CLI::App &app, MqttOptions &options);

// A metric of the edge node itself (NBIRTH, then NDATA when it changes):
// its name ("Folder/Name") and value (Boolean, Int64, Double or String).
struct NodeMetric {
    std::string name;
    std::variant<bool, int64_t, double, std::string> value;
};
using NodeMetricSource = std::function<std::vector<NodeMetric>()>;

class MqttFrontEnd : public FrontEnd {
public:
    ~MqttFrontEnd() override = default;
    // What the program slot's events become (from start() to stop(); any
    // thread, none waits for the broker): a stop takes the device offline
    // (DDEATH); a start (with its run id) brings it back (DBIRTH; DDEATH
    // first when it was still online); a start on another variable list (a
    // load, a rollback) is a new build first, which makes the metric set
    // again from --mqtt-metrics or the defaults against the new list.
    virtual void program_stopped() = 0;
    virtual void program_started(const std::string &run_id) = 0;
    virtual void new_build() = 0;
    // Another group of node metrics (I/O devices, alarms ...), asked for
    // once a second on the front end's thread; a name its NBIRTH did not
    // have brings a new NBIRTH. Any thread.
    virtual void add_node_metrics(const std::string &group, NodeMetricSource source) = 0;
    // Connection state and counts, as the statistics show them.
    virtual nlohmann::json status() const = 0;
};

// The front end made from the options: URL, credentials, TLS files, names
// and metrics checked; nullptr without --mqtt. Throws HostError (BadInput)
// with the reason for any bad input.
std::unique_ptr<MqttFrontEnd> make_mqtt_front_end(const MqttOptions &options, HostContext &context);

} // namespace plc_host::mqtt
