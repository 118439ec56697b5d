// session_engine.h - the program slot's engine in plc-host: the session,
// stopped and started again in place (Session::stop_program and
// start_program).
#pragma once

#include "host/core/program_slot.h"
#include "host/core/session.h"

#include <filesystem>

namespace plc_host {

class SessionEngine final : public ProgramEngine {
public:
    explicit SessionEngine(Session &session) : session_(session) {}

    void stop() override { session_.stop_program(); }
    void start(const ProgramFiles &files, bool cold) override
    {
        Session::ProgramStart start;
        start.cold = cold;
        // The module in place is started again as it is; any other file is
        // loaded (with the variable list that comes with it).
        std::error_code ec;
        if (!std::filesystem::equivalent(files.module, session_.module_path(), ec)) {
            start.module_path = files.module;
            start.vars_path = files.variables;
        }
        session_.start_program(start);
    }
    bool wait_first_cycle(std::chrono::milliseconds limit) override { return session_.wait_first_cycle(limit); }
    std::string run_id() const override { return session_.run_id(); }
    std::string retain_text() const override { return std::string(retain_status_text(session_.retain_status())); }

private:
    Session &session_;
};

} // namespace plc_host
