// SPDX-License-Identifier: Apache-2.0
// web_leases.h - the watch set of each web client.
//
// Watching is reading: it needs no token. Each client watches through a
// lease of its own, so one browser's unwatch never takes a variable from
// another browser or from another front end:
//   - a page names itself with the client id its push stream gave it (the
//     "hello" event); its lease ends kGrace after that stream closed and no
//     other stream of the same id is open (a reload within the grace keeps
//     the watches);
//   - a request without a client id watches for the caller's address, until
//     unwatched or until the panel stops.
// A lease holds at most kMaxWatches variables (std::length_error beyond:
// 409), at most kMaxClients leases exist at once (HostError Unavailable: 503); a
// lease left without watches is dropped.
#pragma once

#include "host/session/session.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace plc_host::web {

class WebLeases {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxWatches = 256;
    static constexpr std::size_t kMaxClients = 64;
    static constexpr std::chrono::seconds kGrace{30};
    static constexpr std::size_t kMaxClientIdLength = 64;

    explicit WebLeases(Session &session) : session_(session) {}

    // key: "address" or "address#client"; owner as the audit trail shows it.
    void watch(const std::string &key, const Owner &owner, const Variable &variable);
    void unwatch(const std::string &key, const Variable &variable);
    // The push stream of a client opened or closed.
    void stream_opened(const std::string &key);
    void stream_closed(const std::string &key, Clock::time_point now = Clock::now());
    // Ends the leases whose grace has run out.
    void expire(Clock::time_point now = Clock::now());
    std::size_t leases() const;
    std::size_t watches() const;
    void clear();

private:
    struct Entry {
        std::unique_ptr<WatchLease> lease;
        int open_streams = 0;
        bool per_stream = false;
        Clock::time_point closed_at{};
    };
    Session &session_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// A client id as the push stream hands it out: [0-9A-Za-z_-], 1 to
// kMaxClientIdLength characters.
bool valid_client_id(const std::string &id);
std::string new_client_id();

} // namespace plc_host::web
