// SPDX-License-Identifier: Apache-2.0
// options.h - plc-host's command line and the front ends it asks for.
//
// A front end's options live in its own folder (frontend/front_end_kind.h;
// docs/architecture.md says how to add a front end). To add an option of
// the host itself:
//   1. add its field to Options below;
//   2. register it in register_options() (options.cpp), one add_option or
//      add_flag line;
//   3. if it changes how the program starts (real-time scheduling), set
//      SessionConfig::wrap_start in session_config() and report the
//      scheduling with Session::set_realtime_description.
// Options are checked in run() (plc_host.cpp) before anything starts.
#pragma once

#include "host/frontend/front_end.h"
#include "host/frontend/front_end_kind.h"
#include "host/os/realtime.h"
#include "host/session/session.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plc_host {

struct Options {
    std::string module;
    std::string vars;
    std::optional<std::string> id;
    std::string dir;
    bool cold = false;
    std::string run_for;
    std::string final_save_timeout = "30s";
    bool jsonl = false;
    bool trace_python = false;
    std::size_t history_mib = 16;
    std::string alarms;                   // --alarms FILE
    std::vector<std::string> record;      // --record NAME[,DEADBAND],...
    std::string record_file;              // --record-file FILE
    std::size_t history_db_mib = 256;
    double history_db_days = 30;
    // Every front end built (the table), each holding its own options.
    std::vector<std::unique_ptr<FrontEndKind>> front_ends = front_end_kinds();
    // --rt-priority, --lock-memory, --cpu, --rt-best-effort; prepared in
    // session_config, wrapped around the start.
    std::shared_ptr<RealtimeSettings> realtime = std::make_shared<RealtimeSettings>();
};

// --final-save-timeout as a duration: 0 to 24 h, else std::invalid_argument.
std::chrono::milliseconds parse_final_save_timeout(const std::string &text);

// Every option, the description and the footer on the app.
void register_options(CLI::App &app, Options &options);
// --record's items ("LEVEL", "500", "FLOW", ...: a number is the deadband
// of the name before it) and the lines of --record-file (the same items,
// '#' starts a comment), as names with deadbands; std::invalid_argument.
std::vector<std::pair<std::string, double>> parse_record_items(const std::vector<std::string> &items,
                                                               const std::string &where);
std::vector<std::pair<std::string, double>> read_record_file(const std::string &path);

// The session's configuration from the options; messages go to console.
SessionConfig session_config(const Options &options, Console &console, int argc, char **argv);
// The front ends the options ask for, in the table's order (the terminal
// first).
std::vector<std::unique_ptr<FrontEnd>> make_front_ends(const Options &options, HostContext &context);

} // namespace plc_host
