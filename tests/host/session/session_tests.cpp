// SPDX-License-Identifier: Apache-2.0
// session_tests.cpp - the session core in-process over the simulated
// module: value stream, watch set and forces, history, statistics, retain
// status, the ordered stop and the refusal of bad input.
#include "session_fixture.h"

#include "host/session/module_log.h"
#include "host/session/retain_probe.h"

#include <filesystem>
#include <fstream>
#include <thread>

using namespace plc_host;

namespace {

// Renders a layout as text, in layout order, with a star after each forced name, so a whole layout
// compares as one list such as {"HIGH_REQUEST*", "LEVEL"}. It relies on forced running parallel to
// layout, index for index.
std::vector<std::string> names_of(const ValueSnapshot &s)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < s.layout.size(); ++i)
        names.push_back(s.layout[i]->name + (s.forced[i] ? "*" : ""));
    return names;
}

// Gives -1 both when the variable is not in the snapshot and when its value is not an integer.
// Tests built on it must therefore force values other than -1, as they do with 1234 or 100, 200
// and 300.
int64_t integer_of(const ValueSnapshot &s, const Variable &v)
{
    const Value *value = s.find(v.index);
    return value && std::holds_alternative<int64_t>(*value) ? std::get<int64_t>(*value) : -1;
}

} // namespace

// A front end that never reads keeps only its newest entries; the reader
// goes on delivering every buffer to a front end that does read.
TEST_F(SessionOverSim, SlowSubscriberMissesTheOldestAndNeverHoldsTheReader)
{
    Session &session = make();
    lease().watch(var("LEVEL"));
    // Both subscriptions are made before the start so that they count from buffer 1. The first has
    // room for far more than the 30 buffers; the second can hold only two.
    const auto paced = session.subscribe(1000);
    const auto idle = session.subscribe(2);
    session.start();
    constexpr uint64_t kBuffers = 30;
    for (uint64_t expected = 1; expected <= kBuffers; ++expected) {
        const auto snapshot = next_buffer(*paced);
        ASSERT_TRUE(snapshot) << "buffer " << expected;
        // Sequences start at 1 and rise by one per buffer, so an equal count here means that the
        // paced front end saw no gap.
        EXPECT_EQ(snapshot->sequence, expected);
    }
    // The paced subscription may get the last buffer before the idle one.
    ASSERT_TRUE(reader_handed_back_every_buffer());
    EXPECT_EQ(paced->missed(), 0u);
    // 30 buffers went into a queue of two that nobody read: 28 pushed out, and numbers 29 and 30
    // left, handed out oldest first below.
    EXPECT_EQ(idle->missed(), kBuffers - 2);
    const auto second_newest = idle->next(0ms);
    const auto newest = idle->next(0ms);
    ASSERT_TRUE(second_newest && newest);
    EXPECT_EQ(second_newest->sequence, kBuffers - 1);
    EXPECT_EQ(newest->sequence, kBuffers);
    // A null result means either an empty queue or a stopped one; only stopped() tells the two
    // apart.
    EXPECT_EQ(idle->next(0ms), nullptr);
    EXPECT_FALSE(idle->stopped()) << "empty, not stopped";
    EXPECT_EQ(session.latest()->sequence, kBuffers);
}

// Each change shows in the first buffer decoded after it, with the layout
// the module packed: the union of watched and forced variables.
TEST_F(SessionOverSim, WatchForceUnwatchReleaseShapeTheLayout)
{
    Session &session = make();
    const auto values = session.subscribe(1000);
    session.start();
    const Variable &level = var("LEVEL");
    const Variable &request = var("HIGH_REQUEST");
    // The steps build on each other, so their order matters: each expected layout is the sum of
    // the changes up to that row. HIGH_REQUEST comes before LEVEL although LEVEL was asked for
    // first, so the layout does not follow the order of the requests. Unwatching the forced LEVEL
    // leaves the same names, yet it must still raise the layout version, as the loop below waits
    // for that.
    const struct {
        const char *what;
        std::function<void()> change;
        std::vector<std::string> layout;
    } steps[] = {
        {"watch LEVEL", [&] { lease().watch(level); }, {"LEVEL"}},
        {"force HIGH_REQUEST", [&] { force(request, "TRUE"); },
         {"HIGH_REQUEST*", "LEVEL"}},
        {"force LEVEL", [&] { force(level, "1234"); },
         {"HIGH_REQUEST*", "LEVEL*"}},
        {"unwatch forced LEVEL", [&] { lease().unwatch(level); }, {"HIGH_REQUEST*", "LEVEL*"}},
        {"release HIGH_REQUEST", [&] { session.release(request, "test"); }, {"LEVEL*"}},
        {"release all", [&] { session.release_all("test"); }, {}},
        {"watch LEVEL again", [&] { lease().watch(level); }, {"LEVEL"}},
    };
    // Buffers arrive even with nothing watched or forced; this one supplies the version that the
    // first step has to exceed.
    const auto first = next_buffer(*values);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->layout.empty());
    uint64_t version = first->layout_version;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Buffers packed before the change may still be in the queue. Waiting for a higher version
        // skips them, where taking simply the next buffer could compare against the old layout.
        const auto applied = buffer_where(*values, [&](const ValueSnapshot &s) { return s.layout_version > version; });
        ASSERT_TRUE(applied);
        version = applied->layout_version;
        EXPECT_EQ(names_of(*applied), step.layout);
        EXPECT_EQ(applied->values.size(), applied->layout.size());
        // Asks the session rather than the step, so the value is checked for as long as the force
        // holds: from "force LEVEL" until "release all", including the step that unwatches LEVEL.
        if (session.is_forced(level.index)) {
            EXPECT_EQ(integer_of(*applied, level), 1234);
        }
        // The lookup is asserted before it is dereferenced, since find gives null for a variable
        // outside the layout.
        if (session.is_forced(request.index)) {
            ASSERT_NE(applied->find(request.index), nullptr);
            EXPECT_EQ(*applied->find(request.index), Value(true));
        }
    }
    // State after the last step: LEVEL is watched again but its force went with "release all", and
    // HIGH_REQUEST was only ever forced, which does not count as watching.
    EXPECT_TRUE(session.is_watched(level.index));
    EXPECT_FALSE(session.is_forced(level.index));
    EXPECT_FALSE(session.is_watched(request.index));
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(notices().empty()) << notices().front();
}

// Forces serve as a controlled source of changes here: each one makes LEVEL move at a known
// buffer, whose tick the history must then repeat.
TEST_F(SessionOverSim, HistoryHoldsTheChangesAndStaysReadableWhenUnwatched)
{
    Session &session = make();
    const Variable &level = var("LEVEL");
    EXPECT_THROW(session.history(level, 0), std::invalid_argument) << "never watched";
    lease().watch(level);
    const auto values = session.subscribe(1000);
    session.start();
    std::vector<uint32_t> change_ticks;
    for (const int64_t forced : {100, 200, 300}) {
        force(level, std::to_string(forced));
        const auto first = buffer_where(*values, [&](const ValueSnapshot &s) { return integer_of(s, level) == forced; });
        ASSERT_TRUE(first);
        // The tick of the first buffer showing the new value, which is the one its history point
        // must carry. Later buffers with the same value have higher ticks.
        change_ticks.push_back(first->tick);
        ASSERT_TRUE(next_buffer(*values)); // the same value again keeps no point
    }
    // The first value and every change: one point each, in order, with the
    // tick of the buffer that brought it.
    const auto history = session.history(level, 0);
    ASSERT_EQ(history.size(), 4u);
    // Starts at 1 because point 0 is the value from before the first force, which this test does
    // not fix. Point 1 is then 100 with change_ticks[0], point 2 is 200 with change_ticks[1], and
    // so on.
    for (std::size_t i = 1; i < history.size(); ++i) {
        EXPECT_EQ(history[i].value, 100.0 * static_cast<double>(i));
        EXPECT_EQ(history[i].tick, change_ticks[i - 1]);
        EXPECT_GE(history[i].host_time, history[i - 1].host_time);
    }
    // The given tick itself is excluded: asking from the tick of 100 returns only the points for
    // 200 and 300.
    const auto tail = session.history(level, change_ticks[0]);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail.front().tick, change_ticks[1]);

    // Unwatched and released: no new points, the history stays readable.
    session.release_all("test");
    // Both the release and the unwatch are needed, as either a force or a watch alone keeps LEVEL
    // in the layout.
    lease().unwatch(level);
    ASSERT_TRUE(buffer_where(*values, [](const ValueSnapshot &s) { return s.layout.empty(); }));
    // Counted only after a buffer with an empty layout has come through. Until then buffers that
    // still carry LEVEL could add points, for instance when the release changes its value, so the
    // count is read here and not assumed to be 4.
    const std::size_t kept = session.history(level, 0).size();
    ASSERT_TRUE(next_buffer(*values));
    EXPECT_EQ(session.history(level, 0).size(), kept);
    EXPECT_THROW(session.history(var("HIGH_REQUEST"), 0), std::invalid_argument);
}

TEST_F(SessionOverSim, StatsCountBuffersIntervalsAndTheSessionsFacts)
{
    SessionConfig c = config();
    c.plc_id = "0A1B";
    Session &session = make(std::move(c));
    lease().watch(var("LEVEL"));
    const auto values = session.subscribe(1000);
    session.set_realtime_description("SCHED_FIFO 40");
    session.start();
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(next_buffer(*values));
    const StatsSnapshot stats = session.stats();
    EXPECT_EQ(stats.buffers, 12u);
    // An interval lies between two buffers, so 12 buffers make 11.
    EXPECT_EQ(stats.intervals, 11u);
    // Only a lower bound: the buffers received prove at least that many cycles, not that no
    // further one has run.
    EXPECT_GE(stats.cycles, 12u);
    EXPECT_EQ(stats.base_period_ms, 20.0);
    EXPECT_EQ(stats.histogram_bucket_ms, 2.0);
    // Each interval must land in exactly one bucket. One that fell outside the histogram, or was
    // counted twice, would make the sum differ from 11.
    uint64_t counted = 0;
    for (const uint64_t n : stats.histogram)
        counted += n;
    EXPECT_EQ(counted, stats.intervals);
    EXPECT_LE(stats.interval_min_ms, stats.interval_mean_ms);
    EXPECT_LE(stats.interval_mean_ms, stats.interval_max_ms);
    EXPECT_EQ(stats.retain, RetainStatus::ColdStart);
    EXPECT_EQ(stats.plc_id, std::optional<std::string>("0A1B"));
    EXPECT_EQ(stats.realtime, "SCHED_FIFO 40");
    // rfind with position 0 can match only at the start, so this tests the prefix of the line.
    EXPECT_EQ(format_stats_line(stats).rfind("stats: ", 0), 0u);
}

// Front ends blocked on values, and one waiting for the end, all return
// once the stop has run in order; the final cycle has saved the retain file.
TEST_F(SessionOverSim, StopReleasesWaitingFrontEndsAndSavesTheRetainFile)
{
    Session &session = make();
    lease().watch(var("LEVEL"));
    const auto values = session.subscribe(1000);
    session.start();
    ASSERT_TRUE(next_buffer(*values));
    std::vector<std::shared_ptr<Subscription>> waiting{session.subscribe(1), session.subscribe(8)};
    std::vector<std::thread> front_ends;
    // Atomic because three threads raise it: one for each of the two subscriptions and one for
    // wait_stopped.
    std::atomic<int> released{0};
    for (auto &subscription : waiting)
        front_ends.emplace_back([&, subscription] {
            // Reads until next returns null. If that came from the 30 s running out rather than
            // from the stop, stopped() would be false, the thread would not count itself, and the
            // total below would miss 3.
            while (subscription->next(30s)) {
            }
            if (subscription->stopped())
                ++released;
        });
    front_ends.emplace_back([&] {
        session.wait_stopped();
        ++released;
    });
    EXPECT_TRUE(session.running());
    // Called while the other threads may be blocked. The joins come after it, because wait_stopped
    // returns only once the session has stopped.
    session.stop();
    for (auto &t : front_ends)
        t.join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_FALSE(session.running());
    EXPECT_FALSE(session.python_left_behind());
    EXPECT_TRUE(values->stopped());
    EXPECT_TRUE(session.subscribe(4)->stopped()) << "a subscription after the stop reports it at once";
    session.stop(); // a second stop returns at once
    EXPECT_TRUE(retain_file_valid(kRetainPrimary, {}));
}

// Run after run in one directory, as the terminal reports it.
TEST_F(SessionOverSim, RetainStatusFollowsTheFilesOfTheRunBefore)
{
    // The order of the rows matters, since each run saves the file that the next one finds. The
    // cold run ignores what is there but saves at its stop, so the second run restores it. The
    // third brings an id that this file was not saved with and falls back to defaults, then saves
    // under 0A1B. The fourth gives the same id in lower case and is accepted, so the case of the
    // digits does not count.
    const struct {
        bool cold;
        std::optional<std::string> id;
        RetainStatus expected;
    } runs[] = {
        {true, std::nullopt, RetainStatus::ColdStart},
        {false, std::nullopt, RetainStatus::Primary},
        {false, "0A1B", RetainStatus::Defaults},
        {false, "0a1b", RetainStatus::Primary},
    };
    // Taken before any run. The check after each stop compares the address, not the text, so a
    // copy with equal contents would not pass.
    const char *const id_before = PLC_ID;
    for (const auto &run : runs) {
        SessionConfig c = config();
        c.cold = run.cold;
        c.plc_id = run.id;
        Session &session = make(std::move(c));
        session.start();
        EXPECT_EQ(session.retain_status(), run.expected) << retain_status_text(run.expected);
        session.stop();
        EXPECT_EQ(PLC_ID, id_before) << "the module's PLC_ID pointer is put back at stop";
    }
}

// The wrapper decides what the session sees: it must call the function it is given and pass on the
// result, where 0 means started.
TEST_F(SessionOverSim, WrapStartRunsAroundTheStartAndItsFailureStopsTheSession)
{
    SessionConfig c = config();
    int wrapped = 0;
    c.wrap_start = [&](const std::function<int()> &call_start) {
        ++wrapped;
        return call_start();
    };
    make(std::move(c)).start();
    EXPECT_EQ(wrapped, 1);
    EXPECT_TRUE(session_->running());
    session_->stop();

    SessionConfig refused = config();
    // Does not call the module's start at all; returning nonzero is enough for the session to
    // treat the start as failed.
    refused.wrap_start = [](const std::function<int()> &) { return 1; };
    Session &failing = make(std::move(refused));
    try {
        failing.start();
        FAIL() << "start succeeded";
    } catch (const HostError &e) {
        EXPECT_EQ(e.kind(), ErrorKind::Refused);
        EXPECT_NE(std::string(e.what()).find("startPLC failed"), std::string::npos);
    }
    EXPECT_FALSE(failing.running());
    // A failed start leaves the session in its stopped state, so a front end that subscribes
    // afterwards is told so and does not wait for values that will not come.
    EXPECT_TRUE(failing.subscribe(1)->stopped());
}

TEST_F(SessionOverSim, BadInputIsRefusedWithTheTerminalsMessages)
{
    // A plain file where a directory is needed: "a_file/run" cannot be created beneath it.
    std::ofstream("a_file") << "x";
    const struct {
        const char *what;
        std::function<void(SessionConfig &)> edit;
        ErrorKind kind;
        const char *message;
    } configs[] = {
        {"odd PLC_ID", [](SessionConfig &c) { c.plc_id = "0A1"; }, ErrorKind::BadInput, "pairs of hexadecimal digits"},
        {"missing list", [](SessionConfig &c) { c.vars_path = "missing.csv"; }, ErrorKind::BadInput,
         "cannot read the variable list missing.csv"},
        {"missing module",
         [](SessionConfig &c) {
             // The linked module is removed so that the session has to go by the path.
             c.linked_module.reset();
             c.module_path = "/nonexistent/libplc_module.so";
         },
         ErrorKind::ModuleUnusable, "cannot load the module /nonexistent/libplc_module.so"},
        {"retain directory under a file", [](SessionConfig &c) { c.retain_dir = "a_file/run"; }, ErrorKind::BadInput,
         "cannot work in the directory a_file/run"},
    };
    // Each row spoils one setting of an otherwise good configuration. Creation and start are both
    // inside the try, so the refusal may come from either.
    for (const auto &bad : configs) {
        SCOPED_TRACE(bad.what);
        SessionConfig c = config();
        bad.edit(c);
        try {
            make(std::move(c)).start();
            FAIL() << "accepted";
        } catch (const HostError &e) {
            EXPECT_EQ(e.kind(), bad.kind);
            EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
        }
        // A run saves this file when it stops, so its absence shows that the refusal came before
        // the program ran.
        EXPECT_FALSE(std::filesystem::exists(kRetainPrimary)) << "nothing ran";
    }

    // This session is not started: looking names up and parsing values need only the variable
    // list.
    Session &session = make();
    // The first row fails in lookup, the others in parse_value. The messages are matched as
    // fragments. 70000 is a well-formed number but exceeds 65535, the largest UINT, so it gets a
    // range message instead of "is not a value".
    const struct {
        const char *name;
        const char *value; // nullptr: lookup only
        const char *message;
    } names[] = {
        {"NO_SUCH_CELL", nullptr, "unknown variable 'NO_SUCH_CELL'"},
        {"LEVEL", "12abc", "cannot force LEVEL (DINT): '12abc' is not a DINT value"},
        {"HIGH_REQUEST", "maybe", "cannot force HIGH_REQUEST (BOOL): 'maybe' is not a BOOL value"},
        {"LEVEL_OUT", "70000", "out of range for UINT"},
        {"STEP_TIMER.PT", "fast", "not a duration"},
    };
    for (const auto &bad : names) {
        SCOPED_TRACE(bad.name);
        try {
            const Variable &v = session.lookup(bad.name);
            session.parse_value(v, bad.value ? bad.value : "");
            FAIL() << "accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
        }
    }
    // A variable can also be named by "#" and its number.
    EXPECT_EQ(session.lookup("#28").name, "LEVEL");
    EXPECT_THROW(session.subscribe(0), std::invalid_argument);
    EXPECT_THROW(session.log_since(4, 0, 1), std::invalid_argument);

    // An empty path means running without a list, which is allowed, unlike a path that cannot be
    // read. Only resolving a name then fails.
    SessionConfig no_list = config();
    no_list.vars_path.clear();
    try {
        make(std::move(no_list)).lookup("LEVEL");
        FAIL() << "found without a list";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "cannot resolve 'LEVEL': no variable list is loaded (use --vars PATH)");
    }
}

TEST_F(SessionOverSim, LogSinceReadsTheModulesMessagesByLevel)
{
    Session &session = make();
    session.start();
    const uint32_t count = session.log_count(1);
    ASSERT_GE(count, 1u) << "a cold start logs that defaults are used";
    const auto all = session.log_since(1, 0, 1000);
    ASSERT_EQ(all.size(), count);
    EXPECT_TRUE(all.back().held);
    EXPECT_EQ(all.back().level, 1u);
    // Indexes count from 0, so the newest of count messages has index count - 1.
    EXPECT_EQ(all.back().index, count - 1);
    EXPECT_EQ(all.back().text, kRetainInvalidMessage);
    // The second argument is the first index to return, itself included, unlike the tick given to
    // history. The third is an upper limit: up to five are asked for but only one is left, and a
    // limit of 0 returns nothing.
    EXPECT_EQ(session.log_since(1, count - 1, 5).size(), 1u);
    EXPECT_TRUE(session.log_since(1, count, 5).empty());
    EXPECT_EQ(session.log_since(1, 0, 0).size(), 0u);
}
