// SPDX-License-Identifier: Apache-2.0
// http_status.h - the web panel's edge for the host's errors: the HTTP
// status each kind of HostError (session/error.h) answers with.
#pragma once

#include "host/session/error.h"

namespace plc_host::web {

constexpr int http_status_of(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::BadInput:
    case ErrorKind::ModuleUnusable: return 422;
    case ErrorKind::NotFound: return 404;
    case ErrorKind::NotPermitted: return 403;
    case ErrorKind::Conflict:
    case ErrorKind::Busy: return 409;
    case ErrorKind::Unavailable: return 503;
    case ErrorKind::Refused:
    case ErrorKind::Storage:
    case ErrorKind::Internal: return 500;
    }
    return 500;
}

} // namespace plc_host::web
