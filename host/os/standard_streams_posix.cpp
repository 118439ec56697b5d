// SPDX-License-Identifier: Apache-2.0
// standard_streams_posix.cpp - closed descriptors 0..2 opened on /dev/null.
#include "host/os/standard_streams.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace plc_host {

void open_closed_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is taken: this one, as the lower ones are
        // open by now. Anything else (no /dev/null) is closed again.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            close(opened);
    }
}

std::string command_line_encoding_problem(int, char **) { return ""; }

} // namespace plc_host
