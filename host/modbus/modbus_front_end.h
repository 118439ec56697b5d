// SPDX-License-Identifier: Apache-2.0
// modbus_front_end.h - the Modbus server as one of plc-host's front ends
// (host/front_end.h): its command-line options and its start and stop
// around the session.
//
//   --modbus [ADDR:]PORT           serve (ADDR defaults to 127.0.0.1)
//   --modbus-map PATH              the map (default: plc_module_modbus.csv
//                                  where the variable list is)
//   --modbus-unit N                the unit id answered (also 0 and 255)
//   --modbus-word-order high-first|low-first
//   --modbus-idle-timeout SECONDS  closes a connection idle that long
//   --modbus-max-clients N         client slots (default 32)
//   --modbus-evict-after SECONDS   with every slot taken, a new client takes
//                                  the place of one idle this long
#pragma once

#include "host/frontend/front_end.h"
#include "host/modbus/server.h"
#include "host/session/session.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>

namespace plc_host::modbus {

struct ModbusOptions {
    std::optional<std::string> listen;  // [ADDR:]PORT; nothing listens without it
    std::string map_path;
    int unit = 1;
    std::string word_order = "high-first";
    double idle_timeout_s = 60;
    int max_clients = 32;
    double evict_after_s = 10;
};

void add_modbus_options(CLI::App &app, ModbusOptions &options);

// The server made from the options: the map loaded and checked against the
// session's variables, the listening socket open; nullptr without
// --modbus. Throws HostError: BadInput for a bad map or address,
// Unavailable when the address cannot be bound (exit status 1).
std::unique_ptr<FrontEnd> make_modbus_front_end(const ModbusOptions &options, HostContext &context);

} // namespace plc_host::modbus
