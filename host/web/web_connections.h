// web_connections.h - the panel's book of open connections, which keeps
// slow and silent clients from holding every worker thread.
//
// CivetWeb gives each connection one worker thread from its first byte to
// its close, also while the request head and body trickle in, and tells
// nothing about a connection before its head is complete. The book
// therefore keeps its own table of the panel's sockets, read from the
// process's descriptors whenever a worker takes a new connection: each
// socket with its client address and port and the time it was first seen.
// A socket is taken as still sending its request until the panel's
// handler names it (answering, reading a body, streaming).
//
// The slow sockets (head, body, push stream) are kept at most the number
// of workers less a reserve: a new connection that would break that bound
// cuts the socket that has been sending its head or body the longest. A
// client that sends its request at once is answered in milliseconds and
// is never the oldest for long, so a hundred trickling connections cost a
// good client nothing but one of theirs cut per request of its own.
//
// The book also ranks the sockets of one client address by age: beyond
// the first per_address, a request is answered 503.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace plc_host::web {

enum class Phase { Head, Body, Answer, Stream };

struct ConnectionLimits {
    int workers = 64;         // CivetWeb's worker threads
    int reserve = 8;          // kept free for short requests
    int per_address = 8;      // connections at once from one client address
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
    // Returns false when that address has per_address older connections.
    bool request_arrived(const std::string &address, uint16_t port);
    void set_phase(const std::string &address, uint16_t port, Phase phase);
    void connection_closed(const std::string &address, uint16_t port);
    // The connection's socket, -1 when it is not (or no longer) open.
    int socket_of(const std::string &address, uint16_t port);

    int slow_connections() const;
    uint64_t cut_connections() const;
    uint64_t refused_requests() const;

private:
    struct Socket {
        int fd = -1;
        std::string address;
        uint16_t port = 0;
        Clock::time_point seen;
        uint64_t order = 0;       // first seen: lower is older
        Phase phase = Phase::Head;
        bool cut = false;
    };
    void refresh();                                   // mutex held
    Socket *find(const std::string &address, uint16_t port);  // mutex held
    bool slow(const Socket &s) const { return s.phase != Phase::Answer && !s.cut; }

    const ConnectionLimits limits_;
    std::atomic<int> server_port_{0};
    mutable std::mutex mutex_;
    std::vector<Socket> sockets_;
    uint64_t cut_ = 0, refused_ = 0, next_order_ = 0;
};

} // namespace plc_host::web
