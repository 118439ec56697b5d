// SPDX-License-Identifier: Apache-2.0
// retain_probe.cpp - retain file checks done by the host before start.
#include "host/session/retain_probe.h"

#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace plc_host {

namespace {

constexpr uint32_t kCrcResidue = 0x2144DF1C;
// Retain files hold a few dozen bytes; anything far larger is not one.
constexpr std::size_t kLargestPlausibleFile = 16u << 20;

const std::array<uint32_t, 256> &crc_table()
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i;
            for (int bit = 0; bit < 8; ++bit)
                r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
            t[i] = r;
        }
        return t;
    }();
    return table;
}

uint32_t read_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

uint32_t crc32(const uint8_t *data, std::size_t length, uint32_t crc)
{
    const auto &table = crc_table();
    uint32_t r = ~crc;
    for (std::size_t i = 0; i < length; ++i)
        r = (r >> 8) ^ table[(r ^ data[i]) & 0xffu];
    return ~r;
}

std::vector<uint8_t> identifier_bytes(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        throw std::invalid_argument("the identifier '" + std::string(hex) +
                                    "' must be pairs of hexadecimal digits (its length is odd)");
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_digit(hex[i]);
        const int low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0)
            throw std::invalid_argument("the identifier '" + std::string(hex) +
                                        "' must be pairs of hexadecimal digits");
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

bool retain_file_valid(const std::string &path, const std::vector<uint8_t> &id)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::vector<uint8_t> content;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        content.insert(content.end(), chunk, chunk + in.gcount());
        if (content.size() > kLargestPlausibleFile)
            return false;
    }
    if (in.bad())
        return false;
    if (crc32(content.data(), content.size()) != kCrcResidue)
        return false;
    if (content.size() < 8 || read_le32(content.data() + 4) != id.size())
        return false;
    if (content.size() - 8 < id.size())
        return false;
    return id.empty() || std::memcmp(content.data() + 8, id.data(), id.size()) == 0;
}

RetainSource probe_retain_files(const std::vector<uint8_t> &id)
{
    if (retain_file_valid(kRetainPrimary, id))
        return RetainSource::Primary;
    if (retain_file_valid(kRetainBackup, id))
        return RetainSource::Backup;
    return RetainSource::None;
}

} // namespace plc_host
