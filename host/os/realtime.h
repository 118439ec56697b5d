// SPDX-License-Identifier: Apache-2.0
// realtime.h - the real-time settings of plc-host: the cycle thread under
// SCHED_FIFO at a chosen priority, on chosen processors, with the host's
// memory locked.
//
// The module creates its cycle thread inside startPLC with default
// attributes, so the thread inherits the scheduling and the processors of
// the thread that calls startPLC. RealtimeSettings therefore raises the
// starting thread just around that call (SessionConfig::wrap_start), puts
// the starting thread back afterwards, and then checks, thread by thread in
// /proc/self/task, that only the threads startPLC created run real-time.
//
// realtime.cpp does this on Linux; realtime_unavailable.cpp stands in where
// the host cannot (Windows) and refuses every setting. The options are
// read in realtime_options.cpp, the processor lists in cpu_list.cpp.
//
// Rights are checked before anything starts: a setting the process may not
// make is refused with the limit that stops it and how to raise it (exit
// status 1), or, with --rt-best-effort, left out with a warning.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host {

struct RealtimeOptions {
    std::optional<int> priority;   // --rt-priority: SCHED_FIFO 1..99
    bool lock_memory = false;      // --lock-memory
    std::vector<int> cpus;         // --cpu: ascending, no repeats
    bool best_effort = false;      // --rt-best-effort
    bool any() const { return priority || lock_memory || !cpus.empty(); }
};

// "2", "0-3", "1,3-5": ascending and without repeats, each below
// kMaxProcessors (the size of Linux's cpu_set_t). Throws
// std::invalid_argument for text that is not such a list.
constexpr int kMaxProcessors = 1024;
std::vector<int> parse_cpu_list(std::string_view text);
// "1,3-5" for {1, 3, 4, 5}.
std::string format_cpu_list(const std::vector<int> &cpus);

class RealtimeSettings {
public:
    using Notice = std::function<void(const std::string &)>;
    RealtimeSettings() = default;
    RealtimeSettings(RealtimeOptions options, Notice warn);

    // What the command line asks for (filled while it is parsed).
    RealtimeOptions &options() { return options_; }
    const RealtimeOptions &options() const { return options_; }
    void set_notice(Notice warn) { warn_ = std::move(warn); }

    // Before the start: checks that each wanted setting is allowed and
    // locks the memory. Returns the first refusal, explained (plc-host ends
    // with exit status 5), unless best effort, which warns and drops the
    // setting; nullopt when everything left is in effect.
    [[nodiscard]] std::optional<std::string> prepare();

    // For SessionConfig::wrap_start: calls start with the calling thread
    // raised, puts the thread back, checks the threads start created. When
    // the thread cannot be raised now, start is not called: kStartRefused,
    // and start_refusal() says why.
    static constexpr int kStartRefused = -1;
    int wrap_start(const std::function<int()> &start);
    const std::optional<std::string> &start_refusal() const { return start_refusal_; }

    // The scheduling in effect, for the statistics: "SCHED_FIFO 80, cpus
    // 2-3, memory locked"; "" when nothing was set.
    std::string description() const;

    // The thread id of the cycle thread, 0 before the start.
    int cycle_thread() const { return cycle_thread_; }

private:
    struct ThreadScheduling;
    void refuse(const std::string &why);
    std::optional<std::string> raise_starting_thread(const ThreadScheduling &saved) const;
    void settle_started_threads(const std::vector<int> &before, const ThreadScheduling &saved);
    bool check_priority();
    bool check_cpus();
    bool check_memory_lock();

    RealtimeOptions options_;
    Notice warn_;
    std::optional<std::string> refusal_;       // the first, when not best effort
    std::optional<std::string> start_refusal_;
    bool memory_locked_ = false;
    int cycle_thread_ = 0;
};

} // namespace plc_host
