// SPDX-License-Identifier: Apache-2.0
// history_store_tests.cpp - the lasting history's database on its own:
// points surviving a reopen, summaries over a week, retention by age and
// size, a damaged file moved aside, a full disk pausing and resuming; and
// the recorder's choice of points.
#include "host/session/history_recorder.h"
#include "host/session/history_store.h"
#include "support/scratch_directory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

using namespace plc_host;

namespace {

// Each store a test opens works on the same history.sqlite in the scratch directory, so closing
// one store and building another is a reopen. Notices are gathered under a mutex because a store
// may report from another thread, as it does when the recorder drives it.
class HistoryStoreTest : public InScratchDirectory {
protected:
    // The path is made from the working directory at the moment of the call. The default bound is
    // 256 MiB; a test of retention passes a smaller one.
    HistoryStore::Options options(uint64_t max_bytes = uint64_t(256) << 20)
    {
        HistoryStore::Options o;
        o.path = (std::filesystem::current_path() / "history.sqlite").string();
        o.max_bytes = max_bytes;
        return o;
    }
    // The returned function holds a pointer to the fixture, so a store or recorder given it must
    // end before the fixture does. Making it a local of the test body ensures that.
    HistoryStore::Notice notice()
    {
        return [this](const std::string &message) {
            std::lock_guard lock(mutex_);
            notices_.push_back(message);
        };
    }
    // Returns a copy taken under the lock, so a test can index it while further notices arrive.
    std::vector<std::string> notices()
    {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    // A point every step seconds over [from, to) of series 0: value = the
    // second of the day, so each bucket's min, max and last are known.
    static void fill(HistoryStore &store, double from, double to, double step)
    {
        // Writes go out in batches of 5000, and whatever is left follows after the loop. When the
        // number of points is a multiple of 5000 that last write is empty, and it has to succeed
        // too. A failed ASSERT here leaves only fill(), not the calling test, which goes on with
        // fewer points.
        std::vector<StoredSample> batch;
        for (double t = from; t < to; t += step) {
            batch.push_back({0, t, std::fmod(t, 86400.0)});
            if (batch.size() == 5000) {
                ASSERT_TRUE(store.write(batch, {}));
                batch.clear();
            }
        }
        ASSERT_TRUE(store.write(batch, {}));
    }

    std::mutex mutex_;
    std::vector<std::string> notices_;
};

constexpr double kDay = 86400;
// In its own day this is second 80000, so the values fill() writes start at 80000 and fall back to
// 0 after 6400 s. A bucket across that wrap has a last value well below its maximum, which tells
// the two apart.
constexpr double kStart = 1.7e9; // a whole multiple of 10 s

TEST_F(HistoryStoreTest, PointsAndEventsSurviveAReopen)
{
    {
        HistoryStore store(options(), notice());
        ASSERT_TRUE(store.open()) << store.status();
        store.record_series({"LEVEL", "FLOW"});
        // The first number of a sample is its place in the list given to record_series(): 0 is
        // LEVEL and 1 is FLOW here, so LEVEL gets two points and FLOW one.
        ASSERT_TRUE(store.write({{0, kStart, 1}, {1, kStart, 7}, {0, kStart + 1, 2}},
                                {{kStart, "alarm", "LEVEL_HIGH", "active_unacknowledged", 2, "{}"},
                                 {kStart + 2, "program", "stop", "stopped", 0, "terminal"}}));
    }
    // The first store has ended with its block, so this one finds a closed file. open() is not
    // called on it: the store has to be open by itself by the time of the write.
    HistoryStore store(options(), notice());
    store.record_series({"FLOW", "LEVEL"}); // another order: names decide
    // Place 1 now means LEVEL. The point must join the two LEVEL points from before, making three,
    // while FLOW stays at one; had the places been stored instead of the names, it would land in
    // FLOW.
    ASSERT_TRUE(store.write({{1, kStart + 3, 3}}, {}));
    const auto points = store.points("LEVEL", kStart, kStart + 10, 100);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[2], std::make_pair(kStart + 3, 3.0));
    EXPECT_EQ(store.points("FLOW", 0, kStart + 10, 100).size(), 1u);
    EXPECT_EQ(store.first_time("LEVEL"), kStart);
    EXPECT_FALSE(store.first_time("NOTHING"));
    // The name was stored in capitals, so the filter has to ignore case.
    const auto alarms = store.events(0, kStart + 10, "alarm", "level_high", 10);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].state, "active_unacknowledged");
    EXPECT_EQ(store.events(0, kStart + 10, "", "", 10).front().kind, "program"); // newest first
    bool truncated = false;
    // Three points lie in the range and the limit is 2, so the result is cut and the flag must say
    // so.
    EXPECT_EQ(store.points("LEVEL", kStart, kStart + 10, 2, &truncated).size(), 2u);
    EXPECT_TRUE(truncated);
    EXPECT_TRUE(notices().empty());
}

TEST_F(HistoryStoreTest, AWeekSummarisesToMinMaxAndLastPerBucket)
{
    HistoryStore store(options(), notice());
    store.record_series({"LEVEL"});
    // One point every 5 s over a week is 120960 points, two in each 10 s summary.
    fill(store, kStart, kStart + 7 * kDay, 5);
    struct Range {
        double from, to;
        std::size_t buckets;
    };
    // A week a point per pixel, a week in a few buckets, finer than the
    // summaries' 10 s (from the points), and an hour (from the points).
    for (const Range &r : {Range{kStart, kStart + 7 * kDay, 1000}, Range{kStart, kStart + 7 * kDay, 7},
                           Range{kStart, kStart + 7 * kDay, 20000}, Range{kStart + kDay + 3, kStart + kDay + 3603, 1000}}) {
        const auto summary = store.summary("LEVEL", r.from, r.to, r.buckets);
        // The expected folds: a point counts in the bucket where its 10 s
        // summary starts (or where it is, below 10 s a bucket).
        const double width = (r.to - r.from) / static_cast<double>(r.buckets);
        std::vector<SummaryBucket> expected;
        std::vector<bool> used(r.buckets, false);
        expected.resize(r.buckets);
        for (double t = kStart; t < kStart + 7 * kDay; t += 5) {
            // For example, with buckets of 604.8 s the point at kStart + 605 belongs to the
            // summary starting at kStart + 600, and so counts in bucket 0 although its own time
            // lies in bucket 1.
            const double key = width >= HistoryStore::kSummarySeconds ? std::floor(t / 10) * 10 : t;
            // With wide buckets the start is rounded down to 10 s, so that a summary reaching
            // across r.from is counted. Its key can then lie before r.from and give a negative
            // place, which the clamp below turns into bucket 0; the upper limit catches a quotient
            // rounded up to r.buckets.
            if (key < (width >= 10 ? std::floor(r.from / 10) * 10 : r.from) || key >= r.to)
                continue;
            const auto i = static_cast<std::size_t>(
                std::clamp((key - r.from) / width, 0.0, static_cast<double>(r.buckets - 1)));
            const double v = std::fmod(t, kDay);
            SummaryBucket &e = expected[i];
            // Points are visited in order of time, so the latest value seen is the bucket's last.
            // The start stays 0 here because it is not compared below.
            e = used[i] ? SummaryBucket{e.start, std::min(e.min, v), std::max(e.max, v), v} : SummaryBucket{0, v, v, v};
            used[i] = true;
        }
        // Buckets without a point are left out of the summary, not returned as zeros. In the
        // hour's range the points are 5 s apart and the buckets 3.6 s wide, so 720 of the 1000
        // buckets remain.
        std::vector<SummaryBucket> kept;
        for (std::size_t i = 0; i < r.buckets; ++i)
            if (used[i])
                kept.push_back(expected[i]);
        // The sizes must agree before the loop indexes both lists.
        ASSERT_EQ(summary.size(), kept.size()) << r.buckets;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            ASSERT_EQ(summary[i].min, kept[i].min) << r.buckets << " buckets, bucket " << i;
            ASSERT_EQ(summary[i].max, kept[i].max) << r.buckets << " buckets, bucket " << i;
            ASSERT_EQ(summary[i].last, kept[i].last) << r.buckets << " buckets, bucket " << i;
        }
    }
    // A range before the first point and a series nobody recorded both give an empty result, not
    // an error.
    EXPECT_TRUE(store.summary("LEVEL", kStart - 10 * kDay, kStart - kDay, 100).empty());
    EXPECT_TRUE(store.summary("OTHER", kStart, kStart + kDay, 100).empty());
}

TEST_F(HistoryStoreTest, RetentionTakesTheOldestFirstByAgeAndBySize)
{
    HistoryStore::Options o = options(uint64_t(1) << 20);
    // Both limits are set: two days of age and 1 MiB of size. The first half of the test stays
    // under the size so that age alone decides, the second goes past it.
    o.max_age_s = 2 * kDay;
    HistoryStore store(o, notice());
    store.record_series({"LEVEL"});
    fill(store, kStart, kStart + 3 * kDay, 10); // about 26 000 points, well under 1 MiB
    store.enforce_retention(kStart + 3 * kDay);
    // With now at three days and a limit of two, the cut falls at kStart + 1 day. The points are
    // 10 s apart, so the first one kept may lie up to two steps after the cut, but not before it.
    EXPECT_GE(*store.first_time("LEVEL"), kStart + kDay);
    EXPECT_LT(*store.first_time("LEVEL"), kStart + kDay + 20);

    fill(store, kStart + 3 * kDay, kStart + 3.5 * kDay, 0.25); // far past 1 MiB
    // Half a day at four points a second is 172800 points. Writing alone does not keep the file to
    // its bound; the call to enforce_retention() below has to bring it back.
    EXPECT_GT(store.size_bytes(), uint64_t(4) << 20);
    store.enforce_retention(kStart + 3.5 * kDay);
    EXPECT_LE(store.size_bytes(), uint64_t(1) << 20);
    const auto newest = store.points("LEVEL", kStart + 3.5 * kDay - 1, kStart + 4 * kDay, 10);
    // The last second holds points at -1, -0.75, -0.5 and -0.25 s from the end, hence four.
    EXPECT_EQ(newest.size(), 4u); // the newest stay
    // By age alone the points from kStart + 1.5 days on could stay. The size limit has to take all
    // of those up to day three first, and then part of the new ones.
    EXPECT_GT(*store.first_time("LEVEL"), kStart + 3 * kDay);
}

TEST_F(HistoryStoreTest, ADamagedFileIsMovedAsideAndANewOneStarted)
{
    for (const char *content : {"this is not a database, just text that happens to be here\n", ""}) {
        {
            std::ofstream garbage("history.sqlite", std::ios::binary | std::ios::trunc);
            garbage << content;
            if (*content == '\0') { // a database header, then damage
                // The length 16 is given so that the header's closing zero byte is written as
                // well. With the 4080 filler bytes the file is 4096 bytes long.
                garbage << std::string("SQLite format 3\0", 16) << std::string(4080, '\x5a');
            }
        }
        // Each pass counts its own notices, so the check for exactly one holds in the second pass
        // too.
        notices_.clear();
        HistoryStore store(options(), notice());
        ASSERT_TRUE(store.open()) << store.status();
        store.record_series({"LEVEL"});
        EXPECT_TRUE(store.write({{0, kStart, 1}}, {}));
        ASSERT_EQ(notices().size(), 1u);
        EXPECT_NE(notices()[0].find("moved aside to"), std::string::npos) << notices()[0];
        int aside = 0;
        // rfind() with position 0 only matches at the start of the name, so this counts the files
        // with that prefix whatever follows it.
        for (const auto &entry : std::filesystem::directory_iterator("."))
            aside += entry.path().filename().string().rfind("history.sqlite.damaged-", 0) == 0;
        EXPECT_GE(aside, 1);
        // The files put aside and the new database are removed so that the next pass starts
        // without a file and counts only what it caused.
        for (const auto &entry : std::filesystem::directory_iterator("."))
            if (entry.path().filename().string().rfind("history.sqlite.damaged-", 0) == 0)
                std::filesystem::remove(entry.path());
        std::filesystem::remove("history.sqlite");
        std::filesystem::remove("history.sqlite-wal");
        std::filesystem::remove("history.sqlite-shm");
    }
}

TEST_F(HistoryStoreTest, AFileThatCannotBeUsedLeavesRecordingOffWithTheReason)
{
    {
        // Held by another process's exclusive lock: left as it is, not moved aside.
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open("history.sqlite", &other), SQLITE_OK);
        // A second connection in this process plays the other one. Creating a table gives the file
        // content, and BEGIN EXCLUSIVE takes the lock at once and holds it until that connection
        // is closed.
        ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE t(x); BEGIN EXCLUSIVE;", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        HistoryStore store(options(), notice());
        EXPECT_FALSE(store.open());
        EXPECT_EQ(store.status(), "off: database is locked");
        // A store that is off refuses a write with false and answers a query with nothing; neither
        // throws.
        EXPECT_FALSE(store.write({{0, kStart, 1}}, {}));
        EXPECT_TRUE(store.summary("LEVEL", kStart, kStart + 10, 10).empty());
        sqlite3_close(other);
    }
    // The locked database has to go first, as a folder cannot be created under the name of an
    // existing file.
    std::filesystem::remove("history.sqlite");
    std::filesystem::create_directory("history.sqlite"); // a folder where the file should be
    HistoryStore store(options(), notice());
    EXPECT_FALSE(store.open());
    EXPECT_EQ(store.status().rfind("off: ", 0), 0u);
    // Two notices are expected in all, although the first store was also asked to write and to
    // summarise after its failed open().
    ASSERT_EQ(notices().size(), 2u);
    EXPECT_NE(notices()[0].find("recording off"), std::string::npos) << notices()[0];
    EXPECT_TRUE(std::filesystem::is_directory("history.sqlite"));
}

TEST_F(HistoryStoreTest, AFullDiskPausesWithOneNoticeAndResumesOnceThereIsRoom)
{
    HistoryStore::Options o = options();
    o.max_pages = 64; // 256 KiB at 4 KiB pages: met as a full disk
    HistoryStore store(o, notice());
    store.record_series({"LEVEL"});
    double t = kStart;
    int failed = 0;
    // Writing goes on past the first refusal until three batches have failed, to show that
    // repeated failures still give a single notice. The bound of 100 batches ends the loop if the
    // limit is never met.
    for (int batch = 0; batch < 100 && failed < 3; ++batch) {
        std::vector<StoredSample> samples;
        for (int i = 0; i < 1000; ++i, t += 1)
            samples.push_back({0, t, t});
        failed += store.write(samples, {}) ? 0 : 1;
    }
    ASSERT_EQ(failed, 3);
    EXPECT_EQ(store.status().rfind("paused: ", 0), 0u) << store.status();
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_NE(notices()[0].find("recording paused"), std::string::npos) << notices()[0];
    // The time passed as now lies 100 days after the last point, so age alone frees the pages. The
    // next write must then succeed without the store being opened again.
    store.enforce_retention(t + 100 * kDay); // everything is old now: room again
    EXPECT_TRUE(store.write({{0, t, 1}}, {}));
    EXPECT_EQ(store.status(), "recording");
    ASSERT_EQ(notices().size(), 2u);
    EXPECT_EQ(notices()[1], "history: recording resumed");
}

// The recorder keeps a point per change beyond the deadband and one at least
// every 10 s, and writes them on its own thread.
TEST_F(HistoryStoreTest, RecorderKeepsChangesBeyondTheDeadbandAndAPointEveryTenSeconds)
{
    const VariableList list = VariableList::from({{28, "LEVEL", 4, ValueKind::Dint}, {0, "FLAG", 15, ValueKind::Bool}});
    HistoryRecorder::Config config;
    config.store = options();
    // Each entry pairs a variable with its deadband: LEVEL needs a change of more than 5, while
    // any change of FLAG counts.
    config.record = {{list.find("LEVEL"), 5}, {list.find("FLAG"), 0}};
    HistoryRecorder recorder(config, nullptr, notice());
    // Recent times: the recorder's retention (30 days) would take older ones.
    const double kStart = std::floor(static_cast<double>(std::time(nullptr)) / 10) * 10 - 3600;
    ValueSnapshot snapshot;
    snapshot.layout_version = 1;
    // Values are matched to variables by their place in the layout, so FLAG comes first in both
    // lists, although the steps below name the level first.
    snapshot.layout = {list.find("FLAG"), list.find("LEVEL")};
    snapshot.values = {Value(false), Value(int64_t(0))};
    struct Step {
        double t;
        int64_t level;
        bool flag;
    };
    // LEVEL: 104 is within 5 of the kept 100; 106 and then 100 each differ by 6 from the point
    // kept before and are kept; 101 is too close at 11.5 and 12, only 9 s after the last point,
    // and is kept at 25 because 10 s have passed. FLAG is kept at its changes at 2 and 12, left
    // out at 11.5 (9.5 s after the last), and kept at 25 for its age.
    for (const Step &s : std::vector<Step>{{0, 100, false}, {1, 104, false}, {2, 106, true}, {3, 100, true},
                                           {11.5, 101, true}, {12, 101, false}, {25, 101, false}}) {
        snapshot.host_time = kStart + s.t;
        snapshot.values = {Value(s.flag), Value(s.level)};
        recorder.observe(snapshot);
    }
    recorder.add_event({kStart + 3, "program", "stop", "stopped", 0, "terminal"});
    // The recorder writes on its own thread, so the queries below need this wait to see all points
    // and the event.
    recorder.flush();
    ASSERT_NE(recorder.store(), nullptr);
    std::vector<double> level_times, flag_times;
    for (const auto &[t, v] : recorder.store()->points("LEVEL", kStart, kStart + 100, 100))
        level_times.push_back(t - kStart);
    for (const auto &[t, v] : recorder.store()->points("FLAG", kStart, kStart + 100, 100))
        flag_times.push_back(t - kStart);
    EXPECT_EQ(level_times, (std::vector<double>{0, 2, 3, 25}));
    EXPECT_EQ(flag_times, (std::vector<double>{0, 2, 12, 25}));
    EXPECT_EQ(recorder.store()->events(0, kStart + 100, "program", "", 10).size(), 1u);
    // Four points of each variable; the event is not counted among them.
    EXPECT_EQ(recorder.status()["points_written"], 8);
}

} // namespace
