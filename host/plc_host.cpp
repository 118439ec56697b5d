// plc_host.cpp - plc-host, the reference runtime host of the application
// module: main() and run(), the table of contents of a run.
//
// run() checks the inputs (exit 2 or 3), starts the session (session.h:
// module, PLC_ID, retain files, debug reader, Python thread), serves the
// front ends (the terminal, terminal.h) until SIGINT, SIGTERM, "quit" or
// --for ends the run, and stops in the order the module expects: front ends
// stop taking requests, then the session stops (debugging off, reader
// ended, stopPLC with its final retain save, Python thread ended).
// Options and front ends are listed in options.h.
#include "host/options.h"

#include "host/core/front_end.h"
#include "host/core/session.h"
#include "host/os/stop_signals.h"
#include "host/os/thread_stacks.h"

#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plc_host {
namespace {

using Clock = std::chrono::steady_clock;

std::string format_ms(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

void report_start(const Session &session, Console &console)
{
    console.info("plc-host: running " + session.module_path() + ", base period " +
                 format_ms(static_cast<double>(session.base_period_ns()) / 1e6) + " ms" +
                 (session.plc_id() ? ", PLC_ID " + *session.plc_id() : ""));
    console.info("retain: " + std::string(retain_status_text(session.retain_status())));
}

// Until a signal, a front end (quit) or the deadline asks for the end.
std::string serve_until_stopped(StopRequest &stop, StopSignals &signals, std::optional<int64_t> run_for_ns,
                                const std::string &run_for_text)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(run_for_ns.value_or(0));
    while (!stop.reason()) {
        if (const auto signal = signals.wait(std::chrono::milliseconds(50)))
            stop.request(*signal);
        else if (run_for_ns && Clock::now() >= deadline)
            stop.request("--for " + run_for_text + " elapsed");
    }
    return *stop.reason();
}

// Everything a run holds; members end in reverse order, front ends first.
struct Run {
    explicit Run(const Options &options) : opt(options), console(options.jsonl) {}
    const Options &opt;
    Console console;
    StopRequest stop;
    std::optional<int64_t> run_for_ns;
    std::unique_ptr<Session> session;
    std::optional<HostContext> context;
    std::vector<std::unique_ptr<FrontEnd>> front_ends;
};

// Options, module, variable list, names and values, retain directory: all
// checked before the program starts. The exit code when refused.
std::optional<int> check_inputs_and_start(Run &run, int argc, char **argv)
{
    try {
        if (!run.opt.run_for.empty())
            run.run_for_ns = parse_duration(run.opt.run_for);
        run.session = std::make_unique<Session>(session_config(run.opt, run.console, argc, argv));
        run.context.emplace(HostContext{*run.session, run.console, run.stop});
        run.front_ends = make_front_ends(run.opt, *run.context);
        run.session->start();
    } catch (const std::invalid_argument &e) {
        run.console.error(e.what());
        return kBadInput;
    } catch (const SessionError &e) {
        run.console.error(e.what());
        return e.code();
    }
    return std::nullopt;
}

// Front ends stop taking requests, the session stops in the module's order,
// then the front ends finish their output.
int stop_in_order(Run &run, const std::string &why)
{
    run.console.info("stopping (" + why + ")");
    const std::string final_stats = format_stats_line(run.session->stats());
    for (auto &front_end : run.front_ends)
        front_end->stop();
    run.session->stop();
    for (auto &front_end : run.front_ends)
        front_end->after_stop();
    run.console.info(final_stats);
    if (run.session->python_left_behind()) {
        run.console.error("the Python thread did not end (a text is still running); leaving it behind");
        std::fflush(nullptr);
        std::_Exit(kOk);
    }
    run.console.info("stopped");
    return kOk;
}

int run(const Options &opt, int argc, char **argv)
{
    StopSignals stop_signals; // before any thread
    Run run(opt);
    if (const auto refused = check_inputs_and_start(run, argc, argv))
        return *refused;
    report_start(*run.session, run.console);
    for (auto &front_end : run.front_ends)
        front_end->start();
    const std::string why = serve_until_stopped(run.stop, stop_signals, run.run_for_ns, opt.run_for);
    return stop_in_order(run, why);
}

} // namespace
} // namespace plc_host

int main(int argc, char **argv)
{
    plc_host::bound_thread_stacks(); // before any thread, the module's included
    plc_host::Options opt;
    CLI::App app;
    plc_host::register_options(app, opt);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : plc_host::kBadInput;
    }
    return plc_host::run(opt, argc, argv);
}
