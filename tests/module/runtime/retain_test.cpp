// SPDX-License-Identifier: Apache-2.0
// retain_test.cpp - the retain file: CRC-32, header from the identifier,
// validation of primary and backup, the save throttle on the virtual clock,
// the restore read, create failures and power cuts (losing unsynced data)
// during a save.
//
// Files are made in a fresh temporary directory per test; expected file
// bytes are built here independently, with an independent CRC-32 (zlib's
// where available) as the reference.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "plc_module.h"
#include "runtime/plc_retain_internal.h"
#include "support/retain_files.h"
#include "support/module_state.h"

namespace {

namespace fs = std::filesystem;
using namespace retain_files;

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kStart = 1700000000 * kSecond;
constexpr uint32_t kValues = 20;

Bytes values_from(uint8_t first)
{
    Bytes v(kValues);
    for (uint32_t k = 0; k < kValues; ++k)
        v[k] = static_cast<uint8_t>(first + 7 * k);
    return v;
}

// One save cycle as the publication walk drives it: 20 one-byte values at
// running offsets.
void save_cycle(const Bytes &values)
{
    InValidateRetainBuffer();
    Bytes copy = values;
    for (uint32_t k = 0; k < copy.size(); ++k)
        Retain(k, 1, &copy[k]);
    ValidateRetainBuffer();
}

// The start-up check and restore; values not restored stay 0xEE.
struct Restore {
    int found;
    Bytes values;
};
Restore check_and_restore()
{
    Restore r{CheckRetainBuffer(), Bytes(kValues, 0xEE)};
    if (r.found)
        for (uint32_t k = 0; k < kValues; ++k)
            Remind(k, 1, &r.values[k]);
    return r;
}

const Bytes kId = {0x0A, 0x1B};

class RetainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_module_state();
        sim_clock_set_ns(kStart);
        PLC_shutdown = 0;
        ASSERT_TRUE(scratch_.enter());
        retain_compute_header(kValues, "0A1b");
    }
    void TearDown() override
    {
        retain_reset_state();
        CleanupRetain();
        PLC_shutdown = 0;
        reset_module_state();
        scratch_.leave();
    }
    // True when the simulated platform counts file mutations (the file
    // faults are in place).
    static bool file_faults_available()
    {
        long before = sim_files_mutations();
        plat_file *probe = plat_fopen("probe", "wb+");
        plat_fclose(probe);
        std::remove("probe");
        return sim_files_mutations() > before;
    }

    ScratchDirectory scratch_;
};

// ---------------------------------------------------------------- CRC-32

TEST(RetainCrc, MatchesReferenceWholeAndInPieces)
{
    Bytes data;
    for (int i = 0; i < 1000; ++i)
        data.push_back(static_cast<uint8_t>(i * 31 + 7));
    const std::string check = "123456789";
    EXPECT_EQ(GenerateCRC32Sum(check.data(), 9, 0), 0xCBF43926u);
    EXPECT_EQ(GenerateCRC32Sum(data.data(), 0, 0), 0u);
    for (size_t split : {size_t{0}, size_t{1}, size_t{333}, size_t{999}, size_t{1000}}) {
        uint32_t crc = GenerateCRC32Sum(data.data(), static_cast<uint32_t>(split), 0);
        crc = GenerateCRC32Sum(data.data() + split, static_cast<uint32_t>(data.size() - split), crc);
        EXPECT_EQ(crc, reference_crc(data)) << "split at " << split;
    }
    // A whole file with its CRC appended low byte first has the residue.
    Bytes framed = data;
    append_le32(framed, reference_crc(data));
    EXPECT_EQ(GenerateCRC32Sum(framed.data(), static_cast<uint32_t>(framed.size()), 0), 0x2144DF1Cu);
    // A null buffer from a bad call leaves the CRC as it was.
    EXPECT_EQ(GenerateCRC32Sum(nullptr, 10, 0x12345678u), 0x12345678u);
}

// ---------------------------------------------------- header from PLC_ID

struct IdCase {
    const char *plc_id;
    Bytes expected;
};

TEST_F(RetainTest, HeaderFromIdentifierText)
{
    const IdCase cases[] = {
        {"0A1b", {0x0A, 0x1B}},
        {"0A1b5", {0x0A, 0x1B}},   // an odd last character is ignored
        {nullptr, {}},
        {"", {}},
        {"zz0a", {0x00, 0x0A}},    // a pair without a hex digit gives 0
        {"ff00FF", {0xFF, 0x00, 0xFF}},
    };
    for (const IdCase &c : cases) {
        SCOPED_TRACE(c.plc_id ? c.plc_id : "(null)");
        retain_compute_header(kValues, c.plc_id);
        ASSERT_EQ(retain_info.id_length, c.expected.size());
        ASSERT_NE(retain_info.id_bytes, nullptr);
        EXPECT_EQ(Bytes(retain_info.id_bytes, retain_info.id_bytes + retain_info.id_length), c.expected);
        EXPECT_EQ(retain_info.values_size, kValues);
        EXPECT_EQ(retain_info.values_offset, c.expected.size() + 8);
        EXPECT_EQ(retain_info.header_crc, reference_crc(make_file(kValues, c.expected, {}, false)));
    }
}

TEST_F(RetainTest, InitRetainReadsPlcIdAndCleanupIsRepeatable)
{
    const char *saved = PLC_ID;
    PLC_ID = "C0FFEE";
    InitRetain();
    PLC_ID = saved;
    EXPECT_EQ(retain_info.id_length, 3u);
    EXPECT_EQ(retain_info.id_bytes[2], 0xEE);
    CleanupRetain();
    CleanupRetain();
    EXPECT_EQ(retain_info.id_bytes, nullptr);
    EXPECT_EQ(retain_info.values_size, 0u);
}

// ------------------------------------------------------- the saved file

TEST_F(RetainTest, SavedFileBytesAreHeaderValuesAndCrc)
{
    const Bytes values = values_from(3);
    save_cycle(values);
    EXPECT_EQ(retain_buffer, nullptr);
    const Bytes file = read_file(rb_file);
    EXPECT_EQ(file, make_file(kValues, kId, values));
    EXPECT_EQ(reference_crc(file), 0x2144DF1Cu);
    EXPECT_EQ(reference_crc(Bytes(file.begin(), file.begin() + retain_info.values_offset)), retain_info.header_crc);

    plat_file *stream = plat_fopen(rb_file, "rb");
    EXPECT_EQ(CheckFileCRC(stream), 1);
    plat_fclose(stream);

    Restore r = check_and_restore();
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.values, values);
}

TEST_F(RetainTest, SaveMovesPreviousFileToBackup)
{
    const Bytes first = values_from(1), second = values_from(2);
    save_cycle(first);
    sim_clock_advance_ms(1500);
    save_cycle(second);
    EXPECT_EQ(read_file(rb_file), make_file(kValues, kId, second));
    EXPECT_EQ(read_file(rb_file_bckp), make_file(kValues, kId, first));
}

// ------------------------------------------------------------ validation

TEST_F(RetainTest, PrimaryIsPreferred)
{
    write_file(rb_file, make_file(kValues, kId, values_from(1)));
    write_file(rb_file_bckp, make_file(kValues, kId, values_from(2)));
    Restore r = check_and_restore();
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.values, values_from(1));
}

TEST_F(RetainTest, BackupIsUsedWhenPrimaryIsUnusable)
{
    const Bytes good = make_file(kValues, kId, values_from(1));
    const Bytes cut_short = make_file(kValues, kId, values_from(1), false);
    const Bytes foreign = make_file(kValues, {0x0A, 0x1C}, values_from(1));
    const Bytes longer_id = make_file(kValues, {0x0A, 0x1B, 0x00}, values_from(1));
    const Bytes no_id = make_file(kValues, {}, values_from(1));
    struct Case {
        const char *what;
        bool present;
        Bytes primary;
    };
    std::vector<Case> cases = {
        {"missing", false, {}},
        {"cut short", true, cut_short},
        {"cut inside the header", true, Bytes(good.begin(), good.begin() + 6)},
        {"another identifier", true, foreign},
        {"longer identifier", true, longer_id},
        {"no identifier", true, no_id},
        {"empty", true, {}},
        {"four zero bytes", true, Bytes(4, 0)},
    };
    for (size_t pos = 0; pos < good.size(); ++pos) {
        Bytes changed = good;
        changed[pos] ^= 0x01;
        cases.push_back({"one byte changed", true, changed});
    }
    const Bytes backup = make_file(kValues, kId, values_from(2));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].what) + " (case " + std::to_string(i) + ")");
        std::remove(rb_file);
        if (cases[i].present)
            write_file(rb_file, cases[i].primary);
        write_file(rb_file_bckp, backup);
        Restore r = check_and_restore();
        EXPECT_EQ(r.found, 1);
        EXPECT_EQ(r.values, values_from(2));
        retain_reset_state();
    }
}

TEST_F(RetainTest, InvalidFilesGiveDefaultsAndLeaveNothingOpen)
{
    const Bytes cases[] = {{}, Bytes(4, 0), make_file(kValues, {0x0A, 0x1C}, values_from(1))};
    const int before = open_descriptors();
    for (const Bytes &bytes : cases) {
        write_file(rb_file, bytes);
        write_file(rb_file_bckp, bytes);
        Restore r = check_and_restore();
        EXPECT_EQ(r.found, 0);
        EXPECT_EQ(retain_buffer, nullptr);
        EXPECT_EQ(r.values, Bytes(kValues, 0xEE));
        if (before >= 0) {
            EXPECT_EQ(open_descriptors(), before);
        }
    }
}

TEST_F(RetainTest, NoIdentifierAcceptsFileWithoutIdentifier)
{
    for (const char *id : {static_cast<const char *>(nullptr), ""}) {
        retain_compute_header(kValues, id);
        write_file(rb_file, make_file(kValues, {}, values_from(4)));
        Restore r = check_and_restore();
        EXPECT_EQ(r.found, 1);
        EXPECT_EQ(r.values, values_from(4));
        retain_reset_state();
    }
}

TEST_F(RetainTest, FileOfAnotherSizeIsAcceptedAndReadOnlyWithinItsValues)
{
    // Larger: the first 20 bytes of its value area are restored.
    Bytes larger = values_from(5);
    larger.resize(30, 0x99);
    write_file(rb_file, make_file(30, kId, larger));
    Restore r = check_and_restore();
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.values, values_from(5));
    retain_reset_state();

    // Smaller: its 10 values are restored; the rest keep their defaults
    // rather than taking the trailing CRC or nothing as values.
    const Bytes six = values_from(6);
    Bytes smaller(six.begin(), six.begin() + 10);
    write_file(rb_file, make_file(10, kId, smaller));
    r = check_and_restore();
    EXPECT_EQ(r.found, 1);
    Bytes expected = smaller;
    expected.resize(kValues, 0xEE);
    EXPECT_EQ(r.values, expected);
}

TEST_F(RetainTest, ForeignHeaderFieldsAreRejectedWithoutReadingBeyondTheFile)
{
    // A huge identifier length that happens to carry a valid CRC.
    Bytes huge;
    append_le32(huge, kValues);
    append_le32(huge, 0xFFFFFFFFu);
    append_le32(huge, reference_crc(huge));
    write_file(rb_file, huge);

    // An identifier length that matches but runs past the end of the file:
    // the identifier is chosen so its first four bytes are the file's CRC.
    Bytes prefix;
    append_le32(prefix, kValues);
    append_le32(prefix, 8);
    uint32_t crc = reference_crc(prefix);
    char id_text[17];
    std::snprintf(id_text, sizeof id_text, "%02X%02X%02X%02XAABBCCDD", crc & 0xFF, (crc >> 8) & 0xFF,
                  (crc >> 16) & 0xFF, crc >> 24);
    Bytes short_file = prefix;
    append_le32(short_file, crc);

    EXPECT_EQ(CheckRetainFile(rb_file), 0);
    retain_compute_header(kValues, id_text);
    write_file(rb_file_bckp, short_file);
    EXPECT_EQ(CheckRetainFile(rb_file_bckp), 0);
    EXPECT_EQ(retain_buffer, nullptr);
}

TEST_F(RetainTest, ReadErrorEndsTheCrcPass)
{
    // Reading a directory stream fails without ever reaching end of file;
    // where directories are refused as retain files, the check never gets
    // as far as reading one.
    fs::create_directory(rb_file);
    plat_file *stream = plat_fopen(rb_file, "rb");
    if (stream) {
        EXPECT_EQ(CheckFileCRC(stream), 0);
        plat_fclose(stream);
    }
    EXPECT_EQ(CheckFileCRC(nullptr), 0);

    write_file(rb_file_bckp, make_file(kValues, kId, values_from(7)));
    Restore r = check_and_restore();
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.values, values_from(7));
}

TEST_F(RetainTest, NothingRetainedLeavesEverythingIdle)
{
    retain_compute_header(0, "0A1b");
    write_file(rb_file, Bytes{1, 2, 3});
    const int before = open_descriptors();
    EXPECT_EQ(CheckRetainBuffer(), 1);
    EXPECT_EQ(retain_buffer, nullptr);
    if (before >= 0) {
        EXPECT_EQ(open_descriptors(), before);
    }

    timetmp.time = -1;
    EXPECT_EQ(RetainSaveNeeded(), 0);
    EXPECT_EQ(timetmp.time, -1) << "the clock was read";
    PLC_shutdown = 1;
    for (int cycle = 0; cycle < 3; ++cycle) {
        save_cycle(values_from(1));
        sim_clock_advance_ms(1500);
    }
    EXPECT_EQ(read_file(rb_file), (Bytes{1, 2, 3}));
    EXPECT_FALSE(fs::exists(rb_file_bckp));
}

TEST_F(RetainTest, BadCallsAreHarmless)
{
    uint8_t value = 0x55;
    Remind(0, 1, &value); // no file open
    EXPECT_EQ(value, 0x55);
    write_file(rb_file, make_file(kValues, kId, values_from(1)));
    ASSERT_EQ(CheckRetainBuffer(), 1);
    Remind(0, 1, nullptr);
    Remind(0xFFFFFFF0u, 100, &value);
    EXPECT_EQ(value, 0x55);
    Retain(0, 1, &value); // the restore stream is never written
    ValidateRetainBuffer();
    EXPECT_EQ(read_file(rb_file), make_file(kValues, kId, values_from(1)));
    EXPECT_EQ(CheckRetainFile(nullptr), 0);
}

// --------------------------------------------------------- save throttle

TEST_F(RetainTest, NextSaveComes51CyclesLaterAt20msPerCycle)
{
    for (int64_t start_ms : {0, 500, 990}) {
        SCOPED_TRACE("start at ms " + std::to_string(start_ms));
        retain_reset_state();
        sim_clock_set_ns(kStart + start_ms * 1000000);
        ASSERT_EQ(RetainSaveNeeded(), 1) << "first test after load";
        for (int save = 0; save < 3; ++save) {
            int cycles = 0;
            do {
                sim_clock_advance_ms(20);
                ++cycles;
            } while (!RetainSaveNeeded() && cycles < 1000);
            EXPECT_EQ(cycles, 51);
        }
    }
}

// A step of the wall clock (an operator, a time service) between two
// saves changes nothing: the next save still comes 51 cycles of 20 ms
// later, and the final cycle saves at once whatever the clock says.
TEST_F(RetainTest, WallClockStepNeitherStopsNorFloodsTheSaves)
{
    for (int64_t step : {-3600 * kSecond, -kSecond / 2, kSecond / 2, 3600 * kSecond}) {
        SCOPED_TRACE("wall clock stepped by " + std::to_string(step / 1000000) + " ms");
        retain_reset_state();
        PLC_shutdown = 0;
        ASSERT_EQ(RetainSaveNeeded(), 1);
        sim_clock_advance_ms(200);
        sim_clock_step_ns(step);
        int cycles = 10;
        while (!RetainSaveNeeded() && cycles < 1000) {
            sim_clock_advance_ms(20);
            ++cycles;
        }
        EXPECT_EQ(cycles, 51);
        sim_clock_step_ns(-step);
        EXPECT_EQ(RetainSaveNeeded(), 0) << "just saved";
        PLC_shutdown = 1;
        EXPECT_EQ(RetainSaveNeeded(), 1);
    }
    PLC_shutdown = 0;
}

TEST_F(RetainTest, FirstSaveAfterRestoreClosesTheStartupStream)
{
    write_file(rb_file, make_file(kValues, kId, values_from(1)));
    const int before = open_descriptors();
    Restore r = check_and_restore();
    ASSERT_EQ(r.found, 1);
    if (before >= 0) {
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    save_cycle(values_from(2));
    EXPECT_EQ(retain_buffer, nullptr);
    if (before >= 0) {
        EXPECT_EQ(open_descriptors(), before);
    }
    EXPECT_EQ(read_file(rb_file), make_file(kValues, kId, values_from(2)));
    EXPECT_EQ(read_file(rb_file_bckp), make_file(kValues, kId, values_from(1)));
}

TEST_F(RetainTest, RestartWithinOneSecondDoesNotSaveAndClosesStream)
{
    save_cycle(values_from(1));
    const Bytes saved = read_file(rb_file);
    // Restart: last_save survives, so the first cycle is within the second.
    const int before = open_descriptors();
    sim_clock_advance_ms(500);
    ASSERT_EQ(check_and_restore().found, 1);
    save_cycle(values_from(2));
    EXPECT_EQ(retain_buffer, nullptr);
    if (before >= 0) {
        EXPECT_EQ(open_descriptors(), before);
    }
    EXPECT_EQ(read_file(rb_file), saved);
    EXPECT_FALSE(fs::exists(rb_file_bckp));
}

// -------------------------------------------------------- failed saves

TEST_F(RetainTest, PrimaryThatCannotBeCreatedIsReportedOnceThenOnceAMinuteWithTheCount)
{
    if (!file_faults_available())
        GTEST_SKIP() << "simulated file faults not available";
    save_cycle(values_from(1));
    sim_clock_advance_ms(1100);
    save_cycle(values_from(2));
    const Bytes last_complete = make_file(kValues, kId, values_from(2));
    const Bytes one_before = make_file(kValues, kId, values_from(1));

    // The new file is written completely before anything is moved, so a
    // save that cannot create it leaves both files as they were.
    sim_files_refuse_create(true);
    const std::string line = "Failed to create retain file : retain_buffer_file";
    const struct {
        int64_t advance_ms;
        std::string printed;
    } attempts[] = {
        {1100, line + "\n"},                       // the first of the run, as it always read
        {1100, ""},                                // within the minute: counted only
        {1100, ""},
        {60000, line + " (repeated 3 times)\n"},   // a minute on: once, with the count
        {1100, ""},
    };
    for (const auto &attempt : attempts) {
        sim_clock_advance_ms(attempt.advance_ms);
        testing::internal::CaptureStderr();
        save_cycle(values_from(static_cast<uint8_t>(10 + attempt.advance_ms % 7)));
        sim_clock_advance_ms(20); // a cycle that is not due reports nothing
        save_cycle(values_from(99));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), attempt.printed);
        EXPECT_EQ(read_file(rb_file), last_complete);
        EXPECT_EQ(read_file(rb_file_bckp), one_before);
    }
    sim_files_refuse_create(false);
    retain_reset_state();
    Restore r = check_and_restore();
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.values, values_from(2));
}

TEST_F(RetainTest, PrimaryNameTakenByDirectoryLeavesBackupIntact)
{
    const Bytes backup = make_file(kValues, kId, values_from(3));
    write_file(rb_file_bckp, backup);
    fs::create_directory(rb_file);
    for (int attempt = 0; attempt < 2; ++attempt) {
        testing::internal::CaptureStderr();
        save_cycle(values_from(4));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  attempt == 0 ? "Failed to create retain file : retain_buffer_file\n" : "")
            << "the first of a run of failures only";
        EXPECT_EQ(read_file(rb_file_bckp), backup);
        sim_clock_advance_ms(1100);
    }
}

// Every prefix of a save's file operations, as if power failed after it,
// and then again during the first save after the restart, with what was
// not yet synced lost at each cut: a start always finds one complete file
// holding the newest durable generation or the one before it, and a save
// whose every operation has run is always the one restored.
TEST_F(RetainTest, PowerCutAtAnyStepOfTwoSavesLeavesACompleteFile)
{
    if (!file_faults_available())
        GTEST_SKIP() << "simulated file faults not available";
    const Bytes gen_a = values_from(1), gen_b = values_from(2), gen_c = values_from(3), gen_d = values_from(4);

    auto prepare = [&] {
        std::remove(rb_file);
        std::remove(rb_file_bckp);
        retain_reset_state();
        sim_reset();
        sim_clock_set_ns(kStart);
        save_cycle(gen_a);
        sim_clock_advance_ms(1100);
        save_cycle(gen_b);
        sim_clock_advance_ms(1100);
    };
    prepare();
    long before = sim_files_mutations();
    save_cycle(gen_c);
    const long steps = sim_files_mutations() - before;
    ASSERT_GT(steps, 3) << "create, write, sync and at least one rename";

    for (long first_cut = 0; first_cut <= steps; ++first_cut) {
        for (long second_cut = 0; second_cut <= steps; ++second_cut) {
            SCOPED_TRACE("cuts after " + std::to_string(first_cut) + " and " + std::to_string(second_cut));
            prepare();
            sim_files_power_cut_after(first_cut);
            testing::internal::CaptureStderr();
            save_cycle(gen_c);
            testing::internal::GetCapturedStderr();
            // Power back, unsynced data gone, module loaded afresh.
            sim_reset();
            retain_reset_state();
            sim_clock_set_ns(kStart + 10 * kSecond);
            Restore r = check_and_restore();
            ASSERT_EQ(r.found, 1);
            ASSERT_TRUE(r.values == gen_b || r.values == gen_c);
            if (first_cut >= steps) {
                ASSERT_EQ(r.values, gen_c);
            }
            const Bytes first_restored = r.values;

            sim_files_power_cut_after(second_cut);
            testing::internal::CaptureStderr();
            save_cycle(gen_d);
            testing::internal::GetCapturedStderr();
            sim_reset();
            retain_reset_state();
            r = check_and_restore();
            ASSERT_EQ(r.found, 1);
            ASSERT_TRUE(r.values == first_restored || r.values == gen_d);
            if (second_cut >= steps) {
                ASSERT_EQ(r.values, gen_d);
            }
            retain_reset_state();
        }
    }
}

} // namespace
