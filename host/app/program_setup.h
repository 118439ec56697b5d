// SPDX-License-Identifier: Apache-2.0
// program_setup.h - plc-host's program slot, made from the options: which
// program runs (the recorded one or the installed one, each checked in a
// child first), the session as its engine, the checking child (plc-host
// itself), the audit lines on the console. Front ends add their swap
// checks when they are made.
#pragma once

#include "host/app/options.h"
#include "host/program/program_record.h"
#include "host/program/program_slot.h"
#include "host/program/session_engine.h"

#include <chrono>
#include <memory>
#include <optional>

namespace plc_host {

// The program a start runs.
struct ChosenProgram {
    ProgramFiles installed;               // the command line's (or the default) module and list
    ProgramFiles run;                     // what runs: the installed files or a store entry's
    std::optional<ProgramRecord> record;  // the record resumed (none: no record, or not usable)
    // A swap that did not finish: the entry whose retain files go back
    // into the retain directory before the start (finish_recovery).
    std::optional<unsigned> restore_retain_from;
    // The identifier the program runs with: the user's --id, or one derived
    // from its retained layout.
    RetainIdentity identity;
};

// Reads the slot's record and checks the program it names (its entry's
// files, the module's SHA-256 against the record, then the checking
// child, then its variable list); a record that cannot be used leaves the
// installed program, with a line saying why. The installed program is
// checked the same way when it runs. Nothing is written. Throws HostError:
// ModuleUnusable for a module the child refuses, BadInput for a variable
// list that does not fit it.
ChosenProgram choose_program(const Options &options, Console &console);

// Once the retain directory is the host's: a swap that did not finish is
// undone (the old program's retain files back, the record rewritten), the
// store tidied. Throws HostError (Storage) when the retain files cannot be
// put back.
void finish_recovery(ChosenProgram &chosen, ProgramSlot &slot, const Options &options, Console &console);

struct ProgramSetup {
    std::unique_ptr<SessionEngine> engine;
    std::unique_ptr<ProgramSlot> slot;
};

// After the session is made, before the front ends. final_save_timeout:
// how long each stop waits for its final retain save (--final-save-timeout).
ProgramSetup make_program_slot(const Options &options, const ChosenProgram &chosen, Session &session,
                               Console &console, std::chrono::milliseconds final_save_timeout);

} // namespace plc_host
