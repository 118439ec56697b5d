// retain_fuzz.cpp - start-up validation and restore of the retain data over
// arbitrary primary and backup files and identifiers.
//
// Input: byte 0 picks the identifier and which files exist, bytes 1-2 give
// the primary's length, then the primary's bytes, then the backup's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "platform/platform.h"
#include "plc_module.h"

namespace {

void write_file(const char *name, const uint8_t *data, size_t size)
{
    std::FILE *f = std::fopen(name, "wb");
    if (!f)
        std::abort();
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
}

bool enter_scratch_directory()
{
    std::string dir = (std::filesystem::temp_directory_path() / "plc-fuzz-XXXXXX").string();
    return mkdtemp(dir.data()) && chdir(dir.c_str()) == 0;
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
    if (!(mode & 0x10))
        write_file(rb_file, primary, primary_size);
    if (!(mode & 0x20))
        write_file(rb_file_bckp, backup, backup_size);
    PLC_ID = identifiers[mode % (sizeof identifiers / sizeof identifiers[0])];

    config_init__();  // sets the retain flags the restore walks over
    __init_debug();   // header, validation, restore or notice
    if (retain_buffer) {
        plat_fclose(retain_buffer);
        retain_buffer = nullptr;
    }
    CleanupRetain();
    return 0;
}
