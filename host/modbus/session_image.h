// SPDX-License-Identifier: Apache-2.0
// session_image.h - the request handler's view of the running program
// (ProcessImage) over the session, for one client: its writes and releases
// carry the client's name as their owner.
#pragma once

#include "host/modbus/request_handler.h"
#include "host/session/session.h"

#include <map>
#include <mutex>
#include <string>

namespace plc_host::modbus {

// Values written through the server that the newest buffer cannot show
// yet: the program takes them at its next cycle, and a read before the
// buffer of that cycle arrives (by the writing client or any other) shows
// the written value, not the one before. Each is kept until kBuffers more
// buffers have been published, by then the buffers carry it (or the
// program's own value after it). Shared by every client of one server.
class WrittenValues {
public:
    static constexpr uint64_t kBuffers = 3;
    void record(const std::vector<Change> &changes, uint64_t publications);
    // The snapshot with the values still to come in place (the same
    // snapshot when there are none).
    SnapshotPtr over(SnapshotPtr snapshot, uint64_t publications);

private:
    struct Pending {
        Value value;
        uint64_t until = 0;   // shown while publications() is below
    };
    std::mutex mutex_;
    std::map<uint32_t, Pending> pending_;  // by variable index, at most the map's entries
};

class SessionImage : public ProcessImage {
public:
    SessionImage(Session &session, std::string owner, WrittenValues *written = nullptr)
        : session_(session), owner_(std::move(owner)), written_(written) {}
    SnapshotPtr latest() const override;
    void write(WriteKind kind, const std::vector<WriteItem> &items) override;
    void release(const Variable &variable) override;
    bool running() const override { return session_.running(); }

private:
    Session &session_;
    std::string owner_;  // "modbus 127.0.0.1:40312"
    WrittenValues *written_;
    // The newest snapshot as of `publications_` (one client's thread only):
    // a read takes the session's lock only when a newer one was published,
    // so that 32 clients reading at once do not queue on it.
    mutable SnapshotPtr newest_;
    mutable uint64_t publications_ = ~uint64_t{0};
};

} // namespace plc_host::modbus
