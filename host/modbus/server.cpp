// SPDX-License-Identifier: Apache-2.0
// server.cpp - plc-host's Modbus TCP server: listening, connections and
// their bounds. What each request gets back is request_handler.cpp's.
#include "host/modbus/server.h"

#include "host/modbus/frame_reader.h"
#include "host/modbus/request_handler.h"
#include "host/modbus/session_image.h"
#include "host/session/status_text.h"

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace plc_host::modbus {

namespace {

// Passed to listen(): the kernel queues about this many connections that the accept loop has not
// taken yet.
constexpr int kListenBacklog = 32; // a burst of as many clients as are served
// Also the poll timeout of the accept loop, so ended connections are joined about twice a second
// even when no new client comes.
constexpr auto kReapInterval = std::chrono::milliseconds(500);
constexpr auto kFirstValuesWait = std::chrono::seconds(5);
// A client that stops reading its answers cannot hold its thread longer.
constexpr timeval kSendTimeout{5, 0};

std::string endpoint_text(const sockaddr_storage &address)
{
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (address.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&address);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        std::string text = "[";
        text.append(host).append("]:").append(std::to_string(port));
        return text;
    }
    const auto *a = reinterpret_cast<const sockaddr_in *>(&address);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    std::string text = host;
    text.append(":").append(std::to_string(port));
    return text;
}

// Returns a listening socket that the caller must close, or throws HostError. Only numeric
// addresses and ports are accepted, so no name lookup can delay the start.
int open_listener(const std::string &address, const std::string &port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string where = address + " port " + port;
    if (const int rc = getaddrinfo(address.c_str(), port.c_str(), &hints, &found); rc != 0)
        throw HostError(ErrorKind::Unavailable, "cannot listen on " + where + ": " + gai_strerror(rc));
    std::string why = "no address";
    int fd = -1;
    // Tries the resolved addresses in order and stops at the first that binds and listens; a
    // failed one is closed and fd goes back to -1 so that the loop goes on.
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        const int yes = 1;
        // Lets a restarted host bind its port again while old connections still linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, kListenBacklog) != 0) {
            // Read before close(), which may overwrite errno.
            why = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        throw HostError(ErrorKind::Unavailable, "cannot listen on " + where + ": " + why);
    return fd;
}

// Steady time, so a change of the wall clock neither evicts nor spares a connection. Only
// differences between two values mean anything.
int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

struct Server::Connection {
    // Once closed, a descriptor number can be given to a new socket. Holding this mutex around
    // close and shutdown, with fd set to -1 after the close, keeps a shutdown from hitting
    // somebody else's connection.
    std::mutex fd_mutex;              // the fd is closed by its thread, shut down by stop() or an eviction
    int fd = -1;
    std::string peer;                 // "127.0.0.1:40312"
    std::atomic<int64_t> last_active_ns{0}; // the end of its last frame (or its start)
    std::atomic<bool> evicted{false};
    // Set last by the connection's own thread; from then on reap_finished may join it and erase
    // the entry.
    std::atomic<bool> finished{false};
    std::thread thread;
};

Server::Server(Session &session, ModbusMap map, ServerConfig config)
    : session_(session), map_(std::move(map)), config_(std::move(config))
{
    listen_fd_ = open_listener(config_.address, config_.port);
    if (pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        // The destructor does not run when a constructor throws, so the listener is closed by hand
        // here.
        close(listen_fd_);
        throw HostError(ErrorKind::Internal, std::string("cannot create the server's wake-up pipe: ") + std::strerror(errno));
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    // Asks the kernel for the bound address, so a configured port of 0 shows up in endpoint_ as
    // the port really assigned.
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&bound), &size);
    endpoint_ = endpoint_text(bound);
    // Watched now, the values are there from the program's first cycle.
    lease_ = session_.open_lease("modbus " + endpoint_);
    for (const MapEntry &e : map_.entries())
        lease_->watch(*e.variable);
}

Server::~Server()
{
    // Must come first: the acceptor polls these descriptors until stop() has joined it.
    stop();
    for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]})
        if (fd >= 0)
            close(fd);
}

void Server::start()
{
    // Delays the first accept until the mapped variables have values, but for about five seconds
    // at most; after that the server starts regardless.
    wait_for_mapped_values();
    // The figures of the stats line, GET /api/stats and the panel.
    session_.add_status_source("modbus", [this] {
        nlohmann::json figures = counters_.to_json();
        figures["endpoint"] = endpoint_;
        return status_text(figures);
    });
    acceptor_ = std::thread(&Server::accept_loop, this);
}

void Server::wait_for_mapped_values()
{
    // True when the snapshot has a value for every map entry; with an empty map, any snapshot will
    // do.
    const auto holds_all = [&](const SnapshotPtr &s) {
        if (!s)
            return false;
        for (const MapEntry &e : map_.entries())
            if (s->find(e.variable->index) == nullptr)
                return false;
        return true;
    };
    auto subscription = session_.subscribe(1);
    const auto deadline = std::chrono::steady_clock::now() + kFirstValuesWait;
    // Waits in steps of 100 ms, so that a stopped session or the passed deadline is noticed soon;
    // what counts is the latest snapshot, not what next() returns.
    while (!holds_all(session_.latest()) && !subscription->stopped() && std::chrono::steady_clock::now() < deadline)
        subscription->next(std::chrono::milliseconds(100));
}

void Server::stop()
{
    // Only the first call does the work, so the destructor may call this again after an explicit
    // stop().
    if (stopping_.exchange(true))
        return;
    session_.add_status_source("modbus", nullptr); // its figures end with it
    // Not joinable when start() was never called. The acceptor is joined before the connections
    // are walked, so none can be added behind the walk.
    if (acceptor_.joinable()) {
        const char wake = 1;
        // Ends the acceptor's poll at once instead of after its timeout. The byte stays unread,
        // since the loop then sees stopping_ and leaves.
        [[maybe_unused]] auto written = write(wake_pipe_[1], &wake, 1);
        acceptor_.join();
    }
    std::lock_guard lock(connections_mutex_);
    for (Connection &c : connections_) {
        std::lock_guard fd_lock(c.fd_mutex);
        if (c.fd >= 0)
            shutdown(c.fd, SHUT_RDWR); // wakes its thread in poll, recv or send
    }
    // Joining with connections_mutex_ held cannot deadlock: the connection threads take only their
    // own fd_mutex, which the loop above has released again.
    for (Connection &c : connections_)
        c.thread.join();
    connections_.clear();
}

void Server::accept_loop()
{
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        const int rc = poll(fds, 2, static_cast<int>(kReapInterval.count()));
        reap_finished();
        if (rc < 0 && errno != EINTR)
            break;
        // A timeout, an interrupted poll or the wake-up byte leads back to the loop's head, where
        // stopping_ is checked.
        if (rc <= 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & POLLIN))
            continue;
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC);
        if (fd >= 0)
            admit(fd, endpoint_text(peer));
    }
}

void Server::admit(int fd, const std::string &peer)
{
    std::lock_guard lock(connections_mutex_);
    std::size_t active = 0;
    // Evicted connections no longer count although their threads may still be ending. With a limit
    // of 32 and one of 32 just evicted, 31 count, and for a moment 33 entries can exist.
    for (const Connection &c : connections_)
        active += c.finished || c.evicted ? 0 : 1;
    if (active >= config_.max_clients && !evict_longest_idle()) {
        close(fd); // refused: the client sees the connection closed at once
        counters_.refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const int yes = 1;
    // Sends each small reply at once instead of holding it back to merge it with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
    Connection &c = connections_.emplace_back();
    c.fd = fd;
    c.peer = peer;
    // Set before the lock is released: left at 0, the new connection would look like the longest
    // idle one to the next eviction.
    c.last_active_ns = now_ns();
    // Counted before the thread starts: its first answer can reach the
    // client, and the client read the counters, before this thread runs on.
    counters_.connections_now.fetch_add(1, std::memory_order_relaxed);
    counters_.connections_total.fetch_add(1, std::memory_order_relaxed);
    try {
        // The thread keeps a reference to the list entry, so the entry must stay in place until
        // the thread is joined.
        c.thread = std::thread(&Server::serve, this, std::ref(c));
    } catch (const std::system_error &) { // no thread to be had: refused like the 33rd
        close(fd);
        connections_.pop_back();
        counters_.connections_now.fetch_sub(1, std::memory_order_relaxed);
        counters_.connections_total.fetch_sub(1, std::memory_order_relaxed);
        counters_.refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
}

// With connections_mutex_ held: shuts the connection idle the longest, if
// it has been idle for evict_after; its thread then ends on its own.
bool Server::evict_longest_idle()
{
    const int64_t now = now_ns();
    const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(config_.evict_after).count();
    Connection *oldest = nullptr;
    // With evict_after at 60 s and connections idle for 50, 70 and 90 s, the one at 90 s is
    // chosen; if none is past the limit, the newcomer is refused.
    for (Connection &c : connections_)
        if (!c.finished && !c.evicted && now - c.last_active_ns > limit &&
            (oldest == nullptr || c.last_active_ns < oldest->last_active_ns))
            oldest = &c;
    if (oldest == nullptr)
        return false;
    std::lock_guard fd_lock(oldest->fd_mutex);
    // The thread closed its socket between the choice above and this lock, so there is nothing
    // left to shut down.
    if (oldest->fd < 0)
        return false;
    oldest->evicted = true;
    shutdown(oldest->fd, SHUT_RDWR); // wakes its thread, which closes it
    counters_.evicted.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void Server::reap_finished()
{
    std::lock_guard lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->finished) {
            // A finished thread has at most its fd_mutex to release, so this join is short; it
            // must precede the erase, which destroys that mutex.
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::serve(Connection &connection)
{
    SessionImage image(session_, "modbus " + connection.peer, &written_);
    const RequestHandler handler(image, map_, config_.word_order, config_.unit, counters_);
    auto scratch = RequestHandler::make_scratch();
    // libmodbus only builds and sends the standard replies here; the frames
    // are read by read_frame.
    modbus_t *ctx = modbus_new_tcp(nullptr, 0);
    // Without a context the connection is closed unanswered, through the same clean-up below.
    if (ctx != nullptr) {
        modbus_set_socket(ctx, connection.fd);
        const FrameTimes times{config_.idle_timeout, config_.frame_timeout};
        const auto mark_active = [&connection] { connection.last_active_ns = now_ns(); };
        uint8_t frame[kMaxFrameLength];
        while (!stopping_) {
            int length = 0;
            const FrameStatus status = read_frame(connection.fd, frame, length, times, mark_active);
            if (status == FrameStatus::Broken || status == FrameStatus::Late || status == FrameStatus::Truncated)
                counters_.frames_dropped.fetch_add(1, std::memory_order_relaxed);
            // A request for another unit (Outcome::Ignored) keeps the connection open; a status
            // other than Frame ends it, counted as dropped only for the three kinds above.
            if (status != FrameStatus::Frame || handler.answer(ctx, frame, length, *scratch) == Outcome::Close)
                break;
            // Marked again after the answer, so the time spent answering does not count as idle.
            mark_active();
        }
        modbus_free(ctx); // leaves the socket alone
    }
    // Lowered before the close, so the figure is already down when the client sees its connection
    // end.
    counters_.connections_now.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard fd_lock(connection.fd_mutex);
    close(connection.fd);
    connection.fd = -1;
    connection.finished = true;
}

} // namespace plc_host::modbus
