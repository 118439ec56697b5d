// SPDX-License-Identifier: Apache-2.0
// web_tls.cpp - the panel's TLS context (web_tls.h) through OpenSSL.
#include "host/web/web_tls.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace plc_host::web {
namespace {

// OpenSSL's reason for the newest error on this thread, the queue emptied.
std::string openssl_reason()
{
    // ERR_get_error removes and returns the earliest queued entry, so a caller clears the queue
    // before the work whose failure it wants named. What remains is dropped and cannot be taken
    // for the cause of a later failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    // Null when no reason text is registered for the code; the formatted line, which carries the
    // numeric code, then stands in.
    const char *reason = ERR_reason_error_string(code);
    return reason ? std::string(reason) : std::string(text);
}

} // namespace

// The certificate goes in before the key, because loading the key compares it with the certificate
// already in the context. The context stays the caller's: it is not freed here, and after a
// failure it may be partly set up.
std::optional<std::string> configure_tls(void *context, const TlsFiles &files)
{
    SSL_CTX *ctx = static_cast<SSL_CTX *>(context);
    // Errors left on this thread by earlier OpenSSL calls would otherwise be reported as the
    // reason here.
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return "TLS 1.2 cannot be set as the least version: " + openssl_reason();
    if (SSL_CTX_use_certificate_chain_file(ctx, files.certificate.c_str()) != 1)
        return "the certificate " + files.certificate + " cannot be used: " + openssl_reason();
    if (SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // A key that parses but belongs to another certificate already fails at loading. Peeking
        // leaves the queue intact, so openssl_reason can still read it for the other failures.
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
    // The deleter frees the context on each return, also when configure_tls fails.
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx)
        return "no TLS context: " + openssl_reason();
    return configure_tls(ctx.get(), files);
}

// The first call does the work and later calls return its stored outcome, so their version
// argument has no effect. Concurrent first callers wait for the one initialisation.
std::optional<std::string> prepare_tls_library(const std::string &version)
{
    // Opened once for the process and never closed: CivetWeb keeps using them.
    static const std::optional<std::string> outcome = [&]() -> std::optional<std::string> {
        std::error_code error;
        // The link names the running executable whatever the working directory. If it cannot be
        // read, folders stays empty and the symbol lookup below decides alone.
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
        std::vector<std::filesystem::path> folders;
        if (!error) {
            folders.push_back(program.parent_path());
#ifdef PLC_HOST_LIBS_FROM_BINDIR
            // Folds ".." as text only: /usr/bin joined with ../lib/x becomes /usr/lib/x.
            folders.push_back((program.parent_path() / PLC_HOST_LIBS_FROM_BINDIR).lexically_normal());
#endif
        }
        for (const char *part : {"ssl", "crypto"}) {
            const std::string file = std::string("libplc-host-") + part + ".so";
            void *opened = nullptr;
            std::string why = "not found beside plc-host";
            for (const auto &folder : folders) {
                const auto path = folder / file;
                // The error_code overload does not throw; a missing file leaves the reason from an
                // earlier folder standing.
                if (!std::filesystem::exists(path, error))
                    continue;
                // RTLD_NOW makes unresolved functions fail here, with a message, instead of at
                // their first call.
                opened = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
                if (opened)
                    break;
                const char *text = dlerror();
                why = text ? text : "cannot be opened";
            }
            // Without them TLS still works where CivetWeb and OpenSSL agree
            // (OpenSSL 1.1, or a CivetWeb of 1.16 or later).
            if (!opened && dlsym(RTLD_DEFAULT, "SSL_get_peer_certificate") == nullptr)
                return "the HTTP library (CivetWeb " + version + ") cannot serve TLS with this OpenSSL without " +
                       file + ": " + why;
        }
        return std::nullopt;
    }();
    return outcome;
}

} // namespace plc_host::web
