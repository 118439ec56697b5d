// SPDX-License-Identifier: Apache-2.0
// utf8_path.h - file names as plc-host keeps them, UTF-8 strings (from the
// command line, the terminal, the configuration), turned into
// std::filesystem paths and back.
//
// On Linux these are the plain conversions. On Windows the standard
// library reads a narrow string one byte per character when it makes a
// path of it (whatever the code page), so `path(std::string)` garbles
// every letter beyond ASCII (C:\Übung became C:\Ãbung); these read and
// write UTF-8, which is also the code page of plc-host.exe (its manifest),
// so the narrow C calls (fopen, CreateFileA) agree with them. Every path
// made from a string the host was given goes through utf8_path().
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace plc_host {

inline std::filesystem::path utf8_path(std::string_view text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_string(const std::filesystem::path &path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace plc_host
