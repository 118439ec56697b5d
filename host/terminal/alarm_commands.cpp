// SPDX-License-Identifier: Apache-2.0
// alarm_commands.cpp - listing, acknowledging and shelving alarms on the
// terminal (owner "terminal", each action an audit line).
#include "host/terminal/alarm_commands.h"

#include "host/session/alarm_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace plc_host {
namespace {

// Carries out the terminal's alarm commands on the session and prints the outcome on the console.
// Each command takes its arguments from the rest of the input line, and wrong usage or a session
// without alarms is thrown as std::invalid_argument, which run_command_line prints. Listing reads
// the alarm engine directly, while acknowledging, shelving and unshelving go through the session
// with this owner name attached.
const Owner kTerminal = "terminal";

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Splits the time into whole seconds and nanoseconds: 1000.25 becomes 1000 and 250000000.
std::string clock_text(double unix_seconds)
{
    const double whole = std::floor(unix_seconds);
    return wall_clock_text(static_cast<int32_t>(whole), static_cast<int32_t>((unix_seconds - whole) * 1e9));
}

// Ten significant digits are enough to print any DINT in full, and %g drops trailing zeros, so
// 21.50 shows as "21.5".
std::string number_text(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// Also called for its check alone, with the result ignored, so that a command stops before it asks
// the session for a change.
AlarmEngine &engine(CommandContext &c)
{
    if (!c.session.alarms())
        throw std::invalid_argument("no alarms are defined (plc-host --alarms FILE)");
    return *c.session.alarms();
}

} // namespace

// One line per alarm: not normal ones first, by priority.
void alarms_show(CommandContext &c, std::istringstream &)
{
    std::vector<AlarmStatus> list = engine(c).statuses(now_seconds());
    std::stable_sort(list.begin(), list.end(), [](const AlarmStatus &a, const AlarmStatus &b) {
        const bool a_quiet = a.state == AlarmState::Normal, b_quiet = b.state == AlarmState::Normal;
        // If just one of the two is normal, a goes first exactly when b is the normal one.
        // Otherwise the lower priority value goes first, and the stable sort leaves ties in the
        // engine's order.
        return a_quiet != b_quiet ? b_quiet : a.priority < b.priority;
    });
    for (const AlarmStatus &a : list) {
        std::string line = "alarm " + a.name + " " + std::string(priority_name(a.priority)) + " " +
                           std::string(state_name(a.state)) + " " + a.variable + "=" +
                           (a.value ? number_text(*a.value) : std::string("?")) + " \"" + a.message + "\"";
        // A last_change of 0 stands for no change yet, so no time is printed.
        if (a.last_change > 0)
            line += " since " + clock_text(a.last_change);
        if (a.state == AlarmState::Shelved)
            line += " (shelved by " + a.shelved_by + " until " + clock_text(a.shelved_until) + ": " + a.shelve_reason +
                    ")";
        c.console.info(line);
    }
    if (list.empty())
        c.console.info("no alarms are defined");
}

void alarm_ack(CommandContext &c, std::istringstream &words)
{
    std::string name, extra;
    words >> name >> extra;
    if (name.empty() || !extra.empty())
        throw std::invalid_argument("usage: ack NAME | ack all");
    engine(c);
    // nullopt asks for every alarm. The word "all" is matched in lower case only; any other
    // spelling is passed on as an alarm name.
    const auto done = c.session.acknowledge_alarms(name == "all" ? std::nullopt : std::optional<std::string>(name),
                                                   kTerminal);
    if (done.empty())
        c.console.info(name == "all" ? "no alarm waits for an acknowledgement"
                                     : "alarm " + name + " waits for no acknowledgement");
    for (const std::string &n : done)
        c.console.info("acknowledged " + n);
}

void alarm_shelve(CommandContext &c, std::istringstream &words)
{
    std::string name, duration, reason;
    words >> name >> duration;
    // The reason is the rest of the line, spaces included, with the blanks before it skipped. If
    // an earlier word is missing it stays empty, and the usage message follows.
    std::getline(words >> std::ws, reason);
    if (name.empty() || duration.empty() || reason.empty())
        throw std::invalid_argument("usage: shelve NAME DURATION REASON (e.g. shelve LEVEL_HIGH 2h sensor replaced)");
    engine(c);
    // parse_duration returns nanoseconds: "2h" is 7200000000000, or 7200 seconds. A bad duration
    // throws here, before anything is shelved.
    const double seconds = static_cast<double>(parse_duration(duration)) / 1e9;
    c.session.shelve_alarm(name, reason, seconds, kTerminal);
    // The end time shown is worked out from the clock after the session call, not read back from
    // the session.
    c.console.info("shelved " + name + " until " + clock_text(now_seconds() + seconds));
}

void alarm_unshelve(CommandContext &c, std::istringstream &words)
{
    std::string name, extra;
    words >> name >> extra;
    if (name.empty() || !extra.empty())
        throw std::invalid_argument("usage: unshelve NAME");
    engine(c);
    c.session.unshelve_alarm(name, kTerminal);
    c.console.info("unshelved " + name);
}

} // namespace plc_host
