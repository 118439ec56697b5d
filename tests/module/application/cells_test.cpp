// SPDX-License-Identifier: Apache-2.0
// cells_test.cpp - the guarded write, reads and initialisation of a cell,
// for every value type a cell can hold.
#include <gtest/gtest.h>

#include <cstring>

#include "application/quorvalin.h"

namespace {

// Runs the same checks over each cell type through a typed suite: sample_value supplies a
// recognisable value, PLC_SET and PLC_GET move it through a cell, and same compares the bytes. The
// flags byte decides whether a write happens, so the tests set it by hand and then check that it
// survived. Two untyped tests add the string cell's layout and the copying of unusual BOOL bytes.
template <class Cell>
struct CellTest : ::testing::Test {};

// The text must not exceed the body's 126 characters, as the length is not checked here. The
// unused body stays zero, which the bytewise comparison relies on.
PLC_STRING string_of(const char *text)
{
    PLC_STRING s{};
    s.len = static_cast<uint8_t>(std::strlen(text));
    std::memcpy(s.body, text, s.len);
    return s;
}

// A value that differs from the cell's initial value and from 0.
template <class V>
V sample_value()
{
    // 0x5A is 90, which fits even the signed one-byte type.
    return static_cast<V>(0x5A);
}
template <>
PLC_TIME sample_value<PLC_TIME>()
{
    return PLC_TIME{12, 345};
}
template <>
PLC_STRING sample_value<PLC_STRING>()
{
    return string_of("forced text of the debugger");
}

// Compares every byte, including string characters beyond the length.
template <class V>
bool same(const V &a, const V &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

using CellTypes = ::testing::Types<PLC_BOOL_CELL, PLC_SINT_CELL, PLC_UINT_CELL, PLC_DINT_CELL, PLC_TIME_CELL,
                                   PLC_STRING_CELL>;
TYPED_TEST_SUITE(CellTest, CellTypes);

TYPED_TEST(CellTest, GuardedWriteSkipsForcedCellAndItsRightHandSide)
{
    using Value = decltype(TypeParam{}.value);
    TypeParam cell{};
    int evaluations = 0;
    // Counts its own calls, to show whether PLC_SET evaluated its second argument at all.
    auto right_hand_side = [&] {
        ++evaluations;
        return sample_value<Value>();
    };

    PLC_SET(cell, right_hand_side());
    EXPECT_EQ(evaluations, 1);
    EXPECT_TRUE(same(PLC_GET(cell), sample_value<Value>()));
    EXPECT_EQ(cell.flags, 0);

    Value forced{};
    cell.value = forced;
    cell.flags = PLC_FLAG_FORCE | PLC_FLAG_WATCH;
    for (int i = 0; i < 3; ++i)
        PLC_SET(cell, right_hand_side());
    // Still 1 after three writes to the forced cell: the right-hand side was skipped, not computed
    // and discarded.
    EXPECT_EQ(evaluations, 1);
    EXPECT_TRUE(same(PLC_GET(cell), forced));
    EXPECT_EQ(cell.flags, PLC_FLAG_FORCE | PLC_FLAG_WATCH);

    cell.flags = PLC_FLAG_WATCH | PLC_FLAG_RETAIN | PLC_FLAG_OUTPUT; // no force: written
    PLC_SET(cell, right_hand_side());
    EXPECT_EQ(evaluations, 2);
    EXPECT_TRUE(same(PLC_GET(cell), sample_value<Value>()));
}

TYPED_TEST(CellTest, InitialisationWritesValueAndOnlyAddsRetain)
{
    using Value = decltype(TypeParam{}.value);
    for (bool retain : {false, true}) {
        TypeParam cell{};
        cell.value = sample_value<Value>();
        cell.flags = PLC_FLAG_FORCE | PLC_FLAG_OUTPUT;
        plc_cell_init(cell, 0, retain);
        // Unlike PLC_SET, initialisation replaces the value even though the force flag is set.
        EXPECT_TRUE(same(cell.value, Value{}));
        EXPECT_EQ(cell.flags, PLC_FLAG_FORCE | PLC_FLAG_OUTPUT | (retain ? PLC_FLAG_RETAIN : 0));
    }
}

TEST(Cells, StringValueIs127BytesAndFlagsFollowIt)
{
    PLC_STRING_CELL cell{};
    EXPECT_EQ(sizeof cell.value, 127u);
    EXPECT_EQ(reinterpret_cast<char *>(&cell.flags) - reinterpret_cast<char *>(&cell.value), 127);
    // A full-length text fills the value without touching the flags byte.
    PLC_STRING full{};
    full.len = PLC_STRING_CHARS;
    std::memset(full.body, 'x', sizeof full.body);
    PLC_SET(cell, full);
    EXPECT_EQ(cell.flags, 0);
    EXPECT_EQ(PLC_GET(cell).len, PLC_STRING_CHARS);
    EXPECT_EQ(PLC_GET(cell).body[PLC_STRING_CHARS - 1], 'x');
}

TEST(Cells, BoolCopyKeepsTheSourceByte)
{
    // 7 is a TRUE that is not 1; copying must not normalise it.
    PLC_BOOL_CELL source{7, 0};
    PLC_BOOL_CELL copy{};
    PLC_SET(copy, PLC_GET(source));
    EXPECT_EQ(copy.value, 7);
}

} // namespace
