// SPDX-License-Identifier: Apache-2.0
// local_time.cpp - local_time.h through the C library (localtime_r, or
// localtime_s on Windows).
#include "host/os/local_time.h"

#include <ctime>

namespace plc_host {

std::string local_time_text(double unix_seconds, const char *format)
{
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &t);
#else
    localtime_r(&t, &parts);
#endif
    char text[64];
    if (std::strftime(text, sizeof text, format, &parts) == 0)
        return {};
    return text;
}

} // namespace plc_host
