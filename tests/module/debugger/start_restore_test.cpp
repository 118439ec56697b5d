// SPDX-License-Identifier: Apache-2.0
// start_restore_test.cpp - the debugger's start: restore of the retained
// values from the retain file, or the notice that the defaults stay.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "application/quorvalin.h"
#include "debugger/plc_debugger.h"
#include "platform/sim_control.h"
#include "support/module_state.h"
#include "support/scratch_directory.h"

namespace {

const char notice[] = "RETAIN memory invalid - defaults used";

class DebuggerStart : public InScratchDirectory {
protected:
    void SetUp() override
    {
        reset_module_state();
        InScratchDirectory::SetUp();
        std::memset(&RES0__INSTANCE0, 0, sizeof RES0__INSTANCE0);
        PLC_ID = nullptr;
    }
    void TearDown() override
    {
        __cleanup_debug();
        InScratchDirectory::TearDown();
    }
};

TEST_F(DebuggerStart, NoValidRetainFileLogsTheNoticeOnce)
{
    relaxed_or(RES0__INSTANCE0.HIGH_REQ_EDGE_A.M.flags, PLC_FLAG_RETAIN);
    const uint32_t before = GetLogCount(1);
    __init_debug();
    ASSERT_EQ(GetLogCount(1), before + 1);
    char text[64] = {};
    uint32_t tick = 0;
    int32_t sec = 0, nsec = 0;
    EXPECT_EQ(GetLogMessage(1, before, text, sizeof text, &tick, &sec, &nsec), 38u);
    EXPECT_STREQ(text, notice);
    EXPECT_EQ(plc_debug_packed_size(), 0u);
    EXPECT_EQ(FreeDebugData(), 0u) << "the buffer starts free";
}

TEST_F(DebuggerStart, NothingRetainedLogsNothing)
{
    const uint32_t before = GetLogCount(1);
    __init_debug();
    EXPECT_EQ(GetLogCount(1), before);
}

// A save by the publication walk, then a start over changed values: the
// values come back at the offsets the save used (running sum of sizes).
TEST_F(DebuggerStart, SavedValuesAreRestoredFromTheirOffsets)
{
    relaxed_or(RES0__INSTANCE0.LEVEL.flags, PLC_FLAG_RETAIN);
    relaxed_or(RES0__INSTANCE0.STEP_TIMER.PT.flags, PLC_FLAG_RETAIN);
    relaxed_or(RES0__INSTANCE0.HIGH_REQ_EDGE_A.M.flags, PLC_FLAG_RETAIN);
    RES0__INSTANCE0.LEVEL.value = 0x01020304;
    RES0__INSTANCE0.STEP_TIMER.PT.value = PLC_TIME{5, 6};
    RES0__INSTANCE0.HIGH_REQ_EDGE_A.M.value = 1;
    __init_debug();
    sim_clock_advance_ms(2000);
    __publish_debug();

    std::ifstream in("retain_buffer_file", std::ios::binary);
    ASSERT_TRUE(in);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(file.size(), 8u + 13u + 4u);
    const std::vector<uint8_t> values(file.begin() + 8, file.begin() + 21);
    const std::vector<uint8_t> expected{4, 3, 2, 1, 5, 0, 0, 0, 6, 0, 0, 0, 1};
    EXPECT_EQ(values, expected);

    RES0__INSTANCE0.LEVEL.value = 0;
    RES0__INSTANCE0.STEP_TIMER.PT.value = PLC_TIME{0, 0};
    RES0__INSTANCE0.HIGH_REQ_EDGE_A.M.value = 0;
    __cleanup_debug();
    const uint32_t notices = GetLogCount(1);
    __init_debug();
    EXPECT_EQ(GetLogCount(1), notices);
    EXPECT_EQ(RES0__INSTANCE0.LEVEL.value, 0x01020304);
    EXPECT_EQ(RES0__INSTANCE0.STEP_TIMER.PT.value.sec, 5);
    EXPECT_EQ(RES0__INSTANCE0.STEP_TIMER.PT.value.nsec, 6);
    EXPECT_EQ(RES0__INSTANCE0.HIGH_REQ_EDGE_A.M.value, 1);
}

} // namespace
