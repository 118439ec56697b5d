// SPDX-License-Identifier: Apache-2.0
// server.h - plc-host's Modbus TCP server: the program's variables, as the
// map places them, for SCADA systems and operator panels.
//
// One thread accepts connections; each client gets a thread of its own, so
// a slow or broken client delays nobody else. Everything a client controls
// is bounded: the number of clients (when all slots are taken, a new one
// evicts the connection idle the longest, if it has been idle long enough,
// and is refused otherwise), the time a connection may stay idle, the time
// one whole frame may take to arrive (frame_reader.h). RequestHandler
// decides and sends each answer. The server never touches the module: it
// reads session snapshots and hands writes to the session, so it cannot
// slow the debug reader or the cycle. Its figures are in counters().
#pragma once

#include "host/modbus/counters.h"
#include "host/modbus/map.h"
#include "host/modbus/session_image.h"
#include "host/modbus/register_codec.h"
#include "host/session/session.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace plc_host::modbus {

struct ServerConfig {
    std::string address = "127.0.0.1";
    std::string port = "1502";       // "0": any free port (tests)
    int unit = 1;                    // also answered: 0 and 255
    WordOrder word_order = WordOrder::HighFirst;
    std::size_t max_clients = 32;
    std::chrono::milliseconds idle_timeout{60000};
    std::chrono::milliseconds frame_timeout{2000}; // from a frame's first byte to its last
    std::chrono::milliseconds evict_after{10000};  // idle this long, a connection may be evicted
    std::function<void(const std::string &)> notice;
};

class Server {
public:
    // Opens the listening socket (nobody is served before start()) and
    // watches every mapped variable; throws HostError (Unavailable) when the address
    // cannot be bound.
    Server(Session &session, ModbusMap map, ServerConfig config);
    ~Server();                        // stops if still serving
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Waits (a few seconds at most) for a buffer that holds every mapped
    // variable, then serves.
    void start();
    // Closes the listener and every connection, joins the threads.
    void stop();
    // "127.0.0.1:1502", with the port actually bound.
    std::string endpoint() const { return endpoint_; }
    const ServerCounters &counters() const { return counters_; }

private:
    struct Connection;
    void accept_loop();
    void serve(Connection &connection);
    void admit(int fd, const std::string &peer);
    bool evict_longest_idle();
    void reap_finished();
    void wait_for_mapped_values();

    Session &session_;
    std::unique_ptr<WatchLease> lease_;   // every mapped variable
    ModbusMap map_;
    ServerConfig config_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::string endpoint_;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::mutex connections_mutex_;
    std::list<Connection> connections_;
    ServerCounters counters_;
    WrittenValues written_;               // shown to reads until the buffers carry them
};

} // namespace plc_host::modbus
