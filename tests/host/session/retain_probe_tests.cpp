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
#include <unistd.h>

using namespace plc_host;

namespace {

// A retain file as the module writes it, its CRC from the tests' own
// reference (not the host's crc32 under test).
std::vector<uint8_t> retain_file(const std::vector<uint8_t> &id, const std::vector<uint8_t> &values)
{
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
    EXPECT_EQ(crc32(data, check.size()), 0xCBF43926u);
    EXPECT_EQ(crc32(data + 4, 5, crc32(data, 4)), 0xCBF43926u);
    EXPECT_EQ(crc32(nullptr, 0), 0u);
}

TEST(RetainIdentifier, HexPairsOnly)
{
    EXPECT_EQ(identifier_bytes("0A1b"), (std::vector<uint8_t>{0x0A, 0x1B}));
    EXPECT_TRUE(identifier_bytes("").empty());
    EXPECT_THROW(identifier_bytes("0A1"), std::invalid_argument);
    EXPECT_THROW(identifier_bytes("0G"), std::invalid_argument);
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
    write("zeros", {0, 0, 0, 0});
    EXPECT_FALSE(retain_file_valid("zeros", {})) << "right residue, but no identifier length";

    // The stored values size is not compared: compatibility rests on the id.
    write("other_size", retain_file(id, std::vector<uint8_t>(7, 2)));
    EXPECT_TRUE(retain_file_valid("other_size", id));
    write("no_id", retain_file({}, values));
    EXPECT_TRUE(retain_file_valid("no_id", {}));
}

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

} // namespace
