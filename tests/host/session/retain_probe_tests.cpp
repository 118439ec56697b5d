// SPDX-License-Identifier: Apache-2.0
// retain_probe_tests.cpp - the host's own check of the retain files, which
// tells the user where restored values came from.
#include "host/session/retain_probe.h"

#include <gtest/gtest.h>

#include "support/retain_files.h"
#include "support/scratch_directory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace plc_host;

namespace {

// A retain file as the module writes it, its CRC from the tests' own
// reference (not the host's crc32 under test).
std::vector<uint8_t> retain_file(const std::vector<uint8_t> &id, const std::vector<uint8_t> &values)
{
    // The size field is taken from the values themselves, so files made here state their true
    // size. Tests that need a wrong CRC call make_file() directly.
    return retain_files::make_file(static_cast<uint32_t>(values.size()), id, values);
}

class RetainFiles : public InScratchDirectory {
protected:
    static void write(const char *path, const std::vector<uint8_t> &bytes) { retain_files::write_file(path, bytes); }
};

TEST(RetainCrc, IsTheStandardCrc32AndContinues)
{
    const std::string check = "123456789";
    const auto *data = reinterpret_cast<const uint8_t *>(check.data());
    // This is the published check value of CRC-32 for the digits 1 to 9.
    EXPECT_EQ(crc32(data, check.size()), 0xCBF43926u);
    // The third argument is the result so far: the CRC of "1234" carried on over "56789" must
    // equal the CRC of the whole.
    EXPECT_EQ(crc32(data + 4, 5, crc32(data, 4)), 0xCBF43926u);
    EXPECT_EQ(crc32(nullptr, 0), 0u);
}

TEST(RetainIdentifier, HexPairsOnly)
{
    EXPECT_EQ(identifier_bytes("0A1b"), (std::vector<uint8_t>{0x0A, 0x1B}));
    EXPECT_TRUE(identifier_bytes("").empty());
    EXPECT_THROW(identifier_bytes("0A1"), std::invalid_argument);
    EXPECT_THROW(identifier_bytes("0G"), std::invalid_argument);
    // A conversion in the manner of strtoul() would skip the space and read 1, so each character
    // has to be checked as a hex digit.
    EXPECT_THROW(identifier_bytes(" 1"), std::invalid_argument);
}

TEST_F(RetainFiles, ValidityFollowsTheModulesRules)
{
    const std::vector<uint8_t> id{0xAB, 0xCD};
    const std::vector<uint8_t> values(20, 1);
    const auto good = retain_file(id, values);

    write("good", good);
    EXPECT_TRUE(retain_file_valid("good", id));
    EXPECT_FALSE(retain_file_valid("good", {0xAB, 0xCE})) << "another program's identifier";
    EXPECT_FALSE(retain_file_valid("good", {})) << "another identifier length";
    EXPECT_FALSE(retain_file_valid("missing", id));

    // One bit is flipped in each byte in turn, through the length fields, identifier, values and
    // CRC. A CRC-32 detects any single changed bit, so no position may pass.
    for (std::size_t i = 0; i < good.size(); ++i) {
        auto damaged = good;
        damaged[i] ^= 0x10;
        write("damaged", damaged);
        EXPECT_FALSE(retain_file_valid("damaged", id)) << "byte " << i;
    }
    write("cut", std::vector<uint8_t>(good.begin(), good.end() - 4));
    EXPECT_FALSE(retain_file_valid("cut", id)) << "a save cut short has no trailing CRC";
    write("empty", {});
    EXPECT_FALSE(retain_file_valid("empty", {}));
    // The CRC of no bytes is 0, so four zero bytes look like empty content followed by its
    // matching CRC. The CRC check alone would accept them; the file has to be refused for being
    // too short.
    write("zeros", {0, 0, 0, 0});
    EXPECT_FALSE(retain_file_valid("zeros", {})) << "right residue, but no identifier length";

    // The stored values size is not compared: compatibility rests on the id.
    write("other_size", retain_file(id, std::vector<uint8_t>(7, 2)));
    EXPECT_TRUE(retain_file_valid("other_size", id));
    // An empty identifier is a valid one, as long as the file also holds an empty one.
    write("no_id", retain_file({}, values));
    EXPECT_TRUE(retain_file_valid("no_id", {}));
}

// The files build up from step to step: the backup written first stays valid to the end, so each
// later answer depends on the primary alone.
TEST_F(RetainFiles, PrimaryFirstThenBackup)
{
    const std::vector<uint8_t> id{0x01};
    EXPECT_EQ(probe_retain_files(id), RetainSource::None);
    write(kRetainBackup, retain_file(id, {1, 2}));
    EXPECT_EQ(probe_retain_files(id), RetainSource::Backup);
    write(kRetainPrimary, retain_file({0x02}, {1, 2}));
    EXPECT_EQ(probe_retain_files(id), RetainSource::Backup) << "primary written for another program";
    write(kRetainPrimary, retain_file(id, {1, 2}));
    EXPECT_EQ(probe_retain_files(id), RetainSource::Primary);
}

// A program whose identifier the host derived from its layout: each file
// ends restored (carrying the identifier), kept aside, or left to the
// module's own check, never deleted.
TEST_F(RetainFiles, FilesAreMatchedToTheLayoutsIdentifier)
{
    const std::vector<uint8_t> id{0x92, 0xEC}, values(6, 7);
    // Kept means the same bytes under the same name and no note. Aside means the same bytes under
    // the name with .other-layout added. GivenTheId means the file is rewritten in place with the
    // identifier. The last two give one note each.
    enum Outcome { Kept, Aside, GivenTheId };
    const struct {
        const char *what;
        std::vector<uint8_t> file;
        Outcome outcome;
    } cases[] = {
        {"its own file", retain_file(id, values), Kept},
        {"another layout's identifier", retain_file({0x01, 0x02}, values), Aside},
        {"a user's identifier of another length", retain_file({0x01}, values), Aside},
        {"no identifier, values that fit", retain_file({}, values), GivenTheId},
        {"no identifier, another size", retain_file({}, std::vector<uint8_t>(10, 7)), Aside},
        {"a damaged file (the module's check refuses it)", retain_files::make_file(6, {}, values, false), Kept},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The file set aside by the case before must go, or the check for its existence would
        // answer for the wrong case and a new one would get a numbered name.
        std::filesystem::remove_all(std::string(kRetainPrimary) + ".other-layout");
        write(kRetainPrimary, c.file);
        const auto notes = match_retain_files(id, static_cast<uint32_t>(values.size()));
        EXPECT_EQ(notes.size(), c.outcome == Kept ? 0u : 1u);
        const bool aside = std::filesystem::exists(std::string(kRetainPrimary) + ".other-layout");
        EXPECT_EQ(aside, c.outcome == Aside);
        if (c.outcome == Aside)
            EXPECT_EQ(retain_files::read_file((std::string(kRetainPrimary) + ".other-layout").c_str()), c.file);
        else if (c.outcome == GivenTheId)
            EXPECT_EQ(retain_files::read_file(kRetainPrimary), retain_file(id, values));
        else
            EXPECT_EQ(retain_files::read_file(kRetainPrimary), c.file);
    }
    // A second file of another layout does not take the place of the first.
    for (uint8_t other : {0x03, 0x04}) {
        write(kRetainPrimary, retain_file({other}, values));
        match_retain_files(id, static_cast<uint32_t>(values.size()));
    }
    EXPECT_TRUE(std::filesystem::exists(std::string(kRetainPrimary) + ".other-layout-2"));
}

TEST_F(RetainFiles, AnythingButARegularFileIsRefusedWithoutOpeningIt)
{
    // A result means a refusal, with nothing returned when the path may be used. A missing file is
    // no reason to refuse, since a first start has none.
    EXPECT_FALSE(retain_path_refusal(kRetainPrimary)) << "nothing there";
    write(kRetainPrimary, retain_file({}, {1}));
    EXPECT_FALSE(retain_path_refusal(kRetainPrimary));
    std::filesystem::create_directory("a_directory");
    EXPECT_TRUE(retain_path_refusal("a_directory"));
    ASSERT_EQ(mkfifo("a_fifo", 0600), 0);
    EXPECT_TRUE(retain_path_refusal("a_fifo")); // would block if it opened it
    // Opening a FIFO for reading waits for a writer, so the validity check must also look at the
    // kind of file first; otherwise this line would hang instead of failing.
    EXPECT_FALSE(retain_file_valid("a_fifo", {}));
}

} // namespace
