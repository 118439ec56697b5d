// SPDX-License-Identifier: Apache-2.0
// history_book.cpp - points by change in a shared pool of chunks.
#include "host/session/history_book.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace plc_host {

// Plain data without initialisers: the pool is reserved without touching
// its pages.
struct StoredPoint {
    // The tick and the host time are what a reader of the history gets back; the monotonic time
    // used for keep-alive lives once per series, in last_time, not in each point.
    uint32_t tick;
    double host_time;
    double value;
};

// Chunks link by pool index, not by pointer, and -1 ends a list. The next field serves either a
// series, from older to newer, or the free list, since a chunk is in just one of them. Within a
// series only the tail may be partly filled, because add_point links a new chunk only once the
// tail holds kChunkPoints.
struct HistoryBook::Chunk {
    StoredPoint points[kChunkPoints];
    uint32_t count;
    int32_t next;
};

struct HistoryBook::Series {
    uint32_t index = 0;
    double deadband = 0;
    int32_t head = -1, tail = -1;  // oldest and newest chunk
    // Positions count points over the life of the series and are not reused, so end - first is the
    // number held, and a copy under way can tell from first what has gone since it last looked.
    uint64_t first = 0;            // position of the oldest point held
    uint64_t end = 0;              // position after the newest
    bool has_last = false;
    double last_value = 0, last_time = 0;   // last_time: monotonic seconds
    double unwatched_since = -1;   // < 0: watched (or never unwatched)
    bool dormant = false;          // freed: keeps nothing until watched again
};

std::size_t HistoryBook::chunk_bytes() { return sizeof(Chunk); }

// A budget below two chunks still gives two, so that a series can take a chunk from another or
// from itself when the pool is used up.
HistoryBook::HistoryBook(std::size_t budget_bytes)
    : chunk_count_(std::max<std::size_t>(2, budget_bytes / sizeof(Chunk)))
{
    static_assert(std::is_trivially_default_constructible_v<Chunk>);
    chunks_.reset(new Chunk[chunk_count_]); // default-initialised: untouched
}

// Defined here because the unique_ptr members need Chunk and Series to be complete types.
HistoryBook::~HistoryBook() = default;

HistoryBook::Series &HistoryBook::series_for(uint32_t index)
{
    std::lock_guard lock(mutex_);
    auto &series = series_[index];
    if (!series) {
        series = std::make_unique<Series>();
        series->index = index;
    }
    return *series;
}

HistoryBook::Series *HistoryBook::find(uint32_t index) const
{
    std::lock_guard lock(mutex_);
    const auto found = series_.find(index);
    return found == series_.end() ? nullptr : found->second.get();
}

void HistoryBook::set_deadband(uint32_t index, double deadband)
{
    // series_for takes and releases mutex_ itself, and the mutex is not recursive, so it has to
    // run before the lock below. The reference stays good in between, as series are not erased.
    Series &series = series_for(index);
    std::lock_guard lock(mutex_);
    // A negative, infinite or NaN deadband becomes 0, which keeps any change.
    series.deadband = std::isfinite(deadband) ? std::max(0.0, deadband) : 0.0;
}

void HistoryBook::watched(uint32_t index)
{
    std::lock_guard lock(mutex_);
    const auto found = series_.find(index);
    if (found == series_.end())
        return;
    found->second->unwatched_since = -1;
    found->second->dormant = false;
    // Taking it off the waiting list stops add_buffer from freeing a series that is watched again
    // within the grace period; its points then simply continue.
    unwatched_.erase(std::remove(unwatched_.begin(), unwatched_.end(), found->second.get()), unwatched_.end());
}

void HistoryBook::unwatched(uint32_t index, double now)
{
    std::lock_guard lock(mutex_);
    const auto found = series_.find(index);
    // A series already waiting keeps its first time and is not listed twice.
    if (found == series_.end() || found->second->unwatched_since >= 0)
        return;
    found->second->unwatched_since = now;
    unwatched_.push_back(found->second.get());
}

// A free chunk, an untouched one, or else the oldest chunk of the series
// that holds the most points.
int32_t HistoryBook::take_chunk(Series &for_series)
{
    if (free_head_ >= 0) {
        const int32_t id = free_head_;
        free_head_ = chunks_[id].next;
        ++in_use_;
        return id;
    }
    if (never_used_ < chunk_count_) {
        ++in_use_;
        return static_cast<int32_t>(never_used_++);
    }
    // Starting from the asking series and comparing with a strict "greater" means that it gives up
    // its own oldest chunk on a tie. in_use_ stays as it is, since the chunk only changes hands.
    Series *victim = &for_series;
    for (const auto &[index, series] : series_)
        if (series->head >= 0 && series->end - series->first > victim->end - victim->first)
            victim = series.get();
    const int32_t id = victim->head;
    if (id < 0)
        return -1; // cannot happen with two chunks or more
    Chunk &chunk = chunks_[id];
    victim->head = chunk.next;
    if (victim->head < 0)
        victim->tail = -1;
    // A victim holding positions 0 to 299 in chunks of 128, 128 and 44 points loses the first:
    // first becomes 128, dropped_ grows by 128, and 172 points remain.
    victim->first += chunk.count;
    dropped_ += chunk.count;
    return id;
}

void HistoryBook::free_series(Series &series)
{
    for (int32_t id = series.head; id >= 0;) {
        const int32_t next = chunks_[id].next;
        chunks_[id].next = free_head_;
        free_head_ = id;
        --in_use_;
        id = next;
    }
    series.head = series.tail = -1;
    // Moving first up to end, not back to 0, keeps positions growing, so a copy under way sees
    // that its chunk is gone. These points are not counted as dropped. Without a last value, the
    // next point is kept whatever the deadband.
    series.first = series.end;
    series.has_last = false;
}

void HistoryBook::add_point(Series &series, const HistoryPoint &point, double steady_time)
{
    if (series.dormant)
        return; // still in the layout (forced), but nobody watches it
    // With a deadband of 0.5 and 10.0 kept last, 10.5 three seconds later is passed over and 10.6
    // is kept. The comparison is with the last point kept, not the last value seen, so a slow
    // drift is still recorded once it adds up.
    if (series.has_last && std::abs(point.value - series.last_value) <= series.deadband &&
        steady_time - series.last_time < kKeepAliveSeconds)
        return;
    if (series.tail < 0 || chunks_[series.tail].count == kChunkPoints) {
        const int32_t id = take_chunk(series);
        if (id < 0)
            return;
        Chunk &chunk = chunks_[id];
        chunk.count = 0;
        chunk.next = -1;
        // The tail is read again after take_chunk, which may have taken this series' only chunk
        // and left it empty; the new chunk then becomes the head as well.
        if (series.tail >= 0)
            chunks_[series.tail].next = id;
        else
            series.head = id;
        series.tail = id;
    }
    Chunk &tail = chunks_[series.tail];
    tail.points[tail.count++] = {point.tick, point.host_time, point.value};
    ++series.end;
    series.has_last = true;
    series.last_value = point.value;
    series.last_time = steady_time;
}

void HistoryBook::add_buffer(const std::vector<Series *> &series, const std::vector<Value> &values, uint32_t tick,
                             double host_time, std::optional<double> steady_time)
{
    const double steady = steady_time.value_or(host_time);
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < series.size() && i < values.size(); ++i)
        if (series[i])
            add_point(*series[i], {tick, host_time, numeric_value(values[i])}, steady);
    for (auto it = unwatched_.begin(); it != unwatched_.end();) {
        // Freeing happens here, so it needs buffers to keep arriving. Marking the series dormant
        // matters because a forced variable stays in the layout and would otherwise start to fill
        // chunks again.
        if (steady - (*it)->unwatched_since >= kFreeAfterSeconds) {
            free_series(**it);
            (*it)->unwatched_since = -1;
            (*it)->dormant = true;
            it = unwatched_.erase(it);
        } else {
            ++it;
        }
    }
}

bool HistoryBook::stream(uint32_t index, uint32_t since_tick,
                         const std::function<bool(const HistoryPoint *points, std::size_t count)> &sink) const
{
    HistoryPoint copy[kChunkPoints];
    uint64_t next = 0;           // position of the next point to copy
    int32_t resume = -1;         // the chunk that holds it, if still held
    uint64_t resume_start = 0;
    // With since_tick 0 nothing is filtered, not even a point of tick 0. Otherwise points are
    // skipped up to the first later tick, and from there on ticks are no longer compared.
    bool started = since_tick == 0;
    for (;;) {
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex_);
            const auto found = series_.find(index);
            if (found == series_.end())
                return false;
            const Series &series = *found->second;
            // Chunks leave a series only from its oldest end: one that
            // starts at or after the oldest position held is still there.
            int32_t id = series.head;
            uint64_t position = series.first;
            // The remembered chunk saves walking from the head on each turn. It is trusted only
            // while its start is not below first; after 128 points were dropped, a chunk that
            // started at 0 may already belong to another series.
            if (resume >= 0 && resume_start >= series.first && next <= series.end) {
                id = resume;
                position = resume_start;
            }
            next = std::max(next, series.first); // dropped since the last chunk
            // The walk ends at the first chunk that yields a point, so copy, which has room for
            // one chunk, cannot overflow.
            for (; id >= 0 && count == 0; id = chunks_[id].next) {
                const Chunk &chunk = chunks_[id];
                const uint64_t chunk_end = position + chunk.count;
                for (uint64_t p = std::max(next, position); p < chunk_end; ++p) {
                    const StoredPoint &point = chunk.points[p - position];
                    if (!started && point.tick <= since_tick)
                        continue;
                    started = true;
                    copy[count++] = {point.tick, point.host_time, point.value};
                }
                next = std::max(next, chunk_end);
                // A full chunk is finished with, so the copy goes on at its successor. A partly
                // filled one may still grow and is looked at again from its start, with next
                // skipping what was already copied.
                resume = chunk.count == kChunkPoints ? chunk.next : id;
                resume_start = chunk.count == kChunkPoints ? chunk_end : position;
                position = chunk_end;
            }
        }
        // The sink runs after the lock is released, so it may be slow or call the book itself.
        // Reaching the end and being stopped by the sink both return true.
        if (count == 0 || !sink(copy, count))
            return true;
    }
}

std::vector<HistoryPoint> HistoryBook::since(uint32_t index, uint32_t since_tick) const
{
    std::vector<HistoryPoint> points;
    stream(index, since_tick, [&](const HistoryPoint *chunk, std::size_t count) {
        points.insert(points.end(), chunk, chunk + count);
        return true;
    });
    return points;
}

HistoryBook::Figures HistoryBook::figures() const
{
    std::lock_guard lock(mutex_);
    Figures f;
    // The budget shown is the whole chunks reserved, which can differ a little from the bytes
    // asked for.
    f.budget_bytes = chunk_count_ * sizeof(Chunk);
    f.used_bytes = in_use_ * sizeof(Chunk);
    f.dropped_points = dropped_;
    for (const auto &[index, series] : series_) {
        f.points += series->end - series->first;
        if (series->end > series->first)
            ++f.series;
    }
    return f;
}

} // namespace plc_host
