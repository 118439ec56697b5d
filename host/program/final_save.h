// SPDX-License-Identifier: Apache-2.0
// final_save.h - waiting for the module's final retain save at a stop, and
// for an earlier one at a start.
//
// stopPLC waits up to 2 s for the final save. On storage that does not
// answer (a frozen or very slow disk) it returns with the save still
// pending and logs so at level 1; the module's saver logs "RETAIN final
// save landed" or "RETAIN final save failed" once the storage answers. A
// host that exited at once would end the saver with the process and lose
// the last state while telling the user "stopped". These functions run the
// stop (or the start) on a thread of their own, so that the caller can
// tell the user what it waits for and take stop signals meanwhile, and read
// the outcome from the log:
//  - stop_and_await_final_save: after 1 s "waiting for the final retain
//    save"; up to the time-out; a stop signal is ignored once with a note,
//    a second one gives up at once;
//  - start_after_previous_save: when an earlier stop left a save pending,
//    startPLC waits for it first: after 1 s "waiting for the previous retain
//    save to land"; a stop signal gives up without starting.
// Giving up means exit status 4 (app/exit_status.h): the threads still
// inside the module are left to the process's end (std::_Exit), not joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace plc_host {

struct FinalSaveWait {
    std::chrono::milliseconds timeout{30000};
    // Human notes ("waiting for the final retain save", ...).
    std::function<void(const std::string &)> note;
    // Waits up to the time given for a stop request; its name, or nullopt.
    std::function<std::optional<std::string>(std::chrono::milliseconds)> next_stop_signal;
    // The module's level-1 log: its count and the text at an index (nullopt
    // when no longer held).
    std::function<uint32_t()> log_count;
    std::function<std::optional<std::string>(uint32_t index)> log_text;
};

enum class FinalSaveOutcome {
    Landed,   // written (within stopPLC's own wait or later), or nothing to save
    Failed,   // the module logged that it failed
    TimedOut, // still pending when the time-out ran out
    GaveUp,   // a second stop signal during the wait
};

// "the final retain save ..." for the user; empty for Landed.
std::string final_save_message(FinalSaveOutcome outcome, std::chrono::milliseconds timeout);

// Runs `stop` (which ends with stopPLC) and waits for its final save.
// Returns once the outcome is known; for TimedOut and GaveUp the stop may
// still be running (see above).
FinalSaveOutcome stop_and_await_final_save(const std::function<void()> &stop, const FinalSaveWait &wait);

// True when the level-1 log from `first` on says the final save landed or
// failed: the module no longer writes the retain files.
bool final_save_settled(const FinalSaveWait &wait, uint32_t first);

// Runs `start` (which calls startPLC) and waits for it. When
// `previous_save_pending` (the previous stop ended TimedOut), the note is
// given after 1 s and a stop signal gives up: nullopt (exit 4, nothing
// started). Otherwise the start's result; a stop signal that came while it
// ran is handed back through deferred_signal (when not null) for the caller
// to act on once the program runs.
std::optional<int> start_after_previous_save(const std::function<int()> &start, bool previous_save_pending,
                                             const FinalSaveWait &wait,
                                             std::optional<std::string> *deferred_signal = nullptr);

} // namespace plc_host
