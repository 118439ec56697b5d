// SPDX-License-Identifier: Apache-2.0
// python_loop.cpp - the host's side of the Python request exchange, over
// whichever evaluator the build has (python_evaluator.h).
#include "host/python/python_evaluator.h"

namespace plc_host {

unsigned run_python_loop(PythonIteratorFn iterate, PythonEvaluator &evaluator, const PythonTrace &trace)
{
    unsigned evaluated = 0;
    std::string answer;
    const char *pass = nullptr;
    for (;;) {
        void *requester = nullptr;
        const char *text = iterate(pass, &requester);
        if (!text)
            break;
        // The text lives in the requesting block's cell: copy it at once.
        const std::string script(text);
        answer = evaluator.evaluate(script);
        ++evaluated;
        if (trace)
            trace(script, answer);
        pass = answer.c_str();
    }
    return evaluated;
}

} // namespace plc_host
