// SPDX-License-Identifier: Apache-2.0
// status_text.h - a front end's figures as the text a status source
// returns (Session::add_status_source): one JSON object on one line, bytes
// that are not UTF-8 replaced, so that every reader can parse it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace plc_host {

inline std::string status_text(const nlohmann::json &figures)
{
    return figures.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace plc_host
