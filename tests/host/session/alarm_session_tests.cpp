// SPDX-License-Identifier: Apache-2.0
// alarm_session_tests.cpp - alarms and the lasting history inside a
// session over the simulated module: the engine's own lease sees an
// excursion of one cycle that nobody else watches, the recorder writes
// through its own lease, and bad alarm files and record lists refuse the
// session with the file and line.
#include "host/session/alarm_engine.h"
#include "host/session/history_recorder.h"
#include "session_fixture.h"

#include <fstream>

using namespace plc_host;

namespace {

class AlarmSession : public SessionOverSim {
protected:
    std::string alarm_file(const std::string &text)
    {
        std::ofstream("alarms.toml") << text;
        return (std::filesystem::current_path() / "alarms.toml").string();
    }
    AlarmStatus status_of(const char *name)
    {
        for (const AlarmStatus &a : session_->alarms()->statuses(1e12))
            if (a.name == name)
                return a;
        ADD_FAILURE() << "no alarm " << name;
        return {};
    }
};

TEST_F(AlarmSession, OneCycleAboveTheLimitIsSeenThroughTheEnginesOwnLease)
{
    SessionConfig c = config();
    c.alarms_path = alarm_file("[[alarm]]\nname = \"OUT_HIGH\"\nvariable = \"LEVEL_OUT\"\nabove = 500\n");
    c.record = {{"LEVEL_OUT", 0}};
    Session &s = make(std::move(c));
    EXPECT_TRUE(s.is_watched(var("LEVEL_OUT").index)); // by the engine and the recorder, nobody else
    auto values = s.subscribe(64);
    s.start();
    ASSERT_TRUE(buffer_where(*values, [&](const ValueSnapshot &v) { return v.find(var("LEVEL_OUT").index); }));
    // A write holds for one cycle; the program puts its own value back after.
    change(ChangeKind::Write, {{"LEVEL_OUT", "999"}});
    ASSERT_TRUE(buffer_where(*values, [&](const ValueSnapshot &v) {
        const Value *out = v.find(var("LEVEL_OUT").index);
        return out && std::get<int64_t>(*out) == 999;
    }));
    ASSERT_TRUE(buffer_where(*values, [&](const ValueSnapshot &v) {
        const Value *out = v.find(var("LEVEL_OUT").index);
        return out && std::get<int64_t>(*out) != 999;
    }));
    ASSERT_TRUE(reader_handed_back_every_buffer());
    EXPECT_EQ(status_of("OUT_HIGH").state, AlarmState::ReturnedUnacknowledged);
    EXPECT_EQ(status_of("OUT_HIGH").value, 0);
    EXPECT_EQ(s.acknowledge_alarms(std::nullopt, "test"), std::vector<std::string>{"OUT_HIGH"});
    EXPECT_EQ(status_of("OUT_HIGH").state, AlarmState::Normal);

    s.audit_program_command("test", "stop", "stopped");
    const HistoryRecorder *recorder = s.recorder();
    ASSERT_NE(recorder, nullptr);
    const_cast<HistoryRecorder *>(recorder)->flush();
    std::vector<double> written;
    for (const auto &[t, v] : recorder->store()->points("LEVEL_OUT", 0, 1e12, 100))
        written.push_back(v);
    EXPECT_NE(std::find(written.begin(), written.end(), 999.0), written.end());
    const auto events = recorder->store()->events(0, 1e12, "", "", 10);
    ASSERT_EQ(events.size(), 4u); // active, return, ack, the program command
    EXPECT_EQ(events[0].kind, "program");
    EXPECT_EQ(events[3].state, "active_unacknowledged");
}

TEST_F(AlarmSession, BadAlarmFilesAndRecordListsRefuseTheSession)
{
    struct Case {
        const char *alarms;
        std::vector<std::pair<std::string, double>> record;
        const char *error;
    };
    for (const Case &k : std::vector<Case>{
             {"[[alarm]]\nname = \"A\"\nvariable = \"NOPE\"\nabove = 1\n", {}, "alarms.toml:3: unknown variable 'NOPE'"},
             {"[[alarm]]\nname = \"A\"\nvariable = \"LEVEL_OUT\"\nabove = -1\n", {}, "alarms.toml:4: limit -1"},
             {nullptr, {{"NOPE", 0}}, "--record: unknown variable 'NOPE'"},
             {nullptr, {{"LEVEL", 0}, {"level", 1}}, "--record: LEVEL is named twice"},
         }) {
        SessionConfig c = config();
        if (k.alarms)
            c.alarms_path = alarm_file(k.alarms);
        c.record = k.record;
        try {
            make(std::move(c));
            ADD_FAILURE() << "accepted: " << k.error;
        } catch (const HostError &e) {
            EXPECT_EQ(e.kind(), ErrorKind::BadInput);
            EXPECT_NE(std::string(e.what()).find(k.error), std::string::npos) << e.what();
        }
    }
}

} // namespace
