// SPDX-License-Identifier: Apache-2.0
// python_evaluator.h - the host's Python side of the request exchange.
//
// The control program's Python blocks hand texts to the host through
// PythonIterator; the host evaluates each one in an embedded interpreter
// and hands back str() of the result. The texts come from the control
// program only (the compiled application inside the module), never from a
// network or a user, which is why evaluating arbitrary text is acceptable.
//
// Rules of evaluation, the same for every text of a run:
//   - a text that is an expression is evaluated as one ("1+2" -> "3");
//     anything else is run as statements and answers "None";
//   - all texts share one namespace, kept for the whole run, so a text can
//     define what a later one uses;
//   - a failing text answers "TypeName: message" (just "TypeName" when the
//     message is empty), SystemExit and KeyboardInterrupt included, so no
//     text can end the host;
//   - print() output of texts goes to standard error, keeping standard
//     output for the host's own table and JSON lines.
// The interpreter lock is held only while a text is evaluated, on the
// thread that evaluates it.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace plc_host {

class PythonEvaluator {
public:
    // Starts the interpreter if this process has none yet and opens a fresh
    // namespace. Throws std::runtime_error when the interpreter cannot start.
    PythonEvaluator();
    ~PythonEvaluator();
    PythonEvaluator(const PythonEvaluator &) = delete;
    PythonEvaluator &operator=(const PythonEvaluator &) = delete;

    // Evaluates one text; never throws, never lets an exception escape.
    std::string evaluate(std::string_view text);

    // Any thread: makes an evaluation that is running now fail with
    // KeyboardInterrupt (used at stop, so a runaway text cannot hold the
    // host). Returns false when no evaluation was running.
    bool interrupt();

private:
    void *namespace_ = nullptr;                 // PyObject * (dict)
    std::atomic<unsigned long> evaluating_thread_{0};
};

// Starts the process's interpreter now, if it has none yet (a failure is
// reported by the next PythonEvaluator). The start configures the standard
// streams, so the session calls this on its starting thread before any of
// its threads, or a front end's, writes to them.
void start_python_interpreter();

using PythonIteratorFn = const char *(*)(const char *answer, void **id);
using PythonTrace = std::function<void(const std::string &text, const std::string &answer)>;

// The host's Python thread: fetch a text with PythonIterator, evaluate it,
// deliver its answer with the next call, until PythonIterator returns null
// (the exchange was closed at stop). Returns the number of texts evaluated.
unsigned run_python_loop(PythonIteratorFn iterate, PythonEvaluator &evaluator, const PythonTrace &trace = {});

} // namespace plc_host
