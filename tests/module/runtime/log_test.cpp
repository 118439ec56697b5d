// SPDX-License-Identifier: Apache-2.0
// log_test.cpp - the message log rings: storing and reading back records,
// records that straddle the ring's end, a wrapped level, the oversize notice,
// refused levels, and many threads appending to one level at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sim_control.h"
#include "plc_module.h"
#include "runtime/plc_internal.h"
#include "runtime/relaxed.h"
#include "support/start_gate.h"
#include "support/module_state.h"

namespace {

constexpr uint32_t ring = PLC_LOG_RING_SIZE;
constexpr uint32_t header = 20;
constexpr char notice[] = "Logging error : message too big";

// Distinct, nonzero bytes so a stale or misplaced byte shows.
std::string pattern(uint32_t length, uint32_t seed)
{
    std::string text(length, '\0');
    for (uint32_t i = 0; i < length; ++i)
        text[i] = static_cast<char>(1 + (i * 7 + seed * 31) % 251);
    return text;
}

struct ReadBack {
    uint32_t result = 0;
    std::string bytes;
    uint32_t tick = 0xdeadbeef;
    int32_t sec = -7;
    int32_t nsec = -7;
};

ReadBack read_message(uint32_t level, uint32_t index, uint32_t capacity = ring)
{
    ReadBack back;
    std::vector<char> buffer(capacity + 16, '\x5a');
    back.result = GetLogMessage(level, index, buffer.data(), capacity, &back.tick, &back.sec, &back.nsec);
    back.bytes.assign(buffer.data(), std::min(back.result, capacity));
    // Nothing beyond the copied bytes is touched.
    for (size_t i = std::min(back.result, capacity); i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], '\x5a') << "byte " << i << " written past the copy";
    return back;
}

int append(uint32_t level, const std::string &text)
{
    return LogMessage(level, text.data(), static_cast<uint32_t>(text.size()));
}

class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_module_state();
        ResetLogCount();
    }
    void TearDown() override { ResetLogCount(); }
};

TEST_F(Log, RecordCarriesTickAndTimeOfTheAppend)
{
    relaxed_store(__tick, 4242u);
    sim_clock_set_ns(1700000123LL * 1000000000LL + 456789012LL);
    ASSERT_EQ(append(2, "hello"), 1);
    EXPECT_EQ(GetLogCount(2), 1u);
    ReadBack back = read_message(2, 0);
    EXPECT_EQ(back.result, 5u);
    EXPECT_EQ(back.bytes, "hello");
    EXPECT_EQ(back.tick, 4242u);
    EXPECT_EQ(back.sec, 1700000123);
    EXPECT_EQ(back.nsec, 456000000); // the time source has millisecond resolution
    relaxed_store(__tick, 0u);
}

TEST_F(Log, LargestMessageIsStoredAndReadBackWhole)
{
    std::string text = pattern(PLC_LOG_MAX_MESSAGE, 3);
    ASSERT_EQ(append(1, text), 1);
    ReadBack back = read_message(1, 0);
    EXPECT_EQ(back.result, static_cast<uint32_t>(PLC_LOG_MAX_MESSAGE));
    EXPECT_TRUE(back.bytes == text);
    EXPECT_EQ(GetLogCount(0), 0u);
}

// One byte more is refused, wherever it was sent; level 0 gets the notice.
class OversizeLog : public Log, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(OversizeLog, RefusedWithNoticeAtLevelZero)
{
    uint32_t level = GetParam();
    std::string text = pattern(PLC_LOG_MAX_MESSAGE + 1, 5);
    EXPECT_EQ(append(level, text), 0);
    if (level != 0) {
        EXPECT_EQ(GetLogCount(level), 0u);
    }
    ASSERT_EQ(GetLogCount(0), 1u);
    ReadBack back = read_message(0, 0);
    ASSERT_EQ(back.result, 32u);
    EXPECT_EQ(std::memcmp(back.bytes.data(), notice, 32), 0); // 31 characters and the NUL
    // A length far out of range behaves the same.
    EXPECT_EQ(LogMessage(level, text.data(), 0xffffffffu), 0);
    EXPECT_EQ(GetLogCount(0), 2u);
}
INSTANTIATE_TEST_SUITE_P(Levels, OversizeLog, ::testing::Values(0u, 1u, 3u));

TEST_F(Log, LevelsOutsideTheRingsAreRefusedEverywhere)
{
    std::string text = "stray";
    for (uint32_t level : {4u, 5u, 100u, 255u, 256u + 4u, 0xffffffffu}) {
        EXPECT_EQ(append(level, text), 0) << level;
        EXPECT_EQ(GetLogCount(level), 0u) << level;
        uint32_t tick = 1;
        int32_t sec = 2, nsec = 3;
        char buffer[8] = {};
        EXPECT_EQ(GetLogMessage(level, 0, buffer, sizeof buffer, &tick, &sec, &nsec), 0u) << level;
        EXPECT_EQ(tick, 1u);
        EXPECT_EQ(sec, 2);
        EXPECT_EQ(nsec, 3);
        // Too long at a refused level: refused without the notice.
        EXPECT_EQ(LogMessage(level, text.data(), PLC_LOG_MAX_MESSAGE + 1), 0) << level;
    }
    for (uint32_t level = 0; level < PLC_LOG_LEVELS; ++level)
        EXPECT_EQ(GetLogCount(level), 0u) << level;
}

TEST_F(Log, OnlyTheLowEightBitsOfTheLevelCount)
{
    ASSERT_EQ(append(257, "one"), 1);
    ASSERT_EQ(append(259, "three"), 1);
    EXPECT_EQ(GetLogCount(1), 1u);
    EXPECT_EQ(GetLogCount(3), 1u);
    EXPECT_EQ(GetLogCount(513), 1u);
    EXPECT_EQ(read_message(1, 0).bytes, "one");
    EXPECT_EQ(read_message(257, 0).bytes, "one");
    EXPECT_EQ(read_message(3, 0).bytes, "three");
}

TEST_F(Log, IndexesAtOrAboveCountAndEmptyLevelsAreNotFound)
{
    ReadBack empty = read_message(3, 0);
    EXPECT_EQ(empty.result, 0u);
    EXPECT_EQ(empty.tick, 0xdeadbeefu); // untouched
    EXPECT_EQ(empty.sec, -7);

    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(append(3, pattern(10 + i, i)), 1);
    EXPECT_EQ(read_message(3, 2).bytes, pattern(12, 2)); // newest
    EXPECT_EQ(read_message(3, 0).bytes, pattern(10, 0)); // oldest
    EXPECT_EQ(read_message(3, 3).result, 0u);
    EXPECT_EQ(read_message(3, 0xffffffffu).result, 0u);
}

TEST_F(Log, ZeroLengthMessageIsARecordWithNoBytes)
{
    relaxed_store(__tick, 77u);
    ASSERT_EQ(LogMessage(0, nullptr, 0), 1);
    ASSERT_EQ(append(0, "after"), 1);
    ReadBack back = read_message(0, 0);
    EXPECT_EQ(back.result, 0u);
    EXPECT_EQ(back.tick, 77u); // found: tick and time are written
    EXPECT_EQ(back.sec, 1700000000);
    EXPECT_EQ(read_message(0, 1).bytes, "after");
    relaxed_store(__tick, 0u);
}

TEST_F(Log, NullArgumentsAreHarmless)
{
    EXPECT_EQ(LogMessage(1, nullptr, 5), 0);
    EXPECT_EQ(GetLogCount(1), 0u);
    ASSERT_EQ(append(1, "abc"), 1);
    EXPECT_EQ(GetLogMessage(1, 0, nullptr, 100, nullptr, nullptr, nullptr), 3u);
}

TEST_F(Log, CapacitySmallerThanMessageCopiesExactlyCapacity)
{
    std::string text = pattern(300, 9);
    ASSERT_EQ(append(2, text), 1);
    ReadBack back = read_message(2, 0, 17);
    EXPECT_EQ(back.result, 300u);
    EXPECT_EQ(back.bytes, text.substr(0, 17));
    EXPECT_EQ(read_message(2, 0, 0).result, 300u);
}

// Records are placed by filler messages so that the message, or the
// header, of the record under test crosses offset 16383 -> 0.
struct StraddleCase {
    const char *name;
    uint32_t filler;  // message length of the filler at offset 0
    uint32_t length;  // message length of the record under test
};

void PrintTo(const StraddleCase &c, std::ostream *os) { *os << c.name; }

class StraddlingRecord : public Log, public ::testing::WithParamInterface<StraddleCase> {};

TEST_P(StraddlingRecord, ReadsBackByteForByteAndSoDoesTheNext)
{
    const StraddleCase &c = GetParam();
    std::string filler = pattern(c.filler, 1);
    std::string text = pattern(c.length, 2);
    std::string next = pattern(40, 3);
    ASSERT_EQ(append(1, filler), 1);
    ASSERT_EQ(append(1, text), 1);
    EXPECT_EQ(read_message(1, 1).result, c.length);
    EXPECT_TRUE(read_message(1, 1).bytes == text);
    ASSERT_EQ(append(1, next), 1);
    EXPECT_TRUE(read_message(1, 2).bytes == next);
    if (c.filler + c.length + next.size() + 3 * header <= ring) {
        EXPECT_TRUE(read_message(1, 1).bytes == text); // the next record overwrote nothing of it
    }
}

INSTANTIATE_TEST_SUITE_P(
    RingEnd, StraddlingRecord,
    ::testing::Values(
        // starts at 16320, message runs to 16419: wraps in the message
        StraddleCase{"MessageWraps", 16300, 100},
        // message ends at 16383 exactly, header starts at 0
        StraddleCase{"HeaderStartsAtZero", 16300, 64},
        // message 16370..16373, header 16374..16393: wraps in the header
        StraddleCase{"HeaderWraps", 16350, 4},
        // header ends on the ring's last byte, the next record starts at 0
        StraddleCase{"HeaderEndsAtRingEnd", 16300, 44},
        // the largest message wrapped
        StraddleCase{"LargestWraps", 100, PLC_LOG_MAX_MESSAGE}),
    [](const ::testing::TestParamInfo<StraddleCase> &info) { return std::string(info.param.name); });

TEST_F(Log, WrappedLevelFindsOnlyIntactHeaders)
{
    // Records of 5020 bytes: r0 0..5019, r1 ..10039, r2 ..15059, r3 wraps
    // to 15060..16383 and 0..3695, over the start of r0's message.
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < 4; ++i) {
        texts.push_back(pattern(5000, 10 + i));
        ASSERT_EQ(append(2, texts.back()), 1);
    }
    // r0's header (5000..5019) is intact: returned as it lies, its first
    // 3696 bytes now the tail of r3 and r3's header.
    ReadBack oldest = read_message(2, 0);
    ASSERT_EQ(oldest.result, 5000u);
    uint32_t r3_head = ring - 15060;
    EXPECT_TRUE(oldest.bytes.substr(0, 5000 - r3_head) == texts[3].substr(r3_head));
    EXPECT_TRUE(oldest.bytes.substr(5000 - r3_head + header) == texts[0].substr(5000 - r3_head + header));
    for (uint32_t i = 1; i < 4; ++i)
        EXPECT_TRUE(read_message(2, i).bytes == texts[i]) << i;

    // r4 (3696..8715) overwrites r0's header: index 0 is gone, 1..4 remain.
    texts.push_back(pattern(5000, 14));
    ASSERT_EQ(append(2, texts.back()), 1);
    EXPECT_EQ(GetLogCount(2), 5u);
    EXPECT_EQ(read_message(2, 0).result, 0u);
    EXPECT_EQ(read_message(2, 1).result, 5000u);
    EXPECT_TRUE(read_message(2, 4).bytes == texts[4]);
}

// Once r0's header is overwritten, the walk for index 0 lands inside r4's
// message. Message bytes shaped like a header with the expected sequence
// and an impossible length must not be taken for a record (the copy would
// otherwise run far outside the ring).
TEST_F(Log, ForgedHeaderWithImpossibleLengthIsNotFound)
{
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(append(3, pattern(5000, 30 + i)), 1);
    std::string r4 = pattern(5000, 34);
    const uint32_t forged[5] = {0, 0x7fffff00u, 1, 2, 3}; // sequence 0, huge length
    std::memcpy(&r4[5000 - 3696], forged, sizeof forged);  // lands at ring offset 5000
    ASSERT_EQ(append(3, r4), 1);
    EXPECT_EQ(read_message(3, 0, 1u << 17).result, 0u);
    EXPECT_TRUE(read_message(3, 4).bytes == r4);
}

// A cursor whose position half lies beyond the ring (found by fuzzing the
// log with arbitrary cursors): the append must still copy inside the ring,
// and the record is found where the masked position puts it.
TEST_F(Log, DamagedCursorPositionKeepsTheAppendInsideTheRing)
{
    plc_log_storage log = plc_log_storage_for_tests();
    log.cursors[2] = (uint64_t{7} << 32) | 0xFFFFFFF0u;
    const std::string text = pattern(100, 9);
    ASSERT_EQ(append(2, text), 1);
    EXPECT_EQ(GetLogCount(2), 8u);
    ReadBack back = read_message(2, 7);
    EXPECT_EQ(back.result, 100u);
    EXPECT_EQ(back.bytes, text);
    EXPECT_EQ(std::memcmp(&log.rings[2][0x3FF0], text.data(), 16), 0) << "message starts at the masked position";
}

TEST_F(Log, ResetForgetsEveryLevel)
{
    for (uint32_t level = 0; level < PLC_LOG_LEVELS; ++level)
        ASSERT_EQ(append(level, pattern(123, level)), 1);
    ResetLogCount();
    for (uint32_t level = 0; level < PLC_LOG_LEVELS; ++level) {
        EXPECT_EQ(GetLogCount(level), 0u);
        EXPECT_EQ(read_message(level, 0).result, 0u);
    }
    // Counting starts again at sequence 0; older records stay unreachable.
    ASSERT_EQ(append(1, "fresh"), 1);
    EXPECT_EQ(GetLogCount(1), 1u);
    EXPECT_EQ(read_message(1, 0).bytes, "fresh");
    EXPECT_EQ(read_message(1, 1).result, 0u);
    EXPECT_EQ(read_message(2, 0).result, 0u);
}

// Eight threads append to one level at once while a reader walks it: every
// sequence 0..count-1 exists exactly once, each record holds the bytes one
// thread wrote, and each thread's records keep that thread's order.
TEST_F(Log, ConcurrentAppendersGetTheirOwnSequencesAndBytes)
{
    constexpr uint32_t threads = 8;
    constexpr uint32_t per_thread = 60; // 480 records of 32 bytes fit in the ring
    constexpr uint32_t length = 12;
    auto message_of = [](uint32_t thread, uint32_t serial) {
        std::string text(length, '\0');
        for (uint32_t i = 0; i < length; ++i)
            text[i] = static_cast<char>(thread * 64 + serial + i * 13);
        text[0] = static_cast<char>(thread);
        text[1] = static_cast<char>(serial);
        return text;
    };

    StartGate go;
    std::atomic<bool> done{false};
    std::vector<std::thread> appenders;
    for (uint32_t t = 0; t < threads; ++t) {
        appenders.emplace_back([&, t] {
            go.wait();
            for (uint32_t s = 0; s < per_thread; ++s)
                EXPECT_EQ(append(3, message_of(t, s)), 1);
        });
    }
    std::thread reader([&] {
        char buffer[64];
        uint32_t tick;
        int32_t sec, nsec;
        while (!done.load()) {
            uint32_t count = GetLogCount(3);
            for (uint32_t i = count > 8 ? count - 8 : 0; i < count + 1; ++i) {
                uint32_t result = GetLogMessage(3, i, buffer, sizeof buffer, &tick, &sec, &nsec);
                EXPECT_TRUE(result == 0 || result == length) << result;
            }
            std::this_thread::yield(); // the appenders need the processor more
        }
    });
    go.open();
    for (std::thread &appender : appenders)
        appender.join();
    done = true;
    reader.join();

    ASSERT_EQ(GetLogCount(3), threads * per_thread);
    std::set<std::pair<uint32_t, uint32_t>> seen;
    std::vector<int> last_serial(threads, -1);
    for (uint32_t index = 0; index < threads * per_thread; ++index) {
        ReadBack back = read_message(3, index);
        ASSERT_EQ(back.result, length) << index;
        uint32_t t = static_cast<uint8_t>(back.bytes[0]);
        uint32_t s = static_cast<uint8_t>(back.bytes[1]);
        ASSERT_LT(t, threads);
        ASSERT_LT(s, per_thread);
        EXPECT_TRUE(back.bytes == message_of(t, s)) << index;
        EXPECT_TRUE(seen.insert({t, s}).second) << "record stored twice: " << t << "/" << s;
        EXPECT_GT(static_cast<int>(s), last_serial[t]);
        last_serial[t] = static_cast<int>(s);
    }
    EXPECT_EQ(seen.size(), threads * per_thread);
}

} // namespace
