// history_ring.cpp - the per-variable history rings read by the trends.
#include "host/core/history_ring.h"

#include <algorithm>
#include <stdexcept>

namespace plc_host {

// Keeps the newest points of one variable in a buffer of fixed size and copies them out oldest
// first. Positions count the points ever added, and the remainder by the buffer size gives the
// slot, so add() overwrites the oldest point once the buffer is full. HistoryBook makes a ring for
// a variable when it is first asked for.
HistoryRing::HistoryRing(std::size_t capacity) : points_(capacity)
{
    // Slots are found as a remainder by the size, which must therefore not be zero.
    if (capacity == 0)
        throw std::invalid_argument("a history ring needs room for at least one point");
}

void HistoryRing::add(const HistoryPoint &point)
{
    std::lock_guard lock(mutex_);
    points_[written_ % points_.size()] = point;
    ++written_;
}

// Caller holds the lock. Binary search: ticks ascend from the oldest point.
uint64_t HistoryRing::first_after(uint32_t since_tick) const
{
    // With 4 slots and 6 points added the search covers positions 2 to 5; a result of 6 means
    // nothing is newer.
    uint64_t low = oldest_held();
    if (since_tick == 0)
        return low;
    uint64_t high = written_;
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (at(middle).tick > since_tick)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

std::vector<HistoryPoint> HistoryRing::since(uint32_t since_tick) const
{
    uint64_t next = 0;
    uint64_t end = 0;
    {
        std::lock_guard lock(mutex_);
        next = first_after(since_tick);
        // The end is fixed here, so points added during the copy are left out and it cannot chase
        // the writer.
        end = written_;
    }
    std::vector<HistoryPoint> copy;
    copy.reserve(static_cast<std::size_t>(end - next));
    while (next < end) {
        std::lock_guard lock(mutex_);
        next = std::max(next, oldest_held());   // overwritten since the last chunk
        const uint64_t chunk_end = std::min(end, next + kCopyChunk);
        for (; next < chunk_end; ++next)
            copy.push_back(at(next));
    }
    return copy;
}

HistoryRing &HistoryBook::ring_for(uint32_t index)
{
    std::lock_guard lock(mutex_);
    auto &ring = rings_[index];
    if (!ring)
        ring = std::make_unique<HistoryRing>(points_);
    return *ring;
}

HistoryRing *HistoryBook::find(uint32_t index) const
{
    std::lock_guard lock(mutex_);
    const auto found = rings_.find(index);
    return found == rings_.end() ? nullptr : found->second.get();
}

} // namespace plc_host
