// SPDX-License-Identifier: Apache-2.0
// error.h - the host's one error type: a kind that says what went wrong in
// terms every edge can translate, and a message for people.
//
// Every layer from the session up throws HostError (the per-OS layer below
// answers in return values). Only the edges turn the kind into something
// else: the application into an exit status (app/exit_status.h), the web
// panel into an HTTP status, the Modbus server into an exception code, the
// MQTT front end into its answer. The message is what the user reads, as
// it stands.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace plc_host {

enum class ErrorKind {
    BadInput,       // a name, value, option or file the user gave is wrong
    NotFound,       // what was named is not there
    Conflict,       // not in this state, or held by another owner for good
    Busy,           // held by another for now (a command under way, a port)
    Unavailable,    // not in this build, or not reachable now
    Refused,        // the system or the module refused (startPLC, a setting)
    NotPermitted,   // the system does not permit it to this process (a real-time setting)
    ModuleUnusable, // the module lacks what the host needs
    Storage,        // the disk did not do what was asked
    Internal,       // the host could not do it for a reason of its own
};

// "bad input", "busy", ... for logs and tests.
constexpr std::string_view error_kind_name(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::BadInput: return "bad input";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::Conflict: return "conflict";
    case ErrorKind::Busy: return "busy";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::Refused: return "refused";
    case ErrorKind::NotPermitted: return "not permitted";
    case ErrorKind::ModuleUnusable: return "module unusable";
    case ErrorKind::Storage: return "storage";
    case ErrorKind::Internal: return "internal";
    }
    return "internal";
}

class HostError : public std::runtime_error {
public:
    HostError(ErrorKind kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

private:
    ErrorKind kind_;
};

} // namespace plc_host
