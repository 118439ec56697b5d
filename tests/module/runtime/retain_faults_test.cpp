// SPDX-License-Identifier: Apache-2.0
// retain_faults_test.cpp - storage faults during saves made by the whole
// module (program, publication walk, retain save) on the simulated
// platform: power cut after every single file operation of a run of saves
// and again in the first save after the restart (what was written but not
// synced is lost at each cut), storage that fills up at
// every byte of a save, and storage that refuses new files. After each
// fault a fresh start restores one complete generation, the newest one
// whose save completed, and never the defaults once a save has completed.
//
// The retained cells are the twenty edge-detector memories; the test
// forces them to a new pattern before each cycle, so each save writes a
// new generation. PLC_shutdown is set around each cycle so that every
// cycle saves (as the final cycle does).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "debugger/plc_debugger.h"
#include "platform/sim_control.h"
#include "plc_module.h"
#include "runtime/plc_retain_internal.h"
#include "support/retain_files.h"
#include "support/module_state.h"

namespace {

using retain_files::Bytes;

constexpr uint32_t kRetained = 20;

Bytes generation(uint32_t g)
{
    Bytes values(kRetained);
    for (uint32_t k = 0; k < kRetained; ++k)
        values[k] = static_cast<uint8_t>(g * 31 + k * 7 + 1);
    return values;
}

class RetainFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch_.enter());
        for (uint32_t i = 0; i < PLC_VARIABLE_COUNT; ++i) {
            void *real = nullptr;
            uint8_t flags = 0;
            UnpackVar(plc_descriptor_at(i), &real, &flags);
            if (flags & PLC_FLAG_RETAIN) {
                indices_.push_back(i);
                cells_.push_back(static_cast<uint8_t *>(real));
            }
        }
        // config_init__ sets the retain flags the lookup above needs.
        if (cells_.empty()) {
            config_init__();
            SetUp();
            return;
        }
        ASSERT_EQ(cells_.size(), kRetained);
    }
    void TearDown() override
    {
        power_off();
        reset_module_state();
        scratch_.leave();
    }

    // What a process ending does to the module's retain state.
    void power_off()
    {
        ResetDebugVariables();
        retain_reset_state();
        CleanupRetain();
        ResetLogCount();
        PLC_ID = nullptr;
    }

    // A fresh module start on the files as they lie: the values restored,
    // or nothing when the defaults were used.
    std::optional<Bytes> start()
    {
        sim_reset();
        PLC_ID = "5AFE";
        config_init__();
        __init_debug();
        if (GetLogCount(1) != 0)
            return std::nullopt;
        Bytes values;
        for (uint8_t *cell : cells_)
            values.push_back(*cell);
        return values;
    }

    void saving_cycle(uint32_t g)
    {
        const Bytes values = generation(g);
        for (uint32_t k = 0; k < kRetained; ++k)
            RegisterDebugVariable(indices_[k], &values[k]);
        PLC_shutdown = 1;
        __run();
        PLC_shutdown = 0;
    }

    // File operations of a save that finds a complete primary to move.
    long mutations_of_one_save()
    {
        saving_cycle(98);
        long before = sim_files_mutations();
        saving_cycle(99);
        return sim_files_mutations() - before;
    }

    retain_files::ScratchDirectory scratch_;
    std::vector<uint32_t> indices_;
    std::vector<uint8_t *> cells_;
};

// Power cut after n file operations from the start of save 2 of three, for
// every n, and after m operations of the first save after the restart, for
// every m; each cut drops whatever was written but not yet synced. The next
// start restores the newest durable generation or the one before it, a
// save whose every operation ran is the one restored, and the defaults
// never come back once the first save has completed.
TEST_F(RetainFaults, PowerCutAfterEveryFileOperationOfTheSavesAndAfterTheRestart)
{
    start();
    const long per_save = mutations_of_one_save();
    ASSERT_GT(per_save, 3) << "create, write, sync and at least one rename";
    power_off();

    for (long first_cut = 0; first_cut <= 2 * per_save; ++first_cut) {
        for (long second_cut = 0; second_cut <= per_save; ++second_cut) {
            SCOPED_TRACE("cut after " + std::to_string(first_cut) + ", then " + std::to_string(second_cut));
            std::remove(rb_file);
            std::remove(rb_file_bckp);
            ASSERT_FALSE(start()) << "no file yet";
            saving_cycle(1);
            sim_reset(); // generation 1 is on disk for good
            sim_files_power_cut_after(first_cut);
            testing::internal::CaptureStderr(); // the cut refuses new files too
            saving_cycle(2);
            saving_cycle(3);
            testing::internal::GetCapturedStderr();
            power_off();

            // Generation 1 completed before the cut; 2 when the cut came
            // after its last operation, 3 likewise; the save in progress at
            // the cut may or may not have reached the disk.
            std::optional<Bytes> restored = start();
            ASSERT_TRUE(restored) << "defaults after a completed save";
            const uint32_t completed = first_cut >= 2 * per_save ? 3 : first_cut >= per_save ? 2 : 1;
            const bool in_progress = completed < 3;
            ASSERT_TRUE(*restored == generation(completed) || (in_progress && *restored == generation(completed + 1)));
            const Bytes before_restart = *restored;

            sim_files_power_cut_after(second_cut);
            testing::internal::CaptureStderr();
            saving_cycle(10);
            testing::internal::GetCapturedStderr();
            power_off();
            std::optional<Bytes> again = start();
            ASSERT_TRUE(again);
            // That save has one operation less when it finds no complete
            // primary to move to the backup name.
            if (second_cut >= per_save)
                ASSERT_EQ(*again, generation(10));
            else
                ASSERT_TRUE(*again == generation(10) || *again == before_restart);
            power_off();
        }
    }
}

struct StorageFault {
    const char *name;
    void (*inject)(long bytes_allowed);
    // Storage for whole saves: how many of the two faulty saves complete.
    long (*complete_saves)(long bytes_allowed, long file_size);
};

void PrintTo(const StorageFault &fault, std::ostream *out) { *out << fault.name; }

class RetainStorageFaults : public RetainFaults, public ::testing::WithParamInterface<StorageFault> {};

// A save that fails part-way (storage full at any byte, or no new file at
// all) keeps the last complete generation restorable, also over further
// failing saves, and the first save once storage works again completes.
TEST_P(RetainStorageFaults, FailedSavesKeepTheLastCompleteGeneration)
{
    start();
    saving_cycle(1);
    const long file_size = static_cast<long>(retain_files::read_file(rb_file).size());
    power_off();

    for (long allowed = 0; allowed <= 2 * file_size; ++allowed) {
        SCOPED_TRACE(std::string(GetParam().name) + " after " + std::to_string(allowed) + " bytes");
        std::remove(rb_file);
        std::remove(rb_file_bckp);
        start();
        saving_cycle(1);
        saving_cycle(2);
        GetParam().inject(allowed);
        testing::internal::CaptureStderr();
        saving_cycle(3);
        saving_cycle(4);
        testing::internal::GetCapturedStderr();
        const long complete = GetParam().complete_saves(allowed, file_size);
        power_off();
        std::optional<Bytes> restored = start();
        ASSERT_TRUE(restored);
        ASSERT_EQ(*restored, generation(static_cast<uint32_t>(2 + complete)));

        saving_cycle(5); // storage works again (start() reset the platform)
        power_off();
        restored = start();
        ASSERT_TRUE(restored);
        ASSERT_EQ(*restored, generation(5));
        power_off();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Storage, RetainStorageFaults,
    ::testing::Values(StorageFault{"full", [](long bytes) { sim_files_capacity(bytes); },
                                   [](long bytes, long size) { return bytes / size; }},
                      StorageFault{"refusing new files", [](long) { sim_files_refuse_create(true); },
                                   [](long, long) { return 0L; }}),
    [](const ::testing::TestParamInfo<StorageFault> &info) {
        return std::string(info.param.name[0] == 'f' ? "Full" : "RefusingNewFiles");
    });

} // namespace
