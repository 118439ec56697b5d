// SPDX-License-Identifier: Apache-2.0
// stress_real_test.cpp - the built module at a 1 ms base period with eight
// host threads doing everything a host may do at once, and stops and starts
// in between; afterwards, with every force released, the program's outputs
// follow its logic again.
//
// Threads: two log appenders and a log reader; a subscriber that suspends
// debugging, registers random indices (any 32-bit value, with and without
// random force values) and resumes; a debug reader looping on GetDebugData
// and FreeDebugData; a resetter that drops every subscription (and now and
// then switches debugging off); a thread calling ForceSaveRetainReq and
// align_tick (calibration, then alignments); and a lifecycle thread that
// stops and starts the module. Duration from PLC_STRESS_SECONDS (default 3).
// A watchdog aborts the process when the run overstays by far (a deadlock).
// After every restart the lifecycle thread waits for the cycles to move on:
// a start that reports success must really run cycles. However the test
// body ends, even by a failed assertion, every thread is stopped and joined
// first.
#include <gtest/gtest.h>

#include "support/scratch_directory.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plc_module.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Descriptor indices of the program (instance order).
constexpr uint32_t high_request = 0;
constexpr uint32_t level_out = 27; // UINT
constexpr uint32_t level = 28;     // DINT

double env_seconds(const char *name, double fallback)
{
    const char *text = std::getenv(name);
    return text && *text ? std::atof(text) : fallback;
}

struct Counters {
    std::atomic<uint64_t> appended{0}, read_found{0}, registrations{0}, deliveries{0}, resets{0}, aligns{0},
        restarts{0}, force_save_nonzero{0}, failed_starts{0}, stalled_restarts{0};
};

// One packed buffer holding LEVEL_OUT (2 bytes) and LEVEL (4 bytes) after
// `skip` bytes of lower watched indices.
struct LevelSample {
    uint32_t tick;
    uint16_t level_out;
    int32_t level;
};

// Receive loop over exactly the watched pair, until `count` samples or the
// deadline.
std::vector<LevelSample> sample_levels(size_t count, Clock::duration timeout, uint32_t skip = 0)
{
    std::vector<LevelSample> samples;
    const auto deadline = Clock::now() + timeout;
    while (samples.size() < count && Clock::now() < deadline) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        if (GetDebugData(&tick, &size, &buffer) != 0)
            break;
        if (size == skip + 6) {
            LevelSample s{tick, 0, 0};
            std::memcpy(&s.level_out, static_cast<uint8_t *>(buffer) + skip, 2);
            std::memcpy(&s.level, static_cast<uint8_t *>(buffer) + skip + 2, 4);
            samples.push_back(s);
        }
        FreeDebugData();
    }
    return samples;
}

uint32_t tick_now(void) { return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed); }

// Sleep-polls until a cycle has run since `from`; false after a generous
// guard (the machine may be busy).
bool cycles_move_on(uint32_t from)
{
    const auto deadline = Clock::now() + 10s;
    while (tick_now() == from) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Runs `finish` when the scope ends, however it ends.
template <class Finish>
struct AtScopeEnd {
    Finish finish;
    ~AtScopeEnd() { finish(); }
};
template <class Finish>
AtScopeEnd(Finish) -> AtScopeEnd<Finish>;

class StressReal : public InScratchDirectory {};

TEST_F(StressReal, EightHostThreadsWithRestartsThenTheProgramFollowsItsLogicAgain)
{
    const double seconds = env_seconds("PLC_STRESS_SECONDS", 3.0);
    const auto run_for = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        const auto limit = Clock::now() + run_for + 300s;
        while (!finished.load()) {
            if (Clock::now() > limit) {
                std::fprintf(stderr, "stress: no progress long after the run should have ended (deadlock)\n");
                std::abort();
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    Counters counters;
    std::atomic<bool> stop{false};
    std::shared_mutex runs;
    std::atomic<uint64_t> run_number{0};
    std::vector<std::thread> threads;
    constexpr size_t lifecycle_thread = 7;
    // The workers end with the lifecycle thread first (so nothing starts the
    // module again), then the module is stopped, which lets a debug reader
    // blocked in GetDebugData out; the watchdog ends last.
    auto end_workers = [&] {
        stop = true;
        if (threads.size() > lifecycle_thread && threads[lifecycle_thread].joinable())
            threads[lifecycle_thread].join();
        stopPLC();
        for (std::thread &t : threads)
            if (t.joinable())
                t.join();
    };
    AtScopeEnd tidy{[&] {
        end_workers();
        stopPLC();
        common_ticktime__ = 20000000;
        PLC_ID = nullptr;
        finished = true;
        watchdog.join();
    }};

    PLC_ID = "5EED";
    common_ticktime__ = 1000000; // 1 ms base period
    ASSERT_EQ(startPLC(0, nullptr), 0);
    auto worker = [&](uint32_t seed, auto body) {
        threads.emplace_back([&stop, seed, body]() mutable {
            std::mt19937 random(seed);
            while (!stop.load(std::memory_order_relaxed))
                body(random);
        });
    };

    for (uint32_t appender = 0; appender < 2; ++appender) {
        worker(11 + appender, [&](std::mt19937 &random) {
            char text[300];
            uint32_t length = random() % sizeof text;
            std::memset(text, 'a' + static_cast<int>(random() % 26), length);
            // Mostly levels 0..3, sometimes oversized or a level without a ring.
            uint32_t lvl = random() % 8 == 0 ? random() : random() % 4;
            if (random() % 64 == 0)
                length = PLC_LOG_MAX_MESSAGE + 1 + random() % 100;
            if (LogMessage(lvl, length <= sizeof text ? text : nullptr, length))
                counters.appended.fetch_add(1, std::memory_order_relaxed);
        });
    }
    worker(21, [&](std::mt19937 &random) {
        uint32_t lvl = random() % 5;
        uint32_t count = GetLogCount(lvl);
        char buffer[512];
        uint32_t tick = 0;
        int32_t sec = 0, nsec = 0;
        uint32_t index = random() % 4 == 0 ? static_cast<uint32_t>(random()) : count - 1 - random() % 8;
        uint32_t length = GetLogMessage(lvl, index, buffer, random() % sizeof buffer, &tick, &sec, &nsec);
        EXPECT_LE(length, static_cast<uint32_t>(PLC_LOG_MAX_MESSAGE));
        if (length)
            counters.read_found.fetch_add(1, std::memory_order_relaxed);
    });
    worker(31, [&](std::mt19937 &random) {
        suspendDebug(0);
        for (int n = 0; n < 8; ++n) {
            uint32_t index = random() % 8 == 0 ? static_cast<uint32_t>(random()) : random() % PLC_VARIABLE_COUNT;
            uint8_t force[sizeof(PLC_STRING)];
            for (uint8_t &b : force)
                b = static_cast<uint8_t>(random());
            RegisterDebugVariable(index, random() % 2 ? force : nullptr);
            counters.registrations.fetch_add(1, std::memory_order_relaxed);
        }
        resumeDebug();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    });
    // A delivered buffer belongs to its run: the reader reads it only while
    // no restart has come in between (the lifecycle thread restarts under
    // the exclusive side of `runs`), as a host must.
    worker(41, [&](std::mt19937 &) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        const uint64_t run = run_number.load();
        if (GetDebugData(&tick, &size, &buffer) == 0) {
            std::shared_lock<std::shared_mutex> same_run(runs);
            if (run_number.load() != run)
                return;
            EXPECT_LE(size, static_cast<uint32_t>(PLC_DEBUG_BUFFER_SIZE));
            volatile uint8_t sink = 0;
            for (uint32_t i = 0; i < size; ++i)
                sink = sink + static_cast<const uint8_t *>(buffer)[i];
            FreeDebugData();
            counters.deliveries.fetch_add(1, std::memory_order_relaxed);
        } else {
            std::this_thread::sleep_for(1ms); // stopped: the wait fails at once
        }
    });
    worker(51, [&](std::mt19937 &random) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 20));
        suspendDebug(0);
        ResetDebugVariables();
        resumeDebug();
        if (random() % 4 == 0)
            suspendDebug(1); // debugging off until the next subscriber round
        counters.resets.fetch_add(1, std::memory_order_relaxed);
    });
    worker(61, [&](std::mt19937 &random) {
        if (ForceSaveRetainReq() != 0)
            counters.force_save_nonzero.fetch_add(1, std::memory_order_relaxed);
        // One calibration of a few events about 3-7 ms apart, then alignments.
        for (int n = 0; n < 4; ++n) {
            align_tick(-1);
            std::this_thread::sleep_for(std::chrono::milliseconds(3 + random() % 5));
        }
        for (int n = 0; n < 8; ++n) {
            align_tick(static_cast<int>(random() % 120));
            counters.aligns.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::milliseconds(3 + random() % 5));
        }
    });
    worker(71, [&](std::mt19937 &random) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 200));
        std::unique_lock<std::shared_mutex> restarting(runs);
        stopPLC();
        // Counted once the old run has ended: a reader that saw the new
        // number asked for its buffer after the stop, so the buffer it gets
        // is the new run's.
        run_number.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        // A start that fails (its reason is on stdout) is counted and tried
        // again, so the checks after the stress meet a running module.
        while (startPLC(0, nullptr) != 0) {
            counters.failed_starts.fetch_add(1, std::memory_order_relaxed);
            stopPLC();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        restarting.unlock();
        if (!cycles_move_on(tick_now()))
            counters.stalled_restarts.fetch_add(1, std::memory_order_relaxed);
        counters.restarts.fetch_add(1, std::memory_order_relaxed);
    });

    std::this_thread::sleep_for(run_for);
    end_workers();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    suspendDebug(0);
    ResetDebugVariables();
    resumeDebug();

    std::printf("stress: %.1f s: %llu appends, %llu log reads found, %llu registrations, %llu deliveries, "
                "%llu resets, %llu alignments, %llu restarts (%llu failed starts retried, %llu without cycles), "
                "ForceSaveRetainReq nonzero %llu times (stopped)\n",
                seconds, static_cast<unsigned long long>(counters.appended.load()),
                static_cast<unsigned long long>(counters.read_found.load()),
                static_cast<unsigned long long>(counters.registrations.load()),
                static_cast<unsigned long long>(counters.deliveries.load()),
                static_cast<unsigned long long>(counters.resets.load()),
                static_cast<unsigned long long>(counters.aligns.load()),
                static_cast<unsigned long long>(counters.restarts.load()),
                static_cast<unsigned long long>(counters.failed_starts.load()),
                static_cast<unsigned long long>(counters.stalled_restarts.load()),
                static_cast<unsigned long long>(counters.force_save_nonzero.load()));
    RecordProperty("failed_starts", static_cast<int>(counters.failed_starts.load()));
    EXPECT_EQ(counters.failed_starts.load(), 0u);
    EXPECT_EQ(counters.stalled_restarts.load(), 0u) << "a start reported success but ran no cycle";
    EXPECT_GT(counters.deliveries.load(), 0u);
    EXPECT_GT(counters.restarts.load(), 0u);

    // Forces released (the reset above): every packed pair shows the output
    // following the level, whatever values the forcing left behind.
    suspendDebug(0);
    RegisterDebugVariable(level_out, nullptr);
    RegisterDebugVariable(level, nullptr);
    resumeDebug();
    auto phase = Clock::now();
    std::vector<LevelSample> samples = sample_levels(50, 60s);
    std::printf("stress: 50 samples in %.3f s\n", std::chrono::duration<double>(Clock::now() - phase).count());
    ASSERT_EQ(samples.size(), 50u);
    for (const LevelSample &s : samples)
        EXPECT_EQ(s.level_out, static_cast<uint16_t>(s.level & 0xFFFF)) << "tick " << s.tick;

    // A fresh start of the program (no retain file, so the presets load and
    // the edge memories start clear, at the base period the alignment had
    // replaced): a rising high request ramps the level up to 50000.
    stopPLC();
    std::filesystem::remove("retain_buffer_file");
    std::filesystem::remove("retain_buffer_file.bak");
    common_ticktime__ = 1000000;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    const PLC_BOOL off = 0, on = 1;
    suspendDebug(0);
    RegisterDebugVariable(high_request, &off);
    RegisterDebugVariable(level_out, nullptr);
    RegisterDebugVariable(level, nullptr);
    resumeDebug();
    sample_levels(20, 60s, 1);
    suspendDebug(0);
    RegisterDebugVariable(high_request, &on);
    resumeDebug();
    int32_t highest = 0, previous = 0;
    bool monotonic = true;
    const auto deadline = Clock::now() + 120s;
    while (highest < 50000 && Clock::now() < deadline) {
        for (const LevelSample &s : sample_levels(20, 10s, 1)) { // after HIGH_REQUEST
            EXPECT_EQ(s.level_out, static_cast<uint16_t>(s.level & 0xFFFF));
            monotonic = monotonic && s.level >= previous;
            previous = s.level;
            highest = std::max(highest, s.level);
        }
    }
    EXPECT_EQ(highest, 50000);
    EXPECT_TRUE(monotonic) << "the level only rises during a high ramp";
}

} // namespace
