// SPDX-License-Identifier: Apache-2.0
// saver_bench.cpp - the retain saver's own time per save: the file steps it
// makes for one image (temporary file written in one write, synced, closed,
// the primary renamed to the backup name, the temporary file renamed to the
// primary, the directory synced), through the native platform layer, with
// the two syncs and without them. The image has the size of this
// application's retain file with an 8-digit identifier.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/platform.h"

namespace {

constexpr char temporary_file[] = "retain_buffer_file.tmp";
constexpr char primary_file[] = "retain_buffer_file";
constexpr char backup_file[] = "retain_buffer_file.bak";

bool save_once(const std::vector<uint8_t> &image, bool durable)
{
    plat_file *file = plat_fopen(temporary_file, "wb");
    if (!file)
        return false;
    bool ok = plat_fwrite(image.data(), image.size(), file) == image.size();
    if (durable)
        ok = plat_fsync(file) == 0 && ok;
    ok = plat_fclose(file) == 0 && ok;
    plat_rename(primary_file, backup_file);
    ok = plat_rename(temporary_file, primary_file) == 0 && ok;
    if (durable)
        ok = plat_sync_directory(primary_file) == 0 && ok;
    return ok;
}

void BM_SaverPerSave(benchmark::State &state)
{
    const bool durable = state.range(0) != 0;
    std::vector<uint8_t> image(8 + 4 + 20 + 4, 0x5A);
    for (auto _ : state) {
        image[12] += 1;
        if (!save_once(image, durable)) {
            state.SkipWithError("a file step failed");
            break;
        }
    }
}
BENCHMARK(BM_SaverPerSave)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // On the file system the module would write to in a test run (not a
    // RAM disk), in a directory of its own.
    std::string dir = (std::filesystem::temp_directory_path() / "plc-saver-bench-XXXXXX").string();
    if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0) {
        std::perror("bench scratch directory");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    std::filesystem::current_path("/", error);
    std::filesystem::remove_all(dir, error);
    return 0;
}
