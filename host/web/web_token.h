// SPDX-License-Identifier: Apache-2.0
// web_token.h - who may change the running program through the web panel.
//
// Reading is open to whoever reaches the listener; every state-changing
// request (force, release, watch, unwatch) carries "Authorization: Bearer
// TOKEN" and, when a browser sends one, an Origin that is the panel's own.
// The token comes from a file the user names, or is drawn from the system's
// random source at start and written to "http-token" (mode 0600) in the
// retain directory, so that only the user running plc-host can read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plc_host::web {

// The first line of the file, surrounding blanks removed. Throws
// std::invalid_argument when the file cannot be read or its group or others
// may read it, or the token is shorter than 16 or longer than 256
// characters or holds characters outside printable ASCII.
std::string load_token_file(const std::string &path);

// 32 random bytes as 64 hexadecimal digits, written to directory/http-token
// (replaced if present, mode 0600). Returns the token; the path of the file
// goes to *path. Throws std::runtime_error when it cannot be written.
std::string create_token_file(const std::string &directory, std::string *path);

// Equality in time that depends only on the lengths, not on where the two
// texts first differ.
bool tokens_equal(std::string_view a, std::string_view b);

// True when an Authorization header value is "Bearer " and the token.
bool bearer_matches(const char *authorization, std::string_view token);

// The origins a browser shows for the panel: "http://ADDR:PORT" for the
// address it listens on, plus localhost and 127.0.0.1 when that is a
// loopback address. A wildcard address (0.0.0.0, ::) adds the Host the
// request was sent to, since the user then reaches it by any of its names.
struct OriginPolicy {
    std::vector<std::string> allowed;
    bool accept_own_host = false;
    std::string scheme = "http";
};
// scheme: "http", or "https" for a panel served over TLS.
OriginPolicy origin_policy(const std::string &address, int port, const std::string &scheme = "http");
// No Origin header (curl, scripts) is allowed: the token still guards.
bool origin_allowed(const OriginPolicy &policy, const char *origin, const char *host);

// The names a request may give in its Host header, reads included, so that
// a page of another site whose name was made to resolve to this machine
// (DNS rebinding) is refused: the bound address, "localhost", the names the
// user allows (--http-allow-host), each with the panel's port (no port:
// port 80). On a wildcard address (0.0.0.0, ::) any numeric address is
// allowed too, since no other site can be served under a number.
struct HostPolicy {
    std::string address;             // as bound, numeric
    int port = 0;
    std::vector<std::string> names;  // lower case
};
HostPolicy host_policy(const std::string &address, int port, const std::vector<std::string> &names);
// False for a missing Host header too.
bool host_allowed(const HostPolicy &policy, const char *host);

} // namespace plc_host::web
