// SPDX-License-Identifier: Apache-2.0
// front_end.h - what plc-host serves over a running session.
//
// A front end (the terminal, the web panel, the Modbus server) is
// made from the options and the HostContext before the session starts, so
// it can refuse bad input (HostError, BadInput) while nothing runs yet
// and subscribe in time for the first buffer. run() in plc_host.cpp then
// calls, in this order: start() once the session runs;
// stop() before the session stops (stop taking requests); after_stop()
// once it has stopped (join what still followed it, final output). Each
// front end works on threads of its own and may ask for the end of the run
// through HostContext::stop.
#pragma once

#include "host/frontend/console.h"
#include "host/program/program_slot.h"
#include "host/session/session.h"

namespace plc_host {

struct HostContext {
    Session &session;
    Console &console;
    StopRequest &stop;
    // The program slot (stop, start, load, rollback); null in a host that
    // runs one program from start to exit.
    ProgramSlot *program = nullptr;
};

// The program's events (stopped, started, a new build: program_slot.h) for
// a front end, as long as the handle is held; nullptr in a host without a
// program slot, where the program runs from start to exit.
inline ProgramListening listen_to_program(HostContext &context, ProgramListener listener)
{
    return context.program ? context.program->listen(std::move(listener)) : nullptr;
}

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void after_stop() {}
};

} // namespace plc_host
