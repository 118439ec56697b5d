// SPDX-License-Identifier: Apache-2.0
// session_engine.h - the program slot's engine in plc-host: the session,
// stopped and started again in place (Session::stop_program and
// start_program).
#pragma once

#include "host/program/final_save.h"
#include "host/program/program_slot.h"
#include "host/session/session.h"

#include <filesystem>
#include <thread>

namespace plc_host {

class SessionEngine final : public ProgramEngine {
public:
    // wait: how the final retain save of each stop is waited for (its stop
    // signals are not looked at here: the host's own loop takes them).
    SessionEngine(Session &session, FinalSaveWait wait) : session_(session), wait_(std::move(wait))
    {
        wait_.log_count = [this] { return session_.log_count(1); };
        wait_.log_text = [this](uint32_t index) -> std::optional<std::string> {
            const std::vector<LogEntry> entries = session_.log_since(1, index, 1);
            if (entries.empty() || !entries.front().held)
                return std::nullopt;
            return entries.front().text;
        };
        wait_.next_stop_signal = [](std::chrono::milliseconds timeout) -> std::optional<std::string> {
            std::this_thread::sleep_for(timeout);
            return std::nullopt;
        };
    }

    StopResult stop() override
    {
        stop_log_first_ = session_.log_count(1);
        const FinalSaveOutcome outcome = stop_and_await_final_save([this] { session_.stop_program(); }, wait_);
        switch (outcome) {
        case FinalSaveOutcome::Landed: return {};
        case FinalSaveOutcome::Failed: return {StopResult::SaveFailed, final_save_message(outcome, wait_.timeout)};
        default: return {StopResult::SavePending, final_save_message(outcome, wait_.timeout)};
        }
    }
    void start(const ProgramFiles &files, bool cold) override
    {
        Session::ProgramStart start;
        start.cold = cold;
        start.plc_id = identity_.plc_id;
        start.derived_id_values_size = identity_.derived_values_size;
        // The module in place is started again as it is; any other file is
        // loaded (with the variable list that comes with it).
        std::error_code ec;
        if (!std::filesystem::equivalent(files.module, session_.module_path(), ec)) {
            start.module_path = files.module;
            start.vars_path = files.variables;
        }
        session_.start_program(start);
    }
    bool pending_save_settled() override { return final_save_settled(wait_, stop_log_first_); }
    void use_identity(const RetainIdentity &identity) override { identity_ = identity; }
    bool wait_first_cycle(std::chrono::milliseconds limit) override { return session_.wait_first_cycle(limit); }
    std::string run_id() const override { return session_.run_id(); }
    std::string retain_text() const override { return std::string(retain_status_text(session_.retain_status())); }

private:
    Session &session_;
    FinalSaveWait wait_;
    RetainIdentity identity_;
    uint32_t stop_log_first_ = 0;   // the module's level-1 log count when the last stop began
};

} // namespace plc_host
