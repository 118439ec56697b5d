// SPDX-License-Identifier: Apache-2.0
// tls_setup.h - the TLS side of mqtts://: the CA, client certificate and
// key checked at start (a file that cannot be used is bad input), and the
// OpenSSL context the MQTT client connects with, which remembers why the
// broker's certificate was refused, so that a failed connection says what
// failed (unknown CA, name mismatch, expired, not TLS at all).
#pragma once

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace plc_host::mqtt {

struct TlsFiles {
    std::string ca_file;   // "": the system's CA certificates
    std::string cert_file; // "" or with key_file: the client's certificate (chain)
    std::string key_file;
};

// The context for a broker at host (a name or an IP address, checked
// against the certificate's names). Throws std::invalid_argument naming the
// option and the reason when a file cannot be used.
class TlsContext {
public:
    TlsContext(const TlsFiles &files, const std::string &host);
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;
    SSL_CTX *get() const { return ctx_; }

    // Before a connect: forget the reason of the last failure.
    void reset_failure();
    // A line of the MQTT library's log about TLS (OpenSSL's error text).
    void library_said(const std::string &line);
    // What failed in the last handshake, in the user's words ("" unknown).
    std::string failure() const;

private:
    static int verify(int preverified, void *store);
    SSL_CTX *ctx_ = nullptr;
    int verify_error_ = 0;
    std::string library_line_;
};

} // namespace plc_host::mqtt
