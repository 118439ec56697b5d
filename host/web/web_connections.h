// SPDX-License-Identifier: Apache-2.0
// web_connections.h - the panel's book of open connections, which keeps
// slow and silent clients from holding every worker thread.
//
// CivetWeb gives each connection one worker thread from its first byte to
// its close, also while the request head and body trickle in, and tells
// nothing about a connection before its head is complete. The book counts
// the workers in use (taken, closed); while enough are free it costs
// nothing more. When fewer than the reserve are left, it reads the
// panel's sockets from the process's descriptors (client address and
// port, first seen) and cuts the socket that has been sending its request
// head or body the longest: a socket is taken as still sending its request
// until the panel's handler names it. A client that sends its request at
// once is answered in milliseconds and is never the oldest for long, so a
// hundred trickling connections cost a good client nothing but one of
// theirs cut per request of its own.
//
// The book also counts the requests being answered per client address
// (push streams included): beyond per_address, a request gets 503.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plc_host::web {

enum class Phase { Head, Body, Answer, Stream };

struct ConnectionLimits {
    int workers = 64;         // CivetWeb's worker threads
    int reserve = 8;          // kept free for short requests
    int per_address = 8;      // requests at once from one client address
};

class ConnectionBook {
public:
    using Clock = std::chrono::steady_clock;

    explicit ConnectionBook(ConnectionLimits limits) : limits_(limits) {}
    // The panel's port, once bound: the book looks for sockets of it.
    void set_server_port(int port) { server_port_.store(port); }

    // A worker took a new connection (CivetWeb's init_connection). May cut
    // the oldest slow socket to keep the reserve free.
    void connection_taken();
    // The handler knows the connection by its client's address and port.
    // Returns false when that address has per_address requests already;
    // either way connection_closed(..., true) must follow.
    bool request_arrived(const std::string &address, uint16_t port);
    void set_phase(const std::string &address, uint16_t port, Phase phase);
    // arrived: request_arrived was called for it.
    void connection_closed(const std::string &address, uint16_t port, bool arrived);
    // Cuts every connection whose body has been coming for longer than
    // limit (CivetWeb waits for a body as long as bytes keep trickling).
    void cut_slow_bodies(std::chrono::milliseconds limit);
    // The connection's socket, -1 when it is not (or no longer) open.
    int socket_of(const std::string &address, uint16_t port) const;

    int busy_workers() const { return busy_.load(); }
    uint64_t cut_connections() const;
    uint64_t refused_requests() const;

private:
    struct Socket {
        int fd = -1;
        std::string address;
        uint16_t port = 0;
        uint64_t order = 0;       // first seen: lower is older
        bool cut = false;
    };
    using Key = std::pair<std::string, uint16_t>;
    void refresh();                 // table_mutex_ held
    bool still_open(const Socket &s) const;

    const ConnectionLimits limits_;
    std::atomic<int> server_port_{0};
    std::atomic<int> busy_{0};
    // The table is read again at most every kRefreshInterval: a burst of
    // new connections shares one reading (the ones it misses are the
    // youngest, never the ones to cut).
    static constexpr auto kRefreshInterval = std::chrono::milliseconds(20);
    std::mutex table_mutex_;
    std::vector<Socket> sockets_;   // as of the last refresh
    Clock::time_point refreshed_{};
    uint64_t next_order_ = 0;
    mutable std::mutex counts_mutex_;
    std::map<Key, Phase> phases_;   // connections the handler has named
    std::map<Key, Clock::time_point> bodies_;  // the start of each body being read
    std::map<std::string, int> per_address_;
    uint64_t cut_ = 0, refused_ = 0;
};

} // namespace plc_host::web
