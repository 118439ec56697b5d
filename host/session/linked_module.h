// SPDX-License-Identifier: Apache-2.0
// linked_module.h - a ModuleApi bound to the module linked into this
// program instead of a loaded file: the tests that run a Session over the
// simulated module (plc_module_sim) give it as SessionConfig::linked_module.
// Include it only where the module's names are linked in.
#pragma once

#include "host/session/module_binding.h"
#include "plc_module.h"

namespace plc_host {

inline ModuleApi linked_module_api()
{
    ModuleApi api;
    api.startPLC = &::startPLC;
    api.stopPLC = &::stopPLC;
    api.suspendDebug = &::suspendDebug;
    api.resumeDebug = &::resumeDebug;
    api.RegisterDebugVariable = &::RegisterDebugVariable;
    api.ResetDebugVariables = &::ResetDebugVariables;
    api.GetDebugData = &::GetDebugData;
    api.FreeDebugData = &::FreeDebugData;
    api.InitiateDebugTransfer = &::InitiateDebugTransfer;
    api.GetLogCount = &::GetLogCount;
    api.GetLogMessage = &::GetLogMessage;
    api.PythonIterator = &::PythonIterator;
    api.PLC_ID = &::PLC_ID;
    api.tick = &::__tick;
    api.common_ticktime = &::common_ticktime__;
    return api;
}

} // namespace plc_host
