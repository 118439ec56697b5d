// SPDX-License-Identifier: Apache-2.0
// module_binding.cpp - binding to the application module by name, over
// the OS's library loader (module_library.h: dlopen or LoadLibrary).
#include "host/session/module_binding.h"
#include "host/os/utf8_path.h"

#include "host/os/module_library.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace plc_host {

namespace {

template <class T>
void bind(void *handle, const char *name, T &slot, std::vector<std::string> &missing)
{
    void *address = module_library::find(handle, name);
    if (!address) {
        missing.emplace_back(name);
        return;
    }
    slot = reinterpret_cast<T>(address);
}

} // namespace

Module::Module(const std::string &path) : path_(path)
{
    std::string why;
    handle_ = module_library::open(path, why);
    if (!handle_)
        throw std::runtime_error("cannot load the module " + path + ": " + why);
    std::vector<std::string> missing;
    bind(handle_, "startPLC", api_.startPLC, missing);
    bind(handle_, "stopPLC", api_.stopPLC, missing);
    bind(handle_, "suspendDebug", api_.suspendDebug, missing);
    bind(handle_, "resumeDebug", api_.resumeDebug, missing);
    bind(handle_, "RegisterDebugVariable", api_.RegisterDebugVariable, missing);
    bind(handle_, "ResetDebugVariables", api_.ResetDebugVariables, missing);
    bind(handle_, "GetDebugData", api_.GetDebugData, missing);
    bind(handle_, "FreeDebugData", api_.FreeDebugData, missing);
    bind(handle_, "InitiateDebugTransfer", api_.InitiateDebugTransfer, missing);
    bind(handle_, "GetLogCount", api_.GetLogCount, missing);
    bind(handle_, "GetLogMessage", api_.GetLogMessage, missing);
    bind(handle_, "PythonIterator", api_.PythonIterator, missing);
    bind(handle_, "PLC_ID", api_.PLC_ID, missing);
    bind(handle_, "__tick", api_.tick, missing);
    bind(handle_, "common_ticktime__", api_.common_ticktime, missing);
    if (!missing.empty()) {
        std::string list;
        for (const auto &name : missing)
            list += (list.empty() ? "" : ", ") + name;
        module_library::close(handle_);
        handle_ = nullptr;
        throw std::runtime_error("the module " + path + " does not export: " + list);
    }
}

Module::Module(const ModuleApi &linked, std::string name) : path_(std::move(name)), api_(linked) {}

Module::~Module()
{
    if (handle_)
        module_library::close(handle_);
}

uint32_t Module::tick() const
{
    return std::atomic_ref<uint32_t>(*api_.tick).load(std::memory_order_relaxed);
}

uint64_t Module::base_period_ns() const
{
    return std::atomic_ref<uint64_t>(*api_.common_ticktime).load(std::memory_order_relaxed);
}

// In the build folder the module lies beside plc-host; an installed
// plc-host finds it in the library folder, at the path the install rules
// give relative to plc-host's own folder.
std::string default_module_path()
{
    const auto dir = module_library::executable_directory();
    const auto beside = dir / module_library::kModuleFileName;
#ifdef PLC_HOST_MODULE_FROM_BINDIR
    std::error_code ec;
    const auto installed = dir / PLC_HOST_MODULE_FROM_BINDIR;
    if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec))
        return utf8_string(installed.lexically_normal());
#endif
    return utf8_string(beside);
}

// Beside the module in the build folder; for an installed module, in the
// data folder of the same installation.
std::string variable_list_path_for(const std::string &module_path)
{
    const auto dir = std::filesystem::absolute(utf8_path(module_path)).parent_path();
    const auto beside = dir / "plc_module_variables.csv";
#ifdef PLC_HOST_DATA_FROM_LIBDIR
    std::error_code ec;
    const auto installed = dir / PLC_HOST_DATA_FROM_LIBDIR / "plc_module_variables.csv";
    if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec))
        return utf8_string(installed.lexically_normal());
#endif
    return utf8_string(beside);
}

} // namespace plc_host
