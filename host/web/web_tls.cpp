// SPDX-License-Identifier: Apache-2.0
// web_tls.cpp - the panel's TLS context (web_tls.h) through OpenSSL.
#include "host/web/web_tls.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

namespace plc_host::web {
namespace {

// OpenSSL's reason for the newest error on this thread, the queue emptied.
std::string openssl_reason()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    const char *reason = ERR_reason_error_string(code);
    return reason ? std::string(reason) : std::string(text);
}

} // namespace

std::optional<std::string> configure_tls(void *context, const TlsFiles &files)
{
    SSL_CTX *ctx = static_cast<SSL_CTX *>(context);
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return "TLS 1.2 cannot be set as the least version: " + openssl_reason();
    if (SSL_CTX_use_certificate_chain_file(ctx, files.certificate.c_str()) != 1)
        return "the certificate " + files.certificate + " cannot be used: " + openssl_reason();
    if (SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            return "the key " + files.key + " does not belong to the certificate " + files.certificate;
        }
        return "the key " + files.key + " cannot be used: " + openssl_reason();
    }
    if (SSL_CTX_check_private_key(ctx) != 1)
        return "the key " + files.key + " does not belong to the certificate " + files.certificate;
    return std::nullopt;
}

std::optional<std::string> check_tls_files(const TlsFiles &files)
{
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx)
        return "no TLS context: " + openssl_reason();
    return configure_tls(ctx.get(), files);
}

std::optional<std::string> tls_library_fault(const std::string &version)
{
    int major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2)
        return std::nullopt;
    void *ssl = dlopen("libssl.so", RTLD_LAZY | RTLD_LOCAL);
    if (!ssl)
        return "the HTTP library (CivetWeb " + version + ") loads OpenSSL as libssl.so, which is not there "
               "(install libssl-dev)";
    const bool dropped = dlsym(ssl, "SSL_get_peer_certificate") == nullptr;
    dlclose(ssl);
    if (dropped && (major < 1 || (major == 1 && minor <= 15)))
        return "this system's HTTP library (CivetWeb " + version + ") cannot serve TLS with its OpenSSL: it "
               "calls SSL_get_peer_certificate, which OpenSSL 3 no longer has, and would crash at the first "
               "connection. Serve --http behind a TLS proxy, or use a CivetWeb of 1.16 or later";
    return std::nullopt;
}

} // namespace plc_host::web
