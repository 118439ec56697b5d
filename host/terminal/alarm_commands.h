// SPDX-License-Identifier: Apache-2.0
// alarm_commands.h - the terminal's alarm commands: alarms, ack NAME|all,
// shelve NAME DURATION REASON..., unshelve NAME (listed in commands.cpp's
// table).
#pragma once

#include "host/terminal/commands.h"

#include <sstream>

namespace plc_host {

void alarms_show(CommandContext &context, std::istringstream &words);
void alarm_ack(CommandContext &context, std::istringstream &words);
void alarm_shelve(CommandContext &context, std::istringstream &words);
void alarm_unshelve(CommandContext &context, std::istringstream &words);

} // namespace plc_host
