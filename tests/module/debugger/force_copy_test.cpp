// SPDX-License-Identifier: Apache-2.0
// force_copy_test.cpp - what the publication walks copy from a watched,
// forced output string to its real storage: the packing walk the bytes it
// packs (length byte and characters), the walk without packing the whole
// 127-byte value.
#include <gtest/gtest.h>

#include <cstring>

#include "debugger/plc_debugger.h"

namespace {

PLC_DECLARE_POINTER_CELL(STRING_POINTER_CELL, PLC_STRING);

struct ForceCopyCase {
    const char *walk_name;
    PLC_VARIABLE_ITERATOR walk;
    size_t copied; // leading bytes of the forced value that reach the storage
};

TEST(ForceCopy, OutputStringGetsThePackedBytesOrTheWholeValue)
{
    const ForceCopyCase cases[] = {
        {"DebugIterator", DebugIterator, 1 + 3},
        {"RetainIterator", RetainIterator, sizeof(PLC_STRING)},
    };
    for (const ForceCopyCase &c : cases) {
        SCOPED_TRACE(c.walk_name);
        PLC_STRING forced{};
        forced.len = 3;
        std::memset(forced.body, 'x', sizeof forced.body);
        PLC_STRING storage{};
        storage.len = 9;
        std::memset(storage.body, 'y', sizeof storage.body);
        PLC_STRING before = storage;
        STRING_POINTER_CELL output{&storage, PLC_FLAG_WATCH | PLC_FLAG_FORCE, forced};
        const PLC_DESCRIPTOR entry{&output, PLC_TYPE_OUTPUT_POINTER_GROUP + PLC_TYPE_STRING};
        plc_debug_rewind_cursor();
        c.walk(&entry);
        const auto *got = reinterpret_cast<const uint8_t *>(&storage);
        EXPECT_EQ(std::memcmp(got, &forced, c.copied), 0);
        EXPECT_EQ(std::memcmp(got + c.copied, reinterpret_cast<const uint8_t *>(&before) + c.copied,
                              sizeof storage - c.copied),
                  0)
            << "nothing beyond the copied bytes changes";
    }
}

} // namespace
