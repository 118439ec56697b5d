// SPDX-License-Identifier: Apache-2.0
// session_parts_tests.cpp - the session's pieces on their own: history
// book, subscription queue, the "stats:" line.
#include "host/session/history_book.h"
#include "host/session/subscriptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace plc_host;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = HistoryBook::kChunkPoints;

// One buffer with one value per series, at host time = tick * period.
void add(HistoryBook &book, const std::vector<HistoryBook::Series *> &series, uint32_t tick, std::vector<int64_t> values,
         double period = 0.02)
{
    // Series and values are matched by position. A null series keeps the place of a value that is
    // not recorded, as in {flat, nullptr, noisy} with {7, 0, 100}.
    std::vector<Value> decoded(values.begin(), values.end());
    book.add_buffer(series, decoded, tick, tick * period);
}

} // namespace

TEST(SessionHistory, KeepsTheNewestPointsOldestFirstAcrossChunks)
{
    constexpr std::size_t kChunks = 40;
    HistoryBook book(kChunks * HistoryBook::chunk_bytes());
    HistoryBook::Series *level = &book.series_for(28);
    EXPECT_TRUE(book.since(28, 0).empty());
    // find only looks, whereas series_for creates the series when it is not there.
    EXPECT_EQ(book.find(27), nullptr);
    for (uint32_t tick = 1; tick <= 12000; ++tick)
        add(book, {level}, tick, {tick * 2});
    const auto all = book.since(28, 0);
    // Room is made a chunk at a time.
    ASSERT_GT(all.size(), (kChunks - 1) * kChunk);
    // A whole chunk goes when room is needed, so between 39 and 40 chunks of points remain,
    // depending on how full the newest one is.
    ASSERT_LE(all.size(), kChunks * kChunk);
    // Every tick changes the value and so keeps a point. The remaining ticks therefore run without
    // a gap up to 12000; 9000 points, for example, would begin at 3001.
    const uint32_t oldest = 12001 - static_cast<uint32_t>(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i].tick, oldest + i);
        ASSERT_EQ(all[i].value, all[i].tick * 2.0);
    }
    const struct {
        uint32_t since;
        std::size_t count;
        // The given tick is itself excluded: after 11000 come 11001 to 12000, which is 1000
        // points. 100 lies before the oldest point left, so everything is returned. The newest
        // tick, or one beyond it, gives nothing.
        uint32_t first;
    } cases[] = {{11000, 1000, 11001}, {100, all.size(), oldest}, {11999, 1, 12000}, {12000, 0, 0}, {99999, 0, 0}};
    for (const auto &c : cases) {
        const auto tail = book.since(28, c.since);
        ASSERT_EQ(tail.size(), c.count) << c.since;
        if (c.count) {
            EXPECT_EQ(tail.front().tick, c.first) << c.since;
        }
    }
    const auto figures = book.figures();
    // Memory is counted in whole chunks, so the budget is fully used even while the newest chunk
    // is partly empty.
    EXPECT_EQ(figures.used_bytes, figures.budget_bytes);
    EXPECT_EQ(figures.points + figures.dropped_points, 12000u);
}

// A point is kept when the value moves past the deadband, and at least
// every 10 s.
TEST(SessionHistory, KeepsPointsByChangeAndOneEveryTenSeconds)
{
    HistoryBook book(64 * HistoryBook::chunk_bytes());
    HistoryBook::Series *flat = &book.series_for(1);
    HistoryBook::Series *noisy = &book.series_for(2);
    book.set_deadband(2, 5);
    // Each value is compared with the last one kept, not with its neighbour. After 100 the moves
    // to 103, 96 and 104 are at most 4, so nothing is kept, although 96 to 104 is a step of 8. 111
    // is kept, 109 is not, 100 is kept, and 95 is exactly 5 away and so not past the deadband.
    const int64_t noise[] = {100, 103, 96, 104, 111, 109, 100, 95};
    for (uint32_t tick = 0; tick < 3000; ++tick) // 60 s at 20 ms
        add(book, {flat, nullptr, noisy}, tick, {7, 0, noise[tick % 8]});
    std::vector<uint32_t> flat_ticks;
    for (const HistoryPoint &p : book.since(1, 0))
        flat_ticks.push_back(p.tick);
    // 10 s at 20 ms are 500 ticks. The first point is kept at once, and the run ends at tick 2999,
    // just before another would be due. Asking since 0 includes the point of tick 0 itself.
    EXPECT_EQ(flat_ticks, (std::vector<uint32_t>{0, 500, 1000, 1500, 2000, 2500}));
    std::vector<double> kept;
    for (const HistoryPoint &p : book.since(2, 0)) {
        kept.push_back(p.value);
        if (kept.size() == 4)
            break;
    }
    EXPECT_EQ(kept, (std::vector<double>{100, 111, 100, 111})) << "moves of 5 or less keep nothing";
}

// The variable with the most points gives its oldest up; a variable nobody
// watched for 60 s gives back all of them.
TEST(SessionHistory, TheBudgetTakesFromTheLargestAndIdleSeriesAreFreed)
{
    HistoryBook book(8 * HistoryBook::chunk_bytes());
    HistoryBook::Series *busy = &book.series_for(1);
    HistoryBook::Series *calm = &book.series_for(2);
    constexpr double kMs = 0.001; // a tick a millisecond: no point is kept for its age
    constexpr uint32_t kEnd = 20 * kChunk;
    for (uint32_t tick = 1; tick <= kEnd; ++tick)
        add(book, {busy, calm}, tick, {tick, tick / 50}, kMs);
    const auto calm_points = book.since(2, 0);
    // The calm value runs from 0 to kEnd / 50, one point for each; a kEnd of 1000 would give 0 to
    // 20, so 21 points. All space must therefore have come from the busy series.
    ASSERT_EQ(calm_points.size(), 20 * kChunk / 50 + 1) << "every change of the calm one is still there";
    EXPECT_GT(book.figures().dropped_points, 0u);
    EXPECT_EQ(book.since(1, 0).back().tick, kEnd);

    book.unwatched(1, kEnd * kMs);
    // Idle time is measured by the host times passed in, not by a real clock, so 59000 ticks of a
    // millisecond stand for 59 s without any waiting.
    add(book, {nullptr, calm}, kEnd + 59000, {0, 0}, kMs);
    EXPECT_FALSE(book.since(1, 0).empty()) << "59 s after";
    add(book, {nullptr, calm}, kEnd + 60000, {0, 0}, kMs);
    EXPECT_TRUE(book.since(1, 0).empty()) << "60 s after";
    // The series object has to outlive its points, since a layout may still hold a pointer to it,
    // as the next add does with `busy`.
    EXPECT_NE(book.find(1), nullptr) << "the series stays, empty";
    add(book, {busy, calm}, kEnd + 60001, {1, 0}, kMs); // still in a layout (forced): keeps nothing
    EXPECT_TRUE(book.since(1, 0).empty());
    EXPECT_LT(book.figures().used_bytes, book.figures().budget_bytes);
    book.watched(2);
    // Marked idle since time 0, long past the 60 s by the next add. Only the second watched()
    // keeps the points, by clearing that mark.
    book.unwatched(2, 0);
    book.watched(2); // watched again in time: kept
    add(book, {nullptr, calm}, kEnd + 61000, {0, 0}, kMs);
    EXPECT_FALSE(book.since(2, 0).empty());
}

// A copy taken while the reader writes is ascending, without repeats, and
// every point is whole.
TEST(SessionHistory, CopiesWhileWrittenAreConsistent)
{
    // The 200000 points are many times what 24 chunks hold, so copies are also taken while old
    // chunks are being given up.
    HistoryBook book(24 * HistoryBook::chunk_bytes());
    HistoryBook::Series *series = &book.series_for(5);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t tick = 1; tick <= 200000; ++tick)
            add(book, {series}, tick, {tick * 3});
        done = true;
    });
    int copies = 0;
    // The second condition ensures at least one copy even when the writer finishes first.
    while (!done.load() || copies == 0) {
        const auto copy = book.since(5, 0);
        for (std::size_t i = 0; i < copy.size(); ++i) {
            // Tick and value are tied by a factor of 3, so a point read half written would not
            // fit.
            ASSERT_EQ(copy[i].value, copy[i].tick * 3.0);
            if (i > 0) {
                ASSERT_GT(copy[i].tick, copy[i - 1].tick);
            }
        }
        ++copies;
        std::this_thread::sleep_for(1ms);
    }
    writer.join();
}

TEST(SessionQueue, DropsTheOldestAndHandsOutWhatIsLeftAfterTheStop)
{
    SubscriptionQueue queue(3);
    for (uint64_t n = 1; n <= 5; ++n) {
        auto s = std::make_shared<ValueSnapshot>();
        s->sequence = n;
        queue.push(s);
    }
    // Five pushes into three places drop 1 and 2, the oldest, and count them as missed.
    EXPECT_EQ(queue.missed(), 2u);
    EXPECT_EQ(queue.next(0ms)->sequence, 3u);
    // Closing discards nothing: 4 and 5 are still handed out, and only the empty queue then
    // returns null.
    queue.close();
    queue.push(std::make_shared<ValueSnapshot>()); // ignored once stopped
    EXPECT_EQ(queue.next(0ms)->sequence, 4u);
    EXPECT_EQ(queue.next(0ms)->sequence, 5u);
    EXPECT_EQ(queue.next(10s), nullptr) << "returns at once when stopped";
    EXPECT_TRUE(queue.stopped());
}

TEST(SessionQueue, ADroppedSubscriptionIsForgotten)
{
    SubscriberList list;
    auto kept = list.add(4);
    // The returned shared pointer is a temporary that dies with this statement, which leaves the
    // weak one expired unless the list itself held on to it.
    std::weak_ptr<Subscription> dropped = list.add(4);
    EXPECT_TRUE(dropped.expired()) << "the list does not keep a subscription alive";
    // Publishing has to pass over the expired entry and still reach the subscription that is left.
    list.publish(std::make_shared<ValueSnapshot>());
    EXPECT_NE(kept->next(0ms), nullptr);
}

TEST(SessionStatsLine, IsTheTerminalsText)
{
    StatsSnapshot s;
    s.cycles = 35;
    s.elapsed_ms = 701.74;
    s.base_period_ms = 20;
    s.lost_cycles = 0;
    s.buffers = 0;
    // Without buffers there are no intervals, so the line ends after the count instead of showing
    // empty figures.
    EXPECT_EQ(format_stats_line(s),
              "stats: 35 cycles in 701.7 ms (base period 20.0 ms), 0 cycles lost to overruns; 0 debug buffers");
    s.buffers = 35;
    // 35 buffers have 34 intervals between them.
    s.intervals = 34;
    s.lost_cycles = 2;
    // Figures are rounded to one decimal, not cut off: 19.94 becomes 19.9, 20.06 becomes 20.1 and
    // 0.01 becomes 0.0.
    s.interval_min_ms = 19.94;
    s.interval_mean_ms = 20.0;
    s.interval_max_ms = 20.06;
    s.interval_sd_ms = 0.01;
    EXPECT_EQ(format_stats_line(s), "stats: 35 cycles in 701.7 ms (base period 20.0 ms), 2 cycles lost to overruns; "
                                    "35 debug buffers, interval min 19.9 / mean 20.0 / max 20.1 / sd 0.0 ms");
}

// The wall clock stepped back an hour: a flat line still gets its
// keep-alive point and an unwatched series is freed on time, both going by
// the monotonic clock.
TEST(SessionHistory, KeepAliveAndFreeingGoByTheMonotonicClock)
{
    HistoryBook book(8 * HistoryBook::chunk_bytes());
    HistoryBook::Series *flat = &book.series_for(1);
    HistoryBook::Series *left = &book.series_for(2);
    const std::vector<Value> values{Value(int64_t{7}), Value(int64_t{7})};
    const double wall = 1.7e9;
    book.add_buffer({flat, left}, values, 1, wall, 100.0);
    book.unwatched(2, 100.0);
    // 11 s later by the monotonic clock, an hour earlier by the wall clock.
    book.add_buffer({flat, left}, values, 2, wall - 3600 + 11, 111.0);
    ASSERT_EQ(book.since(1, 0).size(), 2u) << "the keep-alive point";
    EXPECT_EQ(book.since(1, 0).back().host_time, wall - 3600 + 11) << "points show the wall clock";
    book.add_buffer({flat, nullptr}, values, 3, wall - 3600 + 61, 161.0);
    EXPECT_TRUE(book.since(2, 0).empty()) << "freed 61 s after the last lease left";
}
