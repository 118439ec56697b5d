// SPDX-License-Identifier: Apache-2.0
// plc_retain.cpp - retained memory: the retain file's layout and CRC-32, its
// validation at start, the once-a-second save decision, the building of
// each save's file image and the restore read.
//
// File layout (all integers 32-bit little-endian, no gaps):
//   values_size | id_length (N) | N identifier bytes | value area | CRC-32
// The trailing CRC covers every byte before it, so the CRC-32 of a whole
// intact file is the fixed residue 0x2144DF1C.
//
// A save is decided and built on the cycle thread, in memory: the header,
// each value as the publication walk passes it, then the CRC, in a slot
// allocated at start, so the cycle never allocates nor touches the disk.
// plc_retain_saver.cpp hands the finished image to the module's saver
// thread, which makes it durable and moves it into place: the complete
// primary "retain_buffer_file" becomes "retain_buffer_file.bak" only once
// the new file is on disk.
//
// The retain stream is in one of three states: none; restore (the start-up
// check left the valid file open in retain_buffer for Remind); save (an
// image is being built between InValidateRetainBuffer and
// ValidateRetainBuffer). Start-up (InitRetain, CheckRetainBuffer, Remind)
// runs on the host thread inside startPLC before the cycle thread exists;
// the save decision and the image on the cycle thread; cleanup after the
// cycle thread and the saver have ended.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plc_module.h"
#include "platform/platform.h"
#include "runtime/plc_retain_internal.h"
#include "runtime/relaxed.h"

extern "C" {

PLC_API PLC_FILE_HANDLE retain_buffer = nullptr;
PLC_API uint32_t retain_crc = 0;
PLC_API PLC_RETAIN_INFO retain_info = {0, 0, nullptr, 0, 0};
PLC_API extern const char rb_file[] = "retain_buffer_file";
PLC_API extern const char rb_file_bckp[] = "retain_buffer_file.bak";

} // extern "C"

namespace {

constexpr uint32_t kCrcResidue = 0x2144DF1Cu;
constexpr uint32_t kHeaderFixedBytes = 8;
constexpr uint32_t kCrcBytes = 4;
// Largest file offset the stream API can address on every target (long may
// be 32 bits).
constexpr uint64_t kMaxFileOffset = 0x7FFFFFFFu;

constexpr std::array<uint32_t, 256> make_crc32_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc32_table = make_crc32_table();
static_assert(crc32_table[1] == 0x77073096u && crc32_table[2] == 0xEE0E612Cu &&
              crc32_table[3] == 0x990951BAu);

enum class retain_stream { none, restore, save };

// The unit's state at load; retain_reset_state puts it back in one
// assignment. The image fields belong to the cycle thread.
struct retain_unit_state {
    // Monotonic time of the last decision to save; none at load, so that
    // the first test saves. Survives stop and start. Measured on the
    // monotonic clock so that a step of the wall clock either way neither
    // stops the saves (set back) nor floods them (set forward).
    bool saved_before = false;
    int64_t last_save_ns = 0;
    retain_stream stream = retain_stream::none;
    // Length of the value area of the file validated at start: a file
    // written for another values_size is accepted, and the restore must not
    // read its trailing CRC or beyond its end as values.
    uint32_t restore_area_size = 0;
    uint64_t planned_image_size = 0; // what InitRetain prepared the slots for
    uint8_t *image = nullptr; // the image being built, image_capacity bytes
    uint32_t image_capacity = 0;
    uint32_t image_end = 0;   // one past the furthest byte written
    bool image_failed = false;
};

retain_unit_state unit;

PLC_FILE_HANDLE open_stream() { return relaxed_load(retain_buffer); }
void set_stream(PLC_FILE_HANDLE file) { relaxed_store(retain_buffer, file); }

void put_le32(uint8_t *out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t get_le32(const uint8_t *in)
{
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

void close_stream()
{
    PLC_FILE_HANDLE file = open_stream();
    if (file)
        plat_fclose(file);
    set_stream(nullptr);
    if (unit.stream == retain_stream::restore)
        unit.stream = retain_stream::none;
}

// Largest retain file the module can use: every offset in it must be
// addressable by the stream API of every target (a 32-bit long).
constexpr uint64_t kLargestValidFile = kMaxFileOffset + 1;

// One CRC pass from the current position to the end of the stream. false
// when a read error ends the pass; `bytes` counts what was read.
bool crc_pass(PLC_FILE_HANDLE file, uint32_t *crc, uint64_t *bytes)
{
    uint8_t chunk[512];
    uint32_t r = 0;
    uint64_t total = 0;
    for (;;) {
        size_t got = plat_fread(chunk, sizeof chunk, file);
        r = GenerateCRC32Sum(chunk, static_cast<uint32_t>(got), r);
        total += got;
        if (plat_ferror(file) || total > kLargestValidFile)
            return false;
        if (got < sizeof chunk) {
            // A short read is the end of file; without either indicator the
            // stream misbehaves, and going on could loop for ever.
            if (!plat_feof(file))
                return false;
            break;
        }
    }
    *crc = r;
    *bytes = total;
    return true;
}

// The slot for the next image. InitRetain prepared the slots for the
// program's retain_info; only a caller that set retain_info by hand makes
// them be prepared here, on its own thread.
uint8_t *building_image()
{
    uint64_t wanted = static_cast<uint64_t>(retain_info.values_offset) + retain_info.values_size + kCrcBytes;
    uint8_t *image = retain_image_for_building(&unit.image_capacity);
    if (wanted == unit.planned_image_size || (image && unit.image_capacity == wanted))
        return image;
    if (wanted > kLargestValidFile || !retain_images_prepare(static_cast<uint32_t>(wanted)))
        return nullptr;
    return retain_image_for_building(&unit.image_capacity);
}

// Copy into the image at `position`, or fail the save when it would not
// fit: the image holds exactly one file of the program's values_size.
bool image_put(uint64_t position, const void *data, uint32_t bytes)
{
    if (position + bytes > unit.image_capacity - kCrcBytes) {
        unit.image_failed = true;
        return false;
    }
    relaxed_read(unit.image + position, data, bytes);
    uint32_t end = static_cast<uint32_t>(position + bytes);
    if (end > unit.image_end)
        unit.image_end = end;
    return true;
}

} // namespace

void retain_compute_header(uint32_t values_size, const char *plc_id)
{
    std::free(retain_info.id_bytes);
    retain_info.id_bytes = nullptr;

    uint32_t id_length = 0;
    if (plc_id) {
        size_t chars = std::strlen(plc_id);
        // The header field is 32 bits; a longer text cannot be recorded.
        id_length = chars / 2 > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(chars / 2);
    }
    // One byte at least, so that a null result always means no memory.
    uint8_t *id_bytes = static_cast<uint8_t *>(std::malloc(id_length ? id_length : 1));
    if (!id_bytes) {
        values_size = 0;
        id_length = 0;
    }
    for (uint32_t i = 0; id_bytes && i < id_length; ++i) {
        // The identifier bytes are a stored format: each pair is scanned
        // exactly as "%02X" scans it, a pair without a digit gives 0.
        unsigned int scanned = 0;
        if (std::sscanf(plc_id + 2 * static_cast<size_t>(i), "%02X", &scanned) != 1)
            scanned = 0;
        id_bytes[i] = static_cast<uint8_t>(scanned & 0xFFu);
    }

    uint8_t fixed[kHeaderFixedBytes];
    put_le32(fixed, values_size);
    put_le32(fixed + 4, id_length);
    uint32_t crc = GenerateCRC32Sum(fixed, kHeaderFixedBytes, 0);
    if (id_bytes)
        crc = GenerateCRC32Sum(id_bytes, id_length, crc);

    retain_info.values_size = values_size;
    retain_info.id_length = id_length;
    retain_info.id_bytes = id_bytes;
    retain_info.values_offset = id_length + kHeaderFixedBytes;
    retain_info.header_crc = crc;

    // The image slots, before the cycle thread exists. Without them nothing
    // can be saved (and the cycle never retries); the restore still works.
    uint64_t image_size = static_cast<uint64_t>(retain_info.values_offset) + values_size + kCrcBytes;
    unit.planned_image_size = image_size;
    if (values_size == 0 || image_size > kLargestValidFile || !retain_images_prepare(static_cast<uint32_t>(image_size)))
        retain_images_prepare(0);
}

void retain_reset_state(void)
{
    retain_saver_join_pending();
    retain_saver_forget_repeats();
    close_stream();
    unit = retain_unit_state{};
    retain_primary_known_complete(false);
    relaxed_store(retain_crc, 0u);
}

bool retain_saving(void) { return unit.stream == retain_stream::save; }

extern "C" {

PLC_API uint32_t GenerateCRC32Sum(const void *data, uint32_t length, uint32_t crc)
{
    if (!data)
        return crc;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint32_t r = ~crc;
    for (uint32_t i = 0; i < length; ++i)
        r = (r >> 8) ^ crc32_table[(r ^ bytes[i]) & 0xFFu];
    return ~r;
}

// Computes retain_info: values_size from the descriptor table, the
// identifier bytes from PLC_ID and the header CRC. Should the identifier
// block not be allocatable, the retain machinery stays idle and safe:
// values_size 0 (so no file is ever read or written), id_length 0, id_bytes
// null, and CheckRetainBuffer answers 1 as for a program without retained
// variables.
PLC_API void InitRetain(void)
{
    retain_compute_header(GetRetainSize(), relaxed_load(PLC_ID));
}

// Finds the first valid retain file, the primary before the backup, and
// leaves it open for the restore. 1 found, or nothing is retained; 0 none.
PLC_API int CheckRetainBuffer(void)
{
    // A stream still open from an earlier start is released, not leaked.
    close_stream();
    if (retain_info.values_size == 0)
        return 1;
    if (CheckRetainFile(rb_file)) {
        retain_primary_known_complete(true);
        return 1;
    }
    retain_primary_known_complete(false);
    return CheckRetainFile(rb_file_bckp);
}

PLC_API int CheckRetainFile(const char *path)
{
    if (!path)
        return 0;
    close_stream();
    // Only a regular file opens: a FIFO, a device or a directory is
    // refused here at once, before a byte is read.
    PLC_FILE_HANDLE file = plat_fopen(path, "rb");
    set_stream(file);
    if (!file)
        return 0;
    unit.stream = retain_stream::restore;
    uint32_t crc = 0;
    uint64_t bytes = 0;
    bool valid = crc_pass(file, &crc, &bytes) && crc == kCrcResidue && CheckFilehash();
    if (!valid) {
        close_stream();
        return 0;
    }
    uint64_t overhead = static_cast<uint64_t>(retain_info.values_offset) + kCrcBytes;
    unit.restore_area_size = bytes > overhead ? static_cast<uint32_t>(bytes - overhead) : 0;
    return 1;
}

PLC_API int CheckFileCRC(PLC_FILE_HANDLE file)
{
    if (!file)
        return 0;
    uint32_t crc = 0;
    uint64_t bytes = 0;
    return crc_pass(file, &crc, &bytes) && crc == kCrcResidue ? 1 : 0;
}

PLC_API int CheckFilehash(void)
{
    PLC_FILE_HANDLE file = open_stream();
    if (!file)
        return 0;
    plat_rewind(file);
    if (plat_fseek(file, 4, PLAT_SEEK_SET) != 0)
        return 0;
    uint8_t stored_length[4];
    if (plat_fread(stored_length, sizeof stored_length, file) != sizeof stored_length)
        return 0;
    // Compared before anything is read by it, so a huge length in a foreign
    // file only mismatches.
    if (get_le32(stored_length) != retain_info.id_length)
        return 0;
    if (retain_info.id_length == 0)
        return 1;
    if (!retain_info.id_bytes)
        return 0;
    for (uint32_t i = 0; i < retain_info.id_length; ++i) {
        uint8_t byte;
        if (plat_fread(&byte, 1, file) != 1 || byte != retain_info.id_bytes[i])
            return 0;
    }
    return 1;
}

// Releases the identifier block and leaves the machinery idle until the
// next InitRetain; a restore stream that a failed start left open is closed.
// A second call does nothing.
PLC_API void CleanupRetain(void)
{
    close_stream();
    retain_images_release();
    std::free(retain_info.id_bytes);
    retain_info.id_bytes = nullptr;
    retain_info.id_length = 0;
    retain_info.values_size = 0;
}

PLC_API int RetainSaveNeeded(void)
{
    if (retain_info.values_size == 0)
        return 0;
    int64_t now = plat_monotonic_ns();
    // Exactly one second is not enough: the first test after more saves.
    bool due = !unit.saved_before || now - unit.last_save_ns > 1000000000 || relaxed_load(PLC_shutdown) != 0;
    if (!due)
        return 0;
    unit.saved_before = true;
    unit.last_save_ns = now;
    return 1;
}

// A save due now starts a new image with the file header; the stream the
// start-up check left open is closed first.
PLC_API void InValidateRetainBuffer(void)
{
    if (!RetainSaveNeeded())
        return;
    close_stream();
    relaxed_store(retain_crc, retain_info.header_crc);
    unit.image = building_image();
    if (!unit.image)
        return;
    unit.stream = retain_stream::save;
    unit.image_failed = false;
    unit.image_end = 0;
    uint8_t fixed[kHeaderFixedBytes];
    put_le32(fixed, retain_info.values_size);
    put_le32(fixed + 4, retain_info.id_length);
    image_put(0, fixed, sizeof fixed);
    if (retain_info.id_length && retain_info.id_bytes)
        image_put(kHeaderFixedBytes, retain_info.id_bytes, retain_info.id_length);
}

PLC_API void Retain(uint32_t offset, uint32_t count, void *value)
{
    if (unit.stream != retain_stream::save)
        return;
    if (!value) {
        unit.image_failed = true;
        return;
    }
    uint64_t position = static_cast<uint64_t>(retain_info.values_offset) + offset;
    // Staged through a private copy: the value is shared program storage.
    if (!image_put(position, value, count))
        return;
    uint32_t crc = GenerateCRC32Sum(unit.image + position, count, relaxed_load(retain_crc));
    relaxed_store(retain_crc, crc);
}

// Appends the CRC at the end of the image and hands the complete image
// over for writing; a restore stream that no save replaced is closed.
PLC_API void ValidateRetainBuffer(void)
{
    if (unit.stream == retain_stream::restore) {
        close_stream();
        return;
    }
    if (unit.stream != retain_stream::save)
        return;
    unit.stream = retain_stream::none;
    if (unit.image_failed)
        return; // never written: the files keep the last complete save
    uint8_t trailer[kCrcBytes];
    put_le32(trailer, relaxed_load(retain_crc));
    uint32_t end = unit.image_end;
    std::memcpy(unit.image + end, trailer, kCrcBytes);
    retain_image_hand_over(end + kCrcBytes);
}

// Reads one retained value back from the file validated at start. Does
// nothing without such a file or without a destination; a value that does
// not lie wholly inside the file's value area keeps its present contents.
PLC_API void Remind(uint32_t offset, uint32_t count, void *value)
{
    PLC_FILE_HANDLE file = open_stream();
    if (!file || unit.stream != retain_stream::restore || !value)
        return;
    if (static_cast<uint64_t>(offset) + count > unit.restore_area_size)
        return;
    uint64_t position = static_cast<uint64_t>(retain_info.values_offset) + offset;
    if (position > kMaxFileOffset || plat_fseek(file, static_cast<long>(position), PLAT_SEEK_SET) != 0)
        return;
    uint8_t staging[128];
    char *target = static_cast<char *>(value);
    while (count > 0) {
        uint32_t piece = count < sizeof staging ? count : static_cast<uint32_t>(sizeof staging);
        size_t got = plat_fread(staging, piece, file);
        relaxed_write(target, staging, got);
        if (got != piece)
            return;
        target += piece;
        count -= piece;
    }
}

} // extern "C"
