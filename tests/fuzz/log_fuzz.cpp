// SPDX-License-Identifier: Apache-2.0
// log_fuzz.cpp - the log reader over arbitrary ring contents and cursors.
//
// Each input is a small script over the four rings: plant raw bytes or
// whole record headers anywhere in a ring, set a cursor to any 64-bit
// value, append messages of any level and length, read any level and index
// into a destination of exactly the capacity given, reset the counts. The
// reader must never touch memory outside its ring or the destination (the
// address sanitizer sees every byte), must end its walk, must never report
// a length no complete record can have, and must leave the out-parameters
// alone for a level without a ring. An append followed at once by a read of
// the newest index must give the message back whatever lay in the ring.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plc_module.h"
#include "runtime/plc_internal.h"

namespace {

// Reads the script; past the end every read yields zeros, so any input is
// a complete script.
struct Script {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    bool done() const { return at >= size; }
    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { return u32() | (static_cast<uint64_t>(u32()) << 32); }
    // Up to `want` bytes straight from the input (fewer at its end).
    const uint8_t *take(size_t want, size_t *got)
    {
        *got = size - at < want ? size - at : want;
        const uint8_t *p = data + at;
        at += *got;
        return p;
    }
};

void fail(const char *what)
{
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

void ring_write(uint8_t *ring, uint32_t offset, const uint8_t *bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        ring[(offset + i) & (PLC_LOG_RING_SIZE - 1)] = bytes[i];
}

// A level as the host may pass it: mostly 0..3 so the rings get exercised,
// sometimes any 32-bit value.
uint32_t pick_level(Script &s)
{
    uint8_t b = s.u8();
    return (b & 0x80) ? s.u32() : (b & 3u);
}

void read_one(Script &s)
{
    uint32_t level = pick_level(s);
    uint8_t how = s.u8();
    uint32_t index = (how & 1) ? s.u32() : GetLogCount(level) - 1 - (s.u8() & 7u);
    uint32_t capacity = (how & 2) ? s.u16() : s.u8();
    std::vector<char> destination(capacity);
    uint32_t tick = 0xA5A5A5A5u;
    int32_t sec = 0x5A5A5A5A, nsec = 0x5A5A5A5A;
    const bool null_outs = how & 4;
    uint32_t length = GetLogMessage(level, index, destination.empty() ? nullptr : destination.data(), capacity,
                                    null_outs ? nullptr : &tick, null_outs ? nullptr : &sec,
                                    null_outs ? nullptr : &nsec);
    if (length > PLC_LOG_MAX_MESSAGE)
        fail("a length no complete record can have");
    if ((level & 0xFFu) >= PLC_LOG_LEVELS &&
        (length != 0 || tick != 0xA5A5A5A5u || sec != 0x5A5A5A5A || nsec != 0x5A5A5A5A))
        fail("a level without a ring answered");
}

void append_one(Script &s, uint8_t *scratch, const plc_log_storage &log)
{
    uint32_t level = pick_level(s);
    uint8_t how = s.u8();
    uint32_t length = (how & 1) ? s.u16() : s.u8();
    if (how & 2)
        length += PLC_LOG_MAX_MESSAGE - 0x80; // around the largest message
    size_t got = 0;
    const uint8_t *bytes = s.take(length, &got);
    std::memset(scratch, 0x3C, length);
    std::memcpy(scratch, bytes, got);
    const uint32_t narrowed = level & 0xFFu;
    const uint32_t count_before = GetLogCount(level);
    int appended = LogMessage(level, reinterpret_cast<const char *>(scratch), length);
    if (appended != (narrowed < PLC_LOG_LEVELS && length <= PLC_LOG_MAX_MESSAGE))
        fail("append accepted or refused wrongly");
    if (!appended)
        return;
    if (GetLogCount(level) != count_before + 1)
        fail("append did not count");
    std::vector<char> back(length + 1, 0x11);
    uint32_t tick = 0;
    int32_t sec = 0, nsec = 0;
    const uint32_t found = GetLogMessage(level, count_before, back.data(), length, &tick, &sec, &nsec);
    // A cursor back at position 0 with count 0 reads as a level that never
    // had a message: an append that wraps the count (after 2^32 messages)
    // onto position 0 is found only once the next append moves the cursor.
    if (found == 0 && log.cursors[narrowed] == 0)
        return;
    if (found != length)
        fail("newest message not found at once");
    if (std::memcmp(back.data(), scratch, length) != 0 || back[length] != 0x11)
        fail("newest message read back differently");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static uint8_t *const scratch = static_cast<uint8_t *>(std::malloc(0x20000));
    plc_log_storage log = plc_log_storage_for_tests();
    std::memset(log.cursors, 0, sizeof(uint64_t) * PLC_LOG_LEVELS);
    std::memset(log.rings, 0, static_cast<size_t>(PLC_LOG_LEVELS) * PLC_LOG_RING_SIZE);

    Script s{data, size};
    for (int steps = 0; !s.done() && steps < 256; ++steps) {
        switch (s.u8() % 8) {
        case 0: { // a cursor set to anything
            uint32_t level = s.u8() & 3u;
            log.cursors[level] = s.u64();
            break;
        }
        case 1: { // raw bytes anywhere in a ring
            uint32_t level = s.u8() & 3u;
            uint32_t offset = s.u16();
            size_t got = 0;
            const uint8_t *bytes = s.take(s.u8(), &got);
            ring_write(log.rings[level], offset, bytes, got);
            break;
        }
        case 2: { // a whole header, chained below the cursor's newest one
            uint32_t level = s.u8() & 3u;
            uint32_t position = static_cast<uint32_t>(log.cursors[level]);
            uint32_t back = s.u16();
            uint32_t header[5] = {s.u32(), s.u32(), s.u32(), s.u32(), s.u32()};
            if (s.u8() & 1) // plausible lengths reach further into the walk
                header[1] &= 0x3FFFu;
            ring_write(log.rings[level], position - 20 - back, reinterpret_cast<const uint8_t *>(header), 20);
            break;
        }
        case 3:
            append_one(s, scratch, log);
            break;
        case 4:
        case 5:
            read_one(s);
            break;
        case 6:
            ResetLogCount();
            break;
        case 7:
            (void)GetLogCount(s.u32());
            break;
        }
    }
    // Every level read at its newest indices and a few others.
    for (uint32_t level = 0; level < PLC_LOG_LEVELS; ++level) {
        uint32_t count = GetLogCount(level);
        for (uint32_t back = 0; back < 4; ++back) {
            char destination[64];
            uint32_t length = GetLogMessage(level, count - 1 - back, destination, sizeof destination, nullptr,
                                            nullptr, nullptr);
            if (length > PLC_LOG_MAX_MESSAGE)
                fail("a length no complete record can have");
        }
    }
    return 0;
}
