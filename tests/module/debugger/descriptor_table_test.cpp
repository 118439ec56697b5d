// SPDX-License-Identifier: Apache-2.0
// descriptor_table_test.cpp - the descriptor table against the instance
// record, the type-size table, UnpackVar in all three groups and the walks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "application/quorvalin.h"
#include "debugger/plc_debugger.h"

namespace {

// These cells hold a pointer to storage kept elsewhere, a flags byte and a forced value, in the
// order in which the initialisers below fill them.
PLC_DECLARE_POINTER_CELL(DINT_POINTER_CELL, PLC_DINT);
PLC_DECLARE_POINTER_CELL(TIME_POINTER_CELL, PLC_TIME);
PLC_DECLARE_POINTER_CELL(LINT_POINTER_CELL, int64_t);
PLC_DECLARE_POINTER_CELL(BOOL_POINTER_CELL, PLC_BOOL);
PLC_DECLARE_POINTER_CELL(UINT_POINTER_CELL, PLC_UINT);
PLC_DECLARE_POINTER_CELL(STRING_POINTER_CELL, PLC_STRING);

class DescriptorTable : public ::testing::Test {
protected:
    // The instance is a global that other tests also use. Zeroing it drops values and flags left
    // behind, which the retain size tests depend on.
    void SetUp() override { std::memset(&RES0__INSTANCE0, 0, sizeof RES0__INSTANCE0); }
};

TEST_F(DescriptorTable, EntriesFollowTheInstanceInOrderAndCoverIt)
{
    const PLC_DESCRIPTOR *table = plc_descriptor_table();
    const auto *base = reinterpret_cast<const uint8_t *>(&RES0__INSTANCE0);
    EXPECT_EQ(table[0].ptr, static_cast<const void *>(&RES0__INSTANCE0));
    uint32_t total = 0;
    for (uint32_t i = 0; i < PLC_VARIABLE_COUNT; ++i) {
        SCOPED_TRACE(i);
        const auto *cell = static_cast<const uint8_t *>(table[i].ptr);
        const uint32_t size = plc_type_size(table[i].type);
        ASSERT_GT(size, 0u);
        // Codes below 20 keep the value inside the cell, and the size arithmetic below relies on
        // that: a pointer cell would not span its value size plus one byte.
        ASSERT_LT(table[i].type, 20u) << "every cell of this program is a plain variable cell";
        // The value offset is a packed position, the sum of the value sizes before entry i. Flags
        // bytes and padding do not count, so it differs from the cell's address offset in the
        // record.
        EXPECT_EQ(plc_value_offset(i), total);
        total += size;
        // value + flags byte, then at most alignment padding up to the next cell
        const uint8_t *cell_end = cell + size + 1;
        // The last entry has no successor and is measured against the end of the record instead,
        // so no large stretch may follow it uncovered.
        const uint8_t *next =
            i + 1 < PLC_VARIABLE_COUNT ? static_cast<const uint8_t *>(table[i + 1].ptr) : base + sizeof RES0__INSTANCE0;
        ASSERT_LE(cell_end, next);
        ASSERT_LT(next - cell_end, 8);
    }
    // 160 BOOL of 1 byte, 24 DINT of 4, 4 TIME of 8, 2 UINT of 2 and 1 SINT of 1 make 160 + 96 +
    // 32 + 4 + 1 = 293.
    EXPECT_EQ(total, 293u);
    // An index equal to the count is accepted here and yields the total size, one past the last
    // value.
    EXPECT_EQ(plc_value_offset(PLC_VARIABLE_COUNT), 293u);
}

TEST_F(DescriptorTable, TypeCodesOfTheProgram)
{
    const PLC_DESCRIPTOR *table = plc_descriptor_table();
    // One counter for each code from 0 to 60. The codes index the vector directly, so a larger one
    // would write outside it.
    std::vector<uint32_t> count(61, 0);
    for (uint32_t i = 0; i < PLC_VARIABLE_COUNT; ++i)
        ++count[table[i].type];
    EXPECT_EQ(count[PLC_TYPE_BOOL], 160u);
    EXPECT_EQ(count[PLC_TYPE_DINT], 24u);
    EXPECT_EQ(count[PLC_TYPE_TIME], 4u);
    EXPECT_EQ(count[PLC_TYPE_UINT], 2u);
    EXPECT_EQ(count[PLC_TYPE_SINT], 1u);
    for (uint32_t i : {27u, 190u})
        EXPECT_EQ(table[i].type, uint32_t{PLC_TYPE_UINT}) << i;
    for (uint32_t i : {39u, 41u, 44u, 45u})
        EXPECT_EQ(table[i].type, uint32_t{PLC_TYPE_TIME}) << i;
    EXPECT_EQ(table[42].type, uint32_t{PLC_TYPE_SINT});
    // These entries tie fixed indexes to named members. Inserting or moving a variable in the
    // program shifts them, and the numbers here have to follow.
    EXPECT_EQ(table[28].ptr, static_cast<void *>(&RES0__INSTANCE0.LEVEL));
    EXPECT_EQ(table[39].ptr, static_cast<void *>(&RES0__INSTANCE0.STEP_TIMER.PT));
    EXPECT_EQ(table[50].ptr, static_cast<void *>(&RES0__INSTANCE0.HIGH_REQ_EDGE_A.M));
    EXPECT_EQ(table[190].ptr, static_cast<void *>(&RES0__INSTANCE0.LEVEL_TO_WORD_OUT));
    EXPECT_EQ(plc_descriptor_at(190), &table[190]);
    // With 191 entries, index 190 is the last valid one. From 191 on the lookup returns null
    // instead of a pointer past the table.
    EXPECT_EQ(plc_descriptor_at(191), nullptr);
    EXPECT_EQ(plc_descriptor_at(UINT32_MAX), nullptr);
}

TEST(TypeSizes, SixtyCodesInThreeGroupsThenZero)
{
    // One row of 20 sizes serves all three groups, because a pointer cell reports the size of the
    // value it points to. Code 36 is position 16 of the second group and gives 127.
    const uint32_t by_position[20] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8};
    for (uint32_t code = 0; code < 60; ++code)
        EXPECT_EQ(plc_type_size(code), by_position[code % 20]) << code;
    for (uint32_t code : {60u, 61u, 255u, UINT32_MAX})
        EXPECT_EQ(plc_type_size(code), 0u) << code;
}

// UnpackVar over every size class in each group.
TEST(UnpackVar, PlainCellReportsItsOwnFlagsByteAndOneAddress)
{
    PLC_BOOL_CELL b{1, PLC_FLAG_WATCH};
    PLC_UINT_CELL u{7, PLC_FLAG_RETAIN | PLC_FLAG_FORCE};
    PLC_DINT_CELL d{-5, PLC_FLAG_FORCE};
    PLC_TIME_CELL t{{1, 2}, PLC_FLAG_WATCH | PLC_FLAG_RETAIN};
    PLC_STRING_CELL s{{3, "abc"}, PLC_FLAG_OUTPUT};
    struct Case {
        void *cell;
        uint32_t code;
        uint8_t flags;
    } cases[] = {{&b, 15, PLC_FLAG_WATCH},
                 {&u, 12, PLC_FLAG_RETAIN | PLC_FLAG_FORCE},
                 {&d, 4, PLC_FLAG_FORCE},
                 {&t, 10, PLC_FLAG_WATCH | PLC_FLAG_RETAIN},
                 {&s, 16, PLC_FLAG_OUTPUT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        PLC_DESCRIPTOR entry{c.cell, c.code};
        void *real = nullptr;
        // 0xFF matches none of the expected flags, so a flags byte that UnpackVar leaves unwritten
        // is noticed.
        uint8_t flags = 0xFF;
        EXPECT_EQ(UnpackVar(&entry, &real, &flags), c.cell);
        // The value lives in the cell itself, so the real and the visible address coincide even
        // for the cells with the force flag set.
        EXPECT_EQ(real, c.cell);
        EXPECT_EQ(flags, c.flags);
    }
}

TEST(UnpackVar, PointerGroupsReachRealStorageAndForcedValue)
{
    PLC_DINT dint_storage = 0;
    PLC_TIME time_storage{};
    int64_t lint_storage = 0;
    PLC_BOOL bool_storage = 0;
    PLC_UINT uint_storage = 0;
    PLC_STRING string_storage{};
    DINT_POINTER_CELL dp{&dint_storage, 0, 0};
    TIME_POINTER_CELL tp{&time_storage, 0, {}};
    LINT_POINTER_CELL lp{&lint_storage, 0, 0};
    BOOL_POINTER_CELL bp{&bool_storage, 0, 0};
    UINT_POINTER_CELL up{&uint_storage, 0, 0};
    STRING_POINTER_CELL sp{&string_storage, 0, {}};
    struct Case {
        void *cell;
        // Gives the loop access to the flags byte without knowing which of the six cell types it
        // is dealing with.
        uint8_t *cell_flags;
        void *storage;
        void *forced;
        uint32_t position;
    } cases[] = {
        {&dp, &dp.flags, &dint_storage, &dp.fvalue, 4},   {&tp, &tp.flags, &time_storage, &tp.fvalue, 10},
        {&lp, &lp.flags, &lint_storage, &lp.fvalue, 5},   {&bp, &bp.flags, &bool_storage, &bp.fvalue, 15},
        {&up, &up.flags, &uint_storage, &up.fvalue, 12},  {&sp, &sp.flags, &string_storage, &sp.fvalue, 16},
    };
    for (const Case &c : cases) {
        // The same cell is read under both pointer groups. Position 10 gives code 30 in the first
        // and 50 in the second, and only the second reports the output flag.
        for (uint32_t group : {20u, 40u}) {
            const bool output = group == 40;
            for (uint8_t stored : {uint8_t{0}, uint8_t{PLC_FLAG_WATCH}, uint8_t{PLC_FLAG_WATCH | PLC_FLAG_FORCE}}) {
                SCOPED_TRACE(testing::Message() << "code " << group + c.position << " flags " << int(stored));
                *c.cell_flags = stored;
                PLC_DESCRIPTOR entry{c.cell, group + c.position};
                void *real = nullptr;
                uint8_t flags = 0;
                void *visible = UnpackVar(&entry, &real, &flags);
                EXPECT_EQ(real, c.storage);
                EXPECT_EQ(flags, output ? (stored | PLC_FLAG_OUTPUT) : stored);
                // Forcing changes what is visible, not where the variable lives: the returned
                // address moves to fvalue, while real still points at the storage.
                EXPECT_EQ(visible, (stored & PLC_FLAG_FORCE) ? c.forced : c.storage);
                EXPECT_EQ(*c.cell_flags, stored) << "the output flag is reported, not stored";
            }
        }
    }
}

TEST(UnpackVar, SkipAndUnknownCodesReportNothing)
{
    // All flag bits are set in the cell, so the expected 0 cannot have been copied from it.
    PLC_DINT_CELL cell{1, 0xFF};
    int preset_target = 0;
    for (uint32_t code : {60u, 61u, 200u, UINT32_MAX}) {
        PLC_DESCRIPTOR entry{&cell, code};
        void *real = &preset_target;
        uint8_t flags = 0xFF;
        // For these codes UnpackVar leaves the caller's real pointer alone and returns it. The
        // preset address makes that visible.
        EXPECT_EQ(UnpackVar(&entry, &real, &flags), &preset_target) << code;
        EXPECT_EQ(real, &preset_target);
        EXPECT_EQ(flags, 0);
    }
}

TEST(UnpackVar, NullArgumentsAreTolerated)
{
    PLC_DINT_CELL cell{1, PLC_FLAG_WATCH};
    PLC_DESCRIPTOR entry{&cell, PLC_TYPE_DINT};
    // Both output pointers are optional, and the visible address is returned without them.
    EXPECT_EQ(UnpackVar(&entry, nullptr, nullptr), &cell);
    uint8_t flags = 0xFF;
    void *real = nullptr;
    EXPECT_EQ(UnpackVar(nullptr, &real, &flags), nullptr);
    EXPECT_EQ(flags, 0);
    // An entry whose cell pointer is null must not be followed, even though its type code is
    // valid.
    PLC_DESCRIPTOR no_cell{nullptr, PLC_TYPE_DINT};
    EXPECT_EQ(UnpackVar(&no_cell, &real, &flags), nullptr);
    EXPECT_EQ(flags, 0);
}

// The walk takes a plain function without a context argument, so the visits are collected in a
// global. It has to be cleared before each walk.
std::vector<const PLC_DESCRIPTOR *> visited;
void record_visit(const PLC_DESCRIPTOR *entry) { visited.push_back(entry); }

TEST(Walk, VisitsInOrderAndPassesOverTheSkipCodeOnly)
{
    PLC_BOOL_CELL a{}, b{};
    // Code 61 is as unknown to UnpackVar as the skip code, but the walk still hands it to the
    // callback. Only PLC_TYPE_SKIP is left out.
    const PLC_DESCRIPTOR table[] = {{&a, 15}, {&b, PLC_TYPE_SKIP}, {&b, 61}, {&a, 4}};
    visited.clear();
    plc_walk_entries(table, 4, record_visit);
    EXPECT_EQ(visited, (std::vector<const PLC_DESCRIPTOR *>{&table[0], &table[2], &table[3]}));

    visited.clear();
    __for_each_variable_do(record_visit);
    // No entry of the program's table has the skip code, so the number of visits equals the number
    // of variables.
    ASSERT_EQ(visited.size(), size_t{PLC_VARIABLE_COUNT});
    EXPECT_EQ(visited.front(), &plc_descriptor_table()[0]);
    EXPECT_EQ(visited.back(), &plc_descriptor_table()[190]);
    __for_each_variable_do(nullptr);
}

TEST_F(DescriptorTable, RetainSizeCountsTableSizesOfRetainedEntries)
{
    EXPECT_EQ(GetRetainSize(), 0u);
    relaxed_or(RES0__INSTANCE0.LEVEL.flags, PLC_FLAG_RETAIN);          // 4
    relaxed_or(RES0__INSTANCE0.STEP_TIMER.PT.flags, PLC_FLAG_RETAIN);  // 8
    relaxed_or(RES0__INSTANCE0.OFF_EDGE_3.M.flags, PLC_FLAG_RETAIN);   // 1
    // Flags other than retain must add nothing, so the sum stays at 4 + 8 + 1 = 13.
    relaxed_or(RES0__INSTANCE0.LEVEL_OUT.flags, PLC_FLAG_WATCH | PLC_FLAG_FORCE);
    EXPECT_EQ(GetRetainSize(), 13u);
    EXPECT_EQ(retain_size, 13u);
    EXPECT_EQ(GetRetainSize(), 13u) << "recomputed from zero";

    // A retained string counts its whole 127 bytes whatever its length.
    PLC_STRING_CELL text{{2, "hi"}, PLC_FLAG_RETAIN};
    STRING_POINTER_CELL pointer_text{&text.value, PLC_FLAG_RETAIN, {}};
    // The string position in each of the three groups: 16, 20 + 16 and 40 + 16. The pointer cell
    // carries its own retain flag.
    PLC_DESCRIPTOR entries[] = {{&text, 16}, {&pointer_text, 36}, {&pointer_text, 56}};
    // The iterator only adds to retain_size. GetRetainSize starts from zero by itself, but direct
    // calls need this reset.
    retain_size = 0;
    for (const PLC_DESCRIPTOR &e : entries)
        GetRetainSizeIterator(&e);
    EXPECT_EQ(retain_size, 3u * 127u);
}

// The program's own initialisation sets the retain flags: twenty edge
// detector memories with retain FALSE, every cell with retain TRUE.
TEST_F(DescriptorTable, RetainSizeAfterProgramInitialisation)
{
    QUORVALIN_init__(&RES0__INSTANCE0, 0);
    // Each edge memory is a BOOL of one byte, so twenty of them give 20.
    EXPECT_EQ(GetRetainSize(), 20u);
    QUORVALIN_init__(&RES0__INSTANCE0, 1);
    // With every cell retained, the sum equals the full value size of the table checked above.
    EXPECT_EQ(GetRetainSize(), 293u);
}

} // namespace
