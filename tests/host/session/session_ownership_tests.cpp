// SPDX-License-Identifier: Apache-2.0
// session_ownership_tests.cpp - leases, change sets, forces and their
// owners over the simulated module: the union of watch sets, write against
// force, sets applied whole, refusals, releases, run id, front-end figures.
#include "session_fixture.h"

#include "host/session/audit_trail.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace plc_host;

namespace {

// Gives -1 both when the variable is not in the snapshot and when its value is not an integer. The
// tests wait for positive values, so buffers packed before a watch took effect simply do not
// match.
int64_t integer_of(const ValueSnapshot &s, const Variable &v)
{
    const Value *value = s.find(v.index);
    return value && std::holds_alternative<int64_t>(*value) ? std::get<int64_t>(*value) : -1;
}

// One line of text per force, in the order session.forces() gives them, so the comparisons below
// also check that order.
std::vector<std::string> forced_names(const Session &session)
{
    std::vector<std::string> names;
    for (const ForceRecord &r : session.forces())
        names.push_back(r.name + "=" + r.value + " by " + r.owner);
    return names;
}

} // namespace

class Ownership : public SessionOverSim {
protected:
    // The program's step timer follows the wall clock: a buffer a tenth of
    // a second later, so the ramp takes one step per buffer.
    SnapshotPtr ramp_buffer(Subscription &from)
    {
        // The clock has to move before the cycle fires, because the cycle reads it; without this
        // step the ramp would stand still however many cycles ran.
        sim_clock_set_ns(sim_clock_now_ns() + 100'000'000);
        return next_buffer(from);
    }
    // Gives up after 80 buffers, which is 8 s of simulated time. A missing buffer ends the search
    // at once with nullptr, so a caller's ASSERT_TRUE catches both cases.
    SnapshotPtr ramp_until(Subscription &from, const std::function<bool(const ValueSnapshot &)> &condition)
    {
        for (int i = 0; i < 80; ++i) {
            auto snapshot = ramp_buffer(from);
            if (!snapshot || condition(*snapshot))
                return snapshot;
        }
        return nullptr;
    }
};

TEST_F(Ownership, AnUnwatchOfOneLeaveNeverTakesAnothersWatch)
{
    Session &session = make();
    const Variable &level = var("LEVEL");
    const Variable &out = var("LEVEL_OUT");
    // The second argument bounds the lease to two watched variables. The repeated watch of LEVEL
    // takes no place, so LEVEL_OUT still fits and HIGH_REQUEST is the first to be refused.
    auto web = session.open_lease("web 127.0.0.1", 2);
    auto modbus = session.open_lease("modbus 127.0.0.1:1");
    const auto values = session.subscribe(1000);
    session.start();
    web->watch(level);
    web->watch(level); // again: counts nothing
    web->watch(out);
    EXPECT_THROW(web->watch(var("HIGH_REQUEST")), std::length_error);
    modbus->watch(level);
    EXPECT_EQ(web->watched(), (std::vector<uint32_t>{out.index, level.index}));

    // One unwatch ends the watch although LEVEL was watched twice: a lease holds a set, not a
    // count. What remains in the session is the other lease's watch.
    web->unwatch(level);
    EXPECT_TRUE(session.is_watched(level.index)) << "modbus still watches it";
    EXPECT_FALSE(web->watches(level.index));
    // A change of the watch set shows in a later buffer, not necessarily the next one, so each
    // stage waits for a buffer with the expected layout.
    ASSERT_TRUE(buffer_where(*values, [&](const ValueSnapshot &s) { return s.find(out.index) && s.find(level.index); }));
    web.reset();
    EXPECT_FALSE(session.is_watched(out.index)) << "the ended lease took its watches along";
    ASSERT_TRUE(buffer_where(*values, [&](const ValueSnapshot &s) { return !s.find(out.index) && s.find(level.index); }));
    modbus.reset();
    // With the last lease gone, buffers still arrive but carry no variables.
    ASSERT_TRUE(buffer_where(*values, [](const ValueSnapshot &s) { return s.layout.empty(); }));
}

// With HIGH_REQUEST forced the ramp runs to 50000: a write of LEVEL is one
// step of it, a force stops it where it was put.
TEST_F(Ownership, AWriteGoesInOnceAForceHolds)
{
    const struct {
        ChangeKind kind;
        bool ramp_goes_on;
    } cases[] = {{ChangeKind::Write, true}, {ChangeKind::Force, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind == ChangeKind::Write ? "write" : "force");
        // A new session for each kind, so the second pass starts without the first pass's forces.
        // The variable is looked up and the lease opened again because make() ends the session and
        // lease before it.
        Session &session = make();
        const Variable &level = var("LEVEL");
        lease().watch(level);
        const auto values = session.subscribe(1000);
        session.start();
        change(ChangeKind::Force, {{"HIGH_REQUEST", "TRUE"}});
        // Waiting for 30000 makes sure the ramp is already running when LEVEL is changed, so that
        // a value standing still afterwards is due to the force.
        ASSERT_TRUE(ramp_until(*values, [&](const ValueSnapshot &s) { return integer_of(s, level) >= 30000; }));
        change(c.kind, {{"LEVEL", "40000"}});
        ASSERT_TRUE(ramp_until(*values, [&](const ValueSnapshot &s) { return integer_of(s, level) == 40000; }));
        SnapshotPtr last;
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(last = ramp_buffer(*values));
        if (c.ramp_goes_on) {
            EXPECT_GT(integer_of(*last, level), 40000);
            // The write leaves no record among the forces; only a force of LEVEL adds one.
            EXPECT_EQ(forced_names(session), (std::vector<std::string>{"HIGH_REQUEST=TRUE by test"}));
        } else {
            EXPECT_EQ(integer_of(*last, level), 40000);
            EXPECT_EQ(forced_names(session),
                      (std::vector<std::string>{"HIGH_REQUEST=TRUE by test", "LEVEL=40000 by test"}));
        }
    }
}

// Four values changed together are never seen half changed.
TEST_F(Ownership, ASetReachesTheProgramWhole)
{
    Session &session = make();
    const std::vector<std::string> names = {"HIGH_LEVEL", "LOW_LEVEL", "RISE_STEP_PRESET", "FALL_STEP_PRESET"};
    for (const std::string &name : names)
        lease().watch(var(name.c_str()));
    const auto values = session.subscribe(1000);
    session.start();
    for (int round = 1; round <= 20; ++round) {
        std::vector<std::pair<std::string, std::string>> set;
        // Round 3 sets 30, 31, 32 and 33 where round 2 had 20 to 23. No value repeats between
        // rounds, so one left over from the round before cannot pass for a new one.
        for (std::size_t i = 0; i < names.size(); ++i)
            set.emplace_back(names[i], std::to_string(round * 10 + static_cast<int>(i)));
        change(ChangeKind::Force, set);
        // The search looks only at the first variable. The others must have their new values in
        // that same buffer; a set spread over two cycles would show, say, 30 next to 21.
        const auto seen = buffer_where(*values, [&](const ValueSnapshot &s) {
            return integer_of(s, var(names[0].c_str())) == round * 10;
        });
        ASSERT_TRUE(seen) << "round " << round;
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(integer_of(*seen, var(names[i].c_str())), round * 10 + static_cast<int>(i)) << names[i];
    }
}

TEST_F(Ownership, ABadSetIsRefusedWholeWithTheFirstReason)
{
    Session &session = make();
    // This force stands before every case. It gives the last one something to collide with, and it
    // must be the only force left after each refusal.
    change(ChangeKind::Force, {{"HIGH_REQUEST", "TRUE"}});
    const struct {
        ChangeKind kind;
        std::vector<std::pair<std::string, std::string>> set;
        const char *reason;
    } cases[] = {
        {ChangeKind::Force, {{"LEVEL", "1"}, {"NO_SUCH_CELL", "1"}, {"LEVEL_OUT", "x"}}, "unknown variable 'NO_SUCH_CELL'"},
        {ChangeKind::Write, {{"LEVEL", "1"}, {"LEVEL_OUT", "70000"}}, "out of range for UINT"},
        {ChangeKind::Force, {{"LEVEL", "1"}, {"level", "2"}}, "LEVEL is given twice in one set"},
        {ChangeKind::Write, {{"LEVEL", "1"}, {"HIGH_REQUEST", "FALSE"}},
         "cannot write HIGH_REQUEST: it is forced by test (release it first)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        try {
            // The refusal may come from parsing the texts or from applying the set; both report it
            // as std::invalid_argument.
            change(c.kind, c.set);
            FAIL() << "accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()).find(c.reason) != std::string::npos, true) << e.what();
        }
        EXPECT_EQ(forced_names(session), (std::vector<std::string>{"HIGH_REQUEST=TRUE by test"}));
    }
    const Variable &level = var("LEVEL");
    const struct {
        std::vector<Change> set;
        const char *reason;
    } raw[] = {
        {{{nullptr, {0, 0, 0, 0}}}, "names no variable"},
        {{{&level, {1, 2}}}, "of 2 bytes is not a DINT"},
    };
    for (const auto &c : raw)
        try {
            session.apply(ChangeKind::Force, c.set, "test");
            FAIL() << c.reason;
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    // An empty set is accepted and changes nothing, so the one force from the start remains.
    session.apply(ChangeKind::Force, {}, "test"); // nothing to do
    EXPECT_EQ(session.forces().size(), 1u);
}

TEST_F(Ownership, AReleaseFromAnyOwnerSaysWhoseForceItWas)
{
    Session &session = make();
    session.apply(ChangeKind::Force, session.parse_changes({{"LEVEL", "1234"}, {"HIGH_REQUEST", "TRUE"}}),
                  "modbus 127.0.0.1:40312");
    session.apply(ChangeKind::Force, session.parse_changes({{"LOW_REQUEST", "1"}}), "terminal");
    const auto records = session.forces();
    ASSERT_EQ(records.size(), 3u);
    // The time is in seconds since 1970; a count from the start of the machine or a zero would
    // fall far below this.
    EXPECT_GT(records[0].since, 1e9);
    // The one who releases is not the owner. The returned record names the owner and value of the
    // force that ended, and a second release finds nothing to return.
    const auto released = session.release(var("LEVEL"), "web 127.0.0.1");
    ASSERT_TRUE(released);
    EXPECT_EQ(released->owner, "modbus 127.0.0.1:40312");
    EXPECT_EQ(released->value, "1234");
    EXPECT_FALSE(session.release(var("LEVEL"), "web 127.0.0.1")) << "not forced any more";
    // release_all() is not limited to the caller's own forces: it ends the terminal's LOW_REQUEST
    // and the HIGH_REQUEST that the other owner still held.
    EXPECT_EQ(session.release_all("terminal").size(), 2u);
    EXPECT_TRUE(session.forces().empty());
    EXPECT_TRUE(session.release_all("terminal").empty());
}

TEST_F(Ownership, RunIdAndFrontEndFigures)
{
    Session &first = make();
    EXPECT_EQ(first.run_id(), "");
    first.add_status_source("modbus", [] { return nlohmann::json{{"clients", 2}}.dump(); });
    // A source that throws must not make stats() fail. Its entry stays in the list and carries the
    // exception's text as error.
    first.add_status_source("broken", []() -> std::string { throw std::runtime_error("gone"); });
    first.add_status_source("modbus", [] { return nlohmann::json{{"clients", 3}}.dump(); }); // replaces
    first.start();
    const std::string id = first.run_id();
    EXPECT_EQ(id.size(), 16u);
    const auto figures = first.stats().front_ends;
    // Three calls leave two entries: the second "modbus" takes over the place of the first, so it
    // still comes before "broken".
    ASSERT_EQ(figures.size(), 2u);
    EXPECT_EQ(figures[0].first, "modbus");
    EXPECT_EQ(nlohmann::json::parse(figures[0].second)["clients"], 3);
    EXPECT_EQ(nlohmann::json::parse(figures[1].second)["error"], "gone");
    first.stop();
    // make() destroys the first session, so its reference is not used from here on; the id was
    // copied into a string before.
    Session &second = make();
    second.start();
    EXPECT_NE(second.run_id(), id);
}

namespace {

// Reads one JSON object per line. A line written only in part makes the parser throw, which fails
// the test.
std::vector<nlohmann::json> audit_lines(const std::string &path)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

} // namespace

// Changes before the start wait for the retain directory; every write,
// force and release is one line, a release with whose force it ended.
TEST_F(Ownership, TheAuditTrailHasEveryChangeWithItsOwner)
{
    SessionConfig c = config();
    c.retain_dir = "run";
    Session &session = make(std::move(c));
    // There is no trail file yet at this point, so the entry must be held back and still come
    // first in the file.
    change(ChangeKind::Force, {{"HIGH_REQUEST", "TRUE"}});
    session.start();
    // One set of two changes gives two lines with the same owner. The 0 for LOW_REQUEST is
    // recorded as FALSE, the value as understood and not the text as typed.
    session.apply(ChangeKind::Write, session.parse_changes({{"LEVEL", "40000"}, {"LOW_REQUEST", "0"}}), "web 127.0.0.1");
    // A refused set must leave no line, which the count of four below confirms.
    EXPECT_THROW(change(ChangeKind::Write, {{"NO_SUCH_CELL", "1"}}), std::invalid_argument);
    session.release(var("HIGH_REQUEST"), "modbus 127.0.0.1:40312");
    const std::vector<std::vector<std::string>> expected = {
        {"test", "force", "HIGH_REQUEST", "TRUE", ""},
        {"web 127.0.0.1", "write", "LEVEL", "40000", ""},
        {"web 127.0.0.1", "write", "LOW_REQUEST", "FALSE", ""},
        {"modbus 127.0.0.1:40312", "release", "HIGH_REQUEST", "TRUE", "test"},
    };
    // The trail is written apart from the calls that change values, so the file is complete only
    // after this wait.
    ASSERT_TRUE(session.wait_audit_written(std::chrono::seconds(60)));
    const auto lines = audit_lines("audit.jsonl"); // the retain directory is the working directory now
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto &line = lines[i];
        // Only some lines need to hold forced_by; the empty default lets all of them be compared
        // in one form.
        EXPECT_EQ((std::vector<std::string>{line["owner"], line["action"], line["name"], line["value"],
                                            line.value("forced_by", "")}),
                  expected[i]);
        EXPECT_GT(line["time"].get<double>(), 1e9);
    }
    EXPECT_EQ(session.stats().audit_failures, 0u);
}

TEST_F(Ownership, AnAuditTrailThatCannotBeWrittenStopsNoChange)
{
    std::filesystem::create_directory("audit.jsonl"); // in the way of the file
    Session &session = make();
    const auto values = session.subscribe(1000);
    lease().watch(var("LEVEL"));
    session.start();
    change(ChangeKind::Force, {{"LEVEL", "1234"}});
    // Forcing a variable that is already forced replaces its value. It also gives the trail a
    // second failure, which is counted but not reported again.
    change(ChangeKind::Force, {{"LEVEL", "1235"}});
    ASSERT_TRUE(buffer_where(*values, [&](const ValueSnapshot &s) { return integer_of(s, var("LEVEL")) == 1235; }));
    ASSERT_TRUE(session.wait_audit_written(std::chrono::seconds(60)));
    const StatsSnapshot stats = session.stats();
    EXPECT_EQ(stats.audit_failures, 2u);
    EXPECT_NE(stats.audit_error.find("audit.jsonl"), std::string::npos) << stats.audit_error;
    const auto said = notices();
    EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const std::string &m) { return m.starts_with("audit trail: "); }),
              1) << "reported once";
}

// Lines are added until 100 of them have gone in with the older file present. The two counts must
// then match the two files exactly, so that no line is lost or written twice at the change.
TEST(AuditTrail, RotatesAtItsBoundToOneOlderFile)
{
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.enter());
    AuditTrail trail(nullptr);
    trail.open(scratch.path().string());
    const AuditEntry entry{"modbus 127.0.0.1:40312", "force", "LEVEL", std::string(200, '7'), ""};
    std::size_t lines = 0, after_rotation = 0;
    while (after_rotation < 100) {
        trail.append({entry}, 1.7e9);
        // Each line must be on disk before the check for the older file, or it could be counted on
        // the wrong side of the rotation.
        ASSERT_TRUE(trail.wait_written(std::chrono::seconds(60)));
        ++lines;
        if (std::filesystem::exists("audit.jsonl.1"))
            ++after_rotation;
        // Ends the loop if rotation never happens.
        ASSERT_LT(lines, 100000u);
    }
    // The line that brings about the rotation is already counted here, so it must be the first of
    // the new file and not the last of the old one.
    EXPECT_EQ(audit_lines("audit.jsonl").size(), after_rotation);
    EXPECT_EQ(audit_lines("audit.jsonl.1").size(), lines - after_rotation);
    EXPECT_LE(std::filesystem::file_size("audit.jsonl.1"), AuditTrail::kRotateBytes);
    // Together with the line above, this shows that the file is changed just before a line that
    // would pass the bound. One entry takes less than 400 bytes, so no more room than that may be
    // left unused.
    EXPECT_GT(std::filesystem::file_size("audit.jsonl.1"), AuditTrail::kRotateBytes - 400);
    EXPECT_EQ(trail.failures(), 0u);
}
