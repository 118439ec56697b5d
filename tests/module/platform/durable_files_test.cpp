// SPDX-License-Identifier: Apache-2.0
// durable_files_test.cpp - what the retain save relies on from the file
// layer, on the simulated and on the native platform: only regular files
// open (a FIFO, a link to a device or a directory is refused at once),
// file and directory syncs succeed, a rename replaces its target. On the
// simulated platform also the power-cut model: what was written after the
// last sync is lost, names stay.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#ifdef PLC_SIMULATED
#include "platform/sim_control.h"
#endif

namespace {

namespace fs = std::filesystem;

class DurableFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef PLC_SIMULATED
        sim_reset();
#endif
        original_ = fs::current_path();
        directory_ = fs::temp_directory_path() / ("plc_durable_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                                 "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory_);
        ASSERT_TRUE(fs::create_directory(directory_));
        fs::current_path(directory_);
    }
    void TearDown() override
    {
#ifdef PLC_SIMULATED
        sim_reset();
#endif
        fs::current_path(original_);
        std::error_code error;
        fs::remove_all(directory_, error);
    }
    static std::string disk(const char *path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void put(const char *path, const std::string &text)
    {
        plat_file *f = plat_fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(plat_fwrite(text.data(), text.size(), f), text.size());
        ASSERT_EQ(plat_fsync(f), 0);
        ASSERT_EQ(plat_fclose(f), 0);
    }
    fs::path original_, directory_;
};

TEST_F(DurableFiles, OnlyRegularFilesOpenWhateverTheMode)
{
    fs::create_directory("a_directory");
    std::vector<std::string> refused = {"a_directory"};
#ifndef _WIN32
    // Without the check a FIFO would block the open for ever and a link to
    // /dev/zero would feed the reader without end.
    ASSERT_EQ(mkfifo("a_fifo", 0600), 0);
    fs::create_symlink("/dev/zero", "a_device_link");
    refused.push_back("a_fifo");
    refused.push_back("a_device_link");
#endif
    for (const std::string &name : refused) {
        for (const char *mode : {"rb", "wb", "wb+", "r+b"}) {
            SCOPED_TRACE(name + " opened " + mode);
            EXPECT_EQ(plat_fopen(name.c_str(), mode), nullptr);
        }
    }
    put("regular", "abc");
    plat_file *f = plat_fopen("regular", "rb");
    ASSERT_NE(f, nullptr);
    char back[3];
    EXPECT_EQ(plat_fread(back, 3, f), 3u);
    EXPECT_EQ(plat_fclose(f), 0);
}

TEST_F(DurableFiles, SyncsSucceedAndRenameReplacesItsTarget)
{
    put("new", "fresh");
    put("old", "stale");
    EXPECT_EQ(plat_rename("new", "old"), 0);
    EXPECT_EQ(plat_sync_directory("old"), 0);
    EXPECT_EQ(disk("old"), "fresh");
    EXPECT_FALSE(fs::exists("new"));
    EXPECT_NE(plat_fsync(nullptr), 0);
    EXPECT_NE(plat_sync_directory(nullptr), 0);
}

#ifdef PLC_SIMULATED

// A cut after every prefix of: write a new file, sync it, rename it over
// the old one. What survives is the synced contents under the names as
// they were at the cut.
TEST_F(DurableFiles, PowerCutDropsWhatWasWrittenAfterTheLastSync)
{
    struct Expected {
        std::string old_file;
        bool new_exists;
        std::string new_file;
    };
    // Operations: open (1), write (2), sync (3), rename (4).
    const Expected after[] = {
        {"stale", false, ""},    // nothing done
        {"stale", true, ""},     // created, empty
        {"stale", true, ""},     // written, not synced: lost
        {"stale", true, "fresh"},
        {"fresh", false, ""},
    };
    for (long cut = 0; cut < 5; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        sim_reset();
        std::remove("new");
        put("old", "stale");
        sim_reset(); // the old file is on disk for good
        sim_files_power_cut_after(cut);
        plat_file *f = plat_fopen("new", "wb");
        plat_fwrite("fresh", 5, f);
        plat_fsync(f);
        plat_fclose(f);
        plat_rename("new", "old");
        sim_reset(); // power back
        EXPECT_EQ(disk("old"), after[cut].old_file);
        EXPECT_EQ(fs::exists("new"), after[cut].new_exists);
        if (after[cut].new_exists) {
            EXPECT_EQ(disk("new"), after[cut].new_file);
        }
    }
}

TEST_F(DurableFiles, UnsyncedFilesComeBackEmptyUnderBothNames)
{
    // Two saves in the old order (rename the previous file away, rewrite
    // without a sync): the cut leaves both names with 0 bytes.
    sim_files_power_cut_after(5);
    plat_file *f = plat_fopen("primary", "wb");
    plat_fwrite("one", 3, f);
    plat_fclose(f);
    plat_rename("primary", "backup");
    f = plat_fopen("primary", "wb");
    plat_fwrite("two", 3, f);
    plat_fclose(f);
    EXPECT_EQ(disk("primary"), "two") << "before the cut all is there";
    sim_reset();
    EXPECT_EQ(disk("backup"), "");
    EXPECT_EQ(disk("primary"), "");
}

#endif

} // namespace
