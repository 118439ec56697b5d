// SPDX-License-Identifier: Apache-2.0
// web_leases_tests.cpp - the web clients' leases over a session on the
// simulated module: one client's unwatch keeps another's watch, the grace
// after a client's push stream closed, the bound on clients.
#include "host/session/session_fixture.h"

#include "host/web/web_leases.h"

using namespace plc_host;
using plc_host::web::WebLeases;

TEST_F(SessionOverSim, WebLeasesEndAfterTheGraceOfTheirStream)
{
    Session &session = make();
    const Variable &level = var("LEVEL");
    WebLeases leases(session);
    const auto t0 = WebLeases::Clock::now();
    leases.stream_opened("127.0.0.1#a");
    leases.watch("127.0.0.1#a", "web 127.0.0.1 a", level);
    leases.watch("127.0.0.1#b", "web 127.0.0.1 b", level); // no stream opened: its grace runs from now
    leases.watch("127.0.0.1", "web 127.0.0.1", var("LEVEL_OUT"));
    EXPECT_EQ(leases.leases(), 3u);

    leases.unwatch("127.0.0.1#b", level);
    EXPECT_TRUE(session.is_watched(level.index)) << "a still watches it";
    EXPECT_EQ(leases.leases(), 2u) << "a lease left empty without a stream is dropped";

    leases.stream_closed("127.0.0.1#a", t0);
    const struct {
        std::chrono::seconds after;
        bool level_watched;
    } steps[] = {{std::chrono::seconds(29), true}, {WebLeases::kGrace, false}};
    for (const auto &step : steps) {
        leases.expire(t0 + step.after);
        EXPECT_EQ(session.is_watched(level.index), step.level_watched) << step.after.count() << " s";
    }
    EXPECT_TRUE(session.is_watched(var("LEVEL_OUT").index)) << "the address's lease has no stream to end with";

    // A reload within the grace keeps the watches.
    leases.stream_opened("127.0.0.1#c");
    leases.watch("127.0.0.1#c", "web 127.0.0.1 c", level);
    leases.stream_closed("127.0.0.1#c", t0);
    leases.stream_opened("127.0.0.1#c");
    leases.expire(t0 + std::chrono::hours(1));
    EXPECT_TRUE(session.is_watched(level.index));

    // At most kMaxClients leases at once.
    for (std::size_t i = leases.leases(); i < WebLeases::kMaxClients; ++i)
        leases.watch("10.0.0." + std::to_string(i), "web", level);
    EXPECT_THROW(leases.watch("10.0.1.1", "web", level), HostError);
    leases.watch("127.0.0.1#c", "web 127.0.0.1 c", var("HIGH_REQUEST")); // an existing one goes on
    leases.clear();
    EXPECT_FALSE(session.is_watched(level.index));
}
