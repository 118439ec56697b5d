// SPDX-License-Identifier: Apache-2.0
// sim_files_test.cpp - the simulated platform's file faults: write-through,
// power cut after N mutating operations, capacity and refused creation.
#include <gtest/gtest.h>

#ifdef PLC_SIMULATED

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "platform/sim_control.h"
#include "support/scratch_directory.h"

namespace {

// Runs the simulated platform's file calls inside a scratch directory and reads the results back
// with a plain ifstream, so the check does not go through the layer under test. Each fault is set
// through a sim_ call before the file calls it has to affect. Those calls take no file handle, so
// a setting outlives the file; sim_reset therefore runs before and after each test.
class SimFiles : public InScratchDirectory {
protected:
    void SetUp() override
    {
        sim_reset();
        InScratchDirectory::SetUp();
    }
    void TearDown() override
    {
        sim_reset();
        InScratchDirectory::TearDown();
    }
    static std::string disk(const char *path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(SimFiles, WritesReachTheDiskBeforeClose)
{
    plat_file *f = plat_fopen("data", "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(plat_fwrite("abc", 3, f), 3u);
    EXPECT_EQ(disk("data"), "abc");
    EXPECT_EQ(plat_fclose(f), 0);
    EXPECT_EQ(sim_files_mutations(), 2); // open for writing + one write
}

TEST_F(SimFiles, PowerCutStopsEveryLaterMutation)
{
    // The open and the first write use up the 2. No sim_reset comes before the disk checks, so the
    // unsynced "abc" is still there to read.
    sim_files_power_cut_after(2);
    plat_file *f = plat_fopen("data", "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(plat_fwrite("abc", 3, f), 3u);
    EXPECT_EQ(plat_fwrite("def", 3, f), 0u); // third operation: power gone
    EXPECT_NE(plat_ferror(f), 0);
    EXPECT_NE(plat_fclose(f), 0);
    EXPECT_EQ(disk("data"), "abc");
    EXPECT_EQ(plat_fopen("other", "wb"), nullptr);
    EXPECT_NE(plat_rename("data", "moved"), 0);
    EXPECT_EQ(disk("data"), "abc");
    // Reading still works after the cut.
    plat_file *r = plat_fopen("data", "rb");
    ASSERT_NE(r, nullptr);
    char back[4] = {};
    EXPECT_EQ(plat_fread(back, 3, r), 3u);
    EXPECT_STREQ(back, "abc");
    plat_fclose(r);
    // The refused write, open and rename were not counted, nor was the reading.
    EXPECT_EQ(sim_files_mutations(), 2);
}

TEST_F(SimFiles, CapacityShortensTheWriteThatExceedsIt)
{
    sim_files_capacity(4);
    plat_file *f = plat_fopen("data", "wb");
    EXPECT_EQ(plat_fwrite("abc", 3, f), 3u);
    // 4 - 3 leaves room for one byte: "d" is stored, "ef" is not.
    EXPECT_EQ(plat_fwrite("def", 3, f), 1u);
    EXPECT_NE(plat_ferror(f), 0);
    plat_fclose(f);
    EXPECT_EQ(disk("data"), "abcd");
}

TEST_F(SimFiles, RefusedCreationLeavesReadingAlone)
{
    {
        std::ofstream("data") << "x";
    }
    sim_files_refuse_create(true);
    EXPECT_EQ(plat_fopen("new", "wb"), nullptr);
    // This open would create nothing, yet it is refused too, because it asks for write access.
    EXPECT_EQ(plat_fopen("data", "r+b"), nullptr);
    plat_file *r = plat_fopen("data", "rb");
    EXPECT_NE(r, nullptr);
    plat_fclose(r);
    sim_files_refuse_create(false);
    plat_file *w = plat_fopen("new", "wb");
    EXPECT_NE(w, nullptr);
    plat_fclose(w);
}

} // namespace

#endif
