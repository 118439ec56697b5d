// SPDX-License-Identifier: Apache-2.0
// history_book.h - the recent values of the watched variables, for trends,
// by change and within one memory budget.
//
// A point (tick, host time, value) is kept only when the value differs from
// the last one kept by more than the variable's deadband (0: any change),
// or when the last one kept is kKeepAliveSeconds old, so a flat line still
// has points. All variables share one pool of fixed chunks of kChunkPoints
// points, sized by the budget and reserved once: pages are only touched as
// chunks come into use, and the reader never allocates. When the pool is
// used up, the oldest chunk of the variable holding the most points is
// taken. A variable that no lease has watched for kFreeAfterSeconds gives
// its chunks back (its history is then empty until it is watched again).
//
// One short lock guards the pool: the reader takes it once per buffer;
// readers copy one chunk per taking, so a long copy never holds the reader
// for more than one chunk. Points dropped while a copy is under way are
// skipped: a copy stays oldest first, without duplicates.
#pragma once

#include "host/session/session.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace plc_host {

class HistoryBook {
public:
    static constexpr std::size_t kChunkPoints = 128;
    static constexpr double kKeepAliveSeconds = 10;
    static constexpr double kFreeAfterSeconds = 60;
    struct Series;

    // Room for budget_bytes of points (at least two chunks).
    explicit HistoryBook(std::size_t budget_bytes);
    ~HistoryBook();
    HistoryBook(const HistoryBook &) = delete;
    HistoryBook &operator=(const HistoryBook &) = delete;

    // The variable's series, made on first use (caller's thread); series
    // live as long as the book, so the reader may keep plain pointers.
    Series &series_for(uint32_t index);
    Series *find(uint32_t index) const;
    void set_deadband(uint32_t index, double deadband);
    // The first lease watches it again / the last one left (now: seconds
    // of the monotonic clock, as add_buffer's steady_time).
    void watched(uint32_t index);
    void unwatched(uint32_t index, double now);

    // Reader, once per buffer: one point per layout entry with a series
    // (nullptr entries are passed over), then the idle series freed.
    // host_time (Unix seconds) is what the points show; keep-alive points
    // and the freeing of unwatched series go by steady_time (seconds of the
    // monotonic clock, host_time when not given), so that a step of the
    // wall clock neither holds back a point nor frees a series early.
    void add_buffer(const std::vector<Series *> &series, const std::vector<Value> &values, uint32_t tick,
                    double host_time, std::optional<double> steady_time = std::nullopt);

    // Points with a tick after since_tick (0: all held), oldest first,
    // handed to sink a chunk at a time without the lock held; the copy
    // ends early when sink returns false. False: no series (never watched).
    bool stream(uint32_t index, uint32_t since_tick,
                const std::function<bool(const HistoryPoint *points, std::size_t count)> &sink) const;
    std::vector<HistoryPoint> since(uint32_t index, uint32_t since_tick) const;

    struct Figures {
        std::size_t budget_bytes = 0;
        std::size_t used_bytes = 0;   // chunks in use
        uint64_t points = 0;          // held
        std::size_t series = 0;       // with points
        uint64_t dropped_points = 0;  // taken for room since the start
    };
    Figures figures() const;
    static std::size_t chunk_bytes();

private:
    struct Chunk;
    int32_t take_chunk(Series &for_series);    // caller holds mutex_
    void free_series(Series &series);          // caller holds mutex_
    void add_point(Series &series, const HistoryPoint &point, double steady_time);

    mutable std::mutex mutex_;
    std::unique_ptr<Chunk[]> chunks_;
    std::size_t chunk_count_ = 0;
    std::size_t never_used_ = 0;               // chunks_[never_used_..] not touched yet
    int32_t free_head_ = -1;
    std::size_t in_use_ = 0;
    uint64_t dropped_ = 0;
    std::map<uint32_t, std::unique_ptr<Series>> series_;
    std::vector<Series *> unwatched_;          // waiting to be freed
};

} // namespace plc_host
