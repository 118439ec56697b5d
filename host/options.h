// SPDX-License-Identifier: Apache-2.0
// options.h - plc-host's command line and the front ends it asks for.
//
// To add an option and the front end it switches on (--http, --modbus, --mqtt,
// --rt-priority ...):
//   1. add its field to Options below;
//   2. register it in register_options() (options.cpp), one add_option or
//      add_flag line;
//   3. if it starts a front end, construct it in make_front_ends()
//      (options.cpp); it is made before the session starts (it may throw
//      SessionError(kBadInput) to refuse its input), started after the
//      session starts and stopped before it stops (front_end.h);
//   4. if it changes how the program starts (real-time scheduling), set
//      SessionConfig::wrap_start in session_config() and report the
//      scheduling with Session::set_realtime_description.
// Options are checked in run() (plc_host.cpp) before anything starts.
#pragma once

#include "host/core/front_end.h"
#include "host/os/realtime.h"
#include "host/core/session.h"
#if PLC_HOST_WEB_PANEL
#include "host/web/web_front_end.h"
#endif
#if PLC_HOST_MODBUS_SERVER
#include "host/modbus/modbus_front_end.h"
#endif
#if PLC_HOST_MQTT
#include "host/mqtt/mqtt_front_end.h"
#endif
#if PLC_HOST_FIELD_IO
#include "host/io/io_front_end.h"
#endif

#include <CLI/CLI.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plc_host {

struct Options {
    std::string module;
    std::string vars;
    std::optional<std::string> id;
    std::string dir;
    bool cold = false;
    std::vector<std::string> watch;
    std::vector<std::string> force;
    std::string run_for;
    std::string final_save_timeout = "30s";
    bool jsonl = false;
    bool follow_log = false;
    bool trace_python = false;
    std::size_t history_mib = 16;
#if PLC_HOST_WEB_PANEL
    web::WebOptions web;
#endif
#if PLC_HOST_MODBUS_SERVER
    modbus::ModbusOptions modbus;
#endif
#if PLC_HOST_MQTT
    mqtt::MqttOptions mqtt;
#endif
#if PLC_HOST_FIELD_IO
    io::IoOptions io;
#endif
    // --rt-priority, --lock-memory, --cpu, --rt-best-effort; prepared in
    // session_config, wrapped around the start.
    std::shared_ptr<RealtimeSettings> realtime = std::make_shared<RealtimeSettings>();
};

// --final-save-timeout as a duration: 0 to 24 h, else std::invalid_argument.
std::chrono::milliseconds parse_final_save_timeout(const std::string &text);

// Every option, the description and the footer on the app.
void register_options(CLI::App &app, Options &options);
// The session's configuration from the options; messages go to console.
SessionConfig session_config(const Options &options, Console &console, int argc, char **argv);
// The front ends the options ask for, the terminal first.
std::vector<std::unique_ptr<FrontEnd>> make_front_ends(const Options &options, HostContext &context);

} // namespace plc_host
