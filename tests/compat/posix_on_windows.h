// SPDX-License-Identifier: Apache-2.0
// posix_on_windows.h - the POSIX calls the tests use for their temporary
// working folders, for the Windows cross build of the suite, where this
// header is included ahead of every test source. Nothing here is part of
// the module.
#pragma once

#ifdef _WIN32

#include <direct.h>
#include <process.h>

#include <cerrno>
#include <cstring>
#include <ctime>

// Replace the trailing "XXXXXX" of `pattern` and create that folder; the
// pattern on success, null (pattern unchanged) on failure.
inline char *mkdtemp(char *pattern)
{
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    size_t length = std::strlen(pattern);
    if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static unsigned counter = 0;
    unsigned seed = static_cast<unsigned>(_getpid()) * 2654435761u ^ static_cast<unsigned>(std::time(nullptr));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        unsigned value = seed + 7919u * ++counter;
        for (size_t i = length - 6; i < length; ++i) {
            pattern[i] = digits[value % 36];
            value /= 36;
            value ^= seed >> 7;
        }
        if (_mkdir(pattern) == 0)
            return pattern;
        if (errno != EEXIST)
            break;
    }
    std::memcpy(pattern + length - 6, "XXXXXX", 6);
    return nullptr;
}

#endif
