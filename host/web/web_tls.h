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
// Makes the HTTP library able to serve TLS here; the reason if it cannot.
// CivetWeb opens OpenSSL itself, as "libssl.so" and "libcrypto.so", and
// takes each function by name; up to 1.15 it wants SSL_get_peer_certificate,
// which OpenSSL 3 keeps only as a macro, and it would call a null pointer at
// the first connection. Two small libraries installed with plc-host carry
// those two names as their sonames (the dynamic loader hands an opened
// library to whoever opens its soname), lead to the real libraries and add
// the missing function. They are opened here, before CivetWeb starts: from
// beside plc-host (the build tree), else from <libdir>/plc-host.
std::optional<std::string> prepare_tls_library(const std::string &http_library_version);

} // namespace plc_host::web
