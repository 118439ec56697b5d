// SPDX-License-Identifier: Apache-2.0
// modbus_front_end.cpp - the Modbus server's options and its place among
// plc-host's front ends.
#include "host/modbus/modbus_front_end.h"

#include "host/core/listen_address.h"

#include "host/core/module_binding.h"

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
        throw SessionError(kBadInput, e.what());
    }
    config.unit = options.unit;
    config.word_order = options.word_order == "low-first" ? WordOrder::LowFirst : WordOrder::HighFirst;
    config.idle_timeout = std::chrono::milliseconds(static_cast<int64_t>(options.idle_timeout_s * 1000));
    config.max_clients = static_cast<std::size_t>(options.max_clients);
    config.evict_after = std::chrono::milliseconds(static_cast<int64_t>(options.evict_after_s * 1000));
    config.notice = [&console = context.console](const std::string &m) { console.error(m); };

    const std::string map_path = options.map_path.empty() ? default_map_path(session) : options.map_path;
    if (session.variables().size() == 0)
        throw SessionError(kBadInput, "the Modbus map needs the variable list, and none is loaded");
    std::optional<ModbusMap> map;
    try {
        map = ModbusMap::load(map_path, session.variables());
    } catch (const MapError &e) {
        throw SessionError(kBadInput, e.what());
    }
    try {
        auto server = std::make_unique<Server>(session, std::move(*map), std::move(config));
        return std::make_unique<ModbusFrontEnd>(std::move(server), context.console, options.unit);
    } catch (const ServerError &e) {
        throw SessionError(kStartFailed, e.what());
    }
}

} // namespace plc_host::modbus
