// SPDX-License-Identifier: Apache-2.0
// module_check.cpp - the checking child's side of the module check, and the
// JSON line that carries its report to the parent (module_check.h).
#include "host/program/module_check.h"
#include "host/os/utf8_path.h"

#include "host/os/module_library.h"
#include "host/session/module_binding.h"
#include "host/session/retain_probe.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace plc_host {

namespace {

constexpr const char *kReportPrefix = "plc-module-check: ";

// The names the checks call beyond those the host binds to run a program.
struct CheckApi {
    void (*config_init)() = nullptr;
    void (*for_each_variable)(PLC_VARIABLE_ITERATOR) = nullptr;
    void *(*unpack_var)(const PLC_DESCRIPTOR *, void **, uint8_t *) = nullptr;
    uint32_t (*retain_size)() = nullptr;
    void (*init_retain)() = nullptr;
    int (*check_retain_file)(const char *) = nullptr;
    void (*cleanup_retain)() = nullptr;
};

// The descriptor walk calls a plain function; the child checks one module
// at a time, so the walk's results live here.
CheckApi walk_api;
ModuleReport *walk_report = nullptr;

void note_descriptor(const PLC_DESCRIPTOR *entry)
{
    uint8_t flags = 0;
    void *real = nullptr;
    walk_api.unpack_var(entry, &real, &flags);
    const auto position = static_cast<uint32_t>(walk_report->type_codes.size());
    walk_report->type_codes.push_back(entry->type);
    if (flags & PLC_FLAG_RETAIN)
        walk_report->retained.push_back({position, entry->type});
}

template <class T>
void bind(void *library, const char *name, T &slot, std::string &missing)
{
    slot = reinterpret_cast<T>(module_library::find(library, name));
    if (!slot)
        missing += (missing.empty() ? "" : ", ") + std::string(name);
}

uint32_t stored_values_size(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char bytes[4] = {};
    if (!in.read(reinterpret_cast<char *>(bytes), sizeof bytes))
        return 0;
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

ModuleReport check_module(const std::string &path, const std::optional<std::string> &plc_id)
{
    ModuleReport report;
    std::unique_ptr<Module> module;
    try {
        module = std::make_unique<Module>(path);
    } catch (const std::exception &e) {
        report.error = e.what();
        return report;
    }
    std::string why, missing;
    void *library = module_library::open(path, why); // one more reference to the same library
    bind(library, "config_init__", walk_api.config_init, missing);
    bind(library, "__for_each_variable_do", walk_api.for_each_variable, missing);
    bind(library, "UnpackVar", walk_api.unpack_var, missing);
    bind(library, "GetRetainSize", walk_api.retain_size, missing);
    bind(library, "InitRetain", walk_api.init_retain, missing);
    bind(library, "CheckRetainFile", walk_api.check_retain_file, missing);
    bind(library, "CleanupRetain", walk_api.cleanup_retain, missing);
    if (!missing.empty()) {
        report.error = "the module " + path + " does not export: " + missing;
        return report;
    }
    static std::string id_text;
    if (plc_id) {
        id_text = *plc_id;
        *module->api().PLC_ID = id_text.c_str();
    }
    // The cells get their flags (the retain flag among them) at
    // initialisation, which only the program's start would otherwise do.
    walk_api.config_init();
    walk_report = &report;
    walk_api.for_each_variable(note_descriptor);
    report.retain_size = walk_api.retain_size();
    walk_api.init_retain();
    for (const char *file : {kRetainPrimary, kRetainBackup})
        if (walk_api.check_retain_file(file)) {
            report.retain_file = file;
            report.retain_file_values = stored_values_size(file);
            break;
        }
    walk_api.cleanup_retain();
    return report;
}

} // namespace

std::string report_line(const ModuleReport &report)
{
    nlohmann::json retained = nlohmann::json::array();
    for (const auto &cell : report.retained)
        retained.push_back({cell.position, cell.type_code});
    const nlohmann::json line = {{"error", report.error},
                                 {"type_codes", report.type_codes},
                                 {"retain_size", report.retain_size},
                                 {"retained", retained},
                                 {"retain_file", report.retain_file},
                                 {"retain_file_values", report.retain_file_values}};
    return kReportPrefix + line.dump();
}

std::optional<ModuleReport> parse_report(const std::string &output)
{
    std::istringstream in(output);
    std::optional<ModuleReport> found;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(kReportPrefix))
            continue;
        try {
            const auto json = nlohmann::json::parse(line.substr(std::string_view(kReportPrefix).size()));
            ModuleReport report;
            report.error = json.at("error").get<std::string>();
            report.type_codes = json.at("type_codes").get<std::vector<uint32_t>>();
            report.retain_size = json.at("retain_size").get<uint32_t>();
            for (const auto &cell : json.at("retained"))
                report.retained.push_back({cell.at(0).get<uint32_t>(), cell.at(1).get<uint32_t>()});
            report.retain_file = json.at("retain_file").get<std::string>();
            report.retain_file_values = json.at("retain_file_values").get<uint32_t>();
            found = std::move(report);
        } catch (const nlohmann::json::exception &) {
            // A line the module itself printed that happens to start alike.
        }
    }
    return found;
}

int run_module_check_child(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s MODULE RETAIN_DIR [PLC_ID]\n", kCheckChildFlag);
        return 2;
    }
#ifndef _WIN32
    // A module that crashes here leaves no core file behind in the retain
    // directory.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
#endif
    const std::string path = utf8_string(std::filesystem::absolute(utf8_path(argv[0])));
    std::error_code ec;
    std::filesystem::current_path(utf8_path(argv[1]), ec);
    ModuleReport report;
    if (ec)
        report.error = "cannot work in the retain directory " + std::string(argv[1]) + ": " + ec.message();
    else
        report = check_module(path, argc == 3 ? std::optional<std::string>(argv[2]) : std::nullopt);
    std::fflush(stdout);
    std::printf("\n%s\n", report_line(report).c_str());
    std::fflush(stdout);
    // The module's threads and destructors are not the parent's business.
    std::_Exit(0);
}

} // namespace plc_host
