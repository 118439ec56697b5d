// SPDX-License-Identifier: Apache-2.0
// file_digest_win32.cpp - SHA-256 of a file through the system's CNG
// provider (bcrypt).
#include "host/os/file_digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace plc_host {

// Feeds a file to a CNG hash object in 64 KiB chunks and returns the digest as hexadecimal text.
// The provider and hash handles are plain values closed by hand, the hash before the provider it
// came from.
std::string sha256_of_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        throw std::runtime_error("SHA-256 is not available");
    if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
        throw std::runtime_error("SHA-256 is not available");
    }
    char chunk[65536];
    // A short final read sets the fail state, yet gcount() is above zero and its bytes still
    // count.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        BCryptHashData(hash, reinterpret_cast<PUCHAR>(chunk), static_cast<ULONG>(in.gcount()), 0);
    unsigned char digest[32];
    BCryptFinishHash(hash, digest, sizeof digest, 0);
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    // Checked only after both handles are closed, so this throw leaks neither.
    if (in.bad())
        throw std::runtime_error("cannot read " + path);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        // High half first, always two digits: 0x0a becomes "0a".
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

} // namespace plc_host
