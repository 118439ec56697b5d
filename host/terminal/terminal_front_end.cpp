// SPDX-License-Identifier: Apache-2.0
// terminal_front_end.cpp - the terminal as one of plc-host's front ends
// (frontend/front_end_kind.h): its options (--watch, --force, --log) and
// its factory. The terminal is always made.
#include "host/frontend/front_end_kind.h"
#include "host/terminal/terminal.h"

#include <CLI/CLI.hpp>

namespace plc_host::terminal {

namespace {

class TerminalKind final : public FrontEndKind {
public:
    void register_options(CLI::App &app) override
    {
        app.add_option("--watch", options_.watch, "variables to watch, by name or index, comma-separated")
            ->delimiter(',');
        app.add_option("--force", options_.force, "force a variable at start: NAME=VALUE (repeatable)")
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        app.add_flag("--log", options_.follow_log, "print the module's log messages as they arrive");
    }
    std::unique_ptr<FrontEnd> make(HostContext &context) override
    {
        return std::make_unique<Terminal>(context, options_);
    }

private:
    TerminalOptions options_;
};

} // namespace

std::unique_ptr<FrontEndKind> front_end_kind() { return std::make_unique<TerminalKind>(); }

} // namespace plc_host::terminal
