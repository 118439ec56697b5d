// SPDX-License-Identifier: Apache-2.0
// program_commands.cpp - the terminal's program commands (program_commands.h).
// Each prints the slot's answer: "program: ..." when done, an error line
// with the reason when refused.
#include "host/terminal/program_commands.h"

#include "host/program/program_slot.h"
#include "host/os/local_time.h"

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace plc_host {

namespace {

// Carries the terminal's program commands to the ProgramSlot in the context. Handlers that take
// words check them first, then get the slot through slot_of and pass its answer to say. Wrong
// usage and a host without a slot leave as std::invalid_argument, while a refusal by the slot
// comes back as a SlotAnswer and is printed as an error.
const std::string kTerminal = "terminal";

ProgramSlot &slot_of(CommandContext &c)
{
    if (!c.program)
        throw std::invalid_argument("this host runs one program from start to exit");
    return *c.program;
}

// The rest of the line as words: blanks part them, except inside double
// quotes, where every character stands for itself (a Windows path keeps its
// backslashes); a quote left open is refused.
std::vector<std::string> quoted_words(std::istringstream &words, std::string_view usage)
{
    std::vector<std::string> list;
    std::string rest;
    std::getline(words, rest);
    std::string word;
    bool in_word = false, quoted = false;
    for (const char c : rest) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word)
                list.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quoted)
        throw std::invalid_argument("a double quote is not closed; usage: " + std::string(usage));
    if (in_word)
        list.push_back(word);
    return list;
}

// An optional trailing "cold" and nothing else.
bool cold_word(std::istringstream &words, std::string_view usage)
{
    // extra catches a second word: "start cold now" is refused for it, "start warm" for the first.
    std::string word, extra;
    words >> word >> extra;
    if (!extra.empty() || (!word.empty() && word != "cold"))
        throw std::invalid_argument("usage: " + std::string(usage));
    return word == "cold";
}

void say(CommandContext &c, const SlotAnswer &answer)
{
    if (answer.ok())
        c.console.info("program: " + answer.message);
    else
        c.console.error("program: " + answer.message);
}

} // namespace

void program_show(CommandContext &c, std::istringstream &words)
{
    std::string word;
    if (words >> word) {
        // "program reset [cold]": back to the installed program.
        if (word != "reset")
            throw std::invalid_argument("usage: program | program reset [cold]");
        say(c, slot_of(c).reset(cold_word(words, "program reset [cold]"), kTerminal));
        return;
    }
    const ProgramInfo info = slot_of(c).info();
    std::string line = "program: " + std::string(program_state_name(info.state)) + ", " + info.files.module;
    if (!info.sha256.empty())
        line += " (sha256 " + info.sha256.substr(0, 16) + "..., " + std::to_string(info.size) + " bytes)";
    if (info.entry)
        line += ", stored as programs/" + std::to_string(*info.entry);
    if (info.started_at > 0)
        line += ", run " + info.run_id + " since " + local_time_text(info.started_at, "%Y-%m-%d %H:%M:%S");
    if (!info.retain.empty())
        line += ", retain: " + info.retain;
    line += info.can_roll_back ? ", rollback possible" : "";
    c.console.info(line);
    if (!info.last_error.empty())
        c.console.info("program: last error: " + info.last_error);
}

void program_stop(CommandContext &c, std::istringstream &words)
{
    std::string extra;
    if (words >> extra)
        throw std::invalid_argument("usage: stop");
    say(c, slot_of(c).stop(kTerminal));
}

void program_start(CommandContext &c, std::istringstream &words)
{
    const bool cold = cold_word(words, "start [cold]");
    say(c, slot_of(c).start(cold, kTerminal));
}

void program_restart(CommandContext &c, std::istringstream &words)
{
    const bool cold = cold_word(words, "restart [cold]");
    say(c, slot_of(c).restart(cold, kTerminal));
}

void program_load(CommandContext &c, std::istringstream &words)
{
    std::vector<std::string> args = quoted_words(words, "load MODULE [VARIABLES] [cold]");
    const bool cold = !args.empty() && args.back() == "cold";
    if (cold)
        args.pop_back();
    if (args.empty() || args.size() > 2)
        throw std::invalid_argument("usage: load MODULE [VARIABLES] [cold]");
    ProgramSlot &slot = slot_of(c);
    c.console.info("program: checking " + args[0]);
    say(c, slot.load_files({args[0], args.size() > 1 ? args[1] : "", ""}, cold, kTerminal));
}

void program_rollback(CommandContext &c, std::istringstream &words)
{
    std::string extra;
    if (words >> extra)
        throw std::invalid_argument("usage: rollback");
    say(c, slot_of(c).rollback(kTerminal));
}

} // namespace plc_host
