// SPDX-License-Identifier: Apache-2.0
// web_front_end.h - the web panel as one of plc-host's front ends: its two
// options and the FrontEnd that runs it beside the terminal.
#pragma once

#include "host/frontend/front_end.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

namespace plc_host::web {

struct WebOptions {
    std::string http;             // "[ADDR:]PORT"; empty (and no https): no panel
    std::string https;            // "[ADDR:]PORT" served over TLS
    std::string tls_cert, tls_key;
    std::string token_file;
    std::vector<std::string> allow_hosts;  // --http-allow-host, repeatable
    std::string users_file;       // empty: http-users in the retain directory
    std::string anonymous = "read";  // "read" or "none"
    // How long a sign-in lasts, without requests and at most (seconds;
    // hidden options, for tests).
    long long session_idle_s = 1800;
    long long session_longest_s = 8 * 3600;
};

// --http, --http-token-file, --http-allow-host, --http-users, --http-anonymous.
void register_web_options(CLI::App &app, WebOptions &options);
// nullptr without --http. Throws HostError: BadInput for a bad address or
// an unusable token file, Unavailable for an address that cannot be bound.
std::unique_ptr<FrontEnd> make_web_front_end(const WebOptions &options, HostContext &context);

} // namespace plc_host::web
