// SPDX-License-Identifier: Apache-2.0
// program_setup.cpp - the program slot of plc-host (program_setup.h).
#include "host/program_setup.h"
#include "host/os/utf8_path.h"

#include "host/core/module_check.h"
#if PLC_HOST_MODBUS_SERVER
#include "host/modbus/map.h"
#endif

#include <filesystem>

namespace plc_host {

namespace {

namespace fs = std::filesystem;

std::string existing(const fs::path &path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec) ? utf8_string(fs::absolute(path)) : std::string();
}

#if PLC_HOST_MODBUS_SERVER
// The server keeps the map it started with, resolved against the list it
// started with. A new build fits when the map (the one given with it, else
// the one served) reads against the new list and every entry lands on the
// same variable index and type as in the map served; anything else would
// serve other cells than the map says.
std::string map_misfit(const std::string &served_path, const Session &session, const std::string &map_path,
                       const VariableList &variables)
{
    using namespace modbus;
    try {
        const ModbusMap fresh = ModbusMap::load(map_path, variables);
        const ModbusMap served = ModbusMap::load(served_path, session.variables());
        const auto &a = fresh.entries();
        const auto &b = served.entries();
        bool same = a.size() == b.size();
        for (std::size_t i = 0; same && i < a.size(); ++i)
            same = a[i].table == b[i].table && a[i].address == b[i].address && a[i].count == b[i].count &&
                   a[i].access == b[i].access && a[i].variable->index == b[i].variable->index &&
                   a[i].variable->kind == b[i].variable->kind;
        if (!same)
            return "it no longer maps the same variables as the map served (the Modbus server keeps its map "
                   "until plc-host restarts)";
        return "";
    } catch (const std::exception &e) {
        return e.what();
    }
}
#endif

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
#if PLC_HOST_MODBUS_SERVER
    if (opt.modbus.listen) {
        const fs::path beside = utf8_path(variable_list_path_for(initial.module)).parent_path() / "plc_module_modbus.csv";
        initial.modbus_map = existing(opt.modbus.map_path.empty() ? beside : utf8_path(opt.modbus.map_path));
        config.map_misfit = [served = initial.modbus_map, &session](const std::string &map_path,
                                                                    const VariableList &variables) {
            return map_misfit(served, session, map_path, variables);
        };
    }
#endif
    setup.slot = std::make_unique<ProgramSlot>(*setup.engine, std::move(config), initial);
    // The panel and the statistics show the program's state.
    session.add_status_source("program", [slot = setup.slot.get()] {
        const ProgramInfo info = slot->info();
        return nlohmann::json{{"state", program_state_name(info.state)}, {"run", info.run_id}};
    });
    return setup;
}

} // namespace plc_host
