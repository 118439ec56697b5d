// SPDX-License-Identifier: Apache-2.0
// varlist_test.cpp - the variable list file written beside the module
// agrees with the descriptor table and the list of cells.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "application/quorvalin.h"
#include "debugger/plc_debugger.h"

namespace {

#define NAME_VAR(NAME, TYPE, INIT) #NAME,
#define NAME_BLOCK_CELL(INSTANCE, MEMBER, TYPE, INIT, RETAIN) #INSTANCE "." #MEMBER,
#define NAME_BLOCK(NAME, BLOCK_TYPE) BLOCK_TYPE##_CELLS(NAME_BLOCK_CELL, NAME)
const char *const cell_names[] = {QUORVALIN_MEMBERS(NAME_VAR, NAME_BLOCK)};

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ','))
        fields.push_back(field);
    return fields;
}

TEST(VariableList, MatchesTheDescriptorTable)
{
    const auto path = std::filesystem::path(PLC_TEST_MODULE_PATH).parent_path() / "plc_module_variables.csv";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "index,name,type code,type name,size");

    const PLC_DESCRIPTOR *table = plc_descriptor_table();
    const char *const type_names[] = {"SINT", "DINT", "TIME", "UINT", "BOOL"};
    const uint32_t type_codes[] = {PLC_TYPE_SINT, PLC_TYPE_DINT, PLC_TYPE_TIME, PLC_TYPE_UINT, PLC_TYPE_BOOL};
    uint32_t index = 0;
    while (std::getline(in, line)) {
        SCOPED_TRACE(line);
        ASSERT_LT(index, uint32_t{PLC_VARIABLE_COUNT});
        const auto fields = split(line);
        ASSERT_EQ(fields.size(), 5u);
        EXPECT_EQ(fields[0], std::to_string(index));
        EXPECT_EQ(fields[1], cell_names[index]);
        EXPECT_EQ(fields[2], std::to_string(table[index].type));
        EXPECT_EQ(fields[4], std::to_string(plc_type_size(table[index].type)));
        bool named = false;
        for (size_t k = 0; k < std::size(type_codes); ++k)
            if (type_codes[k] == table[index].type) {
                EXPECT_EQ(fields[3], type_names[k]);
                named = true;
            }
        EXPECT_TRUE(named);
        ++index;
    }
    EXPECT_EQ(index, uint32_t{PLC_VARIABLE_COUNT});
    EXPECT_STREQ(cell_names[28], "LEVEL");
    EXPECT_STREQ(cell_names[39], "STEP_TIMER.PT");
    EXPECT_STREQ(cell_names[50], "HIGH_REQ_EDGE_A.M");
}

} // namespace
