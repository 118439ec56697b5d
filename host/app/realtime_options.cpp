// SPDX-License-Identifier: Apache-2.0
// realtime_options.cpp - the real-time options on plc-host's command line.
#include "host/app/realtime_options.h"

#include <stdexcept>
#include <string>

namespace plc_host {

// rt is held by reference and written during app.parse, so it must outlive the parsing, not just
// this call.
void register_realtime_options(CLI::App &app, RealtimeOptions &rt)
{
    app.add_option("--rt-priority", rt.priority,
                   "run the cycle thread under SCHED_FIFO at this priority (1-99); other threads stay normal")
        ->check(CLI::Range(1, 99));
    app.add_flag("--lock-memory", rt.lock_memory, "lock the host's memory (mlockall, current and future) before the start");
    // A CLI11 validator signals success with an empty string and failure with its message, so the
    // parser's exception is turned into text here.
    const CLI::Validator cpu_list(
        [](std::string &text) {
            try {
                parse_cpu_list(text);
                return std::string();
            } catch (const std::invalid_argument &e) {
                return std::string(e.what());
            }
        },
        "LIST");
    // The list is parsed twice: the check runs first and rejects bad text, then this function
    // parses it again to store the result.
    app.add_option_function<std::string>(
           "--cpu", [&rt](const std::string &text) { rt.cpus = parse_cpu_list(text); },
           "the processors of the cycle thread: 2, 0-3 or 1,3-5")
        ->check(cpu_list);
    app.add_flag("--rt-best-effort", rt.best_effort,
                 "a real-time setting the process may not make gives a warning instead of exit status 5");
}

} // namespace plc_host
