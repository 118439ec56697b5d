// SPDX-License-Identifier: Apache-2.0
// file_digest_posix.cpp - SHA-256 of a file through OpenSSL's EVP digests.
#include "host/os/file_digest.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace plc_host {

// Hashes a file in 64 KiB chunks, so its size does not set the memory used, and returns the digest
// as hexadecimal text.
std::string sha256_of_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    char chunk[65536];
    // The last, short read fails but still delivers bytes: 70000 bytes arrive as 65536 and then
    // 4464, and gcount() keeps the second part in the hash.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        EVP_DigestUpdate(context.get(), chunk, static_cast<std::size_t>(in.gcount()));
    // End of file also stops the loop; only bad() tells a read error from it.
    if (in.bad())
        throw std::runtime_error("cannot read " + path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

} // namespace plc_host
