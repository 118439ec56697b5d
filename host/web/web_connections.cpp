// web_connections.cpp - the book of open connections: the table of the
// panel's sockets, the bound on slow ones and the per-address rank.
#include "host/web/web_connections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

namespace plc_host::web {
namespace {

// "127.0.0.2" and the port of an IPv4 or IPv6 socket address.
bool address_text(const sockaddr_storage &address, std::string *text, uint16_t *port)
{
    char buffer[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &a.sin_addr, buffer, sizeof buffer);
        *port = ntohs(a.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &a.sin6_addr, buffer, sizeof buffer);
        *port = ntohs(a.sin6_port);
    } else {
        return false;
    }
    *text = buffer;
    return true;
}

} // namespace

// Sockets still open keep their record (same descriptor, same client);
// new ones are added as first seen now.
void ConnectionBook::refresh()
{
    const int server_port = server_port_.load();
    std::vector<Socket> now;
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return;
    const auto seen = Clock::now();
    while (const dirent *item = readdir(fds)) {
        const int fd = std::atoi(item->d_name);
        if (fd <= 2)
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t local_length = sizeof local, peer_length = sizeof peer;
        Socket s;
        std::string local_text;
        uint16_t local_port = 0;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) != 0 ||
            !address_text(local, &local_text, &local_port) || local_port != server_port ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0 ||
            !address_text(peer, &s.address, &s.port))
            continue;
        s.fd = fd;
        s.seen = seen;
        const auto known = std::find_if(sockets_.begin(), sockets_.end(), [&](const Socket &k) {
            return k.fd == fd && k.port == s.port && k.address == s.address;
        });
        if (known == sockets_.end())
            s.order = ++next_order_;
        now.push_back(known != sockets_.end() ? *known : s);
    }
    closedir(fds);
    sockets_ = std::move(now);
}

ConnectionBook::Socket *ConnectionBook::find(const std::string &address, uint16_t port)
{
    for (Socket &s : sockets_)
        if (s.port == port && s.address == address)
            return &s;
    return nullptr;
}

void ConnectionBook::connection_taken()
{
    std::lock_guard lock(mutex_);
    refresh();
    int slow_count = 0;
    for (const Socket &s : sockets_)
        slow_count += slow(s) ? 1 : 0;
    if (slow_count <= limits_.workers - limits_.reserve)
        return;
    // Only a connection still sending its request is cut: push streams
    // have their own bound (PushHub::kMaxClients) and a stall check.
    Socket *oldest = nullptr;
    for (Socket &s : sockets_)
        if (!s.cut && (s.phase == Phase::Head || s.phase == Phase::Body) && (!oldest || s.seen < oldest->seen))
            oldest = &s;
    if (!oldest)
        return;
    // Shutting the socket down wakes the worker waiting on it; CivetWeb
    // then closes it as a connection whose client went away.
    oldest->cut = true;
    ++cut_;
    shutdown(oldest->fd, SHUT_RDWR);
}

bool ConnectionBook::request_arrived(const std::string &address, uint16_t port)
{
    std::lock_guard lock(mutex_);
    Socket *self = find(address, port);
    if (!self) {
        refresh();
        self = find(address, port);
    }
    if (!self)
        return true; // not a socket of this process's panel port (cannot happen): not refused
    self->phase = Phase::Answer;
    int older = 0;
    for (const Socket &s : sockets_)
        older += (&s != self && s.address == address && !s.cut && s.order < self->order) ? 1 : 0;
    if (older < limits_.per_address)
        return true;
    ++refused_;
    return false;
}

void ConnectionBook::set_phase(const std::string &address, uint16_t port, Phase phase)
{
    std::lock_guard lock(mutex_);
    if (Socket *s = find(address, port)) {
        s->phase = phase;
        if (phase == Phase::Body)
            s->seen = Clock::now(); // the body's own time counts from here
    }
}

void ConnectionBook::connection_closed(const std::string &address, uint16_t port)
{
    std::lock_guard lock(mutex_);
    sockets_.erase(std::remove_if(sockets_.begin(), sockets_.end(),
                                  [&](const Socket &s) { return s.port == port && s.address == address; }),
                   sockets_.end());
}

int ConnectionBook::socket_of(const std::string &address, uint16_t port)
{
    std::lock_guard lock(mutex_);
    const Socket *s = find(address, port);
    return s ? s->fd : -1;
}

int ConnectionBook::slow_connections() const
{
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const Socket &s : sockets_)
        count += slow(s) ? 1 : 0;
    return count;
}

uint64_t ConnectionBook::cut_connections() const
{
    std::lock_guard lock(mutex_);
    return cut_;
}

uint64_t ConnectionBook::refused_requests() const
{
    std::lock_guard lock(mutex_);
    return refused_;
}

} // namespace plc_host::web
