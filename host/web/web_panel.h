// SPDX-License-Identifier: Apache-2.0
// web_panel.h - plc-host's web panel: one page and its JSON API over a
// running Session, served by an embedded HTTP server.
//
// Nothing listens unless the user asks with --http [ADDR:]PORT; the address
// defaults to 127.0.0.1. The server runs on threads of its own and reaches
// the session only through its front-end interface, so neither a request
// nor a push-stream client can slow the debug reader or the cycle. Every
// size and count a client controls is bounded (see web_panel.cpp).
#pragma once

#include "host/program/program_slot.h"
#include "host/session/session.h"

#include "host/frontend/listen_address.h"
#include "host/web/web_tls.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plc_host::web {

// "8080", "0.0.0.0:8080", "localhost:8080" (listen_address.h); IPv6 only
// where CivetWeb was built with it (Debian's is not). Throws
// std::invalid_argument with a message for the user.
ListenAddress parse_http_address(const std::string &text);

struct WebPanelOptions {
    ListenAddress listen;       // served over TLS when tls is given
    std::optional<TlsFiles> tls;
    // With both --http and --https: the plain listener, which only sends
    // browsers to the HTTPS one.
    std::optional<ListenAddress> redirect_from;
    std::vector<std::string> allow_hosts; // more names the Host header may give
    std::string token_file;     // empty: create http-token in token_dir
    std::string token_dir;      // empty: the working directory at start(),
                                // which the session makes the retain directory
    // Human messages (address, token path) and warnings: the front end's
    // console.
    std::function<void(const std::string &)> notice;   // for the user (stdout)
    std::function<void(const std::string &)> warning;  // "warning: ..." (stderr)
    // The users file (absolute; missing: no users) and how anonymous
    // callers and sign-ins are treated (web_auth.h).
    std::string users_file;
    bool anonymous_reads = true;
    std::chrono::seconds session_idle{1800};
    std::chrono::seconds session_longest{8 * 3600};
    // The program slot behind /api/program (web_program.h); null: none.
    ProgramSlot *program = nullptr;
};

// Made before the session starts, so that a bad token file or an address
// that cannot be bound is refused while nothing runs; until start() every
// request is answered 503.
class WebPanel {
public:
    // Reads the token and users files and binds the address. Throws
    // std::invalid_argument or HostError (BadInput) for a bad file,
    // HostError (Unavailable) for an address that cannot be bound.
    WebPanel(Session &session, WebPanelOptions options);
    ~WebPanel();                 // stop()
    WebPanel(const WebPanel &) = delete;
    WebPanel &operator=(const WebPanel &) = delete;

    // Once the session runs: creates the token file if none was given and
    // starts serving. Throws std::runtime_error when the token cannot be
    // written.
    void start();
    // Ends every push stream and request, then the server. Idempotent.
    void stop();
    int port() const;            // the bound port
    std::string url() const;     // "http://127.0.0.1:8080/"

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plc_host::web
