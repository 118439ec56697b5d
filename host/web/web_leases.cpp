// SPDX-License-Identifier: Apache-2.0
// web_leases.cpp - leases per web client and their grace after the stream.
#include "host/web/web_leases.h"

#include <random>

namespace plc_host::web {

// Keeps one entry per web client, joining its watch lease to the number of its open push streams.
// watch and stream_opened may come in either order, and whichever is first creates the entry.
// Closing the last stream starts the grace, and expire, which the panel has the push hub call,
// later erases the entry and its lease. Each method of the class takes mutex_, as requests run on
// many worker threads.
void WebLeases::watch(const std::string &key, const Owner &owner, const Variable &variable)
{
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= kMaxClients)
            throw HostError(ErrorKind::Unavailable, "too many web clients watching (at most " + std::to_string(kMaxClients) + ")");
        it = entries_.emplace(key, Entry{}).first;
        it->second.per_stream = key.find('#') != std::string::npos;
        it->second.closed_at = Clock::now(); // a stream id nobody has opened yet has its grace too
    }
    // An entry made by stream_opened has no lease until its first watch.
    if (!it->second.lease)
        it->second.lease = session_.open_lease(owner, kMaxWatches);
    try {
        it->second.lease->watch(variable);
    } catch (const std::length_error &) {
        throw std::length_error("a web client may watch at most " + std::to_string(kMaxWatches) + " variables");
    }
}

void WebLeases::unwatch(const std::string &key, const Variable &variable)
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.lease)
        return;
    it->second.lease->unwatch(variable);
    // While a stream is open the entry must stay, or its stream count would be lost.
    if (it->second.lease->watched().empty() && it->second.open_streams == 0)
        entries_.erase(it);
}

void WebLeases::stream_opened(const std::string &key)
{
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        it = entries_.emplace(key, Entry{}).first; // bounded by the push hub's clients
    it->second.per_stream = true;
    ++it->second.open_streams;
}

void WebLeases::stream_closed(const std::string &key, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.open_streams == 0)
        return;
    // With two streams open, closing one leaves 1 and starts no grace.
    if (--it->second.open_streams == 0)
        it->second.closed_at = now;
}

void WebLeases::expire(Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry &e = it->second;
        // A client whose last stream closed at 100 s is kept at 129 s and erased at 130 s.
        if (e.per_stream && e.open_streams == 0 && now - e.closed_at >= kGrace)
            it = entries_.erase(it);
        else
            ++it;
    }
}

std::size_t WebLeases::leases() const
{
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Clients that only opened a stream hold no lease and are not counted.
    for (const auto &[key, e] : entries_)
        n += e.lease ? 1 : 0;
    return n;
}

std::size_t WebLeases::watches() const
{
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto &[key, e] : entries_)
        n += e.lease ? e.lease->watched().size() : 0;
    return n;
}

void WebLeases::clear()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
}

bool valid_client_id(const std::string &id)
{
    // 64 characters pass, 65 do not.
    if (id.empty() || id.size() > WebLeases::kMaxClientIdLength)
        return false;
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'))
            return false;
    return true;
}

std::string new_client_id()
{
    // The generator is shared by the worker threads and changes with each draw, so draws are
    // serialized.
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    static const char digits[] = "0123456789abcdef";
    std::string id;
    // One 64-bit draw gives 16 hex digits, lowest four bits first: bits ending in 0x1f start the
    // id with "f1".
    for (uint64_t bits = generator(), i = 0; i < 16; ++i, bits >>= 4)
        id += digits[bits & 15];
    return id;
}

} // namespace plc_host::web
