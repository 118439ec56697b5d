// SPDX-License-Identifier: Apache-2.0
// terminal.h - the terminal front end: the values as a table or as JSON
// lines on stdout, the module's log as it arrives (--log) and the commands
// on standard input (commands.h). It shows only the variables asked for on
// its own command line and input (terminal_view.h).
//
// Values come through a session subscription, printed on a thread of the
// terminal, so a slow stdout never slows the debug reader. The queue is deep
// enough that a terminal that keeps up at all misses nothing.
#pragma once

#include "host/frontend/front_end.h"
#include "host/terminal/log_follower.h"
#include "host/terminal/terminal_view.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace plc_host {

struct TerminalOptions {
    bool follow_log = false;              // --log
    std::vector<std::string> watch;       // --watch NAME,...
    std::vector<std::string> force;       // --force NAME=VALUE, repeatable
};

class Terminal final : public FrontEnd {
public:
    static constexpr std::size_t kQueueDepth = 4096;
    // Checks --watch and --force and applies them from the first cycle;
    // throws std::invalid_argument for a bad name or value.
    Terminal(HostContext &context, TerminalOptions options);
    ~Terminal() override;
    void start() override;
    void stop() override;
    void after_stop() override;

private:
    void print_values();
    void print(const ValueSnapshot &snapshot);
    void choose_columns(const ValueSnapshot &snapshot);
    void print_json(const ValueSnapshot &snapshot);
    void print_table_row(const ValueSnapshot &snapshot);
    void read_commands();
    void follow_log();
    void select_start_variables(const TerminalOptions &options);

    HostContext &context_;
    TerminalView view_;
    std::unique_ptr<WatchLease> lease_;   // what the terminal itself watches
    const bool follow_log_;
    LogFollower log_;
    std::shared_ptr<Subscription> values_;
    std::atomic<bool> quit_commands_{false};
    std::atomic<bool> quit_follower_{false};
    std::thread printer_, follower_, commands_;

    // Printer thread only.
    uint64_t shown_layout_ = 0;
    uint64_t shown_view_ = 0;
    std::vector<std::size_t> columns_; // entries of the buffer it shows
    bool header_due_ = true;
    std::vector<std::string> last_row_;
};

} // namespace plc_host
