// SPDX-License-Identifier: Apache-2.0
// realtime_refusal.cpp - what the real-time settings share on every system:
// how a setting that cannot be made is refused (exit 1 before the start) or,
// with --rt-best-effort, turned into a warning.
#include "host/os/realtime.h"

namespace plc_host {

RealtimeSettings::RealtimeSettings(RealtimeOptions options, Notice warn)
    : options_(std::move(options)), warn_(std::move(warn))
{
}

void RealtimeSettings::refuse(const std::string &why)
{
    if (!options_.best_effort) {
        if (!refusal_)
            refusal_ = why + "\n(--rt-best-effort goes on without it)";
        return;
    }
    if (warn_)
        warn_("warning: " + why + "\nwarning: going on without it (--rt-best-effort)");
}

} // namespace plc_host
