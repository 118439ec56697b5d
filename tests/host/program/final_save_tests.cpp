// SPDX-License-Identifier: Apache-2.0
// final_save_tests.cpp - the waits around a stop's final retain save and a
// start behind a pending one (host/program/final_save.h), over a scripted log
// and scripted stop signals: each step of the wait is one call of the
// signal source, so the cases follow steps, not times.
#include "host/program/final_save.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using plc_host::FinalSaveOutcome;

// The module's level-1 log as the wait reads it, and the notes it gives.
struct Script {
    std::mutex mutex;
    std::vector<std::string> log{"an earlier message"};
    std::vector<std::string> notes;
    // Called at each step of the wait with the step's number (from 1); a
    // name ends the step with that stop signal.
    std::function<std::optional<std::string>(int step)> at_step = [](int) { return std::nullopt; };
    std::atomic<int> steps{0};

    void add(const std::string &text)
    {
        std::lock_guard lock(mutex);
        log.push_back(text);
    }
    bool noted(const std::string &text)
    {
        std::lock_guard lock(mutex);
        for (const auto &note : notes)
            if (note.find(text) != std::string::npos)
                return true;
        return false;
    }
    plc_host::FinalSaveWait wait(std::chrono::milliseconds timeout)
    {
        plc_host::FinalSaveWait w;
        w.timeout = timeout;
        w.note = [this](const std::string &text) {
            std::lock_guard lock(mutex);
            notes.push_back(text);
        };
        w.next_stop_signal = [this](std::chrono::milliseconds step) -> std::optional<std::string> {
            std::this_thread::sleep_for(std::min(step, std::chrono::milliseconds(10)));
            return at_step(++steps);
        };
        w.log_count = [this] {
            std::lock_guard lock(mutex);
            return static_cast<uint32_t>(log.size());
        };
        w.log_text = [this](uint32_t index) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            return index < log.size() ? std::optional(log[index]) : std::nullopt;
        };
        return w;
    }
};

constexpr const char *kPending = "RETAIN save failed: final save still pending after 2 s";

TEST(FinalSave, OutcomeFollowsWhatTheLogSays)
{
    struct Case {
        const char *name;
        std::vector<const char *> at_stop;   // logged by the stop itself
        int landed_at_step;                  // "landed" logged at this step (0: never)
        std::vector<int> signals_at;         // steps that bring a stop signal
        std::chrono::milliseconds timeout;
        FinalSaveOutcome outcome;
        const char *note;                    // a note it must give, or null
    };
    const Case cases[] = {
        {"written within stopPLC's own wait", {}, 0, {}, 30s, FinalSaveOutcome::Landed, nullptr},
        {"an earlier run's failure does not count", {"RETAIN save failed: cannot sync"}, 0, {}, 30s,
         FinalSaveOutcome::Landed, nullptr},
        {"failed", {"RETAIN final save failed"}, 0, {}, 30s, FinalSaveOutcome::Failed, nullptr},
        {"pending, then landed", {kPending}, 3, {}, 30s, FinalSaveOutcome::Landed, nullptr},
        {"pending, one signal ignored, then landed", {kPending}, 5, {2}, 30s, FinalSaveOutcome::Landed,
         "SIGTERM ignored"},
        {"pending past the time-out", {kPending}, 0, {}, 0ms, FinalSaveOutcome::TimedOut, nullptr},
        {"pending, a second signal gives up", {kPending}, 0, {2, 4}, 30s, FinalSaveOutcome::GaveUp,
         "SIGTERM ignored"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.at_step = [&](int step) -> std::optional<std::string> {
            if (step == c.landed_at_step)
                script.add("RETAIN final save landed");
            for (int at : c.signals_at)
                if (at == step)
                    return "SIGTERM";
            return std::nullopt;
        };
        const auto outcome = plc_host::stop_and_await_final_save(
            [&script, messages = c.at_stop] {
                for (const char *text : messages)
                    script.add(text);
            },
            script.wait(c.timeout));
        EXPECT_EQ(outcome, c.outcome);
        if (c.note) {
            EXPECT_TRUE(script.noted(c.note));
        }
        EXPECT_EQ(plc_host::final_save_message(outcome, c.timeout).empty(), outcome == FinalSaveOutcome::Landed);
    }
}

// A start (or a stop) that is held up until the test lets it go; shared
// with the thread it runs on, which the waits leave detached.
struct Gate {
    std::atomic<bool> open{false};
    void pass() const
    {
        while (!open.load())
            std::this_thread::sleep_for(1ms);
    }
};

TEST(FinalSave, LongWaitsAreExplained)
{
    // The stop's note after a second, the storage answering after it.
    auto storage = std::make_shared<Gate>();
    Script stop_script;
    stop_script.at_step = [&](int) -> std::optional<std::string> {
        if (stop_script.noted("waiting for the final retain save"))
            storage->open = true;
        return std::nullopt;
    };
    EXPECT_EQ(plc_host::stop_and_await_final_save([storage] { storage->pass(); }, stop_script.wait(30s)),
              FinalSaveOutcome::Landed);

    // A start behind a pending save: its own note, and a stop signal then
    // gives up without a start.
    auto previous_save = std::make_shared<Gate>();
    Script start_script;
    start_script.at_step = [&](int) -> std::optional<std::string> {
        if (start_script.noted("waiting for the previous retain save to land"))
            return "SIGTERM";
        return std::nullopt;
    };
    const auto result = plc_host::start_after_previous_save(
        [previous_save] {
            previous_save->pass();
            return 0;
        },
        true, start_script.wait(30s));
    EXPECT_FALSE(result.has_value());
    previous_save->open = true;

    // A start with nothing pending: no note, its result, the signal that
    // came meanwhile handed back.
    auto slow_start = std::make_shared<Gate>();
    Script plain_start;
    plain_start.at_step = [&](int step) -> std::optional<std::string> {
        if (step == 2)
            slow_start->open = true;
        return step == 1 ? std::optional<std::string>("SIGINT") : std::nullopt;
    };
    std::optional<std::string> deferred;
    const auto plain = plc_host::start_after_previous_save(
        [slow_start] {
            slow_start->pass();
            return 1;
        },
        false, plain_start.wait(30s), &deferred);
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(deferred, "SIGINT");
    EXPECT_FALSE(plain_start.noted("previous retain save"));
}

} // namespace
