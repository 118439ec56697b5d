// SPDX-License-Identifier: Apache-2.0
// portability_test.cpp - platform rules where operating systems differ by
// default: files are binary (no newline or end-of-file translation), a
// rename replaces an existing target, two timers of one process are
// independent objects (a named kernel timer would make them one), and a
// semaphore release granted just before a close is not taken back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform_waits.h"
#ifdef PLC_SIMULATED
#include "platform/sim_control.h"
#endif
#include "support/scratch_directory.h"

namespace {

using namespace std::chrono_literals;

class PlatformFiles : public InScratchDirectory {
protected:
    void SetUp() override
    {
#ifdef PLC_SIMULATED
        sim_reset();
#endif
        InScratchDirectory::SetUp();
    }
    static std::string disk(const char *path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void put(const char *path, const std::string &bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
};

// Bytes that text-mode streams translate or stop at: LF, CR LF, CR, ^Z, NUL.
const std::string awkward_bytes("a\nb\r\nc\rd\x1a"
                                "e\0f\n",
                                12);

TEST_F(PlatformFiles, EveryModeIsBinary)
{
    // The modes the retain code uses, written without 'b' as well.
    for (const char *write_mode : {"wb", "w", "w+b", "w+"}) {
        SCOPED_TRACE(write_mode);
        plat_file *out = plat_fopen("data", write_mode);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(plat_fwrite(awkward_bytes.data(), awkward_bytes.size(), out), awkward_bytes.size());
        EXPECT_EQ(plat_fclose(out), 0);
        EXPECT_EQ(disk("data"), awkward_bytes);

        for (const char *read_mode : {"rb", "r", "r+b", "r+"}) {
            SCOPED_TRACE(read_mode);
            plat_file *in = plat_fopen("data", read_mode);
            ASSERT_NE(in, nullptr);
            char back[32] = {};
            EXPECT_EQ(plat_fread(back, sizeof back, in), awkward_bytes.size());
            EXPECT_EQ(std::string(back, awkward_bytes.size()), awkward_bytes);
            EXPECT_NE(plat_feof(in), 0);
            // Seeking counts bytes, not translated characters.
            ASSERT_EQ(plat_fseek(in, 0, PLAT_SEEK_END), 0);
            plat_rewind(in);
            EXPECT_EQ(plat_fread(back, 3, in), 3u);
            EXPECT_EQ(std::string(back, 3), awkward_bytes.substr(0, 3));
            EXPECT_EQ(plat_fclose(in), 0);
        }
    }
}

TEST_F(PlatformFiles, RenameReplacesAnExistingTarget)
{
    put("primary", "new");
    put("backup", "old");
    EXPECT_EQ(plat_rename("primary", "backup"), 0);
    EXPECT_EQ(disk("backup"), "new");
    EXPECT_FALSE(std::filesystem::exists("primary"));

    // A missing source fails and leaves the target alone.
    EXPECT_NE(plat_rename("primary", "backup"), 0);
    EXPECT_EQ(disk("backup"), "new");
}

TEST_F(PlatformFiles, NullFileFailsEveryOperation)
{
    char byte = 0;
    EXPECT_EQ(plat_fread(&byte, 1, nullptr), 0u);
    EXPECT_EQ(plat_fwrite(&byte, 1, nullptr), 0u);
    EXPECT_NE(plat_fseek(nullptr, 0, PLAT_SEEK_SET), 0);
    plat_rewind(nullptr);
    EXPECT_NE(plat_feof(nullptr), 0);
    EXPECT_NE(plat_ferror(nullptr), 0);
    EXPECT_NE(plat_fflush(nullptr), 0);
    EXPECT_NE(plat_fclose(nullptr), 0);
}

TEST(PlatformTimers, TwoTimersAreIndependent)
{
    plat_timer *first = plat_timer_create();
    plat_timer *second = plat_timer_create();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first, second);

    // The second is armed far out, the first is due at once: only the first
    // wait may end.
    ASSERT_TRUE(plat_timer_arm(second, 600LL * 10000000, 600000));
    std::atomic<int> second_result{-1};
    std::thread second_waiter([&] { second_result = plat_timer_wait(second) ? 1 : 0; });
    EXPECT_TRUE(timer_waited_on(second));
    ASSERT_TRUE(plat_timer_arm(first, 0, 600000)); // due at once
    EXPECT_TRUE(plat_timer_wait(first));
    // Nothing may happen to the second wait: a window for it to go wrong in
    // (no condition can tell that a wake-up will never come).
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(second_result.load(), -1) << "the first timer's expiry ended a wait on the second";

    // Closing the first leaves the second working.
    plat_timer_close(first);
    EXPECT_FALSE(plat_timer_wait(first));
    EXPECT_EQ(second_result.load(), -1);
    ASSERT_TRUE(plat_timer_arm(second, 0, 600000));
    second_waiter.join();
    EXPECT_EQ(second_result.load(), 1);
    plat_timer_close(second);
}

// stopPLC wakes the debug reader and closes its semaphore right after; the
// reader, however late it runs, must see the wake-up (as a kernel semaphore
// grants it at the release), and only the one release is handed out.
TEST(PlatformSemaphore, ReleaseJustBeforeCloseStillEndsOneWait)
{
    plat_sem *sem = plat_sem_create(0);
    ASSERT_NE(sem, nullptr);
    constexpr int waiter_count = 3;
    std::atomic<int> taken{0}, failed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < waiter_count; ++i)
        waiters.emplace_back([&] { ++(plat_sem_take(sem, true) ? taken : failed); });
    EXPECT_TRUE(takers_blocked(sem, waiter_count));
    plat_sem_release(sem);
    plat_sem_close(sem);
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(taken.load(), 1);
    EXPECT_EQ(failed.load(), waiter_count - 1);
    EXPECT_FALSE(plat_sem_take(sem, false));
}

} // namespace
