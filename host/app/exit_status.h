// SPDX-License-Identifier: Apache-2.0
// exit_status.h - every exit status plc-host documents, and the one place
// an error's kind becomes one.
//
// The statuses split by what a restart can do: 2, 3 and 5 need a change by
// the user (an option, a file, the module, the process's limits), so the
// service unit lists them in RestartPreventExitStatus; 1 may pass by itself
// (startPLC refused, the cycle thread not raised at its start, a listener's
// address busy or not yet there), so the unit restarts after it; 4 says the
// last state may be lost.
#pragma once

#include "host/session/error.h"

namespace plc_host {

enum ExitStatus : int {
    kExitOk = 0,
    kExitStartFailed = 1,    // the start failed: a restart may mend it
    kExitBadInput = 2,       // a bad option, name, value or file, before anything starts
    kExitModuleUnusable = 3, // the module cannot be used
    kExitFinalSaveLost = 4,  // the final retain save did not land
    kExitNotPermitted = 5,   // a real-time setting the process may not make
};

constexpr ExitStatus exit_status_of(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::BadInput:
    case ErrorKind::NotFound:
    case ErrorKind::Conflict: return kExitBadInput;
    case ErrorKind::ModuleUnusable: return kExitModuleUnusable;
    case ErrorKind::NotPermitted: return kExitNotPermitted;
    case ErrorKind::Busy:
    case ErrorKind::Unavailable:
    case ErrorKind::Refused:
    case ErrorKind::Storage:
    case ErrorKind::Internal: return kExitStartFailed;
    }
    return kExitStartFailed;
}

} // namespace plc_host
