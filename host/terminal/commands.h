// SPDX-License-Identifier: Apache-2.0
// commands.h - the terminal's commands on standard input.
//
// One table lists every command; the help text, the message for an unknown
// command and the CLI footer are all made from it, so a command is added in
// one place (commands.cpp).
#pragma once

#include "host/frontend/console.h"
#include "host/session/session.h"
#include "host/terminal/log_follower.h"
#include "host/terminal/terminal_view.h"

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host {

class ProgramSlot;

struct CommandContext {
    Session &session;
    Console &console;
    StopRequest &stop;
    LogFollower &log;
    TerminalView &view;
    WatchLease &lease;            // the terminal's own watches
    ProgramSlot *program = nullptr;   // the program commands' slot, if any
};

struct Command {
    std::string_view name;
    std::string_view usage;     // as listed; empty: not listed (help, aliases)
    // Gets the words after the name; throws std::invalid_argument with the
    // message for the user.
    void (*run)(CommandContext &context, std::istringstream &words);
};

const std::vector<Command> &command_table();
// The listed usages joined: "force NAME VALUE, release, ..." with ", ".
std::string command_list(std::string_view separator);
// One input line: runs its command, or reports the error on the console.
void run_command_line(CommandContext &context, std::string line);

} // namespace plc_host
