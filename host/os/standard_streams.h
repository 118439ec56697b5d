// SPDX-License-Identifier: Apache-2.0
// standard_streams.h - descriptors 0, 1 and 2 made safe before anything
// else runs.
//
// A host started with a standard stream closed (`plc-host ... >&-`) would
// hand that number to the next file anyone opens - the module's retain
// files included - and every line meant for the stream would land in that
// file. Each closed one is opened on the null device first.
#pragma once

#include <string>

namespace plc_host {

// Opens each of standard input, output and error that is closed on the
// null device (POSIX: /dev/null on the same descriptor number; Windows:
// NUL for a stream without a handle). Call first in main().
void open_closed_standard_streams();

// Text on the command line, in files and on the console is UTF-8. Windows:
// the manifest makes UTF-8 the process's code page (Windows 10 version
// 1903 and later) and the console is switched to it. Where the code page
// is another one, an argument with letters beyond ASCII would reach the
// file operations garbled: the reason to refuse it (exit status 2), or ""
// when the arguments are fine. POSIX: always "".
std::string command_line_encoding_problem(int argc, char **argv);

} // namespace plc_host
