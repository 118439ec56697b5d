// SPDX-License-Identifier: Apache-2.0
// user_command_none.cpp - builds without the web panel have no users.
#include "host/app/user_command.h"

namespace plc_host {

void register_user_command(CLI::App &, UserCommandOptions &) {}
std::optional<int> run_user_command(const UserCommandOptions &, const std::string &) { return std::nullopt; }

} // namespace plc_host
