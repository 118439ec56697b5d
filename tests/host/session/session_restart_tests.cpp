// SPDX-License-Identifier: Apache-2.0
// session_restart_tests.cpp - the program stopped and started again in
// place over the simulated module: what front ends hold (leases,
// subscriptions, forces) carries over, nothing is read or changed while
// stopped, each start is a new run.
#include "session_fixture.h"

using namespace plc_host;

TEST_F(SessionOverSim, ProgramStopsAndStartsAgainInPlace)
{
    Session &session = make();
    lease().watch(var("LEVEL"));
    const auto values = session.subscribe(1000);
    session.start();
    ASSERT_TRUE(next_buffer(*values));
    force(var("HIGH_REQUEST"), "TRUE");
    ASSERT_TRUE(buffer_where(*values, [](const ValueSnapshot &s) { return s.layout.size() == 2; }));
    const std::string first_run = session.run_id();

    ASSERT_TRUE(session.stop_program());
    EXPECT_FALSE(session.running());
    EXPECT_FALSE(session.stop_program()) << "a second stop has nothing to stop";
    EXPECT_EQ(session.latest(), nullptr) << "a stopped program has no current values";
    EXPECT_THROW(force(var("LOW_REQUEST"), "TRUE"), std::invalid_argument);
    EXPECT_FALSE(values->stopped()) << "front ends keep their subscriptions while the program is stopped";
    while (values->next(std::chrono::milliseconds(0))) {
    }

    session.start_program({});
    EXPECT_TRUE(session.running());
    EXPECT_NE(session.run_id(), first_run);
    EXPECT_FALSE(session.wait_first_cycle(std::chrono::milliseconds(0))) << "no cycle fired yet";
    const auto again = next_buffer(*values);
    ASSERT_TRUE(again);
    EXPECT_TRUE(session.wait_first_cycle(std::chrono::milliseconds(0)));
    EXPECT_EQ(again->sequence, 1u) << "sequences count per run";
    ASSERT_EQ(again->layout.size(), 2u) << "the lease's watch and the force carry over";
    EXPECT_EQ(again->layout[0]->name, "HIGH_REQUEST");
    EXPECT_TRUE(again->forced[0]);
    EXPECT_EQ(session.forces().size(), 1u);
    EXPECT_THROW(session.start_program({}), std::logic_error) << "only a stopped program starts again";

    // The final stop from a stopped program ends the subscriptions.
    ASSERT_TRUE(session.stop_program());
    session.stop();
    EXPECT_TRUE(values->stopped());
}
