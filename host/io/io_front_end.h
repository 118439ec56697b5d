// SPDX-License-Identifier: Apache-2.0
// io_front_end.h - field I/O as one of plc-host's front ends
// (host/frontend/front_end.h): the program's inputs read from Modbus TCP and
// RTU devices, its outputs written to them.
//
//   --io FILE     the devices and points (io_config.h, docs/field-io.md)
//
// The front end watches every point's variable through its own lease,
// tells the session which variables the devices drive (a write from any
// other owner is refused), polls each connection on a thread of its own
// (device_line.h) and reports each device under "io" in the statistics.
#pragma once

#include "host/frontend/front_end.h"

#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace plc_host {
class FrontEndKind;
}

namespace plc_host::io {

struct IoOptions {
    std::string path;   // empty: no field I/O
};

void add_io_options(CLI::App &app, IoOptions &options);

// The field I/O made from the options: the file read and checked against
// the session's variables; nullptr without --io. Throws HostError
// (BadInput) "FILE:LINE: reason" for a bad file.
std::unique_ptr<FrontEnd> make_io_front_end(const IoOptions &options, HostContext &context);

// The field I/O in plc-host's table of front ends (frontend/front_end_kind.h).
std::unique_ptr<FrontEndKind> front_end_kind();

} // namespace plc_host::io
