// SPDX-License-Identifier: Apache-2.0
// retain_real_test.cpp - a save and a restore through the built library over
// the native platform's buffered streams, checked byte by byte against an
// independent CRC-32.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "plc_module.h"
#include "support/retain_files.h"

namespace {

using namespace retain_files;

TEST(RetainNative, SaveThenRestoreRoundTrip)
{
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.enter());

    // The header as InitRetain would compute it for 20 values and "0A1b".
    Bytes header;
    append_le32(header, 20);
    append_le32(header, 2);
    header.push_back(0x0A);
    header.push_back(0x1B);
    retain_info.values_size = 20;
    retain_info.id_length = 2;
    retain_info.id_bytes = static_cast<uint8_t *>(std::malloc(2));
    retain_info.id_bytes[0] = 0x0A;
    retain_info.id_bytes[1] = 0x1B;
    retain_info.values_offset = 10;
    retain_info.header_crc = GenerateCRC32Sum(header.data(), static_cast<uint32_t>(header.size()), 0);
    ASSERT_EQ(retain_info.header_crc, reference_crc(header));

    Bytes values(20);
    for (int k = 0; k < 20; ++k)
        values[k] = static_cast<uint8_t>(k * 13 + 1);
    InValidateRetainBuffer(); // the first test after load is always due
    for (uint32_t k = 0; k < 20; ++k)
        Retain(k, 1, &values[k]);
    ValidateRetainBuffer();
    EXPECT_EQ(retain_buffer, nullptr);

    Bytes expected = header;
    expected.insert(expected.end(), values.begin(), values.end());
    append_le32(expected, reference_crc(expected));
    EXPECT_EQ(read_file(rb_file), expected);

    ASSERT_EQ(CheckRetainBuffer(), 1);
    Bytes restored(20, 0);
    for (uint32_t k = 0; k < 20; ++k)
        Remind(k, 1, &restored[k]);
    EXPECT_EQ(restored, values);
    ValidateRetainBuffer(); // closes the restore stream
    EXPECT_EQ(retain_buffer, nullptr);
    CleanupRetain();

    scratch.leave();
}

} // namespace
