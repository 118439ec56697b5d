// SPDX-License-Identifier: Apache-2.0
// web_connections.cpp - the book of open connections: the count of busy
// workers, the table of the panel's sockets read when few are left, the
// cut of the oldest slow one, and the count per client address.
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

// The descriptor still is that client's socket (not closed and reused).
bool ConnectionBook::still_open(const Socket &s) const
{
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    std::string local_text, peer_text;
    uint16_t local_port = 0, peer_port = 0;
    return getsockname(s.fd, reinterpret_cast<sockaddr *>(&local), &local_length) == 0 &&
           address_text(local, &local_text, &local_port) && local_port == server_port_.load() &&
           getpeername(s.fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) == 0 &&
           address_text(peer, &peer_text, &peer_port) && peer_port == s.port && peer_text == s.address;
}

void ConnectionBook::connection_taken()
{
    if (busy_.fetch_add(1) + 1 <= limits_.workers - limits_.reserve)
        return;
    std::lock_guard table_lock(table_mutex_);
    bool fresh = Clock::now() - refreshed_ < kRefreshInterval;
    if (!fresh) {
        refresh();
        refreshed_ = Clock::now();
    }
    std::map<Key, Phase> phases;
    {
        std::lock_guard lock(counts_mutex_);
        phases = phases_;
    }
    // Only a connection still sending its request is cut: push streams
    // have their own bound (PushHub::kMaxClients) and a stall check.
    const auto cuttable = [&phases](const Socket &s) {
        const auto it = phases.find({s.address, s.port});
        const Phase phase = it == phases.end() ? Phase::Head : it->second;
        return !s.cut && (phase == Phase::Head || phase == Phase::Body);
    };
    for (;;) {
        Socket *oldest = nullptr;
        for (Socket &s : sockets_)
            if (cuttable(s) && (!oldest || s.order < oldest->order))
                oldest = &s;
        if (!oldest && fresh) {
            refresh(); // every socket the table knows is cut: read it again
            refreshed_ = Clock::now();
            fresh = false;
            continue;
        }
        if (!oldest)
            return;
        oldest->cut = true;
        if (!still_open(*oldest))
            continue; // gone since the table was read
        // Shutting the socket down wakes the worker waiting on it;
        // CivetWeb then closes it as a connection whose client went away.
        shutdown(oldest->fd, SHUT_RDWR);
        std::lock_guard lock(counts_mutex_);
        ++cut_;
        return;
    }
}

bool ConnectionBook::request_arrived(const std::string &address, uint16_t port)
{
    std::lock_guard lock(counts_mutex_);
    phases_[{address, port}] = Phase::Answer;
    if (++per_address_[address] <= limits_.per_address)
        return true;
    ++refused_;
    return false;
}

void ConnectionBook::set_phase(const std::string &address, uint16_t port, Phase phase)
{
    {
        std::lock_guard lock(counts_mutex_);
        const auto it = phases_.find({address, port});
        if (it != phases_.end())
            it->second = phase;
        if (phase == Phase::Body)
            bodies_[{address, port}] = Clock::now();
        else
            bodies_.erase({address, port});
    }
    if (phase != Phase::Body)
        return;
    std::lock_guard lock(table_mutex_); // a body gets its own time: it counts as new from here
    for (Socket &s : sockets_)
        if (s.port == port && s.address == address)
            s.order = ++next_order_;
}

void ConnectionBook::connection_closed(const std::string &address, uint16_t port, bool arrived)
{
    busy_.fetch_sub(1);
    if (!arrived)
        return;
    std::lock_guard lock(counts_mutex_);
    phases_.erase({address, port});
    bodies_.erase({address, port});
    const auto count = per_address_.find(address);
    if (count != per_address_.end() && --count->second <= 0)
        per_address_.erase(count);
}

void ConnectionBook::cut_slow_bodies(std::chrono::milliseconds limit)
{
    std::vector<Key> overdue;
    {
        std::lock_guard lock(counts_mutex_);
        const auto now = Clock::now();
        for (auto it = bodies_.begin(); it != bodies_.end();) {
            if (now - it->second > limit) {
                overdue.push_back(it->first);
                it = bodies_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto &[address, port] : overdue) {
        const int fd = socket_of(address, port);
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        std::lock_guard lock(counts_mutex_);
        ++cut_;
    }
}

int ConnectionBook::socket_of(const std::string &address, uint16_t port) const
{
    const int server_port = server_port_.load();
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return -1;
    int found = -1;
    while (const dirent *item = readdir(fds)) {
        const int fd = std::atoi(item->d_name);
        sockaddr_storage local{}, peer{};
        socklen_t local_length = sizeof local, peer_length = sizeof peer;
        std::string local_text, peer_text;
        uint16_t local_port = 0, peer_port = 0;
        if (fd > 2 && getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) == 0 &&
            address_text(local, &local_text, &local_port) && local_port == server_port &&
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) == 0 &&
            address_text(peer, &peer_text, &peer_port) && peer_port == port && peer_text == address) {
            found = fd;
            break;
        }
    }
    closedir(fds);
    return found;
}

uint64_t ConnectionBook::cut_connections() const
{
    std::lock_guard lock(counts_mutex_);
    return cut_;
}

uint64_t ConnectionBook::refused_requests() const
{
    std::lock_guard lock(counts_mutex_);
    return refused_;
}

} // namespace plc_host::web
