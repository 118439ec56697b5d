// plc_host.cpp - plc-host, the reference runtime host of the application
// module.
//
// It loads the module, sets PLC_ID, starts the program, and then runs the
// host's side of every exchange: the debug reader (watched values, forces),
// the Python thread, the log follower and a small command loop on standard
// input. It stops on SIGINT, SIGTERM, "quit" or after --for, in the order
// the module expects: debugging off, debug reader ended, stopPLC (whose
// final cycle saves the retain file), remaining threads joined.
#include "host/module_binding.h"
#include "host/python_evaluator.h"
#include "host/retain_probe.h"
#include "host/variables.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace plc_host {
namespace {

using Clock = std::chrono::steady_clock;

enum ExitCode { kOk = 0, kStartFailed = 1, kBadInput = 2, kModuleUnusable = 3 };

struct Options {
    std::string module;
    std::string vars;
    std::optional<std::string> id;
    std::string dir;
    bool cold = false;
    std::vector<std::string> watch;
    std::vector<std::string> force;
    std::string run_for;
    bool jsonl = false;
    bool follow_log = false;
    bool trace_python = false;
};

// Serialises output lines of all threads. Machine output (table rows, JSON
// lines) goes to stdout; with --jsonl every human message goes to stderr so
// that stdout stays one JSON object per line.
class Console {
public:
    explicit Console(bool jsonl) : jsonl_(jsonl) {}
    void data(const std::string &line) { write(stdout, line); }
    void info(const std::string &line) { write(jsonl_ ? stderr : stdout, line); }
    void error(const std::string &line) { write(stderr, "plc-host: " + line); }

private:
    void write(std::FILE *stream, const std::string &line)
    {
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }
    bool jsonl_;
    std::mutex mutex_;
};

std::string wall_clock_text(int32_t sec, int32_t nsec)
{
    const std::time_t t = sec;
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(std::max(0, nsec) / 1000000));
    return text;
}

double unix_seconds_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string format_ms(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

// Cycle and debug transfer figures for "stats" and the end of a run.
class Statistics {
public:
    void started(uint32_t tick, uint64_t period_ns)
    {
        std::lock_guard lock(mutex_);
        start_ = Clock::now();
        start_tick_ = tick;
        period_ns_ = period_ns ? period_ns : 1;
    }
    void buffer_received(Clock::time_point at)
    {
        std::lock_guard lock(mutex_);
        ++buffers_;
        if (last_buffer_) {
            const double ms = std::chrono::duration<double, std::milli>(at - *last_buffer_).count();
            ++intervals_;
            sum_ += ms;
            sum_squares_ += ms * ms;
            min_ = std::min(min_, ms);
            max_ = std::max(max_, ms);
        }
        last_buffer_ = at;
    }
    std::string report(uint32_t tick_now) const
    {
        std::lock_guard lock(mutex_);
        const uint32_t cycles = tick_now - start_tick_;
        const auto elapsed = Clock::now() - start_;
        const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        const int64_t due = elapsed_ns / static_cast<int64_t>(period_ns_);
        const int64_t lost = std::max<int64_t>(0, due - static_cast<int64_t>(cycles));
        std::ostringstream out;
        out << "stats: " << cycles << " cycles in " << format_ms(elapsed_ns / 1e6) << " ms (base period "
            << format_ms(static_cast<double>(period_ns_) / 1e6) << " ms), " << lost << " cycles lost to overruns; "
            << buffers_ << " debug buffers";
        if (intervals_ > 0) {
            const double mean = sum_ / static_cast<double>(intervals_);
            const double variance = std::max(0.0, sum_squares_ / static_cast<double>(intervals_) - mean * mean);
            out << ", interval min " << format_ms(min_) << " / mean " << format_ms(mean) << " / max "
                << format_ms(max_) << " / sd " << format_ms(std::sqrt(variance)) << " ms";
        }
        return out.str();
    }

private:
    mutable std::mutex mutex_;
    Clock::time_point start_ = Clock::now();
    uint32_t start_tick_ = 0;
    uint64_t period_ns_ = 1;
    uint64_t buffers_ = 0;
    uint64_t intervals_ = 0;
    double sum_ = 0, sum_squares_ = 0;
    double min_ = std::numeric_limits<double>::infinity(), max_ = 0;
    std::optional<Clock::time_point> last_buffer_;
};

// Watched and forced variables, and the debug reader that receives them.
//
// The module packs every variable whose watch flag is set, and forcing sets
// that flag too, so the layout of a buffer is the union of the watched and
// the forced indices. Changes made while the program runs are applied by
// the reader while it still holds a received buffer: the cycle cannot pack
// a new one until FreeDebugData, so every buffer the reader decodes was
// packed with the layout it decodes it with.
class Debugger {
public:
    Debugger(const ModuleApi &api, Console &console, Statistics &stats, bool jsonl)
        : api_(api), console_(console), stats_(stats), jsonl_(jsonl) {}

    void watch(const Variable *v)
    {
        std::lock_guard lock(desired_mutex_);
        watched_[v->index] = v;
        dirty_ = true;
    }
    void force(const Variable *v, std::vector<uint8_t> bytes)
    {
        std::lock_guard lock(desired_mutex_);
        forced_[v->index] = {v, std::move(bytes)};
        dirty_ = true;
    }
    void release_all()
    {
        std::lock_guard lock(desired_mutex_);
        forced_.clear();
        dirty_ = true;
    }

    // Control thread, before the reader runs: switches debugging on and
    // registers the initial set.
    void apply_initial() { apply_if_dirty(true); }

    void reader_loop()
    {
        for (;;) {
            uint32_t tick = 0;
            uint32_t size = 0;
            void *buffer = nullptr;
            if (api_.GetDebugData(&tick, &size, &buffer) != 0)
                break;
            if (stopping_.load()) {
                api_.FreeDebugData();
                break;
            }
            stats_.buffer_received(Clock::now());
            show(tick, static_cast<const uint8_t *>(buffer), size);
            apply_if_dirty(false);
            api_.FreeDebugData();
        }
    }

    // Control thread at stop: debugging off, then the reader woken so that
    // it ends before stopPLC closes the semaphores it waits on.
    void stop_reader()
    {
        {
            std::lock_guard lock(apply_mutex_);
            stopping_.store(true);
            api_.suspendDebug(1);
        }
        api_.InitiateDebugTransfer();
    }

private:
    void apply_if_dirty(bool force_apply)
    {
        std::lock_guard apply_lock(apply_mutex_);
        if (stopping_.load())
            return;
        std::map<uint32_t, const Variable *> watched;
        std::map<uint32_t, std::pair<const Variable *, std::vector<uint8_t>>> forced;
        {
            std::lock_guard lock(desired_mutex_);
            if (!dirty_ && !force_apply)
                return;
            dirty_ = false;
            watched = watched_;
            forced = forced_;
        }
        api_.suspendDebug(0);
        api_.ResetDebugVariables();
        for (const auto &[index, v] : watched)
            api_.RegisterDebugVariable(index, nullptr);
        for (const auto &[index, entry] : forced)
            api_.RegisterDebugVariable(index, entry.second.data());
        api_.resumeDebug();

        std::map<uint32_t, const Variable *> layout = watched;
        for (const auto &[index, entry] : forced)
            layout[index] = entry.first;
        layout_.clear();
        for (const auto &[index, v] : layout)
            layout_.push_back(v);
        forced_now_.clear();
        for (const auto &[index, entry] : forced)
            forced_now_.insert(index);
        header_due_ = true;
        mismatch_reported_ = false;
        last_row_.clear();
    }

    void show(uint32_t tick, const uint8_t *data, uint32_t size)
    {
        const auto values = decode_debug_buffer(layout_, data, size);
        if (!values) {
            if (!mismatch_reported_)
                console_.error("a debug buffer of " + std::to_string(size) +
                               " bytes does not match the watched variables; such buffers are skipped");
            mismatch_reported_ = true;
            return;
        }
        if (jsonl_) {
            nlohmann::json line;
            line["tick"] = tick;
            line["host_time"] = unix_seconds_now();
            nlohmann::json fields = nlohmann::json::object();
            for (std::size_t i = 0; i < layout_.size(); ++i) {
                const Value &value = (*values)[i];
                if (const bool *b = std::get_if<bool>(&value))
                    fields[layout_[i]->name] = *b;
                else if (const int64_t *n = std::get_if<int64_t>(&value))
                    fields[layout_[i]->name] = *n;
                else
                    fields[layout_[i]->name] = format_value(value);
            }
            line["values"] = std::move(fields);
            console_.data(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            return;
        }
        // The table shows a row when a watched value changed.
        std::vector<std::string> row;
        for (const Value &value : *values)
            row.push_back(format_value(value));
        if (layout_.empty() || row == last_row_)
            return;
        if (header_due_) {
            std::string header = pad("tick", 10);
            for (const Variable *v : layout_)
                header += "  " + pad(v->name + (forced_now_.count(v->index) ? "*" : ""), width(v));
            console_.data(header);
            header_due_ = false;
        }
        std::string line = pad(std::to_string(tick), 10);
        for (std::size_t i = 0; i < row.size(); ++i)
            line += "  " + pad(row[i], width(layout_[i]));
        console_.data(line);
        last_row_ = std::move(row);
    }

    static std::size_t width(const Variable *v) { return std::max<std::size_t>(v->name.size() + 1, 8); }
    static std::string pad(const std::string &text, std::size_t w)
    {
        return text.size() >= w ? text : std::string(w - text.size(), ' ') + text;
    }

    const ModuleApi &api_;
    Console &console_;
    Statistics &stats_;
    const bool jsonl_;

    std::mutex desired_mutex_;
    std::map<uint32_t, const Variable *> watched_;
    std::map<uint32_t, std::pair<const Variable *, std::vector<uint8_t>>> forced_;
    bool dirty_ = true;

    // Serialises registration against the stop's "debugging off".
    std::mutex apply_mutex_;
    std::atomic<bool> stopping_{false};

    // Reader-side state (the control thread touches it only before the
    // reader starts).
    std::vector<const Variable *> layout_;
    std::set<uint32_t> forced_now_;
    std::vector<std::string> last_row_;
    bool header_due_ = true;
    bool mismatch_reported_ = false;
};

// Prints log messages of every level as they arrive.
class LogFollower {
public:
    LogFollower(const ModuleApi &api, Console &console) : api_(api), console_(console)
    {
        for (uint32_t level = 0; level < PLC_LOG_LEVELS; ++level)
            next_[level] = 0;
    }

    void print_new()
    {
        std::lock_guard lock(mutex_);
        for (uint32_t level = 0; level < PLC_LOG_LEVELS; ++level) {
            const uint32_t count = api_.GetLogCount(level);
            if (count < next_[level])
                next_[level] = 0; // the counts were reset
            for (; next_[level] < count; ++next_[level])
                print_one(level, next_[level]);
        }
    }

    // Everything the rings still hold ("log" command).
    void print_all()
    {
        std::lock_guard lock(mutex_);
        for (uint32_t level = 0; level < PLC_LOG_LEVELS; ++level) {
            const uint32_t count = api_.GetLogCount(level);
            for (uint32_t index = 0; index < count; ++index)
                print_one(level, index);
        }
    }

private:
    void print_one(uint32_t level, uint32_t index)
    {
        uint32_t tick = 0;
        int32_t sec = 0;
        int32_t nsec = 0;
        const uint32_t length = api_.GetLogMessage(level, index, text_.data(), static_cast<uint32_t>(text_.size()),
                                                   &tick, &sec, &nsec);
        std::string prefix = "[log " + std::to_string(level) + " #" + std::to_string(index) + "] ";
        if (length == 0) {
            console_.info(prefix + "(no longer held)");
            return;
        }
        std::string message(text_.data(), std::min<std::size_t>(length, text_.size()));
        while (!message.empty() && message.back() == '\0')
            message.pop_back();
        for (char &c : message)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                c = '?';
        console_.info(prefix + "tick " + std::to_string(tick) + " at " + wall_clock_text(sec, nsec) + ": " + message);
    }

    const ModuleApi &api_;
    Console &console_;
    std::mutex mutex_;
    uint32_t next_[PLC_LOG_LEVELS];
    std::vector<char> text_ = std::vector<char>(PLC_LOG_MAX_MESSAGE + 1);
};

// What ended the run.
class StopRequest {
public:
    void request(const std::string &why)
    {
        std::lock_guard lock(mutex_);
        if (!reason_)
            reason_ = why;
    }
    std::optional<std::string> reason() const
    {
        std::lock_guard lock(mutex_);
        return reason_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> reason_;
};

struct Resolved {
    std::vector<const Variable *> watch;
    std::vector<std::pair<const Variable *, std::vector<uint8_t>>> force;
};

const Variable &lookup(const VariableList *vars, const std::string &name)
{
    if (!vars)
        throw std::invalid_argument("cannot resolve '" + name + "': no variable list is loaded (use --vars PATH)");
    const Variable *v = vars->find(name);
    if (!v)
        throw std::invalid_argument("unknown variable '" + name + "'");
    return *v;
}

std::pair<const Variable *, std::vector<uint8_t>> resolve_force(const VariableList *vars, const std::string &name,
                                                                const std::string &value)
{
    const Variable &v = lookup(vars, name);
    try {
        return {&v, parse_force_value(v.kind, value)};
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument("cannot force " + v.name + " (" + std::string(kind_name(v.kind)) + "): " + e.what());
    }
}

// Standard input commands.
class CommandLoop {
public:
    CommandLoop(const VariableList *vars, Debugger &debugger, LogFollower &log, Statistics &stats,
                const Module &module, Console &console, StopRequest &stop)
        : vars_(vars), debugger_(debugger), log_(log), stats_(stats), module_(module), console_(console), stop_(stop) {}

    void run(const std::atomic<bool> &quit)
    {
        std::string pending;
        char chunk[512];
        while (!quit.load()) {
            pollfd in{STDIN_FILENO, POLLIN, 0};
            const int ready = ::poll(&in, 1, 100);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return;
            if (ready == 0)
                continue;
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got <= 0)
                return; // end of input: the run goes on until a signal or --for
            pending.append(chunk, static_cast<std::size_t>(got));
            std::size_t newline;
            while ((newline = pending.find('\n')) != std::string::npos) {
                handle(pending.substr(0, newline));
                pending.erase(0, newline + 1);
            }
        }
    }

    void handle(std::string line)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command.empty())
            return;
        try {
            if (command == "force") {
                std::string name;
                words >> name;
                std::string value;
                std::getline(words >> std::ws, value);
                if (name.empty() || value.empty())
                    throw std::invalid_argument("usage: force NAME VALUE");
                auto [v, bytes] = resolve_force(vars_, name, value);
                debugger_.force(v, std::move(bytes));
                console_.info("forcing " + v->name + " = " + value);
            } else if (command == "release") {
                debugger_.release_all();
                console_.info("all forces released");
            } else if (command == "watch") {
                std::string names;
                words >> names;
                if (names.empty())
                    throw std::invalid_argument("usage: watch NAME[,NAME...]");
                std::stringstream list(names);
                std::string name;
                std::vector<const Variable *> found;
                while (std::getline(list, name, ','))
                    found.push_back(&lookup(vars_, name));
                for (const Variable *v : found) {
                    debugger_.watch(v);
                    console_.info("watching " + v->name);
                }
            } else if (command == "log") {
                log_.print_all();
            } else if (command == "stats") {
                console_.info(stats_.report(module_.tick()));
            } else if (command == "quit" || command == "exit") {
                stop_.request("quit");
            } else if (command == "help") {
                console_.info("commands: force NAME VALUE | release | watch NAME | log | stats | quit");
            } else {
                throw std::invalid_argument("unknown command '" + command +
                                            "' (commands: force NAME VALUE, release, watch NAME, log, stats, quit)");
            }
        } catch (const std::invalid_argument &e) {
            console_.error(e.what());
        }
    }

private:
    const VariableList *vars_;
    Debugger &debugger_;
    LogFollower &log_;
    Statistics &stats_;
    const Module &module_;
    Console &console_;
    StopRequest &stop_;
};

// The Python thread: serves PythonIterator until the exchange closes.
class PythonThread {
public:
    PythonThread(PythonIteratorFn iterate, Console &console, bool trace) : iterate_(iterate), console_(console), trace_(trace)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~PythonThread()
    {
        if (thread_.joinable())
            thread_.join();
    }

    // After stopPLC: waits for the thread, interrupting a text that is
    // still running. False when it does not end within a few seconds.
    bool finish()
    {
        const auto patience = Clock::now() + std::chrono::seconds(3);
        auto next_interrupt = Clock::now() + std::chrono::milliseconds(500);
        while (!done_.load()) {
            if (Clock::now() > patience)
                return false;
            if (Clock::now() > next_interrupt) {
                std::lock_guard lock(evaluator_mutex_);
                if (evaluator_)
                    evaluator_->interrupt();
                next_interrupt = Clock::now() + std::chrono::milliseconds(200);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        thread_.join();
        return true;
    }

    void abandon() { thread_.detach(); }

private:
    void run()
    {
        std::unique_ptr<PythonEvaluator> evaluator;
        try {
            evaluator = std::make_unique<PythonEvaluator>();
        } catch (const std::exception &e) {
            console_.error(std::string("Python is unavailable (") + e.what() + "); Python texts get an error answer");
        }
        if (evaluator) {
            {
                std::lock_guard lock(evaluator_mutex_);
                evaluator_ = evaluator.get();
            }
            PythonTrace trace;
            if (trace_)
                trace = [this](const std::string &text, const std::string &answer) {
                    console_.info("[python] " + text + " -> " + answer);
                };
            run_python_loop(iterate_, *evaluator, trace);
            std::lock_guard lock(evaluator_mutex_);
            evaluator_ = nullptr;
        } else {
            // Still answer, so that the program's Python blocks complete.
            const char *answer = nullptr;
            void *requester = nullptr;
            while (iterate_(answer, &requester))
                answer = "RuntimeError: Python is unavailable in this host";
        }
        evaluator.reset();
        done_.store(true);
    }

    PythonIteratorFn iterate_;
    Console &console_;
    bool trace_;
    std::mutex evaluator_mutex_;
    PythonEvaluator *evaluator_ = nullptr;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

int run(const Options &opt, int argc, char **argv)
{
    Console console(opt.jsonl);
    // Time zone data is loaded once here, before any thread: localtime_r
    // (log lines) would otherwise load it while the interpreter's start
    // reads the same globals.
    tzset();

    // The signals are taken by sigtimedwait in the control loop; every
    // thread, the module's cycle thread included, inherits this mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<int64_t> run_for_ns;
    std::vector<uint8_t> id_bytes;
    try {
        if (!opt.run_for.empty())
            run_for_ns = parse_duration(opt.run_for);
        if (opt.id)
            id_bytes = identifier_bytes(*opt.id);
    } catch (const std::invalid_argument &e) {
        console.error(e.what());
        return kBadInput;
    }

    const std::string module_path = std::filesystem::absolute(opt.module.empty() ? default_module_path() : opt.module).string();
    std::unique_ptr<Module> module;
    try {
        module = std::make_unique<Module>(module_path);
    } catch (const std::exception &e) {
        console.error(e.what());
        return kModuleUnusable;
    }
    const ModuleApi &api = module->api();

    // The variable list: given, or the one beside the module.
    std::unique_ptr<VariableList> vars;
    const std::string vars_path = opt.vars.empty() ? variable_list_path_for(module_path) : opt.vars;
    if (!opt.vars.empty() || std::filesystem::exists(vars_path)) {
        try {
            vars = std::make_unique<VariableList>(VariableList::load(vars_path));
        } catch (const std::exception &e) {
            console.error(e.what());
            return kBadInput;
        }
    }

    // Names and values are checked before anything starts.
    Resolved resolved;
    try {
        for (const auto &name : opt.watch)
            if (!name.empty())
                resolved.watch.push_back(&lookup(vars.get(), name));
        for (const auto &assignment : opt.force) {
            const auto eq = assignment.find('=');
            if (eq == std::string::npos || eq == 0)
                throw std::invalid_argument("--force expects NAME=VALUE, got '" + assignment + "'");
            resolved.force.push_back(resolve_force(vars.get(), assignment.substr(0, eq), assignment.substr(eq + 1)));
        }
    } catch (const std::invalid_argument &e) {
        console.error(e.what());
        return kBadInput;
    }

    if (!opt.dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(opt.dir, ec);
        if (ec || ::chdir(opt.dir.c_str()) != 0) {
            console.error("cannot work in the directory " + opt.dir + (ec ? ": " + ec.message() : ""));
            return kBadInput;
        }
    }
    if (opt.cold) {
        std::error_code ec;
        std::filesystem::remove(kRetainPrimary, ec);
        std::filesystem::remove(kRetainBackup, ec);
    }
    const RetainSource expected_source = probe_retain_files(id_bytes);

    // The identifier is read once, inside startPLC.
    static std::string plc_id;
    if (opt.id) {
        plc_id = *opt.id;
        *api.PLC_ID = plc_id.c_str();
    }

    const uint32_t retain_notices_before = api.GetLogCount(1);
    if (api.startPLC(argc, argv) != 0) {
        console.error("startPLC failed: the module did not start (its reason, if it gave one, is printed above)");
        api.stopPLC(); // releases whatever the failed start had created
        return kStartFailed;
    }

    Statistics stats;
    stats.started(module->tick(), module->base_period_ns());
    console.info("plc-host: running " + module_path + ", base period " +
                 format_ms(static_cast<double>(module->base_period_ns()) / 1e6) + " ms" +
                 (opt.id ? ", PLC_ID " + *opt.id : ""));

    bool defaults_logged = false;
    {
        std::vector<char> text(PLC_LOG_MAX_MESSAGE + 1);
        for (uint32_t index = retain_notices_before; index < api.GetLogCount(1); ++index) {
            uint32_t tick = 0;
            int32_t sec = 0, nsec = 0;
            const uint32_t n = api.GetLogMessage(1, index, text.data(), static_cast<uint32_t>(text.size()), &tick, &sec, &nsec);
            if (std::string_view(text.data(), std::min<std::size_t>(n, text.size())).starts_with(kRetainInvalidMessage))
                defaults_logged = true;
        }
    }
    if (opt.cold)
        console.info("retain: cold start, retain files removed, defaults used");
    else if (defaults_logged || expected_source == RetainSource::None)
        console.info("retain: no valid retain file, defaults used");
    else if (expected_source == RetainSource::Primary)
        console.info(std::string("retain: values restored from ") + kRetainPrimary);
    else
        console.info(std::string("retain: values restored from the backup ") + kRetainBackup);

    Debugger debugger(api, console, stats, opt.jsonl);
    for (const Variable *v : resolved.watch)
        debugger.watch(v);
    for (auto &[v, bytes] : resolved.force)
        debugger.force(v, std::move(bytes));
    debugger.apply_initial();

    LogFollower log(api, console);
    StopRequest stop;
    std::atomic<bool> threads_quit{false};

    std::thread reader([&] { debugger.reader_loop(); });
    PythonThread python(api.PythonIterator, console, opt.trace_python);
    std::thread follower;
    if (opt.follow_log)
        follower = std::thread([&] {
            while (!threads_quit.load()) {
                log.print_new();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    CommandLoop commands(vars.get(), debugger, log, stats, *module, console, stop);
    std::thread command_thread([&] { commands.run(threads_quit); });

    const bool has_deadline = run_for_ns.has_value();
    const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(run_for_ns.value_or(0));
    while (!stop.reason()) {
        timespec wait{0, 50 * 1000 * 1000};
        const int signal_number = sigtimedwait(&stop_signals, nullptr, &wait);
        if (signal_number == SIGINT)
            stop.request("SIGINT");
        else if (signal_number == SIGTERM)
            stop.request("SIGTERM");
        else if (has_deadline && Clock::now() >= deadline)
            stop.request("--for " + opt.run_for + " elapsed");
    }

    console.info("stopping (" + *stop.reason() + ")");
    const std::string final_stats = stats.report(module->tick());
    debugger.stop_reader();
    reader.join();
    api.stopPLC();
    const bool python_ended = python.finish();
    threads_quit.store(true);
    if (follower.joinable())
        follower.join();
    if (opt.follow_log)
        log.print_new();
    command_thread.join();
    console.info(final_stats);
    if (!python_ended) {
        console.error("the Python thread did not end (a text is still running); leaving it behind");
        python.abandon();
        std::fflush(nullptr);
        std::_Exit(kOk);
    }
    console.info("stopped");
    return kOk;
}

} // namespace
} // namespace plc_host

int main(int argc, char **argv)
{
    plc_host::Options opt;
    CLI::App app{"plc-host: loads the soft-PLC application module, runs its program and lets you watch, "
                 "force and follow it"};
    app.add_option("--module", opt.module, "the module to load (default: libplc_module.so beside plc-host)");
    app.add_option("--vars", opt.vars, "the variable list (default: plc_module_variables.csv beside the module)");
    app.add_option("--id", opt.id, "PLC_ID: the program identifier, hexadecimal digit pairs");
    app.add_option("--dir", opt.dir, "working directory for the retain files (created if missing)");
    app.add_flag("--cold", opt.cold, "remove the retain files before start (defaults are used)");
    app.add_option("--watch", opt.watch, "variables to watch, by name or index, comma-separated")->delimiter(',');
    app.add_option("--force", opt.force, "force a variable at start: NAME=VALUE (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--for", opt.run_for, "run for this long, then stop (e.g. 3s, 500ms)");
    app.add_flag("--jsonl", opt.jsonl, "one JSON object per received debug buffer on stdout");
    app.add_flag("--log", opt.follow_log, "print the module's log messages as they arrive");
    app.add_flag("--trace-python", opt.trace_python, "print every Python text and its answer");
    app.footer("Commands on standard input while running: force NAME VALUE, release, watch NAME, log, stats, quit.\n"
               "Exit status: 0 clean stop, 1 startPLC failed, 2 bad option, name or value, 3 module unusable.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : plc_host::kBadInput;
    }
    return plc_host::run(opt, argc, argv);
}
