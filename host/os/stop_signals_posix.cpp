// SPDX-License-Identifier: Apache-2.0
// stop_signals_posix.cpp - SIGINT, SIGTERM and SIGHUP (the terminal closed,
// the ssh session dropped), blocked and taken by sigtimedwait, so no handler
// runs on an arbitrary thread. SIGPIPE is ignored: a write to a closed pipe
// fails with EPIPE instead, which the console notes (console.h) and which
// ends the run in the same order.
#include "host/os/stop_signals.h"

#include <signal.h>

#include <csignal>

namespace plc_host {

namespace {

sigset_t stop_signal_set()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

} // namespace

StopSignals::StopSignals()
{
    const sigset_t signals = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

std::optional<std::string> StopSignals::wait(std::chrono::milliseconds timeout)
{
    const sigset_t signals = stop_signal_set();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    switch (sigtimedwait(&signals, nullptr, &wait)) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return std::nullopt;
    }
}

} // namespace plc_host
