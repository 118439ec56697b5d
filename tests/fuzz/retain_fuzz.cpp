// SPDX-License-Identifier: Apache-2.0
// retain_fuzz.cpp - start-up validation and restore of the retain data over
// arbitrary primary and backup files and identifiers, then a save and a
// second start.
//
// Input: byte 0 picks the identifier, which files exist, whether their
// trailing CRCs are made right (so that the fuzzer gets past the checksum
// to the identifier test and the restore) and whether the save follows;
// bytes 1-2 give the primary's length, then come the
// primary's bytes, then the backup's. Whatever the files held, the start
// must not crash or read outside its buffers, and a save after it must
// leave a file from which the next start restores exactly the values that
// were saved.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/platform.h"
#include "plc_module.h"

namespace {

void write_file(const char *name, const uint8_t *data, size_t size, bool fix_crc)
{
    std::vector<uint8_t> bytes(data, data + size);
    if (fix_crc && size >= 4) {
        uint32_t crc = GenerateCRC32Sum(bytes.data(), static_cast<uint32_t>(size - 4), 0);
        for (int i = 0; i < 4; ++i)
            bytes[size - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    std::FILE *f = std::fopen(name, "wb");
    if (!f)
        std::abort();
    if (size)
        std::fwrite(bytes.data(), 1, size, f);
    std::fclose(f);
}

bool enter_scratch_directory()
{
    std::string dir = (std::filesystem::temp_directory_path() / "plc-fuzz-XXXXXX").string();
    return mkdtemp(dir.data()) && chdir(dir.c_str()) == 0;
}

// The retained cells (the edge detectors' memories), in index order.
std::vector<uint8_t *> retained_cells;
void collect_retained(const PLC_DESCRIPTOR *entry)
{
    void *real = nullptr;
    uint8_t flags = 0;
    UnpackVar(entry, &real, &flags);
    if ((flags & PLC_FLAG_RETAIN) && real)
        retained_cells.push_back(static_cast<uint8_t *>(real));
}

std::vector<uint8_t> retained_values()
{
    std::vector<uint8_t> values;
    for (uint8_t *cell : retained_cells)
        values.push_back(*cell);
    return values;
}

void release_start()
{
    if (retain_buffer) {
        plat_fclose(retain_buffer);
        retain_buffer = nullptr;
    }
    CleanupRetain();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = enter_scratch_directory();
    if (!ready || size < 3)
        return 0;
    static const char *const identifiers[] = {nullptr, "", "0A1b", "0a1b2", "zz", "00112233445566778899"};
    uint8_t mode = data[0];
    size_t primary_size = std::min<size_t>(size - 3, data[1] | (data[2] << 8));
    const uint8_t *primary = data + 3;
    const uint8_t *backup = primary + primary_size;
    size_t backup_size = size - 3 - primary_size;

    std::remove(rb_file);
    std::remove(rb_file_bckp);
    const bool fix_crc = mode & 0x80;
    if (!(mode & 0x10))
        write_file(rb_file, primary, primary_size, fix_crc);
    if (!(mode & 0x20))
        write_file(rb_file_bckp, backup, backup_size, fix_crc);
    PLC_ID = identifiers[(mode & 0x0F) % (sizeof identifiers / sizeof identifiers[0])];

    config_init__();  // sets the retain flags the restore walks over
    if (retained_cells.empty())
        __for_each_variable_do(collect_retained);
    __init_debug();   // header, validation, restore or notice
    if (!(mode & 0x40)) {
        release_start();
        return 0;
    }

    // Values of this run (whatever the restore gave, changed a little), saved
    // by the final cycle's publication, which always saves.
    for (size_t k = 0; k < retained_cells.size(); ++k)
        *retained_cells[k] = static_cast<uint8_t>(*retained_cells[k] + 1 + k);
    const std::vector<uint8_t> saved = retained_values();
    PLC_shutdown = 1;
    __publish_debug();
    PLC_shutdown = 0;
    release_start();

    for (uint8_t *cell : retained_cells)
        *cell = 0xEE;
    __init_debug();
    if (retained_values() != saved)
        std::abort(); // the file just saved was not accepted, or restored wrongly
    release_start();
    return 0;
}
