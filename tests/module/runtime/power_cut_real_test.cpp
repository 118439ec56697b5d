// SPDX-License-Identifier: Apache-2.0
// power_cut_real_test.cpp - the retain files survive a process killed at
// any moment of a save.
//
// A child process (retain_power_child) restores the retained values, then
// saves a new generation of them in every cycle, flat out; it is killed
// with SIGKILL after a random delay, many times over, each time followed by
// a fresh child in the same directory. After every kill the next start must
// restore one complete generation, the newest one whose save completed (or
// the one whose save had completed when the kill came before its report),
// from the file an independent check finds valid (the primary, else the
// backup); and once any save has completed it must never fall back to the
// defaults. The kill count comes from PLC_POWER_CUT_KILLS (default 500),
// the random seed from PLC_POWER_CUT_SEED (default: fresh, printed).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helpers/power_cut_protocol.h"
#include "support/retain_files.h"

namespace {

using namespace retain_files;
using power_cut::retained_count;

constexpr char primary_file[] = "retain_buffer_file";
constexpr char backup_file[] = "retain_buffer_file.bak";

unsigned long env_number(const char *name, unsigned long fallback)
{
    const char *text = std::getenv(name);
    return text && *text ? std::strtoul(text, nullptr, 10) : fallback;
}

// The values of a retain file as an independent reader sees them: only a
// file of the child's exact layout with the right CRC and identifier.
std::optional<Bytes> valid_values(const char *name)
{
    const Bytes id = {0xC0, 0xFF, 0xEE, 0x01};
    Bytes file = read_file(name);
    const size_t expected_size = 8 + id.size() + retained_count + 4;
    if (file.size() != expected_size)
        return std::nullopt;
    Bytes body(file.begin(), file.end() - 4);
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= static_cast<uint32_t>(file[file.size() - 4 + i]) << (8 * i);
    if (reference_crc(body) != stored)
        return std::nullopt;
    if (Bytes(file.begin() + 4, file.begin() + 8) != Bytes{4, 0, 0, 0} ||
        Bytes(file.begin() + 8, file.begin() + 12) != id)
        return std::nullopt;
    return Bytes(file.begin() + 12, file.begin() + 12 + retained_count);
}

struct Child {
    pid_t pid = -1;
    int report = -1; // read end of the child's report pipe
};

Child spawn_child()
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]); // first: it may hold the report descriptor's number
        if (fds[1] != power_cut::report_fd) {
            dup2(fds[1], power_cut::report_fd);
            close(fds[1]);
        }
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        execl(PLC_POWER_CHILD_PATH, "retain_power_child", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    return Child{pid, fds[0]};
}

// Read exactly `size` bytes, waiting at most `timeout_ms` in all.
bool read_exactly(int fd, uint8_t *out, size_t size, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (size > 0) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        ssize_t n = read(fd, out, size);
        if (n <= 0)
            return false;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

Bytes read_to_end(int fd)
{
    Bytes all;
    uint8_t chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        all.insert(all.end(), chunk, chunk + n);
    }
    return all;
}

TEST(RetainPowerCut, KillsAtRandomMomentsAlwaysLeaveACompleteEarlierState)
{
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.enter());
    signal(SIGPIPE, SIG_IGN);

    const unsigned long kills = env_number("PLC_POWER_CUT_KILLS", 500);
    const unsigned long seed = env_number("PLC_POWER_CUT_SEED", std::random_device{}());
    std::mt19937 random(static_cast<uint32_t>(seed));
    // Delay from the child's report of its restore to the kill.
    std::uniform_int_distribution<int> delay_us(0, 3000);

    uint32_t last_begun = 0, last_ended = 0, last_restored = 0;
    bool completed_save_seen = false;
    unsigned long cut_inside_save = 0, inside_cycle = 0, from_primary = 0, from_backup = 0, defaults = 0;
    uint64_t saves_completed = 0;
    const auto started = std::chrono::steady_clock::now();

    for (unsigned long round = 0; round <= kills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        // What an independent reader finds before the start.
        const std::optional<Bytes> primary = valid_values(primary_file);
        const std::optional<Bytes> backup = valid_values(backup_file);
        if (round > 0 && !primary)
            ++cut_inside_save;

        Child child = spawn_child();
        ASSERT_GT(child.pid, 0);
        uint8_t restored[power_cut::restored_record_size];
        bool reported = read_exactly(child.report, restored, sizeof restored, 60000);
        if (!reported || restored[0] != 'R') {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
            close(child.report);
            FAIL() << "the child did not report its start";
        }
        const Bytes values(restored + 2, restored + 2 + retained_count);
        if (restored[1] == 0) {
            ++defaults;
            ASSERT_FALSE(completed_save_seen) << "defaults used after a save had completed";
            ASSERT_FALSE(primary || backup) << "defaults used while a valid file exists";
        } else {
            const uint32_t g = power_cut::generation_of(values.data());
            uint8_t expected[retained_count];
            power_cut::generation_pattern(g, expected);
            ASSERT_EQ(values, Bytes(expected, expected + retained_count)) << "a mixture of generations";
            ASSERT_TRUE(g == last_ended || (g == last_begun && last_begun == last_ended + 1))
                << "restored generation " << g << ", last begun " << last_begun << ", last ended " << last_ended;
            ASSERT_GE(g, last_restored);
            ASSERT_TRUE(primary || backup);
            ASSERT_EQ(values, primary ? *primary : *backup) << "not the file the start should prefer";
            ++(primary ? from_primary : from_backup);
            last_restored = g;
            completed_save_seen = true;
        }
        last_begun = last_ended = restored[1] ? power_cut::generation_of(values.data()) : 0;

        if (round == kills) { // the last start only checks the last kill
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
            close(child.report);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        kill(child.pid, SIGKILL);
        int status = 0;
        waitpid(child.pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself";

        const Bytes records = read_to_end(child.report);
        close(child.report);
        ASSERT_EQ(records.size() % power_cut::generation_record_size, 0u);
        char last_tag = 0;
        for (size_t at = 0; at < records.size(); at += power_cut::generation_record_size) {
            const uint32_t g = power_cut::generation_of(&records[at + 1]);
            last_tag = static_cast<char>(records[at]);
            if (last_tag == 'B') {
                ASSERT_EQ(g, last_ended + 1);
                last_begun = g;
            } else {
                ASSERT_EQ(last_tag, 'E');
                ASSERT_EQ(g, last_begun);
                last_ended = g;
                ++saves_completed;
                completed_save_seen = true;
            }
        }
        if (last_tag == 'B')
            ++inside_cycle;
    }

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("power cut: %lu kills in %.1f s (seed %lu): %lu inside a saving cycle, %lu left the primary "
                "incomplete or absent; %llu saves completed; restored from primary %lu, backup %lu, "
                "defaults %lu (first start only)\n",
                kills, seconds, seed, inside_cycle, cut_inside_save,
                static_cast<unsigned long long>(saves_completed), from_primary, from_backup, defaults);
    // The child spends most of its time inside a save; a run in which no
    // kill at all cut one would not have tested anything.
    EXPECT_GT(cut_inside_save, 0u);
    scratch.leave();
}

} // namespace
