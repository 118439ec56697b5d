// SPDX-License-Identifier: Apache-2.0
// modbus_front_end.cpp - the Modbus server's options and its place among
// plc-host's front ends.
#include "host/modbus/modbus_front_end.h"

#include "host/frontend/front_end_kind.h"
#include "host/frontend/listen_address.h"
#include "host/program/program_slot.h"
#include "host/session/module_binding.h"

#include <charconv>
#include <filesystem>
#include <stdexcept>

namespace plc_host::modbus {

namespace {

constexpr const char *kDefaultMapName = "plc_module_modbus.csv";

// Where the default variable list is: beside the module in the build
// folder, in the data folder of an installed one.
std::string default_map_path(const Session &session)
{
    const auto list = std::filesystem::path(variable_list_path_for(session.module_path()));
    return (list.parent_path() / kDefaultMapName).string();
}

// The server keeps the map it started with, resolved against the list it
// started with. A new build fits when the map (the one given with it, else
// the one served) reads against the new list and every entry lands on the
// same variable index and type as in the map served; anything else would
// serve other cells than the map says.
std::optional<std::string> map_misfit(const std::string &served_path, const Session &session,
                                      const std::string &map_path, const VariableList &variables)
{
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
        return std::nullopt;
    } catch (const std::exception &e) {
        return e.what();
    }
}

// The program slot keeps the served map with the program in place and
// checks every new build's map against it before the swap.
void join_program_slot(ProgramSlot &slot, const Session &session, const std::string &map_path)
{
    const std::string served = std::filesystem::absolute(map_path).string();
    slot.set_current_map(served);
    slot.add_swap_check([served, &session](const ProgramFiles &next,
                                           const VariableList &variables) -> std::optional<std::string> {
        if (next.modbus_map.empty())
            return std::nullopt;
        if (std::optional<std::string> misfit = map_misfit(served, session, next.modbus_map, variables))
            return "the Modbus map does not fit the new variable list: " + *misfit;
        return std::nullopt;
    });
}

class ModbusFrontEnd : public FrontEnd {
public:
    ModbusFrontEnd(std::unique_ptr<Server> server, Console &console, int unit)
        : server_(std::move(server)), console_(console), unit_(unit) {}
    void start() override
    {
        server_->start();
        console_.info("modbus: serving unit " + std::to_string(unit_) + " on " + server_->endpoint());
    }
    void stop() override { server_->stop(); }

private:
    std::unique_ptr<Server> server_;
    Console &console_;
    int unit_;
};

} // namespace

void add_modbus_options(CLI::App &app, ModbusOptions &options)
{
    auto *listen = app.add_option("--modbus", options.listen,
                                  "Serve the mapped variables over Modbus TCP on [ADDR:]PORT (ADDR 127.0.0.1 by default)");
    app.add_option("--modbus-map", options.map_path, "Modbus map file (default: plc_module_modbus.csv where the variable list is)")
        ->needs(listen);
    app.add_option("--modbus-unit", options.unit, "Modbus unit id answered, besides 0 and 255 (default 1)")
        ->check(CLI::Range(1, 254))
        ->needs(listen);
    app.add_option("--modbus-word-order", options.word_order, "Order of a 32-bit value's two registers")
        ->check(CLI::IsMember({"high-first", "low-first"}))
        ->needs(listen);
    app.add_option("--modbus-idle-timeout", options.idle_timeout_s,
                   "Close a Modbus connection idle for this many seconds (default 60)")
        ->check(CLI::Range(0.1, 86400.0))
        ->needs(listen);
    app.add_option("--modbus-max-clients", options.max_clients,
                   "Modbus clients served at once (default 32); one more takes the place of the longest idle")
        ->check(CLI::Range(1, 1024))
        ->needs(listen);
    app.add_option("--modbus-evict-after", options.evict_after_s,
                   "With every client slot taken, a new client evicts one idle for this many seconds (default 10)")
        ->check(CLI::Range(0.1, 86400.0))
        ->needs(listen);
}

std::unique_ptr<FrontEnd> make_modbus_front_end(const ModbusOptions &options, HostContext &context)
{
    if (!options.listen)
        return nullptr;
    Session &session = context.session;
    ServerConfig config;
    try {
        const ListenAddress listen = parse_listen_address("--modbus", *options.listen);
        config.address = listen.address;
        config.port = std::to_string(listen.port);
    } catch (const std::invalid_argument &e) {
        throw HostError(ErrorKind::BadInput, e.what());
    }
    config.unit = options.unit;
    config.word_order = options.word_order == "low-first" ? WordOrder::LowFirst : WordOrder::HighFirst;
    config.idle_timeout = std::chrono::milliseconds(static_cast<int64_t>(options.idle_timeout_s * 1000));
    config.max_clients = static_cast<std::size_t>(options.max_clients);
    config.evict_after = std::chrono::milliseconds(static_cast<int64_t>(options.evict_after_s * 1000));
    config.notice = [&console = context.console](const std::string &m) { console.error(m); };

    const std::string map_path = options.map_path.empty() ? default_map_path(session) : options.map_path;
    if (session.variables().size() == 0)
        throw HostError(ErrorKind::BadInput, "the Modbus map needs the variable list, and none is loaded");
    // A bad map: HostError (BadInput, or NotFound for a file not there).
    std::optional<ModbusMap> map = ModbusMap::load(map_path, session.variables());
    // A listener that cannot bind throws HostError (Unavailable): exit 1.
    auto server = std::make_unique<Server>(session, std::move(*map), std::move(config));
    if (context.program)
        join_program_slot(*context.program, session, map_path);
    return std::make_unique<ModbusFrontEnd>(std::move(server), context.console, options.unit);
}

namespace {

class ModbusKind final : public FrontEndKind {
public:
    void register_options(CLI::App &app) override { add_modbus_options(app, options_); }
    std::unique_ptr<FrontEnd> make(HostContext &context) override { return make_modbus_front_end(options_, context); }

private:
    ModbusOptions options_;
};

} // namespace

std::unique_ptr<FrontEndKind> front_end_kind() { return std::make_unique<ModbusKind>(); }

} // namespace plc_host::modbus
