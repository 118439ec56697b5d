// SPDX-License-Identifier: Apache-2.0
// retain_probe.cpp - retain file checks done by the host before start.
#include "host/session/retain_probe.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace plc_host {

namespace {

// Judges the two retain files before the module opens them, and moves or rewrites those that do
// not suit the program. A file holds a little-endian values size, an identifier length, the
// identifier, the values and a closing CRC-32. match_retain_files() has to run before
// probe_retain_files(), because it can make a file valid for the identifier or take it out of the
// way. The file names are relative, so the retain directory must already be the working directory.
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

// The two inversions cancel between calls, so crc32(b, n, crc32(a, m)) equals the CRC of a
// followed by b; the default 0 starts the register at all ones.
uint32_t crc32(const uint8_t *data, std::size_t length, uint32_t crc)
{
    const auto &table = crc_table();
    uint32_t r = ~crc;
    for (std::size_t i = 0; i < length; ++i)
        r = (r >> 8) ^ table[(r ^ data[i]) & 0xffu];
    return ~r;
}

// "0aFf" gives the bytes 10 and 255, and an empty text gives an empty vector. One bad pair refuses
// the whole text.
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

namespace {

// The file's bytes when it is a regular file of plausible size; nothing
// otherwise (never opened when it is not a regular file).
std::optional<std::vector<uint8_t>> read_retain_file(const std::string &path)
{
    std::error_code ec;
    // status() follows symbolic links, so a link to a regular file is read. A missing file or an
    // error yields another type and ends here.
    if (std::filesystem::status(path, ec).type() != std::filesystem::file_type::regular)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::vector<uint8_t> content;
    char chunk[4096];
    // The last chunk is usually short: read() then reports failure although gcount() is above
    // zero, and without the second test those bytes would be lost.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        content.insert(content.end(), chunk, chunk + in.gcount());
        if (content.size() > kLargestPlausibleFile)
            return std::nullopt;
    }
    if (in.bad())
        return std::nullopt;
    return content;
}

bool intact(const std::vector<uint8_t> &content)
{
    // The 12 bytes are two header words and the CRC. A CRC taken over data and its own stored CRC
    // always ends in the same residue. The stored length is widened to 64 bits, because near the
    // 32-bit limit adding 12 would wrap to a small number and pass.
    return content.size() >= 12 && crc32(content.data(), content.size()) == kCrcResidue &&
           uint64_t(read_le32(content.data() + 4)) + 12 <= content.size();
}

void put_le32(std::vector<uint8_t> &out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// The file rewritten with the identifier: same values, new header and CRC.
bool rewrite_with_identifier(const std::string &path, const std::vector<uint8_t> &content,
                             const std::vector<uint8_t> &id)
{
    std::vector<uint8_t> out;
    put_le32(out, read_le32(content.data()));
    put_le32(out, static_cast<uint32_t>(id.size()));
    out.insert(out.end(), id.begin(), id.end());
    // Drops the old eight-byte header and four-byte CRC. The caller passes only files whose
    // identifier length is 0, so what remains between them is the values alone.
    out.insert(out.end(), content.begin() + 8, content.end() - 4);
    put_le32(out, crc32(out.data(), out.size()));
    const std::string temporary = path + ".tmp";
    std::FILE *file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        return false;
    bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size() && std::fflush(file) == 0;
#ifdef _WIN32
    ok = ok && _commit(_fileno(file)) == 0;
#else
    ok = ok && fsync(fileno(file)) == 0;
#endif
    // fclose() stands first so that the file is closed even when an earlier step failed.
    ok = std::fclose(file) == 0 && ok;
    std::error_code ec;
    if (ok)
        std::filesystem::rename(temporary, path, ec);
    if (!ok || ec) {
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

// A name beside the file that nothing holds yet (a few tries: bounded).
std::optional<std::string> free_name_aside(const std::string &path)
{
    std::error_code ec;
    // For retain_buffer_file this tries retain_buffer_file.other-layout, then the same name with
    // -2 up to -9. With all nine taken the caller leaves the file where it is.
    for (int n = 1; n <= 9; ++n) {
        const std::string name = path + ".other-layout" + (n == 1 ? "" : "-" + std::to_string(n));
        if (!std::filesystem::exists(name, ec))
            return name;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> retain_path_refusal(const std::string &path)
{
    std::error_code ec;
    // symlink_status() looks at the link itself and the code below at its target; a link to
    // nothing is accepted like a missing file.
    const auto type = std::filesystem::symlink_status(path, ec).type();
    if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::regular)
        return std::nullopt;
    if (type == std::filesystem::file_type::symlink) {
        const auto target = std::filesystem::status(path, ec).type();
        if (target == std::filesystem::file_type::not_found || target == std::filesystem::file_type::regular)
            return std::nullopt;
    }
    return path + " is not a regular file (a FIFO, a device or a directory): the retain files cannot be read "
                  "or written there; remove it";
}

std::vector<std::string> match_retain_files(const std::vector<uint8_t> &id, uint32_t values_size)
{
    std::vector<std::string> notes;
    for (const char *name : {kRetainPrimary, kRetainBackup}) {
        const std::optional<std::vector<uint8_t>> content = read_retain_file(name);
        if (!content || !intact(*content))
            continue; // not a file the module would restore either
        const uint32_t stored_id = read_le32(content->data() + 4);
        // intact() has already shown that the stored identifier lies inside the content, so the
        // comparison cannot run past the end.
        if (stored_id == id.size() && std::memcmp(content->data() + 8, id.data(), id.size()) == 0)
            continue;
        // The size must fit exactly: for a values_size of 100 only a 112-byte file with 100 in its
        // first word is adopted.
        if (stored_id == 0 && read_le32(content->data()) == values_size &&
            content->size() == std::size_t(values_size) + 12) {
            if (rewrite_with_identifier(name, *content, id))
                notes.push_back(std::string("retain: ") + name + " was written without an identifier; its values "
                                "fit the program and are restored, the file now carries its identifier");
            continue;
        }
        const std::optional<std::string> aside = free_name_aside(name);
        std::error_code ec;
        if (aside)
            std::filesystem::rename(name, *aside, ec);
        if (aside && !ec)
            notes.push_back(std::string("retain: ") + name + " was written by a program of another retained layout; "
                            "kept as " + *aside + ", not restored");
        else
            notes.push_back(std::string("retain: ") + name + " was written by a program of another retained layout "
                            "and is not restored; it could not be kept aside");
    }
    return notes;
}

bool retain_file_valid(const std::string &path, const std::vector<uint8_t> &id)
{
    const std::optional<std::vector<uint8_t>> read = read_retain_file(path);
    if (!read)
        return false;
    const std::vector<uint8_t> &content = *read;
    // An empty file has CRC 0, which is not the residue, so it fails here.
    if (crc32(content.data(), content.size()) != kCrcResidue)
        return false;
    if (content.size() < 8 || read_le32(content.data() + 4) != id.size())
        return false;
    // The subtraction cannot wrap, since fewer than 8 bytes were refused just above.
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
