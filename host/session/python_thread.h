// SPDX-License-Identifier: Apache-2.0
// python_thread.h - the session's Python thread: serves PythonIterator with
// the embedded evaluator until the module closes the exchange at stop.
//
// When the interpreter cannot start, the thread still answers every text
// (with an error), so the program's Python blocks complete. At stop the
// owner calls finish(): a text that is still running is interrupted; one
// that ignores the interrupt is left behind (abandon()), its state kept
// alive by the thread itself, and the owner decides what to do (the
// terminal ends the process).
#pragma once

#include "host/os/thread_stacks.h"
#include "host/python/python_evaluator.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace plc_host {

class PythonThread {
public:
    using Notice = std::function<void(const std::string &message)>;
    PythonThread(PythonIteratorFn iterate, Notice notice, PythonTrace trace);
    ~PythonThread();   // joins, unless abandoned
    PythonThread(const PythonThread &) = delete;
    PythonThread &operator=(const PythonThread &) = delete;

    // After stopPLC: waits for the thread, interrupting a running text every
    // so often. False when it does not end within patience.
    bool finish(std::chrono::milliseconds patience = std::chrono::seconds(3));
    void abandon();

private:
    struct Shared;
    static void serve(const std::shared_ptr<Shared> &shared);

    std::shared_ptr<Shared> shared_;
    StackThread thread_;            // kPythonStackBytes
};

} // namespace plc_host
