/* SPDX-License-Identifier: Apache-2.0 */
/* ssl_names.c - the library that CivetWeb opens as "libssl.so" when the
 * panel serves HTTPS (web_tls.h says why): every name of the real libssl,
 * through its dependency on it, and the one that OpenSSL 3 keeps only as a
 * macro. */
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#if OPENSSL_VERSION_MAJOR >= 3
/* OpenSSL 3's own macro maps this name to SSL_get1_peer_certificate: the
 * same certificate with a reference taken, which the caller drops. */
#undef SSL_get_peer_certificate
X509 *SSL_get_peer_certificate(const SSL *ssl);
X509 *SSL_get_peer_certificate(const SSL *ssl)
{
    return SSL_get1_peer_certificate(ssl);
}
#endif
