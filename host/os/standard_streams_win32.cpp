// SPDX-License-Identifier: Apache-2.0
// standard_streams_win32.cpp - standard streams without a handle opened on
// NUL, so the C runtime gives their numbers to no other file.
#include "host/os/standard_streams.h"

#include <cstdio>
#include <io.h>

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
}

} // namespace plc_host
