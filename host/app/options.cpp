// SPDX-License-Identifier: Apache-2.0
// options.cpp - plc-host's options, the session configuration made from
// them and the list of front ends (see options.h for how to add one).
#include "host/app/options.h"

#include <limits>

#include "host/app/realtime_options.h"
#include "host/terminal/commands.h"

namespace plc_host {

void register_options(CLI::App &app, Options &opt)
{
    app.description("plc-host: loads the soft-PLC application module, runs its program and lets you watch, "
                    "force and follow it");
    app.add_option("--module", opt.module, "the module to load (default: libplc_module.so beside plc-host)");
    app.add_option("--vars", opt.vars, "the variable list (default: plc_module_variables.csv beside the module)");
    app.add_option("--id", opt.id, "PLC_ID: the program identifier, hexadecimal digit pairs (default: derived from the retained layout)");
    app.add_option("--dir", opt.dir, "working directory for the retain files (created if missing)");
    app.add_flag("--cold", opt.cold, "remove the retain files before start (defaults are used)");
    app.add_option("--for", opt.run_for, "run for this long, then stop (e.g. 3s, 500ms)");
    app.add_option("--final-save-timeout", opt.final_save_timeout,
                   "at stop, how long to wait for a final retain save the storage is slow to take (default 30s, "
                   "at most 24h); not landed by then: exit status 4");
    app.add_flag("--jsonl", opt.jsonl, "one JSON object per received debug buffer on stdout");
    app.add_flag("--trace-python", opt.trace_python, "print every Python text and its answer");
    app.add_option("--history-memory", opt.history_mib,
                   "MiB for the trend history of all watched variables together (default 16)")
        ->check(CLI::Range(1, 4096));
    for (const auto &front_end : opt.front_ends)
        front_end->register_options(app);
    register_realtime_options(app, opt.realtime->options());
    app.footer("Commands on standard input while running: " + command_list(", ") + ".\n" +
               "Exit status: 0 clean stop, 1 startPLC failed, a real-time setting refused or a listener's "
               "address that cannot be bound, 2 bad option, name or value, retain directory not writable or in "
               "use by another plc-host, 3 module unusable, 4 the final retain save did not land "
               "(still pending after --final-save-timeout, failed, or given up by a second stop signal).\n"
               "SIGINT, SIGTERM, SIGHUP and a closed output pipe stop in order, with the final retain save.");
}

std::chrono::milliseconds parse_final_save_timeout(const std::string &text)
{
    constexpr int64_t kLongest = 24LL * 3600 * 1000000000;
    const int64_t ns = parse_duration(text);
    if (ns < 0 || ns > kLongest)
        throw std::invalid_argument("--final-save-timeout " + text + " is out of range (0 to 24h)");
    return std::chrono::milliseconds(ns / 1000000);
}

SessionConfig session_config(const Options &opt, Console &console, int argc, char **argv)
{
    SessionConfig config;
    config.module_path = opt.module;
    config.vars_path = opt.vars;
    config.plc_id = opt.id;
    config.retain_dir = opt.dir;
    config.cold = opt.cold;
    if (opt.history_mib > (std::numeric_limits<std::size_t>::max() >> 21))
        throw std::invalid_argument("--history-memory " + std::to_string(opt.history_mib) +
                                    " MiB is more than this system can address");
    config.history_bytes = opt.history_mib << 20;
    config.argc = argc;
    config.argv = argv;
    config.notice = [&console](const std::string &message) { console.error(message); };
    if (opt.trace_python)
        config.python_trace = [&console](const std::string &text, const std::string &answer) {
            console.info("[python] " + text + " -> " + answer);
        };
    if (opt.realtime->options().any()) {
        opt.realtime->set_notice([&console](const std::string &message) { console.error(message); });
        // A refusal ends the run with exit status 1 before anything starts.
        if (const std::optional<std::string> refusal = opt.realtime->prepare())
            throw HostError(ErrorKind::Refused, *refusal);
        config.wrap_start = [settings = opt.realtime](const std::function<int()> &call_start) {
            const int result = settings->wrap_start(call_start);
            if (settings->start_refusal())
                throw HostError(ErrorKind::Refused, *settings->start_refusal());
            return result;
        };
    }
    return config;
}

std::vector<std::unique_ptr<FrontEnd>> make_front_ends(const Options &opt, HostContext &context)
{
    if (opt.realtime->options().any())
        context.session.set_realtime_description(opt.realtime->description());
    std::vector<std::unique_ptr<FrontEnd>> front_ends;
    for (const auto &kind : opt.front_ends)
        if (std::unique_ptr<FrontEnd> front_end = kind->make(context))
            front_ends.push_back(std::move(front_end));
    return front_ends;
}

} // namespace plc_host
