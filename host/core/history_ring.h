// history_ring.h - the recent values of one watched variable, for trends.
//
// A ring of a fixed number of points (tick, host time, value), allocated
// once when the variable is first watched. The debug reader adds one point
// per decoded buffer under a short lock and never allocates; readers copy
// in chunks, taking the lock once per chunk, so a long copy never holds the
// reader for more than one chunk. Points overwritten while a copy is under
// way are skipped: the copy stays oldest first, without duplicates.
#pragma once

#include "host/core/session.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace plc_host {

class HistoryRing {
public:
    explicit HistoryRing(std::size_t capacity);

    // Debug reader: the newest point (ticks ascend within a run).
    void add(const HistoryPoint &point);
    // Points with a tick after since_tick (0: all held), oldest first.
    std::vector<HistoryPoint> since(uint32_t since_tick) const;
    std::size_t capacity() const { return points_.size(); }

    static constexpr std::size_t kCopyChunk = 2048;

private:
    uint64_t oldest_held() const { return written_ > points_.size() ? written_ - points_.size() : 0; }
    uint64_t first_after(uint32_t since_tick) const;
    const HistoryPoint &at(uint64_t position) const { return points_[position % points_.size()]; }

    mutable std::mutex mutex_;
    std::vector<HistoryPoint> points_;
    uint64_t written_ = 0;   // points added since construction
};

// The rings of a session by variable index. Rings live as long as the book,
// so the reader may keep plain pointers to them.
class HistoryBook {
public:
    explicit HistoryBook(std::size_t points_per_ring) : points_(points_per_ring) {}
    // The ring of the variable, created on first use (caller's thread).
    HistoryRing &ring_for(uint32_t index);
    // nullptr when the variable never had one.
    HistoryRing *find(uint32_t index) const;

private:
    std::size_t points_;
    mutable std::mutex mutex_;
    std::map<uint32_t, std::unique_ptr<HistoryRing>> rings_;
};

} // namespace plc_host
