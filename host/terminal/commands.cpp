// SPDX-License-Identifier: Apache-2.0
// commands.cpp - the table of the terminal's stdin commands.
#include "host/terminal/commands.h"

#include "host/terminal/alarm_commands.h"
#include "host/terminal/program_commands.h"

#include <ctime>
#include <stdexcept>

namespace plc_host {

namespace {

// Maps a line typed on the terminal to a handler and runs it. run_command_line takes the first
// word, finds it in command_table and passes the stream on, so a handler reads just its own
// arguments. Handlers act on the session, view, lease, log or stop request in the CommandContext
// and report on the console. They signal wrong usage by throwing std::invalid_argument, which
// run_command_line turns into an error line. Changes and releases reach the session under this
// owner name.
const Owner kTerminal = "terminal";

// "NAME VALUE" (the value is the rest of the line) or "A=1 B=2 ...".
std::vector<std::pair<std::string, std::string>> assignments(std::istringstream &words, std::string_view usage)
{
    std::string first;
    words >> first;
    std::vector<std::pair<std::string, std::string>> pairs;
    // The first word decides the form. In "write NAME a=b" it has no '=', so the value is "a=b";
    // an empty line also comes this way and ends in the usage message.
    if (first.find('=') == std::string::npos) {
        std::string value;
        std::getline(words >> std::ws, value);
        if (first.empty() || value.empty())
            throw std::invalid_argument("usage: " + std::string(usage));
        pairs.emplace_back(first, value);
        return pairs;
    }
    // word must be cleared before each read: at the end of the line >> fails without touching the
    // string, and the old word would be processed forever.
    for (std::string word = first; !word.empty(); word.clear(), words >> word) {
        const std::size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == word.size())
            throw std::invalid_argument("'" + word + "' is not NAME=VALUE (usage: " + std::string(usage) + ")");
        // Splits at the first '=', so "A=B=C" gives the name A and the value "B=C". A value in
        // this form cannot contain spaces, as words are split on them.
        pairs.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    return pairs;
}

// Shared body of force and write. All pairs are parsed before any is applied, so one that
// parse_changes rejects by throwing leaves the others unapplied too.
void change(CommandContext &c, std::istringstream &words, ChangeKind kind)
{
    const bool force = kind == ChangeKind::Force;
    const auto pairs = assignments(words, force ? "force NAME VALUE | force NAME=VALUE..." :
                                                  "write NAME VALUE | write NAME=VALUE...");
    std::vector<Change> changes = c.session.parse_changes(pairs);
    std::string said;
    // Pairs changes[i] with pairs[i], which relies on parse_changes keeping the order and number
    // of its input. The text shows the value as typed.
    for (std::size_t i = 0; i < changes.size(); ++i)
        said += (i ? ", " : "") + changes[i].variable->name + " = " + pairs[i].second;
    // This loop and the one above read changes, so they must run before apply, which is given the
    // vector by std::move.
    for (const Change &change : changes)
        c.view.show(change.variable->index);
    c.session.apply(kind, std::move(changes), kTerminal);
    c.console.info((force ? "forcing " : "writing ") + said);
}

void force(CommandContext &c, std::istringstream &words) { change(c, words, ChangeKind::Force); }
void write(CommandContext &c, std::istringstream &words) { change(c, words, ChangeKind::Write); }

std::string held_by(const ForceRecord &record)
{
    return record.name + " (forced to " + record.value + " by " + record.owner + ")";
}

// A second word is refused rather than ignored, so "release A B" releases nothing instead of only
// A.
void release(CommandContext &c, std::istringstream &words)
{
    std::string name, extra;
    words >> name >> extra;
    if (name.empty() || !extra.empty())
        throw std::invalid_argument("usage: release NAME | release all");
    if (name == "all") {
        const auto released = c.session.release_all(kTerminal);
        if (released.empty())
            c.console.info("no force to release");
        for (const ForceRecord &record : released)
            c.console.info("released " + held_by(record));
        return;
    }
    const Variable &v = c.session.lookup(name);
    // An empty result means the variable had no force, which is reported as information and not as
    // an error.
    if (const auto released = c.session.release(v, kTerminal))
        c.console.info("released " + held_by(*released));
    else
        c.console.info(v.name + " is not forced");
}

void forces(CommandContext &c, std::istringstream &)
{
    const auto held = c.session.forces();
    if (held.empty())
        c.console.info("no forces");
    // since holds seconds with a fraction. The cast cuts off the fraction, and the remainder times
    // 1e9 gives the nanoseconds: 1000.25 becomes 1000 and 250000000.
    for (const ForceRecord &record : held)
        c.console.info("forced " + record.name + " = " + record.value + " by " + record.owner + " since " +
                       wall_clock_text(static_cast<int32_t>(record.since), static_cast<int32_t>((record.since - static_cast<int32_t>(record.since)) * 1e9)));
}

// The names form one word, separated by commas without spaces, since >> stops at the first blank.
void watch(CommandContext &c, std::istringstream &words)
{
    std::string names;
    words >> names;
    if (names.empty())
        throw std::invalid_argument("usage: watch NAME[,NAME...]");
    std::stringstream list(names);
    // Looks up all names before watching any, so a lookup that throws leaves the lease and the
    // view unchanged.
    std::vector<const Variable *> found;
    for (std::string name; std::getline(list, name, ',');)
        found.push_back(&c.session.lookup(name));
    for (const Variable *v : found) {
        c.lease.watch(*v);
        c.view.show(v->index);
        c.console.info("watching " + v->name);
    }
}

void log(CommandContext &c, std::istringstream &) { c.log.print_all(); }
void stats(CommandContext &c, std::istringstream &) { c.console.info(format_stats_line(c.session.stats())); }
void quit(CommandContext &c, std::istringstream &) { c.stop.request("quit"); }
void help(CommandContext &c, std::istringstream &) { c.console.info("commands: " + command_list(" | ")); }

} // namespace

// Built on the first call and shared afterwards. The order of the rows is the order in which help
// lists the commands, and an empty usage, as for "exit" and "help", keeps a command out of that
// list while it still runs.
const std::vector<Command> &command_table()
{
    static const std::vector<Command> table = {
        {"write", "write NAME VALUE | write NAME=VALUE...", write},
        {"force", "force NAME VALUE | force NAME=VALUE...", force},
        {"release", "release NAME | release all", release},
        {"forces", "forces", forces},
        {"watch", "watch NAME", watch},
        {"log", "log", log},
        {"stats", "stats", stats},
        {"program", "program", program_show},
        {"stop", "stop", program_stop},
        {"start", "start [cold]", program_start},
        {"restart", "restart [cold]", program_restart},
        {"load", "load MODULE [VARIABLES] [cold]", program_load},
        {"rollback", "rollback", program_rollback},
        {"alarms", "alarms", alarms_show},
        {"ack", "ack NAME | ack all", alarm_ack},
        {"shelve", "shelve NAME DURATION REASON", alarm_shelve},
        {"unshelve", "unshelve NAME", alarm_unshelve},
        {"quit", "quit", quit},
        {"exit", "", quit},
        {"help", "", help},
    };
    return table;
}

// The separator is put in front of every entry but the first, so none is left at either end.
std::string command_list(std::string_view separator)
{
    std::string list;
    for (const Command &command : command_table())
        if (!command.usage.empty())
            list += (list.empty() ? "" : std::string(separator)) + std::string(command.usage);
    return list;
}

void run_command_line(CommandContext &context, std::string line)
{
    // std::getline leaves the '\r' of a CRLF line ending in place; it is dropped so that it cannot
    // end up in the line's last argument.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name.empty())
        return;
    // Only std::invalid_argument is reported here, including the one for an unknown command. Any
    // other exception leaves this function and is the caller's to handle.
    try {
        for (const Command &command : command_table())
            if (command.name == name) {
                // The stream already stands behind the command name, so the handler starts at its
                // first argument. Names are compared exactly, so "Force" is unknown.
                command.run(context, words);
                return;
            }
        throw std::invalid_argument("unknown command '" + name + "' (commands: " + command_list(", ") + ")");
    } catch (const std::invalid_argument &e) {
        context.console.error(e.what());
    }
}

} // namespace plc_host
