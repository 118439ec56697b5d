// commands.cpp - the table of the terminal's stdin commands.
#include "host/terminal/commands.h"

#include "host/terminal/program_commands.h"

#include <stdexcept>

namespace plc_host {

namespace {

void force(CommandContext &c, std::istringstream &words)
{
    std::string name;
    words >> name;
    std::string value;
    std::getline(words >> std::ws, value);
    if (name.empty() || value.empty())
        throw std::invalid_argument("usage: force NAME VALUE");
    const Variable &v = c.session.lookup(name);
    c.session.force(v, c.session.parse_value(v, value));
    c.view.show(v.index);
    c.console.info("forcing " + v.name + " = " + value);
}

void release(CommandContext &c, std::istringstream &)
{
    c.session.release_all();
    c.console.info("all forces released");
}

void watch(CommandContext &c, std::istringstream &words)
{
    std::string names;
    words >> names;
    if (names.empty())
        throw std::invalid_argument("usage: watch NAME[,NAME...]");
    std::stringstream list(names);
    std::vector<const Variable *> found;
    for (std::string name; std::getline(list, name, ',');)
        found.push_back(&c.session.lookup(name));
    for (const Variable *v : found) {
        c.session.watch(*v);
        c.view.show(v->index);
        c.console.info("watching " + v->name);
    }
}

void log(CommandContext &c, std::istringstream &) { c.log.print_all(); }
void stats(CommandContext &c, std::istringstream &) { c.console.info(format_stats_line(c.session.stats())); }
void quit(CommandContext &c, std::istringstream &) { c.stop.request("quit"); }
void help(CommandContext &c, std::istringstream &) { c.console.info("commands: " + command_list(" | ")); }

} // namespace

const std::vector<Command> &command_table()
{
    static const std::vector<Command> table = {
        {"force", "force NAME VALUE", force},
        {"release", "release", release},
        {"watch", "watch NAME", watch},
        {"log", "log", log},
        {"stats", "stats", stats},
        {"program", "program", program_show},
        {"stop", "stop", program_stop},
        {"start", "start [cold]", program_start},
        {"restart", "restart [cold]", program_restart},
        {"load", "load MODULE [VARIABLES] [cold]", program_load},
        {"rollback", "rollback", program_rollback},
        {"quit", "quit", quit},
        {"exit", "", quit},
        {"help", "", help},
    };
    return table;
}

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
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name.empty())
        return;
    try {
        for (const Command &command : command_table())
            if (command.name == name) {
                command.run(context, words);
                return;
            }
        throw std::invalid_argument("unknown command '" + name + "' (commands: " + command_list(", ") + ")");
    } catch (const std::invalid_argument &e) {
        context.console.error(e.what());
    }
}

} // namespace plc_host
