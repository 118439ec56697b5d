// SPDX-License-Identifier: Apache-2.0
// alarm_engine_tests.cpp - the alarm file's checks and the alarm states
// through tables of value sequences, with the time given by the test.
#include "host/session/alarm_config.h"
#include "host/session/alarm_engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace plc_host;

namespace {

// Drives the alarm engine and the alarm file parser directly, with no session or clock behind
// them. Every test parses alarm text against the same four variables, one each of BOOL, UINT, DINT
// and STRING, so that the kind and range checks have something to refuse. The engine tests then
// fill a ValueSnapshot by hand, pass it to evaluate() and read the outcome back through statuses()
// and events_since(). The file tests stop at the parser and compare the start of its error
// message.
VariableList test_variables()
{
    return VariableList::from({{0, "FLAG", 15, ValueKind::Bool},
                               {27, "LEVEL_OUT", 12, ValueKind::Uint},
                               {28, "LEVEL", 4, ValueKind::Dint},
                               {30, "NAME", 16, ValueKind::String}});
}

// One step of a sequence: at a time, a value arrives or an operator acts,
// then the alarm is in the state expected.
struct Step {
    // In seconds, the unit that delays such as "2s" are measured against. The tables keep it
    // ascending within a case.
    double time;
    enum { Value, Ack, Shelve, Unshelve, Tick } what;
    // Read according to the step: the new LEVEL for Value, the shelving time in seconds for
    // Shelve. Ack, Unshelve and Tick ignore it, and the tables put 0 there.
    double value_or_duration;
    // The state after the step has been applied, not before it.
    AlarmState expect;
};
using S = AlarmState;

// One alarm definition and the steps run against it. Every case gets its own engine, so no state
// carries over from one case to the next.
struct SequenceCase {
    const char *title;
    const char *alarm;    // the [[alarm]] body past name and variable
    std::vector<Step> steps;
};

class AlarmSequences : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(AlarmSequences, FollowTheStatesOfEachStep)
{
    const VariableList list = test_variables();
    const SequenceCase &c = GetParam();
    const std::string text = std::string("[[alarm]]\nname = \"A\"\nvariable = \"LEVEL\"\n") + c.alarm + "\n";
    AlarmEngine engine(parse_alarm_text(text, "test.toml", list));
    ValueSnapshot snapshot;
    snapshot.layout_version = 1;
    // Entries in layout and values pair up by position: values[0] is the value of layout[0], here
    // LEVEL.
    snapshot.layout = {list.find("LEVEL")};
    // This 0 gives values its one element, so that a Value step can assign values[0]. It is never
    // evaluated itself, because each Value step overwrites it first.
    snapshot.values = {Value(int64_t(0))};
    int n = 0;
    for (const Step &step : c.steps) {
        ++n;
        switch (step.what) {
        case Step::Value:
            snapshot.values[0] = Value(static_cast<int64_t>(step.value_or_duration));
            snapshot.host_time = step.time;
            engine.evaluate(snapshot);
            break;
        // Without a name the acknowledgement goes to all alarms; here there is just one. While the
        // alarm is shelved it has no effect: the shelving case acknowledges at 3 and still comes
        // out unacknowledged at 11.
        case Step::Ack: engine.acknowledge(std::nullopt, "test", step.time); break;
        case Step::Shelve: engine.shelve("A", "maintenance", step.value_or_duration, "test", step.time); break;
        case Step::Unshelve: engine.unshelve("A", "test", step.time); break;
        // Moves time on without a new value, which shows that a shelving runs out by itself even
        // when no snapshot arrives.
        case Step::Tick: engine.advance(step.time); break;
        }
        // Index 0 is the only alarm in the file. Comparing names instead of enum values makes a
        // failure readable, and EXPECT lets the remaining steps run, with n counting from 1 in the
        // message.
        EXPECT_EQ(state_name(engine.statuses(step.time)[0].state), state_name(step.expect))
            << c.title << ", step " << n << " at t=" << step.time;
    }
}

// The tables pin the boundaries. With above = 100 and deadband = 10, 90 is still active and 89 is
// normal; a later 95 stays normal, since coming back needs more than 100. With a 2 s on-delay, the
// dip at 2.5 restarts the wait, so the excursion from 3 is still normal at 4.9 and active at
// exactly 5. Shelving at 1 for 10 s ends at 11, not at 10.9. Tests are named by index because
// titles contain characters that GoogleTest names can't have.
INSTANTIATE_TEST_SUITE_P(
    Alarm, AlarmSequences,
    ::testing::Values(
        SequenceCase{"one buffer above the limit is seen; ack after return", "above = 100",
                     {{0, Step::Value, 50, S::Normal},
                      {1, Step::Value, 101, S::ActiveUnacknowledged},
                      {2, Step::Value, 50, S::ReturnedUnacknowledged},
                      {3, Step::Ack, 0, S::Normal}}},
        SequenceCase{"ack while active, then return to normal", "above = 100",
                     {{1, Step::Value, 150, S::ActiveUnacknowledged},
                      {2, Step::Ack, 0, S::ActiveAcknowledged},
                      {3, Step::Value, 150, S::ActiveAcknowledged},
                      {4, Step::Value, 10, S::Normal}}},
        SequenceCase{"back above before the ack: unacknowledged again", "above = 100",
                     {{1, Step::Value, 150, S::ActiveUnacknowledged},
                      {2, Step::Value, 10, S::ReturnedUnacknowledged},
                      {3, Step::Value, 150, S::ActiveUnacknowledged}}},
        SequenceCase{"the limit itself is not above it", "above = 100",
                     {{1, Step::Value, 100, S::Normal}}},
        SequenceCase{"deadband: stays active until past limit minus deadband", "above = 100\ndeadband = 10",
                     {{1, Step::Value, 101, S::ActiveUnacknowledged},
                      {2, Step::Ack, 0, S::ActiveAcknowledged},
                      {3, Step::Value, 95, S::ActiveAcknowledged},
                      {4, Step::Value, 90, S::ActiveAcknowledged},
                      {5, Step::Value, 89, S::Normal},
                      {6, Step::Value, 95, S::Normal}}},
        SequenceCase{"below with deadband", "below = 10\ndeadband = 5",
                     {{1, Step::Value, 9, S::ActiveUnacknowledged},
                      {2, Step::Value, 14, S::ActiveUnacknowledged},
                      {3, Step::Value, 16, S::ReturnedUnacknowledged}}},
        SequenceCase{"on-delay: a short excursion does not come", "above = 100\non_delay = \"2s\"",
                     {{1, Step::Value, 150, S::Normal},
                      {2, Step::Value, 150, S::Normal},
                      {2.5, Step::Value, 50, S::Normal},
                      {3, Step::Value, 150, S::Normal},
                      {4.9, Step::Value, 150, S::Normal},
                      {5, Step::Value, 150, S::ActiveUnacknowledged}}},
        SequenceCase{"off-delay: a short dip does not return", "above = 100\noff_delay = \"1s\"",
                     {{1, Step::Value, 150, S::ActiveUnacknowledged},
                      {2, Step::Value, 50, S::ActiveUnacknowledged},
                      {2.5, Step::Value, 150, S::ActiveUnacknowledged},
                      {3, Step::Value, 50, S::ActiveUnacknowledged},
                      {4, Step::Value, 50, S::ReturnedUnacknowledged}}},
        SequenceCase{"equals", "equals = 7",
                     {{1, Step::Value, 6, S::Normal},
                      {2, Step::Value, 7, S::ActiveUnacknowledged},
                      {3, Step::Value, 8, S::ReturnedUnacknowledged}}},
        SequenceCase{"shelved: nothing annunciated, back by itself at expiry while active", "above = 100",
                     {{1, Step::Shelve, 10, S::Shelved},
                      {2, Step::Value, 150, S::Shelved},
                      {3, Step::Ack, 0, S::Shelved},
                      {10.9, Step::Tick, 0, S::Shelved},
                      {11, Step::Tick, 0, S::ActiveUnacknowledged}}},
        SequenceCase{"shelved through an excursion that ended: normal after expiry", "above = 100",
                     {{1, Step::Value, 150, S::ActiveUnacknowledged},
                      {2, Step::Shelve, 5, S::Shelved},
                      {3, Step::Value, 50, S::Shelved},
                      {7, Step::Value, 50, S::Normal}}},
        SequenceCase{"unshelved by hand while active", "above = 100",
                     {{1, Step::Shelve, 60, S::Shelved},
                      {2, Step::Value, 150, S::Shelved},
                      {3, Step::Unshelve, 0, S::ActiveUnacknowledged},
                      {4, Step::Ack, 0, S::ActiveAcknowledged}}}),
    [](const ::testing::TestParamInfo<SequenceCase> &info) { return "case" + std::to_string(info.index); });

// Five events are expected: A and B become active at 100, both are acknowledged at 101, and B is
// shelved at 103.
TEST(AlarmEngine, TransitionsAreEventsInOrderAndOperatorActionsNameWhoAndWhy)
{
    const VariableList list = test_variables();
    AlarmEngine engine(parse_alarm_text("[[alarm]]\nname=\"A\"\nvariable=\"FLAG\"\nis=true\npriority=\"critical\"\n"
                                        "[[alarm]]\nname=\"B\"\nvariable=\"LEVEL\"\nbelow=0\n",
                                        "test.toml", list));
    ValueSnapshot snapshot;
    snapshot.layout_version = 1;
    snapshot.layout = {list.find("FLAG"), list.find("LEVEL")};
    // FLAG is true and -5 is below 0, so this one snapshot raises both alarms, in file order.
    snapshot.values = {Value(true), Value(int64_t(-5))};
    snapshot.host_time = 100;
    engine.evaluate(snapshot);
    EXPECT_EQ(engine.acknowledge(std::nullopt, "web 127.0.0.1", 101), (std::vector<std::string>{"A", "B"}));
    // Names match without regard to case, and an alarm that is already acknowledged gives an empty
    // list, not an error.
    EXPECT_EQ(engine.acknowledge(std::string("a"), "terminal", 102), std::vector<std::string>{});
    engine.shelve("B", "sensor replaced", 30, "terminal", 103);
    // An unknown name, unshelving an alarm that isn't shelved, an empty reason and a zero duration
    // all throw. The count of five below also shows that these refused calls leave no event.
    EXPECT_THROW(engine.acknowledge(std::string("C"), "t", 104), std::invalid_argument);
    EXPECT_THROW(engine.unshelve("A", "t", 104), std::invalid_argument);
    EXPECT_THROW(engine.shelve("A", "", 30, "t", 104), std::invalid_argument);
    EXPECT_THROW(engine.shelve("A", "x", 0, "t", 104), std::invalid_argument);

    const auto events = engine.events_since(0, 100);
    // ASSERT, because the checks below index into events.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_STREQ(events[0].cause, "active");
    EXPECT_EQ(engine.name_of(events[0].alarm), "A");
    EXPECT_EQ(events[1].value, -5);
    EXPECT_STREQ(events[2].cause, "ack");
    EXPECT_EQ(events[2].by, "web 127.0.0.1");
    EXPECT_EQ(events[4].to, AlarmState::Shelved);
    EXPECT_EQ(events[4].reason, "sensor replaced");
    // The first argument works as a cursor: a reader that has got as far as 4 receives just the
    // last of the five.
    EXPECT_EQ(engine.events_since(4, 100).size(), 1u);
    const auto status = engine.statuses(104);
    EXPECT_EQ(status[0].priority, AlarmPriority::Critical);
    // Shelved at 103 for 30 s, hence 133. The status is taken at 104, well before that.
    EXPECT_EQ(status[1].shelved_until, 133);
    EXPECT_EQ(status[0].last_active, 100);
    EXPECT_EQ(status[0].last_ack, 101);
}

TEST(AlarmEngine, TheRingKeepsTheNewestEvents)
{
    const VariableList list = test_variables();
    AlarmEngine engine(parse_alarm_text("[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\nabove=1\n", "t.toml", list));
    ValueSnapshot snapshot;
    snapshot.layout = {list.find("LEVEL")};
    snapshot.values = {Value(int64_t(0))};
    for (int i = 0; i < 3000; ++i) {
        // Alternates 0 and 2 around the limit of 1. The first 0 changes nothing and each later
        // value flips the state, which makes 2999 transitions with no acknowledgement needed in
        // between.
        snapshot.values[0] = Value(int64_t(2 * (i % 2)));
        snapshot.host_time = i;
        engine.evaluate(snapshot);
    }
    // Asking for 5000 exceeds what was produced, so the ring's capacity decides the count, not
    // this limit. The check holds only while kEventRing is at most 2999.
    const auto events = engine.events_since(0, 5000);
    ASSERT_EQ(events.size(), AlarmEngine::kEventRing);
    EXPECT_EQ(events.back().sequence, engine.last_sequence());
    // The kept events are consecutive: the oldest is the newest minus the capacity plus one.
    EXPECT_EQ(events.front().sequence, engine.last_sequence() - AlarmEngine::kEventRing + 1);
}

struct FileCase {
    const char *text;
    // Otherwise the start of the message; the cases leave out the rest of the wording.
    const char *error;   // "" when the file is good
};

class AlarmFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(AlarmFile, RefusesWithFileAndLine)
{
    const VariableList list = test_variables();
    const FileCase &c = GetParam();
    if (*c.error == '\0') {
        EXPECT_NO_THROW(parse_alarm_text(c.text, "a.toml", list));
        return;
    }
    // Only AlarmFileError counts as a refusal. An exception of another type isn't caught here and
    // fails the test.
    try {
        parse_alarm_text(c.text, "a.toml", list);
        ADD_FAILURE() << "accepted: " << c.text;
    } catch (const AlarmFileError &e) {
        // rfind with position 0 can match only at the very start, so this is a prefix test: 0 on a
        // match, npos otherwise.
        EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Alarm, AlarmFile,
    ::testing::Values(
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\nabove=45000\ndeadband=500\non_delay=\"2s\"\n"
                 "off_delay=\"T#1s\"\npriority=\"high\"\nmessage=\"Level high\"\n",
                 ""},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\nabove=1\n[[alarm]]\nname=\"a\"\nvariable=\"FLAG\"\nis=true\n",
                 "a.toml:6: alarm 'a' is defined twice"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"NOPE\"\nabove=1\n", "a.toml:3: unknown variable 'NOPE'"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"FLAG\"\nabove=1\n", "a.toml:4: FLAG is a BOOL"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\nis=true\n", "a.toml:4: 'is' is for BOOL"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"NAME\"\nequals=1\n", "a.toml:3: NAME is a STRING"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL_OUT\"\nabove=70000\n", "a.toml:4: limit 70000 is out of range"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL_OUT\"\nbelow=0\n", "a.toml:4: limit 0 is out of range"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\nabove=1\nbelow=0\n", "a.toml:5: an alarm has one condition"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\n", "a.toml:1: an [[alarm]] needs a condition"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\nequals=1\ndeadband=2\n", "a.toml:5: a deadband goes"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\nabove=1\ndeadband=-2\n", "a.toml:5: 'deadband' must be"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\nabove=\"x\"\n", "a.toml:4: the limit must be a number"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\nabove=1\non_delay=\"25h\"\n", "a.toml:5: 'on_delay' is at most"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\nabove=1\npriority=\"urgent\"\n", "a.toml:5: priority 'urgent'"},
        FileCase{"[[alarm]]\nname=\"A B\"\nvariable=\"LEVEL\"\nabove=1\n", "a.toml:2: alarm name 'A B'"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\nabove=1\ncolour=\"red\"\n", "a.toml:5: unknown key 'colour'"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\nabove=1\n[other]\n", "a.toml:5: unknown key 'other'"},
        FileCase{"[[alarm]]\nname=\"A\"\nvariable=\"LEVEL\"\nabove = = 1\n", "a.toml:4: "}),
    [](const ::testing::TestParamInfo<FileCase> &info) { return "case" + std::to_string(info.index); });

} // namespace
