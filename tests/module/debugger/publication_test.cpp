// SPDX-License-Identifier: Apache-2.0
// publication_test.cpp - the cycle's one walk (packing, force copy, retain
// offsets), subscriptions and forcing, and the buffer hand-over, driven
// from the test thread over the simulated platform.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "application/quorvalin.h"
#include "debugger/plc_debugger.h"
#include "platform/platform.h"
#include "platform/sim_control.h"
#include "support/module_state.h"
#include "support/scratch_directory.h"

namespace {

PLC_DECLARE_POINTER_CELL(DINT_POINTER_CELL, PLC_DINT);
PLC_DECLARE_POINTER_CELL(TIME_POINTER_CELL, PLC_TIME);
PLC_DECLARE_POINTER_CELL(STRING_POINTER_CELL, PLC_STRING);

// Each test works in its own empty directory (a due save writes retain
// files), on a zeroed instance, with the debug semaphores the module would
// have after start, debugging on and the buffer free.
class Debugger : public InScratchDirectory {
protected:
    void SetUp() override
    {
        reset_module_state();
        InScratchDirectory::SetUp();

        std::memset(&RES0__INSTANCE0, 0, sizeof RES0__INSTANCE0);
        debug_sem = plat_sem_create(1);
        debug_wait_sem = plat_sem_create(0);
        __DEBUG = 1;
        FreeDebugData();
        plc_debug_rewind_cursor();
        plc_debug_rewind_retain_offset();
    }
    void TearDown() override
    {
        plat_sem_close(debug_wait_sem);
        plat_sem_close(debug_sem);
        debug_wait_sem = nullptr;
        debug_sem = nullptr;
        __DEBUG = 0;
        InScratchDirectory::TearDown();
    }

    // Consumes a pending wake-up of the reader, if there is one.
    static bool reader_woken() { return plat_sem_take(debug_wait_sem, false); }

    static std::vector<uint8_t> packed()
    {
        return std::vector<uint8_t>(debug_buffer, debug_buffer + plc_debug_packed_size());
    }

    template <class T>
    static std::vector<uint8_t> bytes_of(const T &value)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(&value);
        return std::vector<uint8_t>(p, p + sizeof value);
    }

};

TEST_F(Debugger, WatchedValuesArePackedInIndexOrder)
{
    RES0__INSTANCE0.SPARE_1.value = 1;
    RES0__INSTANCE0.LEVEL.value = 0x12345678;
    RES0__INSTANCE0.STEP_TIMER.PT.value = PLC_TIME{0, 100000000};
    RegisterDebugVariable(39, nullptr);
    RegisterDebugVariable(3, nullptr);
    RegisterDebugVariable(28, nullptr);
    EXPECT_EQ(RES0__INSTANCE0.STEP_TIMER.PT.flags, PLC_FLAG_WATCH);

    __tick = 42;
    __publish_debug();

    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(tick, 42u);
    ASSERT_EQ(size, 13u);
    EXPECT_EQ(buffer, static_cast<void *>(debug_buffer));
    std::vector<uint8_t> expected{1};
    for (uint8_t b : bytes_of(PLC_DINT{0x12345678}))
        expected.push_back(b);
    for (uint8_t b : bytes_of(PLC_TIME{0, 100000000}))
        expected.push_back(b);
    EXPECT_EQ(std::vector<uint8_t>(debug_buffer, debug_buffer + size), expected);
    EXPECT_FALSE(reader_woken()) << "one packing pass wakes the reader once";
    EXPECT_EQ(FreeDebugData(), 1u);
}

TEST_F(Debugger, NoWatchedVariableStillWakesWithAnEmptyBuffer)
{
    __publish_debug();
    uint32_t tick = 7, size = 99;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(FreeDebugData(), 1u) << "the empty buffer was held until released";
    EXPECT_EQ(FreeDebugData(), 0u);
}

TEST_F(Debugger, SlowHostGetsNoNewBufferUntilItFreesTheLastOne)
{
    RES0__INSTANCE0.LEVEL.value = 1;
    RegisterDebugVariable(28, nullptr);
    __publish_debug();
    ASSERT_TRUE(reader_woken());

    RES0__INSTANCE0.LEVEL.value = 2;
    __publish_debug();
    __publish_debug();
    EXPECT_FALSE(reader_woken());
    EXPECT_EQ(packed(), bytes_of(PLC_DINT{1})) << "the held buffer is not touched";

    EXPECT_EQ(FreeDebugData(), 1u);
    __publish_debug();
    EXPECT_TRUE(reader_woken());
    EXPECT_EQ(packed(), bytes_of(PLC_DINT{2}));
}

// Debugging off, or the host inside the debug section: the walk still runs
// (retained values reach their offsets) but nothing is packed or signalled.
TEST_F(Debugger, NoPackingWhileDebuggingIsOffOrTheHostHoldsTheSection)
{
    enum class Blocker { debugging_off, host_holds_section };
    for (Blocker blocker : {Blocker::debugging_off, Blocker::host_holds_section}) {
        SCOPED_TRACE(static_cast<int>(blocker));
        RES0__INSTANCE0.LEVEL.value = 5;
        RegisterDebugVariable(28, nullptr);
        relaxed_or(RES0__INSTANCE0.LEVEL.flags, PLC_FLAG_RETAIN);
        relaxed_or(RES0__INSTANCE0.STEP_TIMER.ET.flags, PLC_FLAG_RETAIN);
        InitRetain();
        PLC_shutdown = 1;  // every publication saves
        plc_debug_rewind_cursor();
        if (blocker == Blocker::debugging_off)
            suspendDebug(1);
        else
            suspendDebug(0);

        __publish_debug();
        EXPECT_FALSE(reader_woken());
        EXPECT_EQ(plc_debug_packed_size(), 0u);
        EXPECT_EQ(plc_debug_retain_offset(), 12u);

        resumeDebug();  // debugging on, section free (a lost release when it was free already)
        EXPECT_EQ(FreeDebugData(), 0u) << "the buffer was never taken";
        __publish_debug();
        EXPECT_TRUE(reader_woken()) << "packing resumes once the section is free and debugging on";
        EXPECT_EQ(FreeDebugData(), 1u);
        PLC_shutdown = 0;
        CleanupRetain();
    }
}

TEST_F(Debugger, ForcingAPlainCellStopsTheProgramsWritesUntilReset)
{
    const PLC_BOOL one = 1;
    RegisterDebugVariable(8, &one);  // RUN_FLAG
    EXPECT_EQ(RES0__INSTANCE0.RUN_FLAG.value, 1);
    EXPECT_EQ(RES0__INSTANCE0.RUN_FLAG.flags, PLC_FLAG_WATCH | PLC_FLAG_FORCE);
    PLC_SET(RES0__INSTANCE0.RUN_FLAG, 0);
    EXPECT_EQ(RES0__INSTANCE0.RUN_FLAG.value, 1);

    RegisterDebugVariable(8, nullptr);
    EXPECT_EQ(RES0__INSTANCE0.RUN_FLAG.flags, PLC_FLAG_WATCH | PLC_FLAG_FORCE) << "still forced";

    const PLC_DINT level = -77;
    RegisterDebugVariable(28, &level);
    relaxed_or(RES0__INSTANCE0.LEVEL.flags, PLC_FLAG_RETAIN);
    relaxed_or(RES0__INSTANCE0.OFF_EDGE_3.M.flags, PLC_FLAG_RETAIN);
    ResetDebugVariables();
    EXPECT_EQ(RES0__INSTANCE0.RUN_FLAG.flags, 0);
    EXPECT_EQ(RES0__INSTANCE0.LEVEL.flags, PLC_FLAG_RETAIN);
    EXPECT_EQ(RES0__INSTANCE0.OFF_EDGE_3.M.flags, PLC_FLAG_RETAIN);
    EXPECT_EQ(RES0__INSTANCE0.LEVEL.value, -77) << "the forced value stays until the program writes";
    PLC_SET(RES0__INSTANCE0.RUN_FLAG, 0);
    EXPECT_EQ(RES0__INSTANCE0.RUN_FLAG.value, 0);
}

// The program may overwrite a cell in the instant between its force check
// and the host's force; the next publication puts the forced value back.
TEST_F(Debugger, AForcedValueOverwrittenByARacingProgramWriteIsRestored)
{
    const PLC_DINT forced = 5;
    RegisterDebugVariable(28, &forced);
    RES0__INSTANCE0.LEVEL.value = 9;  // the program's write that lost the race
    __publish_debug();
    EXPECT_EQ(RES0__INSTANCE0.LEVEL.value, 5);
    EXPECT_EQ(packed(), bytes_of(PLC_DINT{5}));
    EXPECT_EQ(FreeDebugData(), 1u);

    RES0__INSTANCE0.LEVEL.value = 9;  // only once: later writes are forced ones
    __publish_debug();
    EXPECT_EQ(RES0__INSTANCE0.LEVEL.value, 9);

    const PLC_TIME pt{0, 100000000};
    RegisterDebugVariable(39, &pt);
    ResetDebugVariables();
    RES0__INSTANCE0.STEP_TIMER.PT.value = PLC_TIME{1, 1};
    __publish_debug();
    EXPECT_EQ(RES0__INSTANCE0.STEP_TIMER.PT.value.sec, 1) << "a dropped force is not applied again";

    RegisterDebugVariable(39, &pt);
    RES0__INSTANCE0.STEP_TIMER.PT.value = PLC_TIME{0, 0};  // the start's initialisation
    __init_debug();
    __publish_debug();
    EXPECT_EQ(RES0__INSTANCE0.STEP_TIMER.PT.value.nsec, 0) << "the initial value stands";
}

TEST_F(Debugger, IndicesOutsideTheTableAreIgnored)
{
    std::vector<uint8_t> before(sizeof RES0__INSTANCE0);
    std::memcpy(before.data(), &RES0__INSTANCE0, before.size());
    const PLC_TIME force{9, 9};
    for (uint32_t index : {191u, 192u, 1000u, 0x80000000u, UINT32_MAX}) {
        RegisterDebugVariable(index, nullptr);
        RegisterDebugVariable(index, &force);
    }
    EXPECT_EQ(std::memcmp(before.data(), &RES0__INSTANCE0, before.size()), 0);
}

TEST_F(Debugger, NullOutputsOfGetDebugDataAreSkipped)
{
    __publish_debug();
    EXPECT_EQ(GetDebugData(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(FreeDebugData(), 1u);
}

// A string travels as its length byte and characters, yet keeps its whole
// table size in the retain area; in every group.
TEST_F(Debugger, StringPacksLengthPlusOneAndRetains127Bytes)
{
    PLC_STRING hello{5, "HELLO"};
    PLC_STRING_CELL plain{hello, PLC_FLAG_WATCH | PLC_FLAG_RETAIN};
    PLC_STRING storage = hello;
    STRING_POINTER_CELL pointer{&storage, PLC_FLAG_WATCH | PLC_FLAG_RETAIN, {}};
    const PLC_DESCRIPTOR entries[] = {{&plain, 16}, {&pointer, 36}, {&pointer, 56}};
    const std::vector<uint8_t> expected{5, 'H', 'E', 'L', 'L', 'O'};
    for (const PLC_DESCRIPTOR &entry : entries) {
        SCOPED_TRACE(entry.type);
        plc_debug_rewind_cursor();
        plc_debug_rewind_retain_offset();
        DebugIterator(&entry);
        EXPECT_EQ(packed(), expected);
        EXPECT_EQ(plc_debug_retain_offset(), 127u);
        plc_debug_rewind_cursor();
        RetainIterator(&entry);
        EXPECT_EQ(plc_debug_packed_size(), 0u);
        EXPECT_EQ(plc_debug_retain_offset(), 254u);
    }
    // A length byte beyond the characters never packs more than the value.
    plain.value.len = 200;
    plc_debug_rewind_cursor();
    DebugIterator(&entries[0]);
    EXPECT_EQ(plc_debug_packed_size(), 127u);
}

TEST_F(Debugger, PackingNeverRunsPastTheBuffer)
{
    PLC_STRING_CELL text{{126, {}}, PLC_FLAG_WATCH};
    const PLC_DESCRIPTOR entry{&text, PLC_TYPE_STRING};
    plc_debug_rewind_cursor();
    for (int i = 0; i < 6; ++i)
        DebugIterator(&entry);
    EXPECT_EQ(plc_debug_packed_size(), 4u * 127u) << "a value that does not fit is left out";
    PLC_DINT_CELL small{3, PLC_FLAG_WATCH};
    const PLC_DESCRIPTOR small_entry{&small, PLC_TYPE_DINT};
    DebugIterator(&small_entry);
    EXPECT_EQ(plc_debug_packed_size(), 4u * 127u + 4u);
}

// Forcing through a pointer cell writes the forced value; the output group
// also writes the real storage at once, and every later walk (packing or
// not) copies the forced value there again while watched and forced.
TEST_F(Debugger, ForcedOutputsReachTheirRealStorageInEveryWalk)
{
    for (PLC_VARIABLE_ITERATOR walk : {DebugIterator, RetainIterator}) {
        PLC_DINT plain_storage = 10, output_storage = 20;
        DINT_POINTER_CELL pointer{&plain_storage, 0, 0};
        DINT_POINTER_CELL output{&output_storage, 0, 0};
        const PLC_DESCRIPTOR pointer_entry{&pointer, 24}, output_entry{&output, 44};
        const PLC_DINT force = 99;
        plc_register_entry(&pointer_entry, &force);
        plc_register_entry(&output_entry, &force);
        EXPECT_EQ(pointer.flags, PLC_FLAG_WATCH | PLC_FLAG_FORCE);
        EXPECT_EQ(pointer.fvalue, 99);
        EXPECT_EQ(plain_storage, 10) << "the pointer group never writes the real storage";
        EXPECT_EQ(output.fvalue, 99);
        EXPECT_EQ(output_storage, 99);
        EXPECT_EQ(output.flags, PLC_FLAG_WATCH | PLC_FLAG_FORCE) << "the output flag is not stored";

        output_storage = 5;  // the program overwrote its output
        plain_storage = 6;
        plc_debug_rewind_cursor();
        walk(&pointer_entry);
        walk(&output_entry);
        EXPECT_EQ(output_storage, 99);
        EXPECT_EQ(plain_storage, 6);
        if (walk == DebugIterator) {
            std::vector<uint8_t> expected = bytes_of(PLC_DINT{99});
            expected.insert(expected.end(), expected.begin(), expected.end());
            EXPECT_EQ(packed(), expected) << "the visible value is the forced one";
        }

        ResetDebugVariablesIterator(&output_entry);
        output_storage = 5;
        walk(&output_entry);
        EXPECT_EQ(output_storage, 5) << "no copy once the force is dropped";
        EXPECT_EQ(output.fvalue, 99);
    }
}

TEST_F(Debugger, ForcingAStringCopiesTheWhole127Bytes)
{
    PLC_STRING force{};
    force.len = 3;
    std::memset(force.body, 'x', sizeof force.body);
    PLC_STRING storage{};
    STRING_POINTER_CELL output{&storage, 0, {}};
    PLC_STRING_CELL plain{};
    const PLC_DESCRIPTOR entries[] = {{&plain, 16}, {&output, 56}};
    for (const PLC_DESCRIPTOR &entry : entries)
        plc_register_entry(&entry, &force);
    EXPECT_EQ(std::memcmp(&plain.value, &force, sizeof force), 0);
    EXPECT_EQ(std::memcmp(&output.fvalue, &force, sizeof force), 0);
    EXPECT_EQ(std::memcmp(&storage, &force, sizeof force), 0);
    EXPECT_EQ(plain.flags, PLC_FLAG_WATCH | PLC_FLAG_FORCE);
}

// Retained values occupy the running sum of the table sizes before them;
// the restore walk reads them back at the same offsets.
TEST_F(Debugger, RetainOffsetsAreTheRunningSumOfRetainedSizes)
{
    PLC_BOOL_CELL b{1, PLC_FLAG_RETAIN};
    PLC_DINT_CELL not_retained{2, PLC_FLAG_WATCH};
    PLC_TIME time_storage{};
    TIME_POINTER_CELL t{&time_storage, PLC_FLAG_RETAIN, {}};
    PLC_UINT_CELL u{3, PLC_FLAG_RETAIN | PLC_FLAG_WATCH};
    DINT_POINTER_CELL no_storage{nullptr, PLC_FLAG_RETAIN | PLC_FLAG_WATCH, 0};
    const PLC_DESCRIPTOR table[] = {{&b, 15}, {&not_retained, 4}, {&t, 50}, {&b, PLC_TYPE_SKIP},
                                    {&u, 12}, {&no_storage, 24}, {&b, 15}};
    const uint32_t total = 1 + 8 + 2 + 4 + 1;
    for (PLC_VARIABLE_ITERATOR walk : {DebugIterator, RetainIterator, RemindIterator}) {
        plc_debug_rewind_retain_offset();
        plc_debug_rewind_cursor();
        plc_walk_entries(table, std::size(table), walk);
        EXPECT_EQ(plc_debug_retain_offset(), total);
    }
}

TEST_F(Debugger, StopWakesAWaitingReaderWithAnEmptyBuffer)
{
    RegisterDebugVariable(28, nullptr);
    __publish_debug();
    ASSERT_TRUE(reader_woken());
    EXPECT_EQ(plc_debug_packed_size(), 4u);
    __cleanup_debug();
    uint32_t size = 1;
    ASSERT_EQ(GetDebugData(nullptr, &size, nullptr), 0);
    EXPECT_EQ(size, 0u);
    plat_sem_close(debug_wait_sem);
    uint32_t tick = 0;
    __tick = 5;
    EXPECT_EQ(GetDebugData(&tick, &size, nullptr), 1) << "a closed wake-up fails the wait";
}

} // namespace
