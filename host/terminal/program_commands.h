// SPDX-License-Identifier: Apache-2.0
// program_commands.h - the terminal's program commands over the program
// slot: program, stop, start [cold], restart [cold], load MODULE
// [VARIABLES] [cold], rollback (listed in commands.cpp's table).
#pragma once

#include "host/terminal/commands.h"

#include <sstream>

namespace plc_host {

void program_show(CommandContext &context, std::istringstream &words);
void program_stop(CommandContext &context, std::istringstream &words);
void program_start(CommandContext &context, std::istringstream &words);
void program_restart(CommandContext &context, std::istringstream &words);
void program_load(CommandContext &context, std::istringstream &words);
void program_rollback(CommandContext &context, std::istringstream &words);

} // namespace plc_host
