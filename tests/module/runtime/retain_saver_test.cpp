// SPDX-License-Identifier: Apache-2.0
// retain_saver_test.cpp - the retain save through the whole module with
// its saver thread, on the simulated platform: a frozen file system holds
// up neither the cycle nor (beyond its bound) stopPLC, the newest image
// wins while the saver is held up, and the final save lands after the
// thaw. Also: retain files that are not regular files are refused at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "debugger/plc_debugger.h"
#include "platform/sim_control.h"
#include "plc_module.h"
#include "runtime/plc_retain_internal.h"
#include "support/retain_files.h"

namespace {

using retain_files::Bytes;
namespace fs = std::filesystem;

constexpr uint32_t kRetained = 20;

Bytes generation(uint32_t g)
{
    Bytes values(kRetained);
    for (uint32_t k = 0; k < kRetained; ++k)
        values[k] = static_cast<uint8_t>(g * 29 + k * 5 + 3);
    return values;
}

// The value area of a retain file without identifier, or nothing when the
// file is not one complete save of the twenty values.
Bytes file_values(const char *name)
{
    const Bytes file = retain_files::read_file(name);
    if (file.size() != 8 + kRetained + 4 || retain_files::reference_crc(file) != 0x2144DF1Cu)
        return {};
    return Bytes(file.begin() + 8, file.begin() + 8 + kRetained);
}

// Sleep-poll with a generous guard; false when the guard ran out.
template <class Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string message_at(uint32_t level, uint32_t index)
{
    char text[256] = {};
    uint32_t length = GetLogMessage(level, index, text, sizeof text - 1, nullptr, nullptr, nullptr);
    return std::string(text, length > 0 ? length - 1 : 0);
}

std::string last_message(uint32_t level)
{
    uint32_t count = GetLogCount(level);
    return count == 0 ? std::string() : message_at(level, count - 1);
}

class RetainSaver : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        retain_reset_state();
        ResetLogCount();
        PLC_ID = nullptr;
        ASSERT_TRUE(scratch_.enter());
        config_init__(); // sets the retain flags the lookup needs
        for (uint32_t i = 0; i < PLC_VARIABLE_COUNT; ++i) {
            void *real = nullptr;
            uint8_t flags = 0;
            UnpackVar(plc_descriptor_at(i), &real, &flags);
            if (flags & PLC_FLAG_RETAIN)
                indices_.push_back(i);
        }
        ASSERT_EQ(indices_.size(), kRetained);
    }
    void TearDown() override
    {
        sim_files_freeze(false);
        suspendDebug(0);
        ResetDebugVariables();
        resumeDebug();
        suspendDebug(1);
        retain_reset_state();
        ResetLogCount();
        sim_reset();
        scratch_.leave();
    }
    // Force the retained cells to generation g, then run one cycle whose
    // save is due (the clock is set more than a second on).
    void saving_cycle(uint32_t g)
    {
        forced_ = generation(g);
        suspendDebug(0);
        for (uint32_t k = 0; k < kRetained; ++k)
            RegisterDebugVariable(indices_[k], &forced_[k]);
        resumeDebug();
        sim_clock_set_ns(sim_clock_now_ns() + 1100 * 1000000LL);
        ASSERT_TRUE(sim_timer_fire_and_settle(nullptr, 30000)) << "the cycle did not come round";
    }

    retain_files::ScratchDirectory scratch_;
    std::vector<uint32_t> indices_;
    Bytes forced_;
};

TEST_F(RetainSaver, FrozenStorageHoldsUpNeitherTheCycleNorTheStop)
{
    ASSERT_EQ(startPLC(0, nullptr), 0);
    saving_cycle(1);
    ASSERT_TRUE(eventually([] { return file_values(rb_file) == generation(1); }));

    sim_files_freeze(true);
    saving_cycle(2);
    ASSERT_TRUE(eventually([] { return sim_files_frozen_waiters() == 1; })) << "the saver never reached the disk";
    // Every further cycle completes while the saver is stuck on the disk.
    for (uint32_t g = 3; g <= 6; ++g)
        saving_cycle(g);
    EXPECT_EQ(file_values(rb_file), generation(1));

    const uint32_t notices = GetLogCount(1);
    stopPLC(); // the final cycle hands over generation 6 once more
    EXPECT_EQ(sim_files_frozen_waiters(), 1) << "stopPLC returned while the storage was still frozen";
    EXPECT_EQ(GetLogCount(1), notices + 1);
    EXPECT_EQ(last_message(1), "RETAIN save failed: final save still pending after 2 s");

    sim_files_freeze(false);
    retain_saver_join_pending();
    EXPECT_EQ(GetLogCount(1), notices + 2);
    EXPECT_EQ(last_message(1), "RETAIN final save landed");
    // The image the saver was stuck on, then the newest one: the three in
    // between were replaced before it could take them.
    EXPECT_EQ(file_values(rb_file), generation(6));
    EXPECT_EQ(file_values(rb_file_bckp), generation(2));

    // The next start restores the final save.
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(GetLogCount(1), notices + 2) << "a valid file was there";
    stopPLC();
    EXPECT_EQ(file_values(rb_file), generation(6));
}

TEST_F(RetainSaver, StopWritesTheFinalSaveBeforeItReturns)
{
    ASSERT_EQ(startPLC(0, nullptr), 0);
    saving_cycle(1);
    // Written before the next image is handed over, or the newer would
    // replace it.
    ASSERT_TRUE(eventually([] { return file_values(rb_file) == generation(1); }));
    forced_ = generation(7);
    suspendDebug(0);
    for (uint32_t k = 0; k < kRetained; ++k)
        RegisterDebugVariable(indices_[k], &forced_[k]);
    resumeDebug();
    stopPLC(); // within the same second: only the final cycle's rule saves
    EXPECT_EQ(file_values(rb_file), generation(7));
    EXPECT_EQ(file_values(rb_file_bckp), generation(1));
}

// A failure that repeats at every save is logged the first time, then once
// a minute with its count, so the level-1 ring keeps earlier messages; a
// different failure is logged at once.
TEST_F(RetainSaver, RepeatedFailureIsCountedNotRepeated)
{
    const char *refused = "RETAIN save failed: cannot create retain_buffer_file.tmp (error 13)";
    retain_compute_header(kRetained, nullptr);
    PLC_shutdown = 1; // every call saves
    Bytes values = generation(1);
    auto save = [&values] {
        InValidateRetainBuffer();
        for (uint32_t k = 0; k < kRetained; ++k)
            Retain(k, 1, &values[k]);
        ValidateRetainBuffer();
    };
    LogMessage(1, "earlier message", 16);
    const uint32_t before = GetLogCount(1);
    sim_files_refuse_create(true);
    testing::internal::CaptureStderr();
    // One save a second for three minutes: 180 failures.
    for (int second = 0; second < 180; ++second) {
        save();
        sim_clock_advance_ms(1000);
    }
    testing::internal::GetCapturedStderr();
    std::vector<std::string> logged;
    for (uint32_t index = before; index < GetLogCount(1); ++index)
        logged.push_back(message_at(1, index));
    const std::string counted = std::string(refused) + " (repeated 60 times)";
    EXPECT_EQ(logged, (std::vector<std::string>{refused, counted, counted})) << "one a minute after the first";
    EXPECT_EQ(message_at(1, before - 1), "earlier message");

    sim_files_refuse_create(false);
    sim_files_capacity(10);
    save();
    EXPECT_EQ(last_message(1), "RETAIN save failed: cannot write retain_buffer_file.tmp (error 28)");
    PLC_shutdown = 0;
    CleanupRetain();
}

// Each failed step of a save goes to the log at level 1, and the files keep
// the last complete save.
TEST_F(RetainSaver, FailedStepsGoToTheLog)
{
    struct Case {
        const char *what;
        void (*inject)();
        const char *message;
    };
    const Case cases[] = {
        {"no new file", [] { sim_files_refuse_create(true); },
         "RETAIN save failed: cannot create retain_buffer_file.tmp (error 13)"},
        {"storage full", [] { sim_files_capacity(10); },
         "RETAIN save failed: cannot write retain_buffer_file.tmp (error 28)"},
        {"power gone after the create", [] { sim_files_power_cut_after(1); },
         "RETAIN save failed: cannot write retain_buffer_file.tmp (error 5)"},
    };
    retain_compute_header(kRetained, nullptr);
    PLC_shutdown = 1; // every call saves
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes values = generation(1);
        auto save = [&values] {
            InValidateRetainBuffer();
            for (uint32_t k = 0; k < kRetained; ++k)
                Retain(k, 1, &values[k]);
            ValidateRetainBuffer();
        };
        save();
        ASSERT_EQ(file_values(rb_file), generation(1));
        c.inject();
        const uint32_t before = GetLogCount(1);
        values = generation(2);
        testing::internal::CaptureStderr();
        save();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(GetLogCount(1), before + 1);
        EXPECT_EQ(last_message(1), c.message);
        sim_reset();
        EXPECT_EQ(file_values(rb_file), generation(1));
    }
    PLC_shutdown = 0;
    CleanupRetain();
}

// A backup that cannot be replaced (here a directory holding a file) no
// longer costs the complete primary: the new file replaces it in one step.
TEST_F(RetainSaver, BackupThatCannotBeReplacedLeavesACompletePrimary)
{
    retain_compute_header(kRetained, nullptr);
    fs::create_directory(rb_file_bckp);
    retain_files::write_file((std::string(rb_file_bckp) + "/held").c_str(), Bytes{1});
    PLC_shutdown = 1;
    for (uint32_t g = 1; g <= 3; ++g) {
        SCOPED_TRACE("save " + std::to_string(g));
        Bytes values = generation(g);
        const uint32_t before = GetLogCount(1);
        InValidateRetainBuffer();
        for (uint32_t k = 0; k < kRetained; ++k)
            Retain(k, 1, &values[k]);
        ValidateRetainBuffer();
        EXPECT_EQ(file_values(rb_file), generation(g));
        // The first save finds no primary to move; the third one's failure
        // repeats the second's within a minute and is only counted.
        EXPECT_EQ(GetLogCount(1), before + (g == 2 ? 1 : 0));
        if (g == 2) {
            EXPECT_EQ(last_message(1).rfind("RETAIN save failed: cannot replace retain_buffer_file.bak", 0), 0u);
        }
    }
    retain_reset_state();
    EXPECT_EQ(CheckRetainBuffer(), 1);
    uint8_t value = 0;
    Remind(0, 1, &value);
    EXPECT_EQ(value, generation(3)[0]);

    // And with power cut after every operation of such a save: the primary
    // is the only complete file, and it is never lost.
    bool got_through = false;
    for (long cut = 0; cut <= 8 && !got_through; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        retain_reset_state();
        retain_compute_header(kRetained, nullptr);
        ASSERT_EQ(CheckRetainBuffer(), 1); // the primary of generation 3, known complete
        sim_files_power_cut_after(cut);
        Bytes values = generation(4);
        testing::internal::CaptureStderr();
        InValidateRetainBuffer();
        for (uint32_t k = 0; k < kRetained; ++k)
            Retain(k, 1, &values[k]);
        ValidateRetainBuffer();
        testing::internal::GetCapturedStderr();
        sim_reset();
        const Bytes restored = file_values(rb_file);
        ASSERT_TRUE(restored == generation(3) || restored == generation(4));
        got_through = restored == generation(4); // every later cut gives the same
    }
    EXPECT_TRUE(got_through);
    PLC_shutdown = 0;
    CleanupRetain();
}

TEST_F(RetainSaver, RetainFilesThatAreNotRegularFilesAreRefusedAtOnce)
{
    retain_compute_header(kRetained, nullptr);
    const Bytes backup = retain_files::make_file(kRetained, {}, generation(4));
    struct Case {
        const char *what;
        bool (*make)(const char *name);
    };
    const Case cases[] = {
        {"a directory", [](const char *name) { return fs::create_directory(name); }},
#ifndef _WIN32
        // Without the check a FIFO blocks the start for ever and a link to
        // /dev/zero feeds the CRC pass without end.
        {"a FIFO", [](const char *name) { return mkfifo(name, 0600) == 0; }},
        {"a link to /dev/zero", [](const char *name) {
             std::error_code error;
             fs::create_symlink("/dev/zero", name, error);
             return !error;
         }},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(rb_file);
        fs::remove_all(rb_file_bckp);
        ASSERT_TRUE(c.make(rb_file));
        retain_files::write_file(rb_file_bckp, backup);
        ASSERT_EQ(CheckRetainBuffer(), 1) << "the backup is used";
        uint8_t value = 0;
        Remind(0, 1, &value);
        EXPECT_EQ(value, generation(4)[0]);
        retain_reset_state();

        fs::remove(rb_file_bckp);
        ASSERT_TRUE(c.make(rb_file_bckp));
        EXPECT_EQ(CheckRetainBuffer(), 0);
        EXPECT_EQ(retain_buffer, nullptr);
        retain_reset_state();
    }
    CleanupRetain();
}

} // namespace
