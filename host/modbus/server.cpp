// server.cpp - plc-host's Modbus TCP server: listening, connections and
// their bounds. What each request gets back is request_handler.cpp's.
#include "host/modbus/server.h"

#include "host/modbus/request_handler.h"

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

constexpr int kListenBacklog = 32; // a burst of as many clients as are served
// Bounds each poll of the accept loop, so ended connections are joined even while no new client
// arrives.
constexpr auto kReapInterval = std::chrono::milliseconds(500);
constexpr auto kFirstValuesWait = std::chrono::seconds(5);
// A client that stops reading its answers cannot hold its thread longer.
constexpr timeval kSendTimeout{5, 0};

// An IPv6 address is put in brackets to keep its colons apart from the port's, as in [::1]:1502.
// The host stays "?" if it cannot be converted.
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

// Only numeric addresses and ports are accepted, so starting never waits for a name lookup. The
// first address that can be bound wins, and the caller owns the returned descriptor.
int open_listener(const std::string &address, const std::string &port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string where = address + " port " + port;
    if (const int rc = getaddrinfo(address.c_str(), port.c_str(), &hints, &found); rc != 0)
        throw ServerError("cannot listen on " + where + ": " + gai_strerror(rc));
    std::string why = "no address";
    int fd = -1;
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, kListenBacklog) != 0) {
            // errno is read before close(), which could overwrite it.
            why = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        throw ServerError("cannot listen on " + where + ": " + why);
    return fd;
}

} // namespace

// Its thread holds a reference to it for its whole life. The list keeps elements in place when
// others come and go, so that reference stays valid.
struct Server::Connection {
    std::mutex fd_mutex;              // the fd is closed by its thread, shut down by stop()
    int fd = -1;
    // Set by the connection's thread without connections_mutex_, while others read it under that
    // lock; hence atomic.
    std::atomic<bool> finished{false};
    std::thread thread;
};

Server::Server(Session &session, ModbusMap map, ServerConfig config)
    : session_(session), map_(std::move(map)), config_(std::move(config))
{
    listen_fd_ = open_listener(config_.address, config_.port);
    if (pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        // The destructor does not run when a constructor throws, so the listener is closed by
        // hand.
        close(listen_fd_);
        throw ServerError(std::string("cannot create the server's wake-up pipe: ") + std::strerror(errno));
    }
    // Asks the socket for its real address: with port "0" the system has picked one, and the
    // endpoint must show that.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&bound), &size);
    endpoint_ = endpoint_text(bound);
    // Watched now, the values are there from the program's first cycle.
    lease_ = session_.open_lease("modbus " + endpoint_);
    for (const MapEntry &e : map_.entries())
        lease_->watch(*e.variable);
}

Server::~Server()
{
    // The threads must be gone before the descriptors they poll are closed.
    stop();
    for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]})
        if (fd >= 0)
            close(fd);
}

void Server::start()
{
    wait_for_mapped_values();
    // The callback uses this object, so stop() takes it out again before the connections are torn
    // down.
    session_.add_status_source("modbus", [this] {
        std::lock_guard lock(connections_mutex_);
        std::size_t clients = 0;
        for (const Connection &c : connections_)
            clients += c.finished ? 0 : 1;
        return nlohmann::json{{"endpoint", endpoint_}, {"clients", clients}};
    });
    // The socket has been listening since the constructor, so clients that connect during the wait
    // above queue in the backlog until this thread accepts them.
    acceptor_ = std::thread(&Server::accept_loop, this);
}

void Server::wait_for_mapped_values()
{
    // True only if one single snapshot holds every mapped variable; with an empty map the first
    // snapshot is enough.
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
    // Ends when the values are there, the subscription has stopped or 5 seconds are over. In the
    // last case serving starts anyway, and reads of a missing value get a server failure
    // exception.
    while (!holds_all(session_.latest()) && !subscription->stopped() && std::chrono::steady_clock::now() < deadline)
        subscription->next(std::chrono::milliseconds(100));
}

void Server::stop()
{
    // Only the first call does the work, so the destructor may follow an explicit stop(). The flag
    // is never reset: a stopped server cannot be started again.
    if (stopping_.exchange(true))
        return;
    session_.add_status_source("modbus", nullptr); // its figures end with it
    if (acceptor_.joinable()) {
        const char wake = 1;
        // Ends the acceptor's poll at once instead of after up to 500 ms. The flag is already set,
        // so the loop sees it when it wakes.
        [[maybe_unused]] auto written = write(wake_pipe_[1], &wake, 1);
        acceptor_.join();
    }
    // The acceptor has been joined, so no connection can be added from here on.
    std::lock_guard lock(connections_mutex_);
    for (Connection &c : connections_) {
        // serve() closes the descriptor and sets it to -1 under the same mutex. Without it,
        // shutdown could hit a number that the system has already given to another file.
        std::lock_guard fd_lock(c.fd_mutex);
        if (c.fd >= 0)
            shutdown(c.fd, SHUT_RDWR); // wakes its thread in poll, recv or send
    }
    // A second loop, so that all the threads wind down together. Each fd_mutex is free again by
    // now; a thread needs its own to finish, and joining with it held would deadlock.
    for (Connection &c : connections_)
        c.thread.join();
    connections_.clear();
}

void Server::accept_loop()
{
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        const int rc = poll(fds, 2, static_cast<int>(kReapInterval.count()));
        // Done before a client is accepted and on every pass, so threads that have ended do not
        // pile up.
        reap_finished();
        if (rc < 0 && errno != EINTR)
            break;
        // A time-out, an interrupted poll or the wake-up byte all lead back to the stopping_ test;
        // stopping goes before a waiting client.
        if (rc <= 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & POLLIN))
            continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            admit(fd);
    }
}

void Server::admit(int fd)
{
    std::lock_guard lock(connections_mutex_);
    std::size_t active = 0;
    // Connections that have finished but are not yet joined do not take up a client's place.
    for (const Connection &c : connections_)
        active += c.finished ? 0 : 1;
    if (active >= config_.max_clients) {
        close(fd); // refused: the client sees the connection closed at once
        return;
    }
    // Answers are small, and without this the system may hold one back to join it with later data.
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
    Connection &c = connections_.emplace_back();
    // Set before the thread starts, because serve() uses it at once.
    c.fd = fd;
    try {
        c.thread = std::thread(&Server::serve, this, std::ref(c));
    } catch (const std::system_error &) { // no thread to be had: refused like the 33rd
        close(fd);
        connections_.pop_back();
    }
}

void Server::reap_finished()
{
    std::lock_guard lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->finished) {
            // The thread must be joined before its entry is erased: destroying a joinable
            // std::thread ends the process. The wait is short, since finished is the last thing
            // serve() sets.
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

// Runs one connection from its first request to the close. The handler, the scratch table and the
// libmodbus context are local, so connections share only the session, the map and the
// configuration.
void Server::serve(Connection &connection)
{
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const std::string client = getpeername(connection.fd, reinterpret_cast<sockaddr *>(&peer), &peer_size) == 0
                                   ? endpoint_text(peer)
                                   : std::string("?");
    const RequestHandler handler(session_, map_, config_.word_order, config_.unit, "modbus " + client);
    auto scratch = RequestHandler::make_scratch();
    // The context never connects by itself; it only frames requests and sends answers on the
    // socket that was accepted.
    modbus_t *ctx = modbus_new_tcp(nullptr, 0);
    if (ctx != nullptr) {
        modbus_set_socket(ctx, connection.fd);
        const auto frame_us = std::chrono::duration_cast<std::chrono::microseconds>(config_.frame_timeout).count();
        // libmodbus takes seconds and microseconds apart: 500 ms is 500000 us, passed as 0 and
        // 500000.
        modbus_set_byte_timeout(ctx, static_cast<uint32_t>(frame_us / 1000000), static_cast<uint32_t>(frame_us % 1000000));
        // The wait for a request's first byte is the idle time-out.
        const auto idle_us = std::chrono::duration_cast<std::chrono::microseconds>(config_.idle_timeout).count();
        modbus_set_indication_timeout(ctx, static_cast<uint32_t>(idle_us / 1000000), static_cast<uint32_t>(idle_us % 1000000));
        uint8_t adu[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stopping_) {
            const int length = modbus_receive(ctx, adu);
            // -1: idle for too long, closed by the client (or by stop()), a
            // frame that stopped half-way or one libmodbus could not frame.
            if (length <= 0 || handler.answer(ctx, adu, length, *scratch) == Outcome::Close)
                break;
        }
        modbus_free(ctx); // leaves the socket alone
    }
    std::lock_guard fd_lock(connection.fd_mutex);
    // Closing, marking with -1 and setting finished happen under the lock that stop() takes. The
    // entry is erased only after this thread is joined, so the mutex still exists when the lock is
    // released.
    close(connection.fd);
    connection.fd = -1;
    connection.finished = true;
}

} // namespace plc_host::modbus
