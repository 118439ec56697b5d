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
#include <optional>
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

// Why a retain file's path holds something the module must not open (a
// FIFO would block it, a directory or device is no retain file); nothing
// when it holds a regular file or nothing. Never opens the path.
std::optional<std::string> retain_path_refusal(const std::string &path);

// The retain files matched to a program whose identifier the host derived
// from its retained layout (id): a file intact but written for another
// identifier is moved aside to NAME.other-layout (never deleted); one
// written with no identifier whose values fit values_size is rewritten
// with id (a temporary file, synced, renamed). Returns a line for each
// file it moved or rewrote.
std::vector<std::string> match_retain_files(const std::vector<uint8_t> &id, uint32_t values_size);

enum class RetainSource { Primary, Backup, None };
// Which file the module's start-up check will restore from.
RetainSource probe_retain_files(const std::vector<uint8_t> &id);

} // namespace plc_host
