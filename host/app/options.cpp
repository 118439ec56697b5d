// SPDX-License-Identifier: Apache-2.0
// options.cpp - plc-host's options, the session configuration made from
// them and the list of front ends (see options.h for how to add one).
#include "host/app/options.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "host/app/realtime_options.h"
#include "host/os/module_library.h"
#include "host/terminal/commands.h"

#include <string_view>

namespace plc_host {

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
constexpr const char *kStopEvents = "Ctrl+C, Ctrl+Break, closing the console window";
#else
constexpr bool kWindows = false;
constexpr const char *kStopEvents = "SIGINT, SIGTERM, SIGHUP";
#endif

// What --help (and the manual page made from it) shows after an option:
// the kind of value in plain words, not the parser's type and check.
// Options not listed keep their type name without the check.
void plain_value_names(CLI::App &app)
{
    static const std::pair<std::string_view, const char *> names[] = {
        {"--module", "PATH"}, {"--vars", "PATH"}, {"--id", "HEX"}, {"--dir", "DIR"},
        {"--watch", "NAME,..."}, {"--force", "NAME=VALUE"}, {"--for", "DURATION"},
        {"--final-save-timeout", "DURATION"}, {"--history-memory", "MIB"},
        {"--alarms", "PATH"}, {"--record", "NAME[,DEADBAND],..."}, {"--record-file", "PATH"},
        {"--history-db-size", "MIB"}, {"--history-db-days", "DAYS"},
        {"--http", "[ADDR:]PORT"}, {"--http-token-file", "PATH"}, {"--http-allow-host", "NAME"},
        {"--https", "[ADDR:]PORT"}, {"--tls-cert", "PATH"}, {"--tls-key", "PATH"}, {"--http-users", "PATH"},
        {"--http-anonymous", "read|none"},
        {"--modbus", "[ADDR:]PORT"}, {"--modbus-map", "PATH"}, {"--modbus-unit", "1-254"},
        {"--modbus-word-order", "high-first|low-first"}, {"--modbus-idle-timeout", "SECONDS"},
        {"--modbus-max-clients", "N"}, {"--modbus-evict-after", "SECONDS"},
        {"--mqtt", "URL"}, {"--mqtt-ca", "PATH"}, {"--mqtt-group", "ID"}, {"--mqtt-node", "ID"},
        {"--mqtt-device", "ID"}, {"--mqtt-credentials", "PATH"}, {"--mqtt-keepalive", "SECONDS"},
        {"--mqtt-metrics", "PATH"}, {"--rt-priority", "1-99"}, {"--cpu", "LIST"},
    };
    for (CLI::Option *option : app.get_options()) {
        if (option->get_type_size() == 0)
            continue; // a flag
        const std::string name = option->get_name();
        std::string text = option->get_type_name();
        text = text.substr(0, text.find(':'));
        for (const auto &[option_name, value] : names)
            if (name == option_name)
                text = value;
        option->option_text(text);
    }
}

// The real-time options are refused on Windows (exit status 5, or a
// warning with --rt-best-effort): still accepted there, left out of --help.
void hide_what_this_system_refuses(CLI::App &app)
{
    if (!kWindows)
        return;
    for (const char *name : {"--rt-priority", "--lock-memory", "--cpu", "--rt-best-effort"})
        if (CLI::Option *option = app.get_option_no_throw(name))
            option->group("");
}

} // namespace

void register_options(CLI::App &app, Options &opt)
{
    app.description("plc-host: loads the soft-PLC application module, runs its program and lets you watch, "
                    "force and follow it");
    app.add_option("--module", opt.module, std::string("the module to load (default: ") +
                                               module_library::kModuleFileName + " beside plc-host)");
    app.add_option("--vars", opt.vars, "the variable list (default: plc_module_variables.csv beside the module)");
    app.add_option("--id", opt.id,
                   "PLC_ID: the program identifier, hexadecimal digit pairs (default: derived from the retained "
                   "layout)");
    app.add_option("--dir", opt.dir,
                   "working directory for the retain files (created if missing; default: the current directory, "
                   "named at start)");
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
    app.add_option("--alarms", opt.alarms, "the alarm definitions, a TOML file of [[alarm]] tables")
        ->check(CLI::ExistingFile);
    app.add_option("--record", opt.record,
                   "variables of the lasting history (history.sqlite in the retain directory): NAME[,DEADBAND],...")
        ->delimiter(',');
    app.add_option("--record-file", opt.record_file, "the same, from a file: NAME[,DEADBAND] a line, # comments")
        ->check(CLI::ExistingFile);
    app.add_option("--history-db-size", opt.history_db_mib, "MiB the lasting history may take (default 256)")
        ->check(CLI::Range(1, 1 << 20));
    app.add_option("--history-db-days", opt.history_db_days, "days the lasting history keeps (default 30)")
        ->check(CLI::Range(0.01, 36500.0));
    for (const auto &front_end : opt.front_ends)
        front_end->register_options(app);
    register_realtime_options(app, opt.realtime->options());
    plain_value_names(app);
    hide_what_this_system_refuses(app);
    app.footer("Commands on standard input while running: " + command_list(", ") + ".\n" +
               "A word with spaces goes in double quotes, taken as it stands (backslashes too): load \"" +
               (kWindows ? "C:\\PLC Test Folder\\copy.dll" : "/srv/plc test/copy.so") + "\".\n" +
               "Exit status: 0 clean stop, 1 startPLC failed or a listener's address that cannot be bound, 2 bad option, name or "
               "value, retain directory not writable or in use by another plc-host, 3 module unusable, 4 the final "
               "retain save did not land (still pending after --final-save-timeout, failed, or given up by a "
               "second stop signal)" +
               (kWindows ? "" : ", 5 a real-time setting refused (the process may not make it)") + ".\n" +
               kStopEvents + " and a closed output pipe stop in order, with the final retain save.");
}

std::chrono::milliseconds parse_final_save_timeout(const std::string &text)
{
    constexpr int64_t kLongest = 24LL * 3600 * 1000000000;
    const int64_t ns = parse_duration(text);
    if (ns < 0 || ns > kLongest)
        throw std::invalid_argument("--final-save-timeout " + text + " is out of range (0 to 24h)");
    return std::chrono::milliseconds(ns / 1000000);
}

std::vector<std::pair<std::string, double>> parse_record_items(const std::vector<std::string> &items,
                                                               const std::string &where)
{
    std::vector<std::pair<std::string, double>> out;
    for (const std::string &raw : items) {
        std::string item = raw;
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t\r") + 1);
        if (item.empty())
            continue;
        double number = 0;
        const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), number);
        if (error == std::errc() && end == item.data() + item.size()) {
            if (out.empty() || out.back().second != 0)
                throw std::invalid_argument(where + ": the deadband " + item + " follows no variable name");
            if (!(number > 0) || !std::isfinite(number))
                throw std::invalid_argument(where + ": the deadband " + item + " must be a number > 0");
            out.back().second = number;
            continue;
        }
        if (!std::isalpha(static_cast<unsigned char>(item[0])) && item[0] != '_' && item[0] != '#')
            throw std::invalid_argument(where + ": '" + item + "' is neither a variable name nor a deadband");
        out.emplace_back(item, 0);
    }
    return out;
}

std::vector<std::pair<std::string, double>> read_record_file(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw std::invalid_argument(path + ": cannot be read");
    std::vector<std::pair<std::string, double>> out;
    std::string line;
    for (int number = 1; std::getline(in, line) && number <= 100000; ++number) {
        line = line.substr(0, line.find('#'));
        std::vector<std::string> items;
        std::istringstream fields(line);
        for (std::string item; std::getline(fields, item, ',');)
            items.push_back(item);
        for (auto &entry : parse_record_items(items, path + ":" + std::to_string(number)))
            out.push_back(std::move(entry));
    }
    return out;
}

SessionConfig session_config(const Options &opt, Console &console, int argc, char **argv)
{
    SessionConfig config;
    config.alarms_path = opt.alarms;
    config.record = parse_record_items(opt.record, "--record");
    if (!opt.record_file.empty())
        for (auto &entry : read_record_file(opt.record_file))
            config.record.push_back(std::move(entry));
    config.history_db_bytes = uint64_t(opt.history_db_mib) << 20;
    config.history_db_days = opt.history_db_days;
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
        // A refusal ends the run with exit status 5 before anything starts.
        if (const std::optional<std::string> refusal = opt.realtime->prepare())
            throw HostError(ErrorKind::NotPermitted, *refusal);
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
