// SPDX-License-Identifier: Apache-2.0
// session_image.h - the request handler's view of the running program
// (ProcessImage) over the session, for one client: its writes and releases
// carry the client's name as their owner.
#pragma once

#include "host/modbus/request_handler.h"
#include "host/session/session.h"

#include <string>

namespace plc_host::modbus {

class SessionImage : public ProcessImage {
public:
    SessionImage(Session &session, std::string owner) : session_(session), owner_(std::move(owner)) {}
    SnapshotPtr latest() const override;
    void write(WriteKind kind, const std::vector<WriteItem> &items) override;
    void release(const Variable &variable) override;
    bool running() const override { return session_.running(); }

private:
    Session &session_;
    std::string owner_;  // "modbus 127.0.0.1:40312"
    // The newest snapshot as of `publications_` (one client's thread only):
    // a read takes the session's lock only when a newer one was published,
    // so that 32 clients reading at once do not queue on it.
    mutable SnapshotPtr newest_;
    mutable uint64_t publications_ = ~uint64_t{0};
};

} // namespace plc_host::modbus
