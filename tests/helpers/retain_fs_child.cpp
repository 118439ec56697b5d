// SPDX-License-Identifier: Apache-2.0
// retain_fs_child.cpp - a host of the real module for the real-file-system
// job (retain_fs_cut): it starts the module in the current directory,
// reports whether the retained values were restored, and then changes all
// twenty retained cells every 10 ms to the pattern of generation g, where g
// is the wall-clock time in milliseconds since a base the job passes in.
// The module saves once a second as it always does, so the generation of a
// restored file tells how old the restored state is.
//
//   retain_fs_child <base_ms> <period_ms>
// Lines on stdout:
//   "R <1 restored | 0 defaults>"          once, after startPLC
//   "G <longest stretch without a cycle, us>" answer to "gap" on stdin
//   "S <stopPLC duration, ms>"             answer to "stop" on stdin, then
//   "F <final generation> <restored generation>" once a new start (which
//                                          waits for a pending save) is done
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "helpers/power_cut_protocol.h"
#include "helpers/retained_cells.h"
#include "plc_module.h"

namespace {

using power_cut::collect_retained;
using power_cut::retained_cells;
using power_cut::retained_count;
using power_cut::retained_indices;
using steady = std::chrono::steady_clock;

uint64_t wall_ms()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void force_generation(uint32_t g)
{
    uint8_t values[retained_count];
    power_cut::generation_pattern(g, values);
    suspendDebug(0);
    for (uint32_t k = 0; k < retained_count; ++k)
        RegisterDebugVariable(retained_indices[k], &values[k]);
    resumeDebug();
}

void say(const char *format, unsigned long long a, unsigned long long b = 0)
{
    std::printf(format, a, b);
    std::fflush(stdout);
}

// Longest stretch between two observed changes of __tick.
std::atomic<bool> sampling{true};
std::atomic<int64_t> longest_gap_us{0};
void sample_ticks()
{
    uint32_t seen = __atomic_load_n(&__tick, __ATOMIC_RELAXED);
    auto changed_at = steady::now();
    while (sampling.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        uint32_t now_tick = __atomic_load_n(&__tick, __ATOMIC_RELAXED);
        auto now = steady::now();
        int64_t gap = std::chrono::duration_cast<std::chrono::microseconds>(now - changed_at).count();
        if (now_tick != seen) {
            seen = now_tick;
            changed_at = now;
        } else if (gap > longest_gap_us.load()) {
            longest_gap_us.store(gap);
        }
    }
}

// The start logged that no valid file was found.
bool defaults_logged_since(uint32_t index)
{
    static const char defaults[] = "RETAIN memory invalid - defaults used";
    char text[64];
    for (uint32_t count = GetLogCount(1); index < count; ++index) {
        uint32_t length = GetLogMessage(1, index, text, sizeof text - 1, nullptr, nullptr, nullptr);
        text[length < sizeof text - 1 ? length : sizeof text - 1] = '\0';
        if (std::strcmp(text, defaults) == 0)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const uint64_t base_ms = std::strtoull(argv[1], nullptr, 10);
    common_ticktime__ = std::strtoull(argv[2], nullptr, 10) * 1000000ull;
    PLC_ID = "C0FFEE01";
    if (startPLC(0, nullptr) != 0)
        return 2;
    __for_each_variable_do(collect_retained);
    if (retained_cells.size() != retained_count)
        return 2;
    say("R %llu\n", GetLogCount(1) == 0 ? 1 : 0);

    std::thread sampler(sample_ticks);
    uint32_t g = 0;
    char command[16];
    for (;;) {
        g = static_cast<uint32_t>(wall_ms() - base_ms);
        force_generation(g);
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 10) <= 0)
            continue;
        ssize_t n = read(STDIN_FILENO, command, sizeof command - 1);
        if (n <= 0)
            break;
        command[n] = '\0';
        if (std::strncmp(command, "gap", 3) == 0) {
            say("G %llu\n", static_cast<unsigned long long>(longest_gap_us.exchange(0)));
        } else if (std::strncmp(command, "stop", 4) == 0) {
            sampling.store(false);
            sampler.join();
            auto started = steady::now();
            stopPLC();
            say("S %llu\n", static_cast<unsigned long long>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - started).count()));
            // A new start first waits for a save still pending (which logs
            // how it ended); a start without a valid file says so.
            const uint32_t notices = GetLogCount(1);
            if (startPLC(0, nullptr) != 0)
                return 2;
            uint8_t restored[retained_count];
            for (uint32_t k = 0; k < retained_count; ++k)
                restored[k] = *retained_cells[k];
            say("F %llu %llu\n", g, defaults_logged_since(notices) ? 0 : power_cut::generation_of(restored));
            stopPLC();
            return 0;
        }
    }
    sampling.store(false);
    sampler.join();
    stopPLC();
    return 0;
}
