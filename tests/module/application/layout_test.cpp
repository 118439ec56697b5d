// SPDX-License-Identifier: Apache-2.0
// layout_test.cpp - the instance record produced from the cell list, and its
// initialisation: values, retain flags, flags that survive.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "application/quorvalin.h"

namespace {

// Expands the QUORVALIN_MEMBERS list with different macros to count the cells, or to turn them
// into a table of name, type, offset and pointers into a live instance. The layout tests compare
// that table with known indexes, widths and offsets. The initialisation tests fill an instance
// with a known pattern, initialise it and read values and flags back through the table. A cell's
// position in the list is its index, so adding, removing or moving a member shifts the numbers
// expected here.
#define COUNT_VAR(NAME, TYPE, INIT) +1
#define COUNT_BLOCK_CELL(I, M, TYPE, INIT, RETAIN) +1
// Pastes the block type into the name of its own cell list, so TON expands TON_CELLS. A new block
// type needs a list macro named that way.
#define COUNT_BLOCK(NAME, BLOCK_TYPE) BLOCK_TYPE##_CELLS(COUNT_BLOCK_CELL, NAME)

TEST(InstanceLayout, ListHas191Cells)
{
    // The expansion is a chain of +1 terms after the 0, one for each cell, summed at compile time.
    constexpr int cells = 0 QUORVALIN_MEMBERS(COUNT_VAR, COUNT_BLOCK);
    EXPECT_EQ(cells, PLC_VARIABLE_COUNT);
}

// One row per cell, in list order, straight from the instance.
struct CellView {
    std::string name;
    std::string type;
    size_t offset;
    size_t width;
    // Points into the viewed instance, as value does, so a view must not outlive it and shows the
    // current contents rather than a snapshot.
    const uint8_t *flags;
    const void *value;
    int initial;
};

// A template because cells differ in type; the offset is the cell's distance in bytes from the
// start of the instance.
template <class Cell>
CellView view(const QUORVALIN &q, const Cell &cell, std::string name, std::string type, int initial)
{
    return CellView{std::move(name),
                    std::move(type),
                    static_cast<size_t>(reinterpret_cast<const char *>(&cell) - reinterpret_cast<const char *>(&q)),
                    sizeof cell.value,
                    &cell.flags,
                    &cell.value,
                    initial};
}

std::vector<CellView> cells_of(const QUORVALIN &q)
{
    std::vector<CellView> cells;
#define VIEW_VAR(NAME, TYPE, INIT) cells.push_back(view(q, q.NAME, #NAME, #TYPE, INIT));
// The adjacent string literals join into a dotted name, such as STEP_TIMER.PT.
#define VIEW_BLOCK_CELL(I, MEMBER, TYPE, INIT, RETAIN) \
    cells.push_back(view(q, q.I.MEMBER, #I "." #MEMBER, #TYPE, INIT));
#define VIEW_BLOCK(NAME, BLOCK_TYPE) BLOCK_TYPE##_CELLS(VIEW_BLOCK_CELL, NAME)
    QUORVALIN_MEMBERS(VIEW_VAR, VIEW_BLOCK)
    return cells;
}

TEST(InstanceLayout, InstanceOrderMatchesIndexTable)
{
    QUORVALIN q{};
    const auto cells = cells_of(q);
    // Asserted because the fixed indexes below, up to 190, would otherwise read past the end.
    ASSERT_EQ(cells.size(), size_t{PLC_VARIABLE_COUNT});
    // Strictly rising offsets show that list order and memory order agree.
    for (size_t i = 1; i < cells.size(); ++i)
        EXPECT_LT(cells[i - 1].offset, cells[i].offset) << cells[i].name;

    // Sample points spread over the list. A block takes consecutive indexes: the timer has 36 to
    // 45, and the first edge detector has 46 to 50 with its M last.
    const std::map<size_t, std::string> known = {
        {0, "HIGH_REQUEST"},         {8, "RUN_FLAG"},           {27, "LEVEL_OUT"},
        {28, "LEVEL"},               {35, "LOW_LEVEL"},         {36, "STEP_TIMER.EN"},
        {39, "STEP_TIMER.PT"},       {42, "STEP_TIMER.PHASE"},  {45, "STEP_TIMER.START_TIME"},
        {46, "HIGH_REQ_EDGE_A.EN"},  {50, "HIGH_REQ_EDGE_A.M"}, {71, "LOAD_HIGH_LEVEL_ENO"},
        {116, "HIGH_LIFT_TO_FLOOR_OUT"}, {129, "TARGET_CUT_OUT"}, {138, "RISE_OUT"},
        {170, "FALL_OUT"},           {182, "OFF_EDGE_2.M"},     {187, "OFF_EDGE_3.M"},
        {189, "OFF_CLEAR_OUT"},      {190, "LEVEL_TO_WORD_OUT"},
    };
    for (const auto &[index, name] : known)
        EXPECT_EQ(cells[index].name, name) << "index " << index;

    // The descriptor table's offsets follow from the record: the cells the
    // debugger addresses by index 28 and 190.
    EXPECT_EQ(cells[28].offset, offsetof(QUORVALIN, LEVEL));
    EXPECT_EQ(cells[190].offset, offsetof(QUORVALIN, LEVEL_TO_WORD_OUT));
}

TEST(InstanceLayout, TypesAndWidths)
{
    QUORVALIN q{};
    std::map<std::string, int> per_type;
    size_t total = 0;
    std::vector<size_t> sixteen_bit, one_byte_integer, time_values;
    const auto cells = cells_of(q);
    for (size_t i = 0; i < cells.size(); ++i) {
        ++per_type[cells[i].type];
        // Adds up value widths only; flags bytes and padding are not included.
        total += cells[i].width;
        if (cells[i].type == "UINT")
            sixteen_bit.push_back(i);
        if (cells[i].type == "SINT")
            one_byte_integer.push_back(i);
        if (cells[i].type == "TIME")
            time_values.push_back(i);
    }
    EXPECT_EQ(per_type["BOOL"], 160);
    EXPECT_EQ(per_type["DINT"], 24);
    EXPECT_EQ(per_type["TIME"], 4);
    EXPECT_EQ(per_type["UINT"], 2);
    EXPECT_EQ(per_type["SINT"], 1);
    // 160 × 1 + 24 × 4 + 4 × 8 + 2 × 2 + 1 × 1 = 293 bytes in 191 cells.
    EXPECT_EQ(total, 293u);
    EXPECT_EQ(sixteen_bit, (std::vector<size_t>{27, 190}));
    EXPECT_EQ(one_byte_integer, (std::vector<size_t>{42}));
    EXPECT_EQ(time_values, (std::vector<size_t>{39, 41, 44, 45}));
    // A cell's flags byte comes right after its value.
    for (const auto &c : cells)
        EXPECT_EQ(reinterpret_cast<const char *>(c.flags), reinterpret_cast<const char *>(c.value) + c.width)
            << c.name;
}

// Indexes of the edge detectors' M cells, in ascending order because the test compares them as a
// sequence with what it collects.
const std::vector<size_t> memory_cells = {50,  55,  60,  65,  70,  77,  84,  91,  98,  105,
                                          112, 121, 134, 143, 150, 157, 166, 175, 182, 187};

TEST(InstanceInit, RetainFalseFlagsExactlyTheTwentyMemories)
{
    QUORVALIN q;
    // Initialisation keeps flags that are already set, so they must start at zero for the check to
    // show only what it added.
    std::memset(&q, 0, sizeof q);
    QUORVALIN_init__(&q, 0);
    std::vector<size_t> retained;
    size_t retained_bytes = 0;
    const auto cells = cells_of(q);
    for (size_t i = 0; i < cells.size(); ++i) {
        const uint8_t flags = *cells[i].flags;
        // Fails on any flag other than retain.
        EXPECT_EQ(flags & ~PLC_FLAG_RETAIN, 0) << cells[i].name;
        if (flags & PLC_FLAG_RETAIN) {
            retained.push_back(i);
            retained_bytes += cells[i].width;
        }
    }
    EXPECT_EQ(retained, memory_cells);
    EXPECT_EQ(retained_bytes, 20u);
    // Ties the index list to the names, so a shifted list cannot pass by pointing at other cells.
    for (size_t i : memory_cells)
        EXPECT_EQ(cells[i].name.substr(cells[i].name.size() - 2), ".M");
}

TEST(InstanceInit, RetainTrueFlagsEveryCell)
{
    QUORVALIN q;
    std::memset(&q, 0, sizeof q);
    QUORVALIN_init__(&q, 1);
    size_t retained_bytes = 0;
    for (const auto &c : cells_of(q)) {
        EXPECT_EQ(*c.flags, PLC_FLAG_RETAIN) << c.name;
        retained_bytes += c.width;
    }
    EXPECT_EQ(retained_bytes, 293u);
}

// Every value replaced by its initial value; flags set before survive.
TEST(InstanceInit, WritesInitialValuesAndKeepsFlags)
{
    QUORVALIN q;
    std::memset(&q, 0xA1, sizeof q); // watch flag and two unused bits, no retain
    QUORVALIN_init__(&q, 0);
    for (const auto &c : cells_of(q)) {
        std::vector<unsigned char> expected(c.width, 0);
        // Non-zero initial values are allowed for BOOL only, because the expectation fills just
        // the first byte; a wider type would make it depend on byte order.
        if (c.initial != 0) {
            ASSERT_EQ(c.type, "BOOL") << c.name;
            expected[0] = static_cast<unsigned char>(c.initial);
        }
        EXPECT_EQ(std::memcmp(c.value, expected.data(), c.width), 0) << c.name;
        // Multiplication binds tighter than |, so the retain flag is added for names ending in .M
        // and 0 for the rest.
        EXPECT_EQ(*c.flags, 0xA1 | PLC_FLAG_RETAIN * (c.name.ends_with(".M") ? 1 : 0)) << c.name;
    }
    // EN and ENO of the timer and of every edge detector start TRUE.
    EXPECT_EQ(q.STEP_TIMER.EN.value, 1);
    EXPECT_EQ(q.STEP_TIMER.ENO.value, 1);
    EXPECT_EQ(q.OFF_EDGE_3.EN.value, 1);
    EXPECT_EQ(q.OFF_EDGE_3.ENO.value, 1);
}

} // namespace
