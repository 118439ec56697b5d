// SPDX-License-Identifier: Apache-2.0
// final_save.cpp - the final retain save's outcome read from the module's
// log, and the waits around stop and start (see final_save.h).
#include "host/program/final_save.h"

#include "host/session/module_log.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace plc_host {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kNoteAfter{1000};
constexpr milliseconds kPollStep{100};

enum class LogSays { Nothing, Pending, Landed, Failed };

// What the level-1 messages from `first` on say of the final save.
LogSays read_final_save(const FinalSaveWait &wait, uint32_t first)
{
    bool pending = false;
    for (uint32_t index = first, count = wait.log_count(); index < count; ++index) {
        const std::optional<std::string> text = wait.log_text(index);
        if (!text)
            continue;
        const ModuleNotice notice = read_module_notice(*text);
        if (notice == ModuleNotice::FinalSaveLanded)
            return LogSays::Landed;
        if (notice == ModuleNotice::FinalSaveFailed)
            return LogSays::Failed;
        pending = pending || notice == ModuleNotice::FinalSavePending;
    }
    return pending ? LogSays::Pending : LogSays::Nothing;
}

// A call run on a thread of its own. The thread is joined once the call has
// returned; only a caller that gives up on it leaves it, detached, to the
// process's end. (A detached thread still on its way out when main returns
// races the exit: the leak checker's stop of all threads met one half torn
// down.)
template <typename Result> class Background {
public:
    explicit Background(std::function<Result()> call) : state_(std::make_shared<State>())
    {
        thread_ = std::thread([state = state_, call = std::move(call)] {
            Result result = call();
            std::lock_guard lock(state->mutex);
            state->result = result;
            state->done.notify_all();
        });
    }
    ~Background()
    {
        if (wait_for(milliseconds(0)))
            thread_.join(); // the call returned: the thread is at its end
        else
            thread_.detach();
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    // The result, waiting up to `timeout`.
    std::optional<Result> wait_for(milliseconds timeout)
    {
        std::unique_lock lock(state_->mutex);
        state_->done.wait_for(lock, timeout, [this] { return state_->result.has_value(); });
        return state_->result;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// One step of a wait: a stop signal, or the step's time. true when the
// signal came (the caller decides what it means).
bool signal_in_step(const FinalSaveWait &wait, std::string &name)
{
    if (!wait.next_stop_signal) {
        std::this_thread::sleep_for(kPollStep);
        return false;
    }
    if (const auto signal = wait.next_stop_signal(kPollStep)) {
        name = *signal;
        return true;
    }
    return false;
}

} // namespace

std::string final_save_message(FinalSaveOutcome outcome, milliseconds timeout)
{
    switch (outcome) {
    case FinalSaveOutcome::Landed:
        return "";
    case FinalSaveOutcome::Failed:
        return "the final retain save failed (the module's log says why); the retain files hold an earlier save";
    case FinalSaveOutcome::TimedOut:
    {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(timeout.count()) / 1000.0);
        return std::string("the final retain save has not landed after ") + seconds +
               " s (--final-save-timeout); the retain files hold an earlier save";
    }
    case FinalSaveOutcome::GaveUp:
        return "the final retain save was given up by a second stop signal; the retain files hold an earlier save";
    }
    return "";
}

bool final_save_settled(const FinalSaveWait &wait, uint32_t first)
{
    const LogSays says = read_final_save(wait, first);
    return says == LogSays::Landed || says == LogSays::Failed;
}

FinalSaveOutcome stop_and_await_final_save(const std::function<void()> &stop, const FinalSaveWait &wait)
{
    const uint32_t first = wait.log_count();
    Background<bool> stopping([stop] {
        stop();
        return true;
    });
    const Clock::time_point started = Clock::now();
    bool noted = false, signal_ignored = false;
    for (;;) {
        const bool stopped = stopping.wait_for(milliseconds(0)).has_value();
        const LogSays says = read_final_save(wait, first);
        if (stopped && says == LogSays::Failed)
            return FinalSaveOutcome::Failed;
        if (stopped && says != LogSays::Pending)
            return FinalSaveOutcome::Landed;
        // The time-out counts only for a save known pending: the rest of
        // the stop (stopPLC's own wait included) has bounds of its own.
        const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        if (says == LogSays::Pending && waited >= wait.timeout)
            return FinalSaveOutcome::TimedOut;
        if (!noted && waited >= kNoteAfter) {
            wait.note("waiting for the final retain save (at most " + std::to_string(wait.timeout.count() / 1000) +
                      " s)");
            noted = true;
        }
        std::string signal;
        if (signal_in_step(wait, signal)) {
            if (signal_ignored)
                return FinalSaveOutcome::GaveUp;
            wait.note(signal + " ignored: the final retain save is still being written; a second stop signal "
                               "exits at once with status 4 and loses it");
            signal_ignored = true;
        }
    }
}

std::optional<int> start_after_previous_save(const std::function<int()> &start, bool previous_save_pending,
                                             const FinalSaveWait &wait, std::optional<std::string> *deferred_signal)
{
    Background<int> starting(start);
    const Clock::time_point started = Clock::now();
    bool noted = false;
    for (;;) {
        if (const auto result = starting.wait_for(milliseconds(0)))
            return result;
        if (previous_save_pending && !noted && Clock::now() - started >= kNoteAfter) {
            wait.note("waiting for the previous retain save to land");
            noted = true;
        }
        std::string signal;
        if (!signal_in_step(wait, signal))
            continue;
        if (previous_save_pending)
            return std::nullopt;
        if (deferred_signal && !*deferred_signal)
            *deferred_signal = signal;
    }
}

} // namespace plc_host
