// SPDX-License-Identifier: Apache-2.0
// user_command.h - "plc-host user ...": the users of the web panel, edited
// on the command line without a module or a running host:
//     plc-host user add NAME ROLE [--no-password]   a new user (role viewer, operator or engineer)
//     plc-host user passwd NAME                      a new password
//     plc-host user remove NAME
//     plc-host user list
//     plc-host user token NAME                       a new API token, shown once
// The password is read from the terminal without echo (twice), or as one
// line from standard input when that is no terminal. The file is
// --http-users FILE, else http-users in --dir (else the working
// directory); each change is a line of the audit trail there.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace plc_host {

struct UserCommandOptions {
    CLI::App *command = nullptr;   // null: not in this build
    std::string users_file;
    std::string dir;
    std::string name, role;
    bool no_password = false;
};

// Adds the "user" subcommand where this build has users.
void register_user_command(CLI::App &app, UserCommandOptions &options);
// The exit status when the command line asked for "user ...", else nullopt.
// host_dir: the host's --dir, when given before the subcommand.
std::optional<int> run_user_command(const UserCommandOptions &options, const std::string &host_dir);

} // namespace plc_host
