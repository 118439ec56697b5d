// plc_retain.cpp - retained memory: the retain file's layout and CRC-32, its
// validation at start, the once-a-second save cycle and the restore read.
//
// File layout (all integers 32-bit little-endian, no gaps):
//   values_size | id_length (N) | N identifier bytes | value area | CRC-32
// The trailing CRC covers every byte before it, so the CRC-32 of a whole
// intact file is the fixed residue 0x2144DF1C. A save renames the complete
// primary "retain_buffer_file" to "retain_buffer_file.bak" and writes a new
// primary whose CRC is appended last: until then the primary is invalid and
// the backup is the last complete file.
//
// All file access goes through the platform file API. Start-up (InitRetain,
// CheckRetainBuffer, Remind) runs on the host thread inside startPLC before
// the cycle thread exists; the save runs on the cycle thread; cleanup runs
// after the cycle thread has ended. No lock is needed.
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

// Time of the last decision to save. Zero at load so that the first test
// finds far more than a second elapsed; survives stop and start.
PLC_TIME last_save = {0, 0};

// What the stream in retain_buffer is for: the restore stream left open by
// the start-up check is only ever read and closed, never written.
bool stream_is_save = false;
// A write, seek, flush or close of the save in progress has failed.
bool save_failed = false;
// Whether the primary file on disk is known (or presumed) complete. Only a
// complete primary is moved to the backup name; an incomplete one (a save
// cut short, a failed create, a file the start-up check rejected) is simply
// overwritten, so the backup keeps the last complete file.
bool primary_complete = true;
// Length of the value area of the file validated at start: a file written
// for another values_size is accepted, and the restore must not read its
// trailing CRC or beyond its end as values.
uint32_t restore_area_size = 0;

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
    stream_is_save = false;
}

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
        if (plat_ferror(file))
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

void write_or_fail(const void *data, size_t bytes, PLC_FILE_HANDLE file)
{
    if (plat_fwrite(data, bytes, file) != bytes)
        save_failed = true;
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
}

void retain_reset_state(void)
{
    close_stream();
    last_save = {0, 0};
    save_failed = false;
    primary_complete = true;
    restore_area_size = 0;
    relaxed_store(retain_crc, 0u);
}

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
        primary_complete = true;
        return 1;
    }
    primary_complete = false;
    return CheckRetainFile(rb_file_bckp);
}

PLC_API int CheckRetainFile(const char *path)
{
    if (!path)
        return 0;
    PLC_FILE_HANDLE file = plat_fopen(path, "rb");
    set_stream(file);
    stream_is_save = false;
    if (!file)
        return 0;
    uint32_t crc = 0;
    uint64_t bytes = 0;
    bool valid = crc_pass(file, &crc, &bytes) && crc == kCrcResidue && CheckFilehash();
    if (!valid) {
        close_stream();
        return 0;
    }
    uint64_t overhead = static_cast<uint64_t>(retain_info.values_offset) + kCrcBytes;
    restore_area_size = bytes > overhead ? static_cast<uint32_t>(bytes - overhead) : 0;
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
    std::free(retain_info.id_bytes);
    retain_info.id_bytes = nullptr;
    retain_info.id_length = 0;
    retain_info.values_size = 0;
}

PLC_API int RetainSaveNeeded(void)
{
    if (retain_info.values_size == 0)
        return 0;
    PLC_TIME now;
    PLC_GetTime(&now);
    // Differences of the 32-bit fields, wrapping as 32-bit integers do.
    int64_t ds = static_cast<int32_t>(static_cast<uint32_t>(now.sec) - static_cast<uint32_t>(last_save.sec));
    int64_t dns = static_cast<int32_t>(static_cast<uint32_t>(now.nsec) - static_cast<uint32_t>(last_save.nsec));
    // Bring both parts to the same sign before the conversion.
    if (dns < -1000000000 || (ds > 0 && dns < 0)) {
        ds -= 1;
        dns += 1000000000;
    }
    if (dns > 1000000000 || (ds < 0 && dns > 0)) {
        ds += 1;
        dns -= 1000000000;
    }
    double elapsed = static_cast<double>(ds) + static_cast<double>(dns) * 0.000000001;
    if (elapsed > 1.0 || relaxed_load(PLC_shutdown) != 0) {
        last_save = now;
        return 1;
    }
    return 0;
}

PLC_API void InValidateRetainBuffer(void)
{
    if (!RetainSaveNeeded())
        return;
    close_stream();
    if (primary_complete)
        plat_rename(rb_file, rb_file_bckp);
    // From here on the primary is incomplete (or absent) until this save
    // has been validated.
    primary_complete = false;
    save_failed = false;
    relaxed_store(retain_crc, retain_info.header_crc);

    PLC_FILE_HANDLE file = plat_fopen(rb_file, "wb+");
    if (!file) {
        std::fprintf(stderr, "Failed to create retain file : %s\n", rb_file);
        return;
    }
    set_stream(file);
    stream_is_save = true;

    uint8_t fixed[kHeaderFixedBytes];
    put_le32(fixed, retain_info.values_size);
    put_le32(fixed + 4, retain_info.id_length);
    write_or_fail(fixed, sizeof fixed, file);
    if (retain_info.id_length && retain_info.id_bytes)
        write_or_fail(retain_info.id_bytes, retain_info.id_length, file);
}

PLC_API void Retain(uint32_t offset, uint32_t count, void *value)
{
    PLC_FILE_HANDLE file = open_stream();
    if (!file || !stream_is_save)
        return;
    uint64_t position = static_cast<uint64_t>(retain_info.values_offset) + offset;
    if (!value || position + count > kMaxFileOffset) {
        save_failed = true;
        return;
    }
    // Never written elsewhere than at its own offset.
    bool positioned = plat_fseek(file, static_cast<long>(position), PLAT_SEEK_SET) == 0;
    if (!positioned)
        save_failed = true;
    // Staged through a private copy: the value is shared program storage.
    uint8_t staging[128];
    const char *source = static_cast<const char *>(value);
    uint32_t crc = relaxed_load(retain_crc);
    while (count > 0) {
        uint32_t piece = count < sizeof staging ? count : static_cast<uint32_t>(sizeof staging);
        relaxed_read(staging, source, piece);
        crc = GenerateCRC32Sum(staging, piece, crc);
        if (positioned)
            write_or_fail(staging, piece, file);
        source += piece;
        count -= piece;
    }
    relaxed_store(retain_crc, crc);
}

PLC_API void ValidateRetainBuffer(void)
{
    PLC_FILE_HANDLE file = open_stream();
    if (!file)
        return;
    if (!stream_is_save) {
        // The restore stream of a start whose first cycle did not save.
        close_stream();
        return;
    }
    uint8_t trailer[kCrcBytes];
    put_le32(trailer, relaxed_load(retain_crc));
    if (plat_fseek(file, 0, PLAT_SEEK_END) != 0)
        save_failed = true;
    write_or_fail(trailer, sizeof trailer, file);
    if (plat_fflush(file) != 0 || plat_ferror(file))
        save_failed = true;
    if (plat_fclose(file) != 0)
        save_failed = true;
    set_stream(nullptr);
    stream_is_save = false;
    primary_complete = !save_failed;
}

// Reads one retained value back from the file validated at start. Does
// nothing without such a file or without a destination; a value that does
// not lie wholly inside the file's value area keeps its present contents.
PLC_API void Remind(uint32_t offset, uint32_t count, void *value)
{
    PLC_FILE_HANDLE file = open_stream();
    if (!file || stream_is_save || !value)
        return;
    if (static_cast<uint64_t>(offset) + count > restore_area_size)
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
