// SPDX-License-Identifier: Apache-2.0
// text_helpers.h - small text helpers shared by the variable list reader
// (variables.cpp) and the parsing of typed values (value_text.cpp).
#pragma once

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plc_host::text {

inline std::string upper(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

inline std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

inline bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && upper(text.substr(0, prefix.size())) == prefix;
}

inline std::optional<uint64_t> parse_unsigned(std::string_view digits, int base)
{
    // Underscores may separate digits (IEC literals), never lead or trail.
    if (digits.empty() || digits.front() == '_' || digits.back() == '_')
        return std::nullopt;
    std::string plain;
    for (char c : digits)
        if (c != '_')
            plain.push_back(c);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value, base);
    if (ec != std::errc() || end != plain.data() + plain.size())
        return std::nullopt;
    return value;
}

} // namespace plc_host::text
