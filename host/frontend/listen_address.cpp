// SPDX-License-Identifier: Apache-2.0
// listen_address.cpp - "[ADDR:]PORT" for every listener (listen_address.h).
#include "host/frontend/listen_address.h"

#ifdef _WIN32
#ifndef _WIN32_WINNT
// Has to be set before the Windows headers are read; a value chosen by the build is kept.
#define _WIN32_WINNT 0x0600 // inet_pton
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <charconv>
#include <stdexcept>

namespace plc_host {
namespace {

bool is_numeric_address(int family, const std::string &text)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two. Only the verdict is used, and no
    // name is looked up.
    unsigned char probe[16];
    return inet_pton(family, text.c_str(), probe) == 1;
}

[[noreturn]] void refuse(std::string_view option, const std::string &text, const std::string &reason)
{
    throw std::invalid_argument(std::string(option) + " expects [ADDR:]PORT, got '" + text + "': " + reason);
}

std::string read_address(std::string_view option, const std::string &text, std::string host)
{
    // The length test keeps a lone "[" from counting as both brackets.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    if (host == "localhost")
        return "127.0.0.1";
    if (!bracketed && is_numeric_address(AF_INET, host))
        return host;
    if (is_numeric_address(AF_INET6, host))
        return host;
    if (host.empty())
        refuse(option, text, "empty address");
    refuse(option, text, "'" + host + "' is not a numeric IPv4 or IPv6 address (IPv6 in brackets)");
}

uint16_t read_port(std::string_view option, const std::string &text, const std::string &port)
{
    unsigned value = 0;
    // from_chars accepts no blanks or plus sign and stops at the first other character, so "80x"
    // fails the end test. 70000 is read but exceeds the range; 0 passes.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
        refuse(option, text, "the port must be a number from 0 to 65535");
    return static_cast<uint16_t>(value);
}

} // namespace

bool ListenAddress::ipv6() const
{
    // The address is stored without brackets or port, so a colon can only come from IPv6.
    return address.find(':') != std::string::npos;
}

bool ListenAddress::loopback() const
{
    return address.rfind("127.", 0) == 0 || address == "::1";
}

std::string ListenAddress::host_port() const
{
    return host_port(port);
}

std::string ListenAddress::host_port(uint16_t actual_port) const
{
    return (ipv6() ? "[" + address + "]" : address) + ":" + std::to_string(actual_port);
}

ListenAddress parse_listen_address(std::string_view option, const std::string &text)
{
    ListenAddress out;
    // Without a colon the whole text is the port, and the address keeps its default.
    std::string port = text;
    // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". ":8080"
    // leaves an empty host, which read_address refuses.
    if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        const std::string host = text.substr(0, colon);
        // "::1" alone is an address without a port, not "::" and port 1.
        if (host.find(':') != std::string::npos && host.front() != '[')
            refuse(option, text, "an IPv6 address goes in brackets, as [::1]:PORT");
        out.address = read_address(option, text, host);
        port = text.substr(colon + 1);
    }
    out.port = read_port(option, text, port);
    return out;
}

} // namespace plc_host
