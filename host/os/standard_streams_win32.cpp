// SPDX-License-Identifier: Apache-2.0
// standard_streams_win32.cpp - standard streams without a handle opened on
// NUL, so the C runtime gives their numbers to no other file.
#include "host/os/standard_streams.h"

#include <windows.h>

#include <cstdio>
#include <io.h>
#include <string>

namespace plc_host {

void open_closed_standard_streams()
{
    struct Stream {
        std::FILE *file;
        const char *mode;
    };
    const Stream streams[] = {{stdin, "r"}, {stdout, "w"}, {stderr, "w"}};
    for (const Stream &stream : streams) {
        const int fd = _fileno(stream.file);
        if (fd >= 0 && _get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2)
            continue;
        std::FILE *reopened = std::freopen("NUL", stream.mode, stream.file);
        (void)reopened; // nothing better to do without a console
    }
    // The console shows and reads UTF-8, the process's code page.
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

std::string command_line_encoding_problem(int argc, char **argv)
{
    if (GetACP() == CP_UTF8)
        return "";
    for (int i = 1; i < argc; ++i)
        for (const char *c = argv[i]; *c; ++c)
            if (static_cast<unsigned char>(*c) >= 0x80)
                return std::string("the argument '") + argv[i] +
                       "' has letters beyond ASCII, which this Windows passes in code page " +
                       std::to_string(GetACP()) + ", not UTF-8 (Windows 10 version 1903 or later runs plc-host in "
                       "UTF-8): use a folder whose path is plain ASCII";
    return "";
}

} // namespace plc_host
