// SPDX-License-Identifier: Apache-2.0
// terminal.cpp - table, JSON lines, log follower and stdin commands.
#include "host/terminal/terminal.h"

#include "host/terminal/commands.h"
#include "host/terminal/standard_input.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace plc_host {

namespace {

// Runs the terminal on up to three threads: one prints value snapshots from a session
// subscription, one runs command lines, and an optional one prints the log. The constructor checks
// and applies the start variables before start() creates any thread. The command context and the
// printer share view_, whose version tells the printer to choose its columns anew. Shutdown takes
// two steps: stop() ends the command input, then after_stop() joins the printer, which returns
// only once the subscription is stopped, and the log follower.
std::size_t column_width(const Variable *v) { return std::max<std::size_t>(v->name.size() + 1, 8); }

std::string pad(const std::string &text, std::size_t width)
{
    // Text that is too wide is kept whole rather than cut, so a long value shifts its row instead
    // of losing digits.
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

} // namespace

Terminal::Terminal(HostContext &context, TerminalOptions options)
    : context_(context), lease_(context.session.open_lease("terminal")), follow_log_(options.follow_log), log_(context.session, context.console),
      values_(context.session.subscribe(kQueueDepth))
{
    select_start_variables(options);
}

// Every name and value is checked before any of them is applied.
void Terminal::select_start_variables(const TerminalOptions &options)
{
    Session &session = context_.session;
    std::vector<const Variable *> watch;
    for (const auto &name : options.watch)
        if (!name.empty())
            watch.push_back(&session.lookup(name));
    std::vector<std::pair<std::string, std::string>> force;
    for (const auto &assignment : options.force) {
        // Only the first '=' splits, so "S=a=b" gives the name S and the value "a=b".
        const auto eq = assignment.find('=');
        if (eq == std::string::npos || eq == 0)
            throw std::invalid_argument("--force expects NAME=VALUE, got '" + assignment + "'");
        force.emplace_back(assignment.substr(0, eq), assignment.substr(eq + 1));
    }
    std::vector<Change> forces = session.parse_changes(force);
    for (const Variable *v : watch) {
        lease_->watch(*v);
        view_.show(v->index);
    }
    // Must come before apply, which is handed the vector by move.
    for (const Change &change : forces)
        view_.show(change.variable->index);
    session.apply(ChangeKind::Force, std::move(forces), "terminal");
}

Terminal::~Terminal()
{
    // Both steps test joinable(), so repeating them after a normal shutdown does nothing;
    // destroying a thread that is still joinable would terminate the program.
    stop();
    after_stop();
}

void Terminal::start()
{
    printer_ = std::thread([this] { print_values(); });
    if (follow_log_)
        follower_ = std::thread([this] { follow_log(); });
    commands_ = std::thread([this] { read_commands(); });
}

void Terminal::stop()
{
    // The command thread sees the flag after its current read, which waits up to 100 ms, or after
    // the command it is running.
    quit_commands_.store(true);
    if (commands_.joinable())
        commands_.join();
}

void Terminal::after_stop()
{
    if (printer_.joinable())
        printer_.join(); // ends once the stopped subscription is drained
    quit_follower_.store(true);
    if (follower_.joinable()) {
        follower_.join();
        // Picks up lines logged after the follower's last pass.
        log_.print_new();
    }
}

void Terminal::print_values()
{
    for (;;) {
        if (const SnapshotPtr snapshot = values_->next(std::chrono::milliseconds(200)))
            print(*snapshot);
        else if (values_->stopped())
            return;
    }
}

void Terminal::print(const ValueSnapshot &snapshot)
{
    // Read before the columns are chosen: a variable added in between raises the version again, so
    // the next snapshot chooses once more. Read afterwards, the addition could be missed.
    const uint64_t view_version = view_.version();
    if (snapshot.layout_version != shown_layout_ || view_version != shown_view_) {
        shown_layout_ = snapshot.layout_version;
        shown_view_ = view_version;
        choose_columns(snapshot);
        header_due_ = true;
        // An empty last row differs from any row with columns, so a row follows the new header
        // even if no value changed.
        last_row_.clear();
    }
    if (context_.console.jsonl())
        print_json(snapshot);
    else
        print_table_row(snapshot);
}

// The buffer's entries that the terminal shows, in the buffer's order.
void Terminal::choose_columns(const ValueSnapshot &snapshot)
{
    // The entries are positions in this snapshot's layout and hold only while its layout_version
    // stays the same.
    columns_.clear();
    for (std::size_t i = 0; i < snapshot.layout.size(); ++i)
        if (view_.shows(snapshot.layout[i]->index))
            columns_.push_back(i);
}

void Terminal::print_json(const ValueSnapshot &snapshot)
{
    nlohmann::json line;
    line["tick"] = snapshot.tick;
    line["host_time"] = snapshot.host_time;
    nlohmann::json fields = nlohmann::json::object();
    for (const std::size_t i : columns_) {
        const Value &value = snapshot.values[i];
        const std::string &name = snapshot.layout[i]->name;
        if (const bool *b = std::get_if<bool>(&value))
            fields[name] = *b;
        else if (const int64_t *n = std::get_if<int64_t>(&value))
            fields[name] = *n;
        else if (const double *d = std::get_if<double>(&value))
            fields[name] = *d;
        else
            fields[name] = format_value(value);
    }
    line["values"] = std::move(fields);
    context_.console.data(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A row whenever a watched value changed; a header after every change of
// the watch set or the forces (forced columns are marked '*').
void Terminal::print_table_row(const ValueSnapshot &snapshot)
{
    std::vector<std::string> row;
    for (const std::size_t i : columns_)
        row.push_back(format_value(snapshot.values[i]));
    // With no columns the method returns before the header, so header_due_ stays set until there
    // is something to show.
    if (columns_.empty() || row == last_row_)
        return;
    if (header_due_) {
        std::string header = pad("tick", 10);
        for (const std::size_t i : columns_) {
            const Variable *v = snapshot.layout[i];
            // column_width counts one character more than the name, which leaves room for the '*':
            // a 10-character name gets 11, a 3-character one the minimum of 8.
            header += "  " + pad(v->name + (snapshot.forced[i] ? "*" : ""), column_width(v));
        }
        context_.console.data(header);
        header_due_ = false;
    }
    std::string line = pad(std::to_string(snapshot.tick), 10);
    for (std::size_t column = 0; column < row.size(); ++column)
        line += "  " + pad(row[column], column_width(snapshot.layout[columns_[column]]));
    context_.console.data(line);
    last_row_ = std::move(row);
}

void Terminal::follow_log()
{
    while (!quit_follower_.load()) {
        log_.print_new();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Lines from standard input; at its end the run goes on until a signal or
// --for ends it.
void Terminal::read_commands()
{
    CommandContext commands{context_.session, context_.console, context_.stop, log_, view_, *lease_,
                            context_.program};
    std::string pending;
    char chunk[512];
    while (!quit_commands_.load()) {
        const long got = read_standard_input(chunk, sizeof chunk, std::chrono::milliseconds(100));
        if (got < 0)
            continue;
        if (got == 0)
            return;
        pending.append(chunk, static_cast<std::size_t>(got));
        // One read may bring part of a line or several lines. After "sta" and then "rt\nst",
        // "start" is run and "st" waits in pending for the rest.
        for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
            run_command_line(commands, pending.substr(0, newline));
            pending.erase(0, newline + 1);
        }
    }
}

} // namespace plc_host
