// SPDX-License-Identifier: Apache-2.0
// retain_files.h - helpers for tests that build and inspect retain files:
// a reference CRC-32 independent of the module's, byte-exact file building
// and reading, the scratch directory under its retain name, and a count of the
// process's open file descriptors where the system offers one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "support/scratch_directory.h"

#if defined(PLC_TEST_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace retain_files {

using Bytes = std::vector<uint8_t>;

// CRC-32 of IEEE 802.3: zlib's where available, else computed bit by bit
// (no table), so that neither shares code with the module.
inline uint32_t reference_crc(const Bytes &bytes)
{
#if defined(PLC_TEST_HAVE_ZLIB)
    return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
#else
    uint32_t r = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        r ^= b;
        for (int k = 0; k < 8; ++k)
            r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
    }
    return ~r;
#endif
}

inline void append_le32(Bytes &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A retain file as the save writes it: values_size field, identifier
// length, identifier, values and (unless cut short) the trailing CRC.
inline Bytes make_file(uint32_t values_size_field, const Bytes &id, const Bytes &values, bool with_crc = true)
{
    Bytes out;
    append_le32(out, values_size_field);
    append_le32(out, static_cast<uint32_t>(id.size()));
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), values.begin(), values.end());
    if (with_crc)
        append_le32(out, reference_crc(out));
    return out;
}

inline void write_file(const char *name, const Bytes &bytes)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const char *name)
{
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The identifier a retain file's header names (empty when it has none or
// the header is cut short): plc-host writes the one it derived from the
// program's retained layout unless the user gave --id.
inline Bytes stored_identifier(const char *name)
{
    const Bytes bytes = read_file(name);
    if (bytes.size() < 8)
        return {};
    const uint32_t length = uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 |
                            uint32_t(bytes[7]) << 24;
    if (length > bytes.size() - 8)
        return {};
    return Bytes(bytes.begin() + 8, bytes.begin() + 8 + length);
}

// Open descriptors of this process, or -1 where they cannot be counted.
inline int open_descriptors()
{
#ifdef _WIN32
    // Under Wine /proc/self/fd exists but lists the emulator's own
    // descriptors, which come and go with no relation to the test.
    return -1;
#endif
    std::error_code error;
    std::filesystem::directory_iterator it("/proc/self/fd", error);
    if (error)
        return -1;
    int n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(error))
        ++n;
    return n;
}

// The tests' one scratch directory (support/scratch_directory.h), under
// the name the retain tests use.
using ScratchDirectory = ::ScratchDirectory;

} // namespace retain_files
