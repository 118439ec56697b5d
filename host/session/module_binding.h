// SPDX-License-Identifier: Apache-2.0
// module_binding.h - loading the application module and binding to the
// exported names the host uses.
//
// The host does not link against the module: it loads the file given on
// the command line (by default the one built beside it) and resolves every
// name it needs up front, so that a module lacking one is refused before
// anything runs, with the missing names listed.
#pragma once

#include "plc_module.h"

#include <string>
#include <vector>

namespace plc_host {

struct ModuleApi {
    decltype(&::startPLC) startPLC = nullptr;
    decltype(&::stopPLC) stopPLC = nullptr;
    decltype(&::suspendDebug) suspendDebug = nullptr;
    decltype(&::resumeDebug) resumeDebug = nullptr;
    decltype(&::RegisterDebugVariable) RegisterDebugVariable = nullptr;
    decltype(&::ResetDebugVariables) ResetDebugVariables = nullptr;
    decltype(&::GetDebugData) GetDebugData = nullptr;
    decltype(&::FreeDebugData) FreeDebugData = nullptr;
    decltype(&::InitiateDebugTransfer) InitiateDebugTransfer = nullptr;
    decltype(&::GetLogCount) GetLogCount = nullptr;
    decltype(&::GetLogMessage) GetLogMessage = nullptr;
    decltype(&::PythonIterator) PythonIterator = nullptr;
    // Exported data.
    const char **PLC_ID = nullptr;           // written before startPLC only
    uint32_t *tick = nullptr;                // __tick, written by the cycle
    uint64_t *common_ticktime = nullptr;     // base period in ns
};

// A loaded module; unloads on destruction.
class Module {
public:
    // Loads the module and resolves all names. Throws std::runtime_error
    // saying why the module could not be loaded or which names it lacks.
    explicit Module(const std::string &path);
    // A module already linked into this program (tests over the simulated
    // module): nothing is loaded; name stands for the path in messages.
    Module(const ModuleApi &linked, std::string name);
    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    const ModuleApi &api() const { return api_; }
    const std::string &path() const { return path_; }

    // Relaxed reads of the words that the cycle thread writes.
    uint32_t tick() const;
    uint64_t base_period_ns() const;

    // Keeps the file loaded after destruction: a thread of the host that
    // could not be ended may still run inside it.
    void leave_loaded() { handle_ = nullptr; }

private:
    std::string path_;
    void *handle_ = nullptr;
    ModuleApi api_;
};

// The module's file name beside the running executable.
std::string default_module_path();
// "plc_module_variables.csv" in the module's directory.
std::string variable_list_path_for(const std::string &module_path);

} // namespace plc_host
