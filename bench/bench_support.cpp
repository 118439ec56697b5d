// SPDX-License-Identifier: Apache-2.0
// bench_support.cpp - shared set-up of the benchmarks.
#include "bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "plc_module.h"

void bench_start_quiet_module()
{
    std::string dir = (std::filesystem::temp_directory_path() / "plc-bench-XXXXXX").string();
    // mkdtemp replaces the X's in dir itself, so the chdir that follows enters the directory just
    // created.
    if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0) {
        std::perror("bench scratch directory");
        std::exit(2);
    }
    // One hour is 3.6e12 ns, too big for 32 bits, hence the ull factors.
    common_ticktime__ = 3600ull * 1000000000ull; // the cycle thread stays asleep
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "startPLC failed\n");
        std::exit(2);
    }
    __run(); // the first cycle after load saves; later ones within 1 s do not
}

void bench_stop_module()
{
    suspendDebug(1);
    stopPLC();
}

double bench_percentile(std::vector<double> &samples, double percent)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    // Rounds to the nearest index: 5 samples at 50 percent give 2.5, cut to index 2, the median.
    // The min below caps a percent above 100.
    size_t rank = static_cast<size_t>(percent / 100.0 * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(rank, samples.size() - 1)];
}

int64_t bench_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t bench_next_due(int64_t due, int64_t period_ns, int64_t now)
{
    due += period_ns;
    // The result is strictly after now: due 100, period 10 and now 125 give 110, then 130; now 110
    // gives 120.
    if (due <= now)
        due += ((now - due) / period_ns + 1) * period_ns;
    return due;
}
