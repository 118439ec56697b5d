// SPDX-License-Identifier: Apache-2.0
// listen_address.h - the one reading of "[ADDR:]PORT" that every listener of
// plc-host takes (--http, --modbus).
//
// Nothing listens beyond this machine unless the user names an address:
// the address defaults to 127.0.0.1. ADDR is a numeric IPv4 address, an
// IPv6 address in brackets ("[::1]:1502") or "localhost" (127.0.0.1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plc_host {

struct ListenAddress {
    std::string address = "127.0.0.1"; // numeric, without brackets
    uint16_t port = 0;                  // 0: any free port
    bool ipv6() const;
    bool loopback() const;
    // "127.0.0.1:8080", "[::1]:1502": as printed and as listeners take it.
    std::string host_port() const;
    std::string host_port(uint16_t actual_port) const;
};

// Reads the value of the option `option` ("--http"); throws
// std::invalid_argument "OPTION expects [ADDR:]PORT ...: reason".
ListenAddress parse_listen_address(std::string_view option, const std::string &text);

} // namespace plc_host
