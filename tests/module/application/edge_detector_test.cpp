// SPDX-License-Identifier: Apache-2.0
// edge_detector_test.cpp - R_TRIG: edges, enable, forcing, initialisation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "application/quorvalin.h"

namespace {

// Drives the edge detector one evaluation at a time: set the inputs, call the body, then compare
// the outputs. Table rows describe whole sequences, and the instance is initialised afresh for
// each row because M carries the previous clock from one evaluation to the next. The remaining
// tests force single cells to show which parts keep working, and check what initialisation
// replaces and what it keeps.
struct EdgeCase {
    const char *what;
    std::vector<PLC_BOOL> en;  // per evaluation (empty: always TRUE)
    std::vector<PLC_BOOL> clk;
    std::vector<PLC_BOOL> q;   // expected Q after each evaluation
};

const EdgeCase edge_cases[] = {
    {"rise, hold, fall, rise", {}, {0, 1, 1, 0, 1}, {0, 1, 0, 0, 1}},
    {"TRUE at the first evaluation is an edge", {}, {1, 1, 0}, {1, 0, 0}},
    {"any non-zero byte is TRUE", {}, {0, 7, 9, 0, 2}, {0, 1, 0, 0, 1}},
    // Disabled: Q keeps its value, M too, so a rise while disabled is seen
    // at the first enabled evaluation.
    {"disabled keeps Q", {1, 0, 0, 1}, {1, 1, 0, 0}, {1, 1, 1, 0}},
    {"rise while disabled seen later", {1, 0, 1}, {0, 1, 1}, {0, 0, 1}},
};

TEST(EdgeDetector, Sequences)
{
    for (const auto &c : edge_cases) {
        SCOPED_TRACE(c.what);
        R_TRIG edge{};
        R_TRIG_init__(&edge, 0);
        for (size_t i = 0; i < c.clk.size(); ++i) {
            // An empty en list stands for enabled throughout; otherwise en needs as many entries
            // as clk.
            const PLC_BOOL en = c.en.empty() ? 1 : c.en[i];
            edge.EN.value = en;
            edge.CLK.value = c.clk[i];
            R_TRIG_body__(&edge);
            EXPECT_EQ(edge.Q.value, c.q[i]) << "evaluation " << i;
            // ENO reports the enable of this very evaluation, also when Q is left alone.
            EXPECT_EQ(edge.ENO.value, en ? 1 : 0) << "evaluation " << i;
        }
    }
}

TEST(EdgeDetector, ForcedQKeepsValueWhileMFollowsClock)
{
    R_TRIG edge{};
    R_TRIG_init__(&edge, 0);
    edge.Q.value = 1;
    edge.Q.flags |= PLC_FLAG_FORCE;
    // Only the write to Q is blocked. M goes on following the clock, so edge detection stays
    // current underneath the force.
    for (PLC_BOOL clk : {0, 1, 0}) {
        edge.CLK.value = clk;
        R_TRIG_body__(&edge);
        EXPECT_EQ(edge.Q.value, 1);
        EXPECT_EQ(edge.M.value, clk);
    }
}

TEST(EdgeDetector, ForcedMemoryTrueHidesEveryEdge)
{
    R_TRIG edge{};
    R_TRIG_init__(&edge, 0);
    // With M stuck at TRUE the previous clock always looks high, so no CLK value can count as a
    // rise.
    edge.M.value = 1;
    edge.M.flags |= PLC_FLAG_FORCE;
    for (PLC_BOOL clk : {1, 0, 1, 1, 0, 1}) {
        edge.CLK.value = clk;
        R_TRIG_body__(&edge);
        EXPECT_EQ(edge.Q.value, 0);
    }
}

TEST(EdgeDetector, ForcedEnableOutputKeepsItsValue)
{
    R_TRIG edge{};
    R_TRIG_init__(&edge, 0);
    edge.ENO.value = 1;
    edge.ENO.flags |= PLC_FLAG_FORCE;
    // A disabled evaluation would otherwise set ENO to 0.
    edge.EN.value = 0;
    R_TRIG_body__(&edge);
    EXPECT_EQ(edge.ENO.value, 1);
}

TEST(EdgeDetector, InitialisationValuesAndRetainFlags)
{
    for (PLC_BOOL retain : {0, 1}) {
        SCOPED_TRACE(retain ? "retain TRUE" : "retain FALSE");
        R_TRIG edge;
        std::memset(&edge, 0x5A, sizeof edge); // values that init must replace
        // Replaces the fill pattern in the flags with a known pair that lacks the retain flag, so
        // a retain flag seen later was added by initialisation.
        for (PLC_BOOL_CELL *cell : {&edge.EN, &edge.ENO, &edge.CLK, &edge.Q, &edge.M})
            cell->flags = PLC_FLAG_WATCH | PLC_FLAG_FORCE;
        R_TRIG_init__(&edge, retain);

        const PLC_BOOL_CELL *cells[] = {&edge.EN, &edge.ENO, &edge.CLK, &edge.Q, &edge.M};
        const PLC_BOOL expected_values[] = {1, 1, 0, 0, 0};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(cells[i]->value, expected_values[i]) << "cell " << i;
            // Cell 4 is M, which is retained whatever the argument says; the other four follow the
            // argument.
            const bool retained = retain || i == 4;
            EXPECT_EQ(cells[i]->flags, PLC_FLAG_WATCH | PLC_FLAG_FORCE | (retained ? PLC_FLAG_RETAIN : 0))
                << "cell " << i;
        }
    }
}

} // namespace
