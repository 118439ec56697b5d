// SPDX-License-Identifier: Apache-2.0
// local_time_win32.cpp - local_time.h through the C library's localtime_s(&parts, &t).
#include "host/os/local_time.h"

#include <ctime>

namespace plc_host {

std::string local_time_text(double unix_seconds, const char *format)
{
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    localtime_s(&parts, &t);
    char text[64];
    if (std::strftime(text, sizeof text, format, &parts) == 0)
        return {};
    return text;
}

} // namespace plc_host
