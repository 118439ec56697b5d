// SPDX-License-Identifier: Apache-2.0
// retain_module_test.cpp - the retained edge-detector memories across a stop
// and a start of the whole module, on the simulated platform with the real
// cycle thread driven by the test's timer expiries.
#include <gtest/gtest.h>

#include <vector>

#include "application/quorvalin.h"
#include "platform/sim_control.h"
#include "runtime/plc_retain_internal.h"
#include "runtime/relaxed.h"
#include "support/retain_files.h"
#include "support/module_state.h"

namespace {

using namespace retain_files;

// The memory cells of the twenty edge detectors, in instance order: the
// order of the retain file's value area.
void add_memory(std::vector<PLC_BOOL_CELL *> &out, R_TRIG &block) { out.push_back(&block.M); }
void add_memory(std::vector<PLC_BOOL_CELL *> &, TON &) {}
std::vector<PLC_BOOL_CELL *> edge_memories()
{
    std::vector<PLC_BOOL_CELL *> cells;
#define SKIP_VAR(NAME, TYPE, INIT)
#define ADD_BLOCK(NAME, BLOCK_TYPE) add_memory(cells, RES0__INSTANCE0.NAME);
    QUORVALIN_MEMBERS(SKIP_VAR, ADD_BLOCK)
#undef SKIP_VAR
#undef ADD_BLOCK
    return cells;
}

Bytes memory_values()
{
    Bytes values;
    for (PLC_BOOL_CELL *cell : edge_memories())
        values.push_back(relaxed_load(cell->value));
    return values;
}

Bytes file_values(const char *name)
{
    const Bytes file = read_file(name);
    // Header of an empty identifier is 8 bytes; the CRC closes the file.
    if (file.size() != 8 + 20 + 4)
        return {};
    return Bytes(file.begin() + 8, file.begin() + 28);
}

struct Presets {
    PLC_DINT high_level, rise_step, fall_step, low_level;
    bool operator==(const Presets &) const = default;
};
Presets presets()
{
    return {relaxed_load(RES0__INSTANCE0.HIGH_LEVEL.value), relaxed_load(RES0__INSTANCE0.RISE_STEP_PRESET.value),
            relaxed_load(RES0__INSTANCE0.FALL_STEP_PRESET.value), relaxed_load(RES0__INSTANCE0.LOW_LEVEL.value)};
}

class RetainAcrossRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_module_state();
        PLC_ID = nullptr;
        ASSERT_TRUE(scratch_.enter());
    }
    void TearDown() override
    {
        stopPLC();
        retain_reset_state();
        scratch_.leave();
    }
    static void run_cycles(int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(sim_timer_fire_and_settle(nullptr, 10000));
    }
    ScratchDirectory scratch_;
};

TEST_F(RetainAcrossRestart, EdgeMemoriesComeBackAndPresetsStayZero)
{
    const uint32_t notices = GetLogCount(1);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(GetLogCount(1), notices + 1) << "no retain file yet";
    EXPECT_EQ(GetRetainSize(), 20u);
    run_cycles(3);
    EXPECT_EQ(presets(), (Presets{50000, 1000, 1000, 29000}));
    stopPLC(); // the final cycle saves

    const Bytes saved = memory_values();
    EXPECT_EQ(file_values(rb_file), saved);
    for (R_TRIG *start_edge : {&RES0__INSTANCE0.START_EDGE_1, &RES0__INSTANCE0.START_EDGE_2,
                               &RES0__INSTANCE0.START_EDGE_3, &RES0__INSTANCE0.START_EDGE_4})
        EXPECT_EQ(start_edge->M.value, 1);

    // A start restores the memories over the initial values...
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(GetLogCount(1), notices + 1) << "the saved file is valid";
    EXPECT_EQ(memory_values(), saved);
    EXPECT_EQ(presets(), (Presets{0, 0, 0, 0}));
    // ...so the start edges see no rising edge and the presets stay 0.
    run_cycles(20);
    EXPECT_EQ(presets(), (Presets{0, 0, 0, 0}));
    stopPLC();
    EXPECT_EQ(file_values(rb_file), memory_values());
}

} // namespace
