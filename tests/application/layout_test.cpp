// layout_test.cpp - the instance record produced from the cell list.
#include <gtest/gtest.h>

#include "application/quorvalin.h"

namespace {

// Each list entry expands to +1, so the list becomes a sum of ones that needs only a leading 0. A
// block entry pastes its type name onto _CELLS and adds one for each cell of that block, not one
// for the block as a whole.
#define COUNT_VAR(NAME, TYPE, INIT) +1
#define COUNT_BLOCK_CELL(I, M, TYPE, INIT, RETAIN) +1
#define COUNT_BLOCK(NAME, BLOCK_TYPE) BLOCK_TYPE##_CELLS(COUNT_BLOCK_CELL, NAME)

TEST(InstanceLayout, ListHas191Cells)
{
    // The sum is a constant expression, so the count comes from the list alone and no instance is
    // needed.
    constexpr int cells = 0 QUORVALIN_MEMBERS(COUNT_VAR, COUNT_BLOCK);
    EXPECT_EQ(cells, PLC_VARIABLE_COUNT);
}

} // namespace
