// session_parts_tests.cpp - the session's pieces on their own: history
// ring, subscription queue, the "stats:" line.
#include "host/core/history_ring.h"
#include "host/core/subscriptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace plc_host;
using namespace std::chrono_literals;

TEST(SessionHistoryRing, KeepsTheNewestPointsOldestFirstAcrossChunks)
{
    constexpr std::size_t kCapacity = 5000; // more than two copy chunks
    HistoryRing ring(kCapacity);
    EXPECT_TRUE(ring.since(0).empty());
    for (uint32_t tick = 1; tick <= 12000; ++tick)
        ring.add({tick, tick * 0.02, tick * 2.0});
    const auto all = ring.since(0);
    ASSERT_EQ(all.size(), kCapacity);
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i].tick, 7001 + i);
        ASSERT_EQ(all[i].value, all[i].tick * 2.0);
    }
    const struct {
        uint32_t since;
        std::size_t count;
        uint32_t first;
    } cases[] = {{11000, 1000, 11001}, {100, kCapacity, 7001}, {11999, 1, 12000}, {12000, 0, 0}, {99999, 0, 0}};
    for (const auto &c : cases) {
        const auto tail = ring.since(c.since);
        ASSERT_EQ(tail.size(), c.count) << c.since;
        if (c.count) {
            EXPECT_EQ(tail.front().tick, c.first) << c.since;
        }
    }
    EXPECT_THROW(HistoryRing(0), std::invalid_argument);
}

// A copy taken while the reader writes is ascending, without repeats, and
// every point is whole.
TEST(SessionHistoryRing, CopiesWhileWrittenAreConsistent)
{
    HistoryRing ring(3000);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t tick = 1; tick <= 200000; ++tick)
            ring.add({tick, tick * 1.0, tick * 3.0});
        done = true;
    });
    int copies = 0;
    while (!done.load() || copies == 0) {
        const auto copy = ring.since(0);
        for (std::size_t i = 0; i < copy.size(); ++i) {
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
    EXPECT_EQ(queue.missed(), 2u);
    EXPECT_EQ(queue.next(0ms)->sequence, 3u);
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
    std::weak_ptr<Subscription> dropped = list.add(4);
    EXPECT_TRUE(dropped.expired()) << "the list does not keep a subscription alive";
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
    EXPECT_EQ(format_stats_line(s),
              "stats: 35 cycles in 701.7 ms (base period 20.0 ms), 0 cycles lost to overruns; 0 debug buffers");
    s.buffers = 35;
    s.intervals = 34;
    s.lost_cycles = 2;
    s.interval_min_ms = 19.94;
    s.interval_mean_ms = 20.0;
    s.interval_max_ms = 20.06;
    s.interval_sd_ms = 0.01;
    EXPECT_EQ(format_stats_line(s), "stats: 35 cycles in 701.7 ms (base period 20.0 ms), 2 cycles lost to overruns; "
                                    "35 debug buffers, interval min 19.9 / mean 20.0 / max 20.1 / sd 0.0 ms");
}
