// SPDX-License-Identifier: Apache-2.0
// realtime_unavailable.cpp - the real-time settings where this host cannot
// make them (the Windows host): each one asked for is refused as the Linux
// host refuses a setting it may not make, so --rt-best-effort turns the
// refusal into a warning and the program runs at normal priority.
#include "host/os/realtime.h"

namespace plc_host {

std::optional<std::string> RealtimeSettings::prepare()
{
    if (options_.any())
        refuse("--rt-priority, --lock-memory and --cpu are not available in this build of plc-host");
    options_.priority.reset();
    options_.cpus.clear();
    options_.lock_memory = false;
    return refusal_;
}

int RealtimeSettings::wrap_start(const std::function<int()> &start) { return start(); }

std::string RealtimeSettings::description() const { return ""; }

} // namespace plc_host
