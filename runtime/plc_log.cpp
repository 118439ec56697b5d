// SPDX-License-Identifier: Apache-2.0
// plc_log.cpp - the message log: four lock-free rings, one per level.
//
// Each level owns a 16384-byte ring and a 64-bit cursor (low half: offset of
// the next record, high half: messages appended since load or reset). An
// appender reserves its record with one compare-exchange of the cursor and
// then copies the message and its 20-byte header without a lock; a reader
// walks back from the newest header. Ring bytes are written and read by
// several threads at once, so every copy goes through the relaxed byte
// helpers, and the cursor halves are read with relaxed loads.
#include <cstring>

#include "plc_module.h"
#include "runtime/plc_internal.h"
#include "runtime/relaxed.h"

namespace {

constexpr uint32_t levels = PLC_LOG_LEVELS;
constexpr uint32_t ring_size = PLC_LOG_RING_SIZE;
constexpr uint32_t ring_mask = ring_size - 1;
constexpr uint32_t header_size = 20;
constexpr uint32_t max_message = PLC_LOG_MAX_MESSAGE;
static_assert((ring_size & ring_mask) == 0, "ring offsets wrap by masking");
static_assert(max_message + header_size < ring_size, "a record is always shorter than the ring");

// Header as it lies in the ring, five machine-order 32-bit words.
struct LogRecordHeader {
    uint32_t sequence;
    uint32_t length;
    uint32_t tick;
    int32_t sec;
    int32_t nsec;
};
static_assert(sizeof(LogRecordHeader) == header_size, "header is five packed words");

constexpr char too_big_notice[] = "Logging error : message too big";
static_assert(sizeof too_big_notice == 32, "the notice is stored with its NUL");

alignas(8) uint64_t LogCursor[levels];
uint8_t LogBuff[levels][ring_size];

// The cursor as its two halves; the compare-exchange writes it the same way.
struct CursorHalves {
    uint32_t position;
    uint32_t count;
};

uint32_t *cursor_words(uint32_t level) { return reinterpret_cast<uint32_t *>(&LogCursor[level]); }

CursorHalves read_cursor(uint32_t level)
{
    const uint32_t *words = cursor_words(level);
    return CursorHalves{relaxed_load(words[0]), relaxed_load(words[1])};
}

uint64_t join_halves(uint32_t position, uint32_t count)
{
    return static_cast<uint64_t>(position) | (static_cast<uint64_t>(count) << 32);
}

// Levels 4..255 (after narrowing) have no ring: every operation refuses them.
bool narrow_level(uint32_t level, uint32_t *narrowed)
{
    *narrowed = level & 0xffu;
    return *narrowed < levels;
}

// Copy into the ring from `offset`, wrapping once at its end.
void ring_put(uint8_t *ring, uint32_t offset, const void *source, uint32_t length)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(source);
    uint32_t first = ring_size - offset;
    if (length <= first) {
        relaxed_write(ring + offset, bytes, length);
    } else {
        relaxed_write(ring + offset, bytes, first);
        relaxed_write(ring, bytes + first, length - first);
    }
}

// Copy out of the ring from `offset`, wrapping once; length <= ring_size.
void ring_get(void *destination, const uint8_t *ring, uint32_t offset, uint32_t length)
{
    uint8_t *bytes = static_cast<uint8_t *>(destination);
    uint32_t first = ring_size - offset;
    if (length <= first) {
        relaxed_read(bytes, ring + offset, length);
    } else {
        relaxed_read(bytes, ring + offset, first);
        relaxed_read(bytes + first, ring, length - first);
    }
}

LogRecordHeader read_header(const uint8_t *ring, uint32_t offset)
{
    uint8_t raw[header_size];
    ring_get(raw, ring, offset, header_size);
    LogRecordHeader header;
    std::memcpy(&header, raw, header_size);
    return header;
}

} // namespace

plc_log_storage plc_log_storage_for_tests(void) { return plc_log_storage{LogCursor, LogBuff}; }

extern "C" {

PLC_API int LogMessage(uint32_t level, const char *message, uint32_t length)
{
    uint32_t ring_level;
    if (!narrow_level(level, &ring_level))
        return 0;
    if (length > max_message) {
        char notice[sizeof too_big_notice];
        std::memcpy(notice, too_big_notice, sizeof notice);
        LogMessage(0, notice, sizeof notice);
        return 0;
    }
    if (!message && length != 0)
        return 0;

    LogRecordHeader header;
    header.length = length;
    header.tick = relaxed_load(__tick);
    PLC_TIME now;
    PLC_GetTime(&now);
    header.sec = now.sec;
    header.nsec = now.nsec;

    // Reserve message + header bytes; a lost race or a torn pair of loads
    // only makes the exchange fail, and the loop reads the cursor again.
    uint32_t position;
    for (;;) {
        CursorHalves seen = read_cursor(ring_level);
        header.sequence = seen.count;
        uint64_t expected = join_halves(seen.position, seen.count);
        uint64_t reserved = join_halves((seen.position + length + header_size) & ring_mask, seen.count + 1);
        if (AtomicCompareExchange64(&LogCursor[ring_level], expected, reserved) == expected) {
            // Every position the log stores is already inside the ring;
            // masking keeps the copy inside it even for a damaged cursor.
            position = seen.position & ring_mask;
            break;
        }
    }

    // The header goes last: a reader meeting a reserved but unfinished
    // record still sees stale header bytes and reports it as not found.
    uint8_t *ring = LogBuff[ring_level];
    ring_put(ring, position, message, length);
    uint8_t raw[header_size];
    std::memcpy(raw, &header, header_size);
    ring_put(ring, (position + length) & ring_mask, raw, header_size);
    return 1;
}

PLC_API uint32_t GetLogCount(uint32_t level)
{
    uint32_t ring_level;
    if (!narrow_level(level, &ring_level))
        return 0;
    return read_cursor(ring_level).count;
}

PLC_API uint32_t GetLogMessage(uint32_t level, uint32_t index, char *buffer, uint32_t capacity,
                               uint32_t *tick, int32_t *sec, int32_t *nsec)
{
    uint32_t ring_level;
    if (!narrow_level(level, &ring_level))
        return 0;
    CursorHalves cursor = read_cursor(ring_level);
    if (cursor.position == 0 && cursor.count == 0)
        return 0;

    const uint8_t *ring = LogBuff[ring_level];
    uint32_t header_at = (cursor.position - header_size) & ring_mask;
    uint32_t expected_sequence = cursor.count - 1;
    // Each accepted header is one sequence older than the last, and the walk
    // stops at or below the wanted index, so it ends after at most `count`
    // headers.
    for (;;) {
        LogRecordHeader header = read_header(ring, header_at);
        if (header.sequence != expected_sequence)
            return 0; // overwritten, or reserved and not yet written
        // A header still being written can pair a matching sequence with a
        // stale length; no complete record is that long.
        if (header.length > max_message)
            return 0;
        if (header.sequence <= index) {
            if (header.sequence != index)
                return 0;
            if (tick)
                *tick = header.tick;
            if (sec)
                *sec = header.sec;
            if (nsec)
                *nsec = header.nsec;
            uint32_t copied = capacity < header.length ? capacity : header.length;
            if (buffer && copied != 0)
                ring_get(buffer, ring, (header_at - header.length) & ring_mask, copied);
            return header.length;
        }
        header_at = (header_at - header.length - header_size) & ring_mask;
        expected_sequence = header.sequence - 1;
    }
}

PLC_API void ResetLogCount(void)
{
    for (uint32_t level = 0; level < levels; ++level) {
        uint32_t *words = cursor_words(level);
        relaxed_store(words[0], 0u);
        relaxed_store(words[1], 0u);
    }
}

} // extern "C"
