// SPDX-License-Identifier: Apache-2.0
// realtime_options.h - the command-line options of the real-time settings
// (realtime.h): --rt-priority N, --lock-memory, --cpu LIST, --rt-best-effort.
#pragma once

#include "host/os/realtime.h"

#include <CLI/CLI.hpp>

namespace plc_host {

// Adds the four options to app, filling options while it parses. A
// priority outside 1..99 or a malformed processor list is a parse error
// (exit 2); what the process may not do is found later, by prepare().
void register_realtime_options(CLI::App &app, RealtimeOptions &options);

} // namespace plc_host
