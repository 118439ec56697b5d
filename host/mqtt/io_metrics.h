// SPDX-License-Identifier: Apache-2.0
// io_metrics.h - the field I/O's devices as node metrics of the edge node:
// "IO/DEVICE/Online" (Boolean), taken from the io front end's figures in
// the session's statistics, so that the two front ends stay apart. Empty
// without --io.
#pragma once

#include "host/session/session.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace plc_host::mqtt {

inline std::vector<std::pair<std::string, bool>> io_device_states(const StatsSnapshot &stats)
{
    std::vector<std::pair<std::string, bool>> states;
    for (const auto &[name, text] : stats.front_ends) {
        if (name != "io")
            continue;
        const nlohmann::json figures = nlohmann::json::parse(text, nullptr, false);
        if (figures.is_object() && figures.contains("devices") && figures["devices"].is_object())
            for (const auto &[device, f] : figures["devices"].items())
                states.emplace_back("IO/" + device + "/Online", f.is_object() && f.value("online", false));
    }
    return states;
}

} // namespace plc_host::mqtt
