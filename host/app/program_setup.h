// SPDX-License-Identifier: Apache-2.0
// program_setup.h - plc-host's program slot, made from the options: the
// session as its engine, the checking child (plc-host itself), the audit
// lines on the console. Front ends add their swap checks when they are made.
#pragma once

#include "host/app/options.h"
#include "host/program/program_slot.h"
#include "host/program/session_engine.h"

#include <chrono>
#include <memory>

namespace plc_host {

struct ProgramSetup {
    std::unique_ptr<SessionEngine> engine;
    std::unique_ptr<ProgramSlot> slot;
};

// After the session is made, before the front ends. final_save_timeout:
// how long each stop waits for its final retain save (--final-save-timeout).
ProgramSetup make_program_slot(const Options &options, Session &session, Console &console,
                               std::chrono::milliseconds final_save_timeout);

} // namespace plc_host
