// SPDX-License-Identifier: Apache-2.0
// retain_probe.h - the host's own look at the retain files before start.
//
// The module restores retained values inside startPLC and says only when it
// found no valid file (a level-1 log message). To tell the user whether the
// values came from the primary file or from the backup, the host checks both
// files itself, by the same rules as the module (CRC-32 residue over the
// whole file, stored identifier equal to PLC_ID), without calling into the
// module, so that no module state is touched before start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host {

inline constexpr const char *kRetainPrimary = "retain_buffer_file";
inline constexpr const char *kRetainBackup = "retain_buffer_file.bak";

// The identifier bytes of a PLC_ID text of hexadecimal digit pairs. Throws
// std::invalid_argument for an odd length or a character that is not a
// hexadecimal digit (the module would silently drop or zero those).
std::vector<uint8_t> identifier_bytes(std::string_view hex);

// CRC-32 (IEEE, reflected 0xEDB88320) continued from a finished crc.
uint32_t crc32(const uint8_t *data, std::size_t length, uint32_t crc = 0);

// True when the file is intact and was written for the identifier.
bool retain_file_valid(const std::string &path, const std::vector<uint8_t> &id);

enum class RetainSource { Primary, Backup, None };
// Which file the module's start-up check will restore from.
RetainSource probe_retain_files(const std::vector<uint8_t> &id);

} // namespace plc_host
