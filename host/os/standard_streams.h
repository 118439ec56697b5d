// SPDX-License-Identifier: Apache-2.0
// standard_streams.h - descriptors 0, 1 and 2 made safe before anything
// else runs.
//
// A host started with a standard stream closed (`plc-host ... >&-`) would
// hand that number to the next file anyone opens - the module's retain
// files included - and every line meant for the stream would land in that
// file. Each closed one is opened on the null device first.
#pragma once

namespace plc_host {

// Opens each of standard input, output and error that is closed on the
// null device (POSIX: /dev/null on the same descriptor number; Windows:
// NUL for a stream without a handle). Call first in main().
void open_closed_standard_streams();

} // namespace plc_host
