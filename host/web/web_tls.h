// SPDX-License-Identifier: Apache-2.0
// web_tls.h - the panel's TLS (--https): the certificate chain and key
// through OpenSSL, TLS 1.2 and later only.
//
// The files are checked when the panel is made, before anything runs, so
// that a certificate or key that cannot be used, or a key that is not the
// certificate's, ends the start with its reason (exit status 2); CivetWeb's
// own context is then set up by the same function.
#pragma once

#include <optional>
#include <string>

namespace plc_host::web {

struct TlsFiles {
    std::string certificate; // PEM: the server's certificate, then any intermediates
    std::string key;         // PEM: its private key
};

// Sets up an OpenSSL SSL_CTX (given as void*, as CivetWeb hands it over):
// the chain, the key, their match, TLS 1.2 as the least version. The reason
// when it cannot.
std::optional<std::string> configure_tls(void *ssl_ctx, const TlsFiles &files);
// The same on a context of its own, made and dropped: the reason or nullopt.
std::optional<std::string> check_tls_files(const TlsFiles &files);
// Why the HTTP library cannot serve TLS here, if it cannot. CivetWeb loads
// OpenSSL by name (libssl.so) at start, and up to 1.15 it calls
// SSL_get_peer_certificate for each connection, which OpenSSL 3 dropped:
// the call would go to a null pointer and end the host at the first HTTPS
// request, so such a pair is refused before anything listens.
std::optional<std::string> tls_library_fault(const std::string &http_library_version);

} // namespace plc_host::web
