// SPDX-License-Identifier: Apache-2.0
// tls_setup.cpp - the OpenSSL context of mqtts:// (tls_setup.h).
#include "host/mqtt/tls_setup.h"

#include "host/session/error.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace plc_host::mqtt {

namespace {

// Builds an OpenSSL client context from the CA, certificate and key files, and turns a failed
// handshake into one readable sentence. Setup errors throw from the constructor, with OpenSSL's
// reason where it has one. During a handshake, verify() records a certificate error and
// library_said() records a log line, and failure() then combines the two. Both records keep the
// first entry, so reset_failure() has to come before each connect.
std::string openssl_reason()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "not usable";
    const char *reason = ERR_reason_error_string(code);
    return reason ? reason : "not usable";
}

// Takes the reason from OpenSSL's error queue, so it must be called right after the failing call.
[[noreturn]] void refuse(const std::string &option, const std::string &path)
{
    throw std::invalid_argument(option + " " + path + ": " + openssl_reason());
}

bool is_ip_address(const std::string &host)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace

TlsContext::TlsContext(const TlsFiles &files, const std::string &host)
{
    // Old entries in this thread's error queue would otherwise be reported as the reason for a
    // failure below.
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_)
        throw HostError(ErrorKind::Internal, "mqtt: cannot make the TLS context");
    try {
        // Rules out TLS 1.0 and 1.1.
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        if (files.ca_file.empty()) {
            if (SSL_CTX_set_default_verify_paths(ctx_) != 1)
                refuse("--mqtt-ca", "(the system's)");
        } else {
            if (SSL_CTX_load_verify_locations(ctx_, files.ca_file.c_str(), nullptr) != 1)
                refuse("--mqtt-ca", files.ca_file);
        }
        // key_file is looked at only when there is a certificate; without one the client presents
        // none.
        if (!files.cert_file.empty()) {
            if (SSL_CTX_use_certificate_chain_file(ctx_, files.cert_file.c_str()) != 1)
                refuse("--mqtt-cert", files.cert_file);
            if (SSL_CTX_use_PrivateKey_file(ctx_, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
                refuse("--mqtt-key", files.key_file);
            if (SSL_CTX_check_private_key(ctx_) != 1)
                throw std::invalid_argument("--mqtt-key " + files.key_file + ": not the key of --mqtt-cert " +
                                            files.cert_file);
        }
        // OpenSSL checks the broker's name itself, so that a mismatch is
        // told apart from an unknown CA.
        X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx_);
        // OpenSSL compares addresses and names with different certificate entries, so an address
        // must not be set as a host name. The length 0 means that the name ends at its NUL.
        if (is_ip_address(host))
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        // The static callback finds its object through this pointer, so the object must stay at
        // its address while the context is in use.
        SSL_CTX_set_app_data(ctx_, this);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int preverified, X509_STORE_CTX *store) {
            return verify(preverified, store);
        });
    } catch (...) {
        // The destructor does not run when the constructor throws, so the context is freed here.
        SSL_CTX_free(ctx_);
        throw;
    }
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// Only takes notes: preverified is returned unchanged, so OpenSSL's verdict stands. Returning 1
// here would accept a refused certificate.
int TlsContext::verify(int preverified, void *store_pointer)
{
    auto *store = static_cast<X509_STORE_CTX *>(store_pointer);
    if (!preverified) {
        auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto *self = ssl ? static_cast<TlsContext *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
        // OpenSSL may call back several times for one chain, and the first error is the one kept.
        if (self && self->verify_error_ == 0)
            self->verify_error_ = X509_STORE_CTX_get_error(store);
    }
    return preverified;
}

void TlsContext::reset_failure()
{
    verify_error_ = 0;
    library_line_.clear();
}

void TlsContext::library_said(const std::string &line)
{
    if (library_line_.empty())
        library_line_ = line;
}

std::string TlsContext::failure() const
{
    // A recorded certificate error takes precedence over the library's log line, being the more
    // exact cause.
    switch (verify_error_) {
    case 0: break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "the broker's certificate is not signed by a known CA (see --mqtt-ca)";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "the broker's certificate is not for this host name or address";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "the broker's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "the broker's certificate is not valid yet";
    default:
        return std::string("the broker's certificate was refused: ") +
               X509_verify_cert_error_string(verify_error_);
    }
    // Typical of a plain-text port: the bytes that come back are not a TLS record, and OpenSSL
    // then reads a nonsensical version or length from them.
    if (library_line_.find("wrong version number") != std::string::npos ||
        library_line_.find("packet length too long") != std::string::npos ||
        library_line_.find("record layer failure") != std::string::npos ||
        library_line_.find("unexpected eof") != std::string::npos)
        return "the broker does not speak TLS on this port";
    // An alert is sent by the other side, so here the broker ended the handshake.
    if (library_line_.find("alert") != std::string::npos)
        return "the broker refused the TLS handshake (" + library_line_ + ")";
    return library_line_.empty() ? "" : "TLS: " + library_line_;
}

} // namespace plc_host::mqtt
