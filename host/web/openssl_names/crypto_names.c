/* SPDX-License-Identifier: Apache-2.0 */
/* crypto_names.c - the library that CivetWeb opens as "libcrypto.so" when
 * the panel serves HTTPS (web_tls.h says why): nothing of its own, every
 * name of the real libcrypto through its dependency on it. That name is
 * otherwise only there with OpenSSL's development package. */
typedef int plc_host_crypto_names_empty;
