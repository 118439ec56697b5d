// SPDX-License-Identifier: Apache-2.0
// stop_signals_win32.cpp - Ctrl+C, Ctrl+Break and the console closing. The
// console's handler runs on a thread of its own; it records the request
// and wakes wait() through an event.
#include "host/os/stop_signals.h"

#include <windows.h>

#include <atomic>

namespace plc_host {

namespace {

std::atomic<const char *> requested{nullptr};
HANDLE wake = nullptr;

BOOL WINAPI on_console_event(DWORD event)
{
    const char *name = event == CTRL_C_EVENT       ? "Ctrl+C"
                       : event == CTRL_BREAK_EVENT ? "Ctrl+Break"
                                                   : "console closed";
    requested.store(name);
    SetEvent(wake);
    return TRUE; // handled: the run ends through wait(), in order
}

} // namespace

StopSignals::StopSignals()
{
    wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::optional<std::string> StopSignals::wait(std::chrono::milliseconds timeout)
{
    WaitForSingleObject(wake, static_cast<DWORD>(timeout.count()));
    // Each request is handed out once, so that a second one can be told
    // from the first.
    if (const char *name = requested.exchange(nullptr)) {
        ResetEvent(wake);
        return std::string(name);
    }
    return std::nullopt;
}

} // namespace plc_host
