// SPDX-License-Identifier: Apache-2.0
// plc_host.cpp - plc-host, the reference runtime host of the application
// module: main() and run(), the table of contents of a run.
//
// main() first opens closed standard streams on the null device, so that
// no file of the module ever takes descriptor 0, 1 or 2. run() checks the
// inputs (exit 2 or 3), claims the retain directory (created, proven
// writable, locked against a second host: exit 2), starts the session
// (session.h: module, PLC_ID, retain files, debug reader, Python thread),
// serves the front ends (the terminal, terminal.h) until SIGINT, SIGTERM,
// SIGHUP, a closed output pipe, "quit" or --for ends the run, and stops in
// the order the module expects: front ends stop taking requests, then the
// session stops (debugging off, reader ended, stopPLC with its final retain
// save, Python thread ended), and a final save that stopPLC left pending is
// waited for up to --final-save-timeout (final_save.h; exit 4 when it does
// not land). Options and front ends are listed in options.h.
#include "host/app/exit_status.h"
#include "host/app/options.h"
#include "host/app/program_setup.h"
#include "host/os/utf8_path.h"

#include "host/app/retain_directory.h"
#include "host/app/user_command.h"
#include "host/frontend/front_end.h"
#include "host/os/standard_streams.h"
#include "host/os/stop_signals.h"
#include "host/os/thread_stacks.h"
#include "host/program/final_save.h"
#include "host/program/module_check.h"
#include "host/session/module_log.h"
#include "host/session/session.h"
#include "host/session/status_text.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The retain directory is named in full: started without --dir the host
// works in whatever folder it was started from. The session works in that
// directory by now, so a relative --dir is not resolved a second time.
void report_start(const Session &session, const ClaimedRetainDirectory &retain_dir, Console &console)
{
    console.info("plc-host: running " + session.module_path() + ", base period " +
                 format_ms(static_cast<double>(session.base_period_ns()) / 1e6) + " ms" +
                 (session.plc_id() ? ", PLC_ID " + *session.plc_id() : ""));
    console.info("retain: " + std::string(retain_status_text(session.retain_status())));
    std::error_code error;
    const std::filesystem::path full = std::filesystem::current_path(error);
    console.info("retain directory: " + (error ? retain_dir.path : utf8_string(full.lexically_normal())));
}

// The module's level-1 messages that the user must see even without
// --log: a retain directory that is gone goes to stderr as it is logged,
// and the statistics ("retain directory") say so from then on.
class RetainNotices {
public:
    void follow(const Session &session, Console &console)
    {
        const uint32_t count = session.log_count(1);
        if (count == seen_)
            return;
        for (const LogEntry &entry : session.log_since(1, seen_, kBatch))
            if (entry.held && read_module_notice(entry.text) == ModuleNotice::RetainDirectoryGone) {
                console.error(entry.text);
                std::lock_guard lock(mutex_);
                unreachable_ = entry.text;
            }
        seen_ = count - seen_ > kBatch ? seen_ + kBatch : count;
    }
    void skip_to(uint32_t count) { seen_ = count; }
    // {"reachable": true} or {"reachable": false, "message": ...} (it stays
    // so: the module says when the directory goes, not when it comes back).
    nlohmann::json status() const
    {
        std::lock_guard lock(mutex_);
        if (unreachable_.empty())
            return {{"reachable", true}};
        return {{"reachable", false}, {"message", unreachable_}};
    }

private:
    static constexpr std::size_t kBatch = 64;
    uint32_t seen_ = 0;
    mutable std::mutex mutex_;
    std::string unreachable_;
};

// Until a signal, a closed output pipe, a front end (quit) or the deadline
// asks for the end.
std::string serve_until_stopped(const Session &session, Console &console, RetainNotices &notices, StopRequest &stop,
                                StopSignals &signals, std::optional<int64_t> run_for_ns,
                                const std::string &run_for_text)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(run_for_ns.value_or(0));
    notices.skip_to(session.log_count(1));
    while (!stop.reason()) {
        if (const auto signal = signals.wait(std::chrono::milliseconds(50)))
            stop.request(*signal);
        else if (const char *stream = console.broken_output())
            stop.request(std::string("the reader of ") + stream + " has gone (broken pipe)");
        else if (run_for_ns && Clock::now() >= deadline)
            stop.request("--for " + run_for_text + " elapsed");
        notices.follow(session, console);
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
    std::chrono::milliseconds final_save_timeout{30000};
    ClaimedRetainDirectory retain_dir; // locked until the run ends
    RetainNotices retain_notices;      // a status source of the session: outlives it
    ChosenProgram chosen;
    std::unique_ptr<Session> session;
    ProgramSetup program;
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
        run.final_save_timeout = parse_final_save_timeout(run.opt.final_save_timeout);
        run.chosen = choose_program(run.opt, run.console);
        SessionConfig config = session_config(run.opt, run.console, argc, argv);
        config.module_path = run.chosen.run.module;
        config.vars_path = run.chosen.run.variables;
        config.plc_id = run.chosen.identity.plc_id;
        config.derived_id_values_size = run.chosen.identity.derived_values_size;
        run.session = std::make_unique<Session>(std::move(config));
        run.program = make_program_slot(run.opt, run.chosen, *run.session, run.console, run.final_save_timeout);
        run.context.emplace(HostContext{*run.session, run.console, run.stop, run.program.slot.get()});
        run.front_ends = make_front_ends(run.opt, *run.context);
        // Once every input is checked (nothing is created before), ahead
        // of the start.
        run.retain_dir = claim_retain_directory(run.opt.dir, [&run](const std::string &message) {
            run.console.error(message);
        });
        finish_recovery(run.chosen, *run.program.slot, run.opt, run.console);
        run.session->add_status_source("retain directory", [&run] { return status_text(run.retain_notices.status()); });
        run.session->start();
        run.program.slot->started();
    } catch (const std::invalid_argument &e) {
        run.console.error(e.what());
        return kExitBadInput;
    } catch (const HostError &e) {
        run.console.error(e.what());
        return exit_status_of(e.kind());
    }
    return std::nullopt;
}

// The final save's wait, reading the module's log through the session.
FinalSaveWait final_save_wait(Run &run, StopSignals &signals)
{
    FinalSaveWait wait;
    wait.timeout = run.final_save_timeout;
    wait.note = [&run](const std::string &message) { run.console.error(message); };
    wait.next_stop_signal = [&signals](std::chrono::milliseconds timeout) { return signals.wait(timeout); };
    wait.log_count = [&run] { return run.session->log_count(1); };
    wait.log_text = [&run](uint32_t index) -> std::optional<std::string> {
        const std::vector<LogEntry> entries = run.session->log_since(1, index, 1);
        if (entries.empty() || !entries.front().held)
            return std::nullopt;
        return entries.front().text;
    };
    return wait;
}

// Front ends stop taking requests, the session stops in the module's order
// (its final save waited for), then the front ends finish their output.
int stop_in_order(Run &run, StopSignals &signals, const std::string &why)
{
    run.console.info("stopping (" + why + ")");
    const std::string final_stats = format_stats_line(run.session->stats());
    for (auto &front_end : run.front_ends)
        front_end->stop();
    const FinalSaveOutcome saved =
        stop_and_await_final_save([&run] { run.session->stop(); }, final_save_wait(run, signals));
    if (saved == FinalSaveOutcome::TimedOut || saved == FinalSaveOutcome::GaveUp) {
        // The stop is still inside the module: the process ends around it.
        run.console.error(final_save_message(saved, run.final_save_timeout));
        std::fflush(nullptr);
        std::_Exit(kExitFinalSaveLost);
    }
    for (auto &front_end : run.front_ends)
        front_end->after_stop();
    run.console.info(final_stats);
    const int status = saved == FinalSaveOutcome::Landed ? kExitOk : kExitFinalSaveLost;
    if (status != kExitOk)
        run.console.error(final_save_message(saved, run.final_save_timeout));
    if (run.session->python_left_behind()) {
        run.console.error("the Python thread did not end (a text is still running); leaving it behind");
        std::fflush(nullptr);
        std::_Exit(status);
    }
    run.console.info("stopped");
    return status;
}

int run(const Options &opt, int argc, char **argv)
{
    StopSignals stop_signals; // before any thread
    Run run(opt);
    if (const auto refused = check_inputs_and_start(run, argc, argv))
        return *refused;
    report_start(*run.session, run.retain_dir, run.console);
    for (auto &front_end : run.front_ends)
        front_end->start();
    const std::string why =
        serve_until_stopped(*run.session, run.console, run.retain_notices, run.stop, stop_signals, run.run_for_ns,
                            opt.run_for);
    return stop_in_order(run, stop_signals, why);
}

} // namespace
} // namespace plc_host

int main(int argc, char **argv)
{
    // The checking child of a program load (module_check.h) runs before
    // anything else of the host.
    if (argc >= 2 && std::string(argv[1]) == plc_host::kCheckChildFlag)
        return plc_host::run_module_check_child(argc - 2, argv + 2);
    plc_host::open_closed_standard_streams(); // before any file is opened
    if (const std::string problem = plc_host::command_line_encoding_problem(argc, argv); !problem.empty()) {
        std::fprintf(stderr, "plc-host: %s\n", problem.c_str());
        return plc_host::kExitBadInput;
    }
    plc_host::bound_thread_stacks();          // before any thread, the module's included
    plc_host::Options opt;
    CLI::App app;
    plc_host::register_options(app, opt);
    plc_host::UserCommandOptions user_command;
    plc_host::register_user_command(app, user_command);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : plc_host::kExitBadInput;
    }
    if (const auto status = plc_host::run_user_command(user_command, opt.dir))
        return *status; // "plc-host user ...": no module, no run
    return plc_host::run(opt, argc, argv);
}
