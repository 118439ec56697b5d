// SPDX-License-Identifier: Apache-2.0
// program_setup.cpp - the program slot of plc-host (program_setup.h).
#include "host/app/program_setup.h"
#include "host/os/utf8_path.h"

#include "host/program/module_check.h"
#include "host/session/status_text.h"

#include <filesystem>

namespace plc_host {

namespace {

namespace fs = std::filesystem;

std::string existing(const fs::path &path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec) ? utf8_string(fs::absolute(path)) : std::string();
}

} // namespace

ProgramSetup make_program_slot(const Options &opt, Session &session, Console &console,
                               std::chrono::milliseconds final_save_timeout)
{
    ProgramSetup setup;
    FinalSaveWait wait;
    wait.timeout = final_save_timeout;
    wait.note = [&console](const std::string &message) { console.error(message); };
    setup.engine = std::make_unique<SessionEngine>(session, std::move(wait));
    ProgramSlotConfig config;
    config.retain_dir = utf8_string(fs::absolute(opt.dir.empty() ? fs::current_path() : utf8_path(opt.dir)));
    config.plc_id = opt.id;
    config.check = [checker = own_executable_path(), dir = config.retain_dir, id = opt.id](const std::string &module) {
        return check_module_in_child(checker, module, dir, id);
    };
    config.audit = [&console, &session](const std::string &owner, const std::string &command,
                                        const std::string &outcome) {
        console.info("audit: " + owner + ": " + command + ": " + outcome);
        session.audit_program_command(owner, command, outcome);
    };
    ProgramFiles initial;
    initial.module = session.module_path();
    initial.variables = existing(utf8_path(opt.vars.empty() ? variable_list_path_for(initial.module) : opt.vars));
    setup.slot = std::make_unique<ProgramSlot>(*setup.engine, std::move(config), initial);
    // The panel and the statistics show the program's state.
    session.add_status_source("program", [slot = setup.slot.get()] {
        const ProgramInfo info = slot->info();
        return status_text({{"state", program_state_name(info.state)}, {"run", info.run_id}});
    });
    return setup;
}

} // namespace plc_host
